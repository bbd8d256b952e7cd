// SPDX-License-Identifier: Apache-2.0
#include "Reg/expressions/ConstantGlName.h"

#include "TarvonixCore/String.h"
#include "TarvonixGL/Program.h"

#include <Eigen/Core>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace Tarvonix::ImageMath::internal
{
  // Gives a constant operand its uniform name, then emits the GLSL declaration and the value under
  // that name. The naming pass goes through tag, which either claims a new name or takes over one
  // registered under the same key. The owner flag it leaves decides in getUniformDefinitionList
  // and setArguments whether this constant acts at all. The pass must therefore come first: before
  // it the flag is false and both do nothing.
  void ConstantGlName::tag(GlExprInterface::TagMap& names, GlExprInterface::TypeCounters& counters,
                           std::string const& prefix, void const* valueAddress, std::type_index counterType,
                           std::string_view stem, std::string_view valueTypeName)
  {
    TaggingIndex const key{reinterpret_cast<std::uintptr_t>(valueAddress), std::nullopt};
    m_prefix = prefix;
    if (auto const found = names.find(key); found != names.end())
    {
      // The map stores a pointer to the owner's m_name, so the constant named first must still
      // exist here.
      m_name = *static_cast<std::string const*>(found->second);
      m_owner = false;
      return;
    }
    m_owner = true;
    std::string typeName(valueTypeName);
    typeName.erase(
        std::remove_if(typeName.begin(), typeName.end(), [](unsigned char c) { return std::isspace(c) != 0; }),
        typeName.end());
    // Post-increment: with prefix "p_", stem "s", type "unsigned int" and a counter of 0, the name
    // is "p_sunsignedint0" and the counter becomes 1.
    int const number = counters[counterType]++;
    m_name = prefix;
    m_name.append(stem).append(typeName).append(std::to_string(number));
    // Registers the member's address rather than a copy, so this object must not move or be
    // destroyed while the map is in use.
    names[key] = &m_name;
  }

  std::string ConstantGlName::argumentName(std::string const& prefix) const
  {
    if (m_prefix.empty())
      return prefix + m_name;
    // A constant named "a_s0" under prefix "a_" becomes "b_s0" for prefix "b_".
    return String::replaceAllCopy(m_name, m_prefix, prefix);
  }

  void setConstantUniform(GL::Program& program, std::string const& name, double value)
  {
    program.setArgument(name, value);
  }

  void setConstantUniform(GL::Program& program, std::string const& name, int value)
  {
    program.setArgument(name, value);
  }

  void setChannelWiseUniform(GL::Program& program, std::string const& name, double const* values, int count)
  {
    switch (count)
    {
    case 1:
      program.setArgument(name, values[0]);
      break;
    case 2:
      program.setArgument(name, Eigen::Vector2d(values[0], values[1]));
      break;
    case 3:
      program.setArgument(name, Eigen::Vector3d(values[0], values[1], values[2]));
      break;
    case 4:
      program.setArgument(name, Eigen::Vector4d(values[0], values[1], values[2], values[3]));
      break;
    default:
      break;
    }
  }

  std::string channelWiseGlslType(int count)
  {
    return count == 1 ? std::string("float") : "vec" + std::to_string(count);
  }

  ConstantGl::~ConstantGl() = default;

  std::string ConstantGl::evalString(bool tag) const
  {
    // The pass starts here with an empty prefix; without tagging, the name from the last pass is
    // returned, or "uninitialized" if there was none.
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    return m_name.name();
  }

  void ConstantGl::getUniformDefinitionList(std::string& out, std::vector<int> const&, std::string const&) const
  {
    if (m_name.owner())
      out.append("uniform ").append(glslType()).append(" ").append(m_name.name()).append(";\n");
  }

  void ConstantGl::getVariableDefinitionList(std::string&, std::vector<int> const&, std::string const&) const {}

  bool ConstantGl::setArguments(GL::Program& program, std::vector<int> const&, std::string const& prefix) const
  {
    // A constant that reuses a name leaves the setting to the owner, as both read the same
    // uniform.
    if (!m_name.owner())
      return false;
    setUniform(program, m_name.argumentName(prefix));
    return true;
  }

  std::vector<GlExprInterface*> ConstantGl::children()
  {
    return {};
  }

  std::vector<GlExprInterface const*> ConstantGl::children() const
  {
    return {};
  }
} // namespace Tarvonix::ImageMath::internal
