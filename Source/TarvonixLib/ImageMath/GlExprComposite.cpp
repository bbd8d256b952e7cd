// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/GlExprComposite.h"

#include "TarvonixLib/ImageMath/GlExprSupport.h"

namespace Tarvonix::ImageMath::internal
{
  // Walks an expression tree for naming, declarations and program arguments: each step handles the
  // node's own objects, then passes on to its children with the same counters, output string or
  // program. The hooks at the end do nothing by default, so a node without GLSL objects only
  // forwards. Names have to be assigned before any text that contains them is built.
  GlExprComposite::~GlExprComposite() = default;

  void GlExprComposite::tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const
  {
    nameOwnObjects(counters, prefix);
    for (GlExprInterface const* child : children())
      child->tagAndAssignNames(names, counters, prefix);
  }

  void GlExprComposite::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                                 std::string const& prefix) const
  {
    appendOwnUniforms(out);
    for (GlExprInterface const* child : children())
      child->getUniformDefinitionList(out, indices, prefix);
  }

  void GlExprComposite::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                                  std::string const& prefix) const
  {
    appendOwnVariables(out);
    for (GlExprInterface const* child : children())
      child->getVariableDefinitionList(out, indices, prefix);
  }

  bool GlExprComposite::setArguments(GL::Program& program, std::vector<int> const& indices,
                                     std::string const& prefix) const
  {
    bool any = setOwnArguments(program, prefix);
    // The child is called on the left of the ||, so an earlier true cannot short-circuit it and
    // leave its arguments unset.
    for (GlExprInterface const* child : children())
      any = child->setArguments(program, indices, prefix) || any;
    return any;
  }

  std::string GlExprComposite::childText(bool tag, std::size_t i) const
  {
    // Naming starts at this node, not at the child, so that siblings draw from the same counters.
    // The child is then asked for untagged text: a second pass from it would restart the numbers
    // and could give it a sibling's name.
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    std::vector<GlExprInterface const*> const list = children();
    // An index past the last child gives an empty text.
    return i < list.size() ? list[i]->evalString(false) : std::string();
  }

  void GlExprComposite::nameOwnObjects(TypeCounters&, std::string const&) const {}

  void GlExprComposite::appendOwnUniforms(std::string&) const {}

  void GlExprComposite::appendOwnVariables(std::string&) const {}

  bool GlExprComposite::setOwnArguments(GL::Program&, std::string const&) const
  {
    return false;
  }

  // With prefix a_, stem coordinates and counter 2 the name is a_coordinates2 and the counter
  // becomes 3. The prefix is stored because argumentName needs both it and the one asked for
  // later.
  void GlObjectName::assign(int& counter, std::string const& prefix, std::string_view stem)
  {
    m_name = prefix;
    m_name.append(stem).append(std::to_string(counter++));
    m_namedPrefix = prefix;
  }

  std::string GlObjectName::argumentName(std::string const& prefix) const
  {
    return glArgumentName(m_name, m_namedPrefix, prefix);
  }

  // The bound keeps the lookup inside the four letters: 3 gives w, 4 gives x.
  char glslComponent(std::size_t c)
  {
    constexpr char kComponents[] = "xyzw";
    return c < 4 ? kComponents[c] : 'x';
  }
} // namespace Tarvonix::ImageMath::internal
