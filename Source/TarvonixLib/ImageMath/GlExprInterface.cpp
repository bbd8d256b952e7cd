// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/GlExprInterface.h"

#include "TarvonixLib/ImageMath/ExprInterface.h"

namespace Tarvonix::ImageMath::internal
{
  // Supplies what GPU nodes share: passing filter and wrap settings down the tree, reaching the
  // CPU face of the same object, and starting a naming pass. A node without children that does not
  // override the setters reports no change.
  GlExprInterface::~GlExprInterface() = default;

  bool GlExprInterface::setMagFilter(MagFilter filter)
  {
    bool changed = false;
    // Calling the child before the || makes the setting reach every child even after one has
    // reported a change.
    for (GlExprInterface* child : children())
      changed = child->setMagFilter(filter) || changed;
    return changed;
  }

  bool GlExprInterface::setWrap(Wrap wrap)
  {
    bool changed = false;
    for (GlExprInterface* child : children())
      changed = child->setWrap(wrap) || changed;
    return changed;
  }

  // Every node class derives from both faces, so the cross-cast always finds the CPU face.
  ExprInterface const& GlExprInterface::exprInterface() const
  {
    return dynamic_cast<ExprInterface const&>(*this);
  }

  ExprInterface& GlExprInterface::exprInterface()
  {
    return dynamic_cast<ExprInterface&>(*this);
  }

  // The counters start empty, so each pass numbers from 0 again and replaces names given by an
  // earlier one.
  GlExprInterface::TagMap tagAndAssignNamesHelper(GlExprInterface const& node, std::string const& prefix)
  {
    GlExprInterface::TagMap names;
    GlExprInterface::TypeCounters counters;
    node.tagAndAssignNames(names, counters, prefix);
    return names;
  }
} // namespace Tarvonix::ImageMath::internal
