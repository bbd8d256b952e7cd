// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <Eigen/Core>

#include <cstddef>
#include <string>

namespace Tarvonix
{
  class SharedImage;
}

namespace Tarvonix::ImageMath::internal
{
  class GlExprInterface;

  /// Evaluates image expressions on the GPU: the expression's GLSL text becomes a fragment shader that an image
  /// program runs once per voxel of the destination (one layered draw per volume).
  ///
  /// Shader contract of the nodes: every node's text is a GLSL value of its channel count (float for one channel,
  /// vecN for N) at the voxel position `imageMathPos` (a vec3 of voxel indices of the evaluated grid). Nodes that
  /// read at another position (resampling) rewrite that name in their operand's text. Uniform declarations come
  /// first, then the variable definitions (helper functions of the operands), then `main`.
  ///
  /// Programs are compiled once per GL context and kept by their full text. Nothing is evaluated (the calls
  /// return false, so that the CPU takes over) without a current GL context, for more than 4 channels, for an
  /// operand that the GPU cannot read (an image without GPU copy, a typed CPU image) or a destination it cannot
  /// write (integer and double pixel types, more than 4 channels).
  class TARVONIX_LIB_EXPORT GlExprRenderer
  {
  public:
    /// Name of the voxel position in node texts.
    static constexpr char const* kPosition = "imageMathPos";

    /// The fragment shader that writes `expression` (named first, with an empty prefix) as a vec4 to output 0.
    static std::string fragmentText(GlExprInterface const& expression);

    /// Evaluates `expression` into `destination`'s GPU copy under the current colour mask; on success the
    /// CPU copy is marked stale. Values are stored as the CPU stores them: (value + shift) * scale (the value
    /// itself with `useStoredValues`), for 8- and 16-bit elements rounded half away from zero with their low
    /// bits kept and NaN as 0 (signed normalised textures cannot hold -128 and -32768: those come back as -127
    /// and -32767). One channel fills every channel; otherwise channel c goes to channel c. An expression that
    /// reads the destination sees its values from before the assignment (it is rendered into a scratch texture
    /// first). Strategy 2 needs a destination that has a GPU copy already.
    static bool assign(GlExprInterface const& expression, SharedImage& destination, bool useStoredValues);

    /// Per-channel sums of `expression` over its grid, each summed in double from single-precision partial
    /// sums; `result` is untouched when the GPU declines. An expression of strategy 2 is summed on the GPU only
    /// when its first image operand has a GPU copy (so never one without image operands).
    static bool reduce(GlExprInterface const& expression, Eigen::VectorXd& result);

    /// Number of programs the current GL context keeps (0 without a context); for diagnostics and tests.
    static std::size_t cachedProgramCount();
  };
} // namespace Tarvonix::ImageMath::internal
