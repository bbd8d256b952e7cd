// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/BinaryOpGl.h"

#include "TarvonixLib/ImageMath/BinaryOpBase.h"
#include "TarvonixLib/ImageMath/ExprInterface.h"
#include "TarvonixLib/ImageMath/GlExprSupport.h"

#include <algorithm>

namespace Tarvonix::ImageMath::internal
{
  BinaryOpGl::~BinaryOpGl() = default;

  BinaryOpBase const& BinaryOpGl::node() const
  {
    return dynamic_cast<BinaryOpBase const&>(*this);
  }

  BinaryOpBase& BinaryOpGl::node()
  {
    return dynamic_cast<BinaryOpBase&>(*this);
  }

  namespace
  {
    int glChannels(GlExprInterface const& node)
    {
      return std::clamp(node.exprInterface().imgDesc().channels, 1, 4);
    }

    /// The operand's text as a value of `channels` channels: a one-channel operand is repeated in every channel,
    /// as on the CPU, where it is read at channel 0 for every channel.
    std::string widened(GlExprInterface const& operand, int channels)
    {
      std::string text = operand.evalString(false);
      if (channels == 1 || glChannels(operand) != 1)
        return text;
      return glslValueType(channels) + "(" + text + ")";
    }
  } // namespace

  std::string BinaryOpGl::evalString(bool tag) const
  {
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    BinaryOpBase const& n = node();
    int const channels = glChannels(*this);
    if (!n.op().comparison())
      return n.op().evalString(widened(n.lhs(), channels), widened(n.rhs(), channels));
    // Relational functions take vectors only: single values are compared as two-component vectors, and the bool
    // result becomes 1.0 or 0.0 per channel.
    int const compared = std::max(channels, 2);
    std::string const text = n.op().evalString(widened(n.lhs(), compared), widened(n.rhs(), compared));
    if (channels == 1)
      return "float((" + text + ").x)";
    return glslValueType(channels) + "(" + text + ")";
  }

  std::vector<GlExprInterface*> BinaryOpGl::children()
  {
    BinaryOpBase& n = node();
    return {&n.lhs(), &n.rhs()};
  }

  std::vector<GlExprInterface const*> BinaryOpGl::children() const
  {
    BinaryOpBase const& n = node();
    return {&n.lhs(), &n.rhs()};
  }
} // namespace Tarvonix::ImageMath::internal
