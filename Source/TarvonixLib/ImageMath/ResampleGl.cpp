// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ResampleGl.h"

#include "TarvonixLib/ImageMath/GlExprRenderer.h"
#include "TarvonixLib/ImageMath/ResampleBase.h"

#include "TarvonixGL/Program.h"

#include "TarvonixCore/String.h"

#include <typeinfo>

namespace Tarvonix::ImageMath::internal
{
  // Renders a resampling node as GLSL by wrapping the voxel position in the operand's text in a
  // call to a generated map function. The name set by `nameOwnObjects` ties the steps together:
  // text, uniforms, function and arguments are all built from it, so naming must come first. Grids
  // and operand are read from the CPU face of the same object through `node()`.
  ResampleGl::~ResampleGl() = default;

  ResampleBase const& ResampleGl::node() const
  {
    // A cross-cast to a sibling base: `ResampleBase` is not a base of this class, so the complete
    // object must derive from both, otherwise the cast throws `std::bad_cast`.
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
    // Nested nodes compose: an inner text `aMap(P)` becomes `aMap(bMap(P))`, so the outer map b is
    // applied first.
    return String::replaceAllCopy(operand, position, m_name.name() + "Map(" + position + ")");
  }

  void ResampleGl::nameOwnObjects(TypeCounters& counters, std::string const& prefix) const
  {
    m_name.assign(counters[std::type_index(typeid(ResampleGl))], prefix, "resample");
  }

  void ResampleGl::appendOwnUniforms(std::string& out) const
  {
    out.append("uniform mat4 ").append(m_name.name()).append("Matrix;\n");
    out.append("uniform vec3 ").append(m_name.name()).append("Max;\n");
  }

  void ResampleGl::appendOwnVariables(std::string& out) const
  {
    std::string const& n = m_name.name();
    out.append("vec3 " + n + "Map(vec3 p)\n{\n  vec3 q = (" + n + "Matrix * vec4(p, 1.0)).xyz;\n");
    // GLSL `round` leaves the direction of halves to the implementation, hence the explicit form:
    // 2.5 gives 3 and -2.5 gives -3, which the clamp then lifts to 0.
    out.append("  q = sign(q) * floor(abs(q) + 0.5);\n  return clamp(q, vec3(0.0), " + n + "Max);\n}\n");
  }

  bool ResampleGl::setOwnArguments(GL::Program& program, std::string const& prefix) const
  {
    ResampleBase const& resample = node();
    std::string const name = m_name.argumentName(prefix);
    if (!resample.operandDesc().empty() && !resample.resultDesc().empty())
    {
      ImageDescriptorWorld const& from = resample.operandDesc().front();
      ImageDescriptorWorld const& to = resample.resultDesc().front();
      // Read from right to left: result voxel to world, then world to operand voxel.
      program.setArgument(name + "Matrix", (from.worldToPixelMatrix() * to.pixelToWorldMatrix()).eval());
      ImageDescriptor const& grid = from.descriptor;
      // A grid of one voxel is clamped below only, as on the CPU.
      bool const clampAbove = static_cast<long long>(grid.width) * grid.height * grid.slices >= 2;
      // A 4x3x1 grid has 12 voxels and gets the limit (3, 2, 0).
      Eigen::Vector3d const max = clampAbove ? Eigen::Vector3d(grid.width - 1, grid.height - 1, grid.slices - 1)
                                             : Eigen::Vector3d::Constant(1e30);
      program.setArgument(name + "Max", max);
    }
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
