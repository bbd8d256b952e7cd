// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ResampleGl.h"

#include "TarvonixLib/ImageMath/GlExprRenderer.h"
#include "TarvonixLib/ImageMath/GlExprSupport.h"
#include "TarvonixLib/ImageMath/ResampleBase.h"

#include "TarvonixGL/Program.h"

#include "TarvonixCore/String.h"

#include <typeinfo>

namespace Tarvonix::ImageMath::internal
{
  ResampleGl::~ResampleGl() = default;

  ResampleBase const& ResampleGl::node() const
  {
    return dynamic_cast<ResampleBase const&>(*this);
  }

  ResampleBase& ResampleGl::node()
  {
    return dynamic_cast<ResampleBase&>(*this);
  }

  std::string ResampleGl::evalString(bool tag) const
  {
    std::string const operand = childText(tag, 0);
    std::string const position = GlExprRenderer::kPosition;
    return String::replaceAllCopy(operand, position, m_glName + "Map(" + position + ")");
  }

  void ResampleGl::tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const
  {
    int& counter = counters[std::type_index(typeid(ResampleGl))];
    m_glName = prefix + "resample" + std::to_string(counter++);
    m_namedPrefix = prefix;
    GlExprComposite::tagAndAssignNames(names, counters, prefix);
  }

  void ResampleGl::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                            std::string const& prefix) const
  {
    out.append("uniform mat4 ").append(m_glName).append("Matrix;\n");
    out.append("uniform vec3 ").append(m_glName).append("Max;\n");
    GlExprComposite::getUniformDefinitionList(out, indices, prefix);
  }

  void ResampleGl::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                             std::string const& prefix) const
  {
    std::string const& n = m_glName;
    out.append("vec3 " + n + "Map(vec3 p)\n{\n  vec3 q = (" + n + "Matrix * vec4(p, 1.0)).xyz;\n");
    out.append("  q = sign(q) * floor(abs(q) + 0.5);\n  return clamp(q, vec3(0.0), " + n + "Max);\n}\n");
    GlExprComposite::getVariableDefinitionList(out, indices, prefix);
  }

  bool ResampleGl::setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const
  {
    ResampleBase const& resample = node();
    std::string const name = glArgumentName(m_glName, m_namedPrefix, prefix);
    if (!resample.operandDesc().empty() && !resample.resultDesc().empty())
    {
      ImageDescriptorWorld const& from = resample.operandDesc().front();
      ImageDescriptorWorld const& to = resample.resultDesc().front();
      program.setArgument(name + "Matrix", (from.worldToPixelMatrix() * to.pixelToWorldMatrix()).eval());
      ImageDescriptor const& grid = from.descriptor;
      // A grid of one voxel is clamped below only, as on the CPU.
      bool const clampAbove = static_cast<long long>(grid.width) * grid.height * grid.slices >= 2;
      Eigen::Vector3d const max = clampAbove ? Eigen::Vector3d(grid.width - 1, grid.height - 1, grid.slices - 1)
                                             : Eigen::Vector3d::Constant(1e30);
      program.setArgument(name + "Max", max);
    }
    GlExprComposite::setArguments(program, indices, prefix);
    return true;
  }

  std::vector<GlExprInterface*> ResampleGl::children()
  {
    return {&node().operand()};
  }

  std::vector<GlExprInterface const*> ResampleGl::children() const
  {
    return {&node().operand()};
  }

  void ResampleGl::init()
  {
    m_initialised = true;
  }
} // namespace Tarvonix::ImageMath::internal
