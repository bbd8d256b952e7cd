// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/CoordinatesGl.h"

#include "TarvonixLib/ImageMath/CoordinatesImpl.h"
#include "TarvonixLib/ImageMath/GlExprRenderer.h"
#include "TarvonixLib/ImageMath/GlExprSupport.h"

#include "TarvonixGL/Program.h"

#include <algorithm>
#include <typeinfo>

namespace Tarvonix::ImageMath::internal
{
  // Gives voxel coordinates on the GPU through a generated GLSL function and five uniforms that
  // feed it. Naming comes first, since the uniforms, the function, its call and the program
  // arguments are all built from the stored name. The grid, matrix and linear form are read from
  // the data half of the same node.
  CoordinatesGl::~CoordinatesGl() = default;

  namespace
  {
    CoordinatesImpl const& data(CoordinatesGl const& face)
    {
      // Every coordinate node derives from both the data and this face.
      return dynamic_cast<CoordinatesImpl const&>(face);
    }
  } // namespace

  std::string CoordinatesGl::evalString(bool tag) const
  {
    // A leaf has no child text to trigger naming, so it starts the pass on itself; the name must
    // exist before the next line reads it.
    if (tag)
      tagAndAssignNamesHelper(*this, std::string());
    return m_name.name() + "At(" + GlExprRenderer::kPosition + ")";
  }

  void CoordinatesGl::nameOwnObjects(TypeCounters& counters, std::string const& prefix) const
  {
    // The counter is shared by the coordinate nodes of one pass, so with an empty prefix they
    // become coordinates0, coordinates1 and so on.
    m_name.assign(counters[std::type_index(typeid(CoordinatesGl))], prefix, "coordinates");
    m_flags = 1;
  }

  // All five are declared whatever the node's type, matching the five that setOwnArguments sets.
  void CoordinatesGl::appendOwnUniforms(std::string& out) const
  {
    std::string const& n = m_name.name();
    out.append("uniform mat4 ").append(n).append("Matrix;\n");
    for (char const* field : {"Size", "Spacing", "Factors"})
      out.append("uniform vec3 ").append(n).append(field).append(";\n");
    out.append("uniform vec4 ").append(n).append("Row;\n");
  }

  // The function body reads the uniforms, and GLSL needs a declaration before its use, so this
  // text belongs after theirs.
  void CoordinatesGl::appendOwnVariables(std::string& out) const
  {
    CoordinatesImpl const& d = data(*this);
    int const channels = std::clamp(d.descriptors().front().channels, 1, 4);
    std::string const type = glslValueType(channels);
    std::string const& n = m_name.name();
    std::string text = type + " " + n + "At(vec3 p)\n{\n";
    if (d.linearForm())
      text += "  return " + type + "(dot(" + n + "Row, vec4(p, 1.0)));\n}\n";
    else
    {
      switch (d.type())
      {
      case CoordinateType::PixelIndex:
        text += "  vec3 c = p;\n";
        break;
      case CoordinateType::Texture:
        // Half a voxel moves the index to the voxel centre: over 4 voxels, index 0 gives 0.125 and
        // index 3 gives 0.875.
        text += "  vec3 c = (p + 0.5) * " + n + "Factors;\n";
        break;
      case CoordinateType::ImageCentred:
        // With 4 voxels of spacing 2, index 0 gives ((0 - 2) + 0.5) * 2 = -3 and index 3 gives 3,
        // symmetric about the centre.
        text += "  vec3 c = ((p - " + n + "Size * 0.5) + 0.5) * " + n + "Spacing;\n";
        break;
      default:
        text += "  vec3 m = ((p - " + n + "Size * 0.5) + 0.5) * " + n + "Spacing;\n";
        text += "  vec3 c = (" + n + "Matrix * vec4(m, 1.0)).xyz;\n";
        break;
      }
      // The fourth channel is 1, as in the CPU value; fewer channels keep the leading components
      // of c.
      text += channels == 4 ? "  return vec4(c, 1.0);\n}\n" : "  return c" + glslLeadingComponents(channels) + ";\n}\n";
    }
    out.append(text);
  }

  bool CoordinatesGl::setOwnArguments(GL::Program& program, std::string const& prefix) const
  {
    CoordinatesImpl const& d = data(*this);
    ImageDescriptor const& first = d.descriptors().front();
    std::string const name = m_name.argumentName(prefix);
    Eigen::Matrix4d const matrix = d.matrices().empty() ? Eigen::Matrix4d::Identity() : d.matrices().front();
    Eigen::Vector4d const row = d.linearFormRows().empty() ? Eigen::Vector4d::Zero() : d.linearFormRows().front();
    program.setArgument(name + "Matrix", matrix);
    program.setArgument(name + "Size", Eigen::Vector3d(first.width, first.height, first.slices));
    program.setArgument(name + "Spacing", first.spacing);
    program.setArgument(name + "Factors", d.textureFactors());
    program.setArgument(name + "Row", row);
    return true;
  }
} // namespace Tarvonix::ImageMath::internal
