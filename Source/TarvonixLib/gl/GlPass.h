// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixGL/Texture.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <string_view>

namespace Tarvonix
{
  namespace GL
  {
    class ImageProgram;
  }

  /// Pieces shared by the host's full-image GPU passes (filters, gradients, pyramids, field flows).
  namespace GlPass
  {
    /// GLSL for programs written once for 2-D and 3-D textures, in front of the pass's own text:
    ///   SAMPLER (sampler2D or sampler3D);
    ///   ivec3 passPixel();                          the texel being written, z = sliceIndex;
    ///   vec4 passFetch(SAMPLER s, ivec3 p);         texel p (z ignored for 2-D);
    ///   vec4 passLinear(SAMPLER s, vec3 p, ivec3 n); linear interpolation at pixel coordinate p of a texture of
    ///                                               size n, clamped to the border voxels; computed in the shader,
    ///                                               since hardware filtering has too coarse weights;
    ///   vec4 passNearest(SAMPLER s, vec3 p, ivec3 n); the nearest texel, clamped likewise.
    TARVONIX_LIB_EXPORT std::string prelude(bool is3D);

    /// An image program from the inline fragment `text` (after `prelude(is3D)`), built now; null (logged by the
    /// program) when it does not build.
    TARVONIX_LIB_EXPORT std::unique_ptr<GL::ImageProgram> makeProgram(std::string_view label, std::string const& text,
                                                                      bool is3D);

    /// Runs `program` over the whole of `target` with blending off and every channel written; the caller's blending
    /// and colour mask come back. Unbinds the program's images and leaves no program enabled.
    TARVONIX_LIB_EXPORT bool run(GL::ImageProgram& program, GL::Texture& target);

    /// A 32-bit float texture: 2-D for one slice, 3-D otherwise.
    TARVONIX_LIB_EXPORT GL::Texture floatTexture(Eigen::Vector3i const& size, int channels);
    /// Whether `texture` is one `floatTexture(size, channels)` would make.
    TARVONIX_LIB_EXPORT bool isFloatTexture(GL::Texture const& texture, Eigen::Vector3i const& size, int channels);
  } // namespace GlPass
} // namespace Tarvonix
