// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/GlExprComposite.h"

namespace Tarvonix::ImageMath::internal
{
  GlExprComposite::~GlExprComposite() = default;

  void GlExprComposite::tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const
  {
    for (GlExprInterface const* child : children())
      child->tagAndAssignNames(names, counters, prefix);
  }

  void GlExprComposite::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                                 std::string const& prefix) const
  {
    for (GlExprInterface const* child : children())
      child->getUniformDefinitionList(out, indices, prefix);
  }

  void GlExprComposite::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                                  std::string const& prefix) const
  {
    for (GlExprInterface const* child : children())
      child->getVariableDefinitionList(out, indices, prefix);
  }

  bool GlExprComposite::setArguments(GL::Program& program, std::vector<int> const& indices,
                                     std::string const& prefix) const
  {
    bool any = false;
    for (GlExprInterface const* child : children())
      any = child->setArguments(program, indices, prefix) || any;
    return any;
  }

  std::string GlExprComposite::childText(bool tag, std::size_t i) const
  {
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    std::vector<GlExprInterface const*> const list = children();
    return i < list.size() ? list[i]->evalString(false) : std::string();
  }

  char glslComponent(std::size_t c)
  {
    constexpr char kComponents[] = "xyzw";
    return c < 4 ? kComponents[c] : 'x';
  }
} // namespace Tarvonix::ImageMath::internal
