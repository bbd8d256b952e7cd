// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/ImageMathTypes.h"

#include <Eigen/Core>

#include <string>

namespace Tarvonix::GL
{
  class Sampler;
}

namespace Tarvonix::ImageMath::internal
{
  /// The sampler object of the current GL context that filters and wraps a linearly read operand; null without
  /// a context. `border` is the border colour as the texture stores it (normalised).
  TARVONIX_LIB_EXPORT GL::Sampler const* glExprSampler(MagFilter filter, Wrap wrap, Eigen::Vector4f const& border);

  /// Name under which a node named `name` with prefix `namedPrefix` sets its arguments for `prefix`: the name
  /// with the naming prefix replaced by `prefix`, or `prefix` put in front when it was named without one.
  TARVONIX_LIB_EXPORT std::string glArgumentName(std::string const& name, std::string const& namedPrefix,
                                                 std::string const& prefix);

  /// GLSL type of a value with `channels` channels: "float" for one, else "vec" + channels.
  TARVONIX_LIB_EXPORT std::string glslValueType(int channels);

  /// Swizzle that keeps the first `channels` components of a vec4 (".x", ".xy", ".xyz"; empty for 4).
  TARVONIX_LIB_EXPORT std::string glslLeadingComponents(int channels);
} // namespace Tarvonix::ImageMath::internal
