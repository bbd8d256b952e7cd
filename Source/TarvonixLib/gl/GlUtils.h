// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/ImageDescriptor.h"

#include "TarvonixGL/OpenGL.h"

#include <functional>
#include <utility>

namespace Tarvonix
{
  class GlImage;

  /// How intensities travel between an image's descriptor and what a shader reads from its texture.
  ///
  /// Three scales of one intensity:
  /// - *original*: the physical value (Hounsfield units, ...);
  /// - *stored*: the element in memory, stored = (original + shift) · scale with the descriptor's shift and scale;
  /// - *normalised*: what GLSL reads from the texture, normalised = stored · f.
  ///
  /// f is 1/max(T) for 8- and 16-bit integer elements in the default (normalised) formats, since GL maps the
  /// integer range onto [0, 1] (unsigned) or [−1, 1] (signed): 1/255, 1/127, 1/65535, 1/32767. It is 1 for integer
  /// textures (GL_R32I, GL_R8UI, ..., read with isampler/usampler) and for floating-point elements (float, half,
  /// and doubles, which the GPU keeps as floats).
  ///
  /// Signed normalised textures keep the lowest value of their type through uploads and downloads, but shaders read
  /// −128 and −32768 as −1.0, like −127 and −32767. Use an integer format when a shader must tell them apart.
  ///
  /// In a shader, with the pair from `shiftScaleOriginalToNormalized` set as two float uniforms:
  ///   uniform float intensityShift;  // first
  ///   uniform float intensityScale;  // second
  ///   float original = normalised / intensityScale - intensityShift;
  ///   float normalised = (original + intensityShift) * intensityScale;
  namespace GlUtils
  {
    /// f for elements of `type` in the texture format `internalFormat` (0: the default format of the type).
    TARVONIX_LIB_EXPORT double storageToNormalizedFactor(PixelType type, GLenum internalFormat = 0);
    /// f of the image's texture.
    TARVONIX_LIB_EXPORT double storageToNormalizedFactor(GlImage const& image);

    /// Stored value of a value a shader (or `GlReduction`) read from a default-format texture of the descriptor.
    TARVONIX_LIB_EXPORT double normalizedToStorage(ImageDescriptor const& descriptor, double normalized);
    TARVONIX_LIB_EXPORT double storageToNormalized(ImageDescriptor const& descriptor, double stored);
    TARVONIX_LIB_EXPORT double normalizedToOriginal(ImageDescriptor const& descriptor, double normalized);
    TARVONIX_LIB_EXPORT double originalToNormalized(ImageDescriptor const& descriptor, double original);
    /// The same for the actual texture format of `image`.
    TARVONIX_LIB_EXPORT double normalizedToStorage(GlImage const& image, double normalized);
    TARVONIX_LIB_EXPORT double normalizedToOriginal(GlImage const& image, double normalized);

    /// (shift, scale) with normalised = (original + shift) · scale, the form of `ImageDescriptor`'s own pair; a
    /// shader recovers the original value as normalised / scale − shift.
    TARVONIX_LIB_EXPORT std::pair<double, double> shiftScaleOriginalToNormalized(ImageDescriptor const& descriptor);
    TARVONIX_LIB_EXPORT std::pair<double, double> shiftScaleOriginalToNormalized(GlImage const& image);
    /// Alternative spelling used by existing callers.
    inline std::pair<double, double> shiftScaleOrignalToNormalized(ImageDescriptor const& descriptor)
    {
      return shiftScaleOriginalToNormalized(descriptor);
    }

    /// Runs `function` with a GL context current: directly when the calling thread has one, otherwise through
    /// `GL::ContextManager::runWithOpenGL` (a helper context shared with the main one). Returns false, without
    /// running it, when no context can be had. Exceptions of `function` propagate.
    TARVONIX_LIB_EXPORT bool withOpenGL(std::function<void()> const& function);

    /// Additive blending (one, one) for a pass that sums slices into its output; on every exit, an exception
    /// included, it leaves blending off with the usual function (source alpha, one minus source alpha).
    class AdditiveBlending
    {
    public:
      AdditiveBlending()
      {
        glEnable(GL_BLEND);
        glBlendFunc(GL_ONE, GL_ONE);
      }
      ~AdditiveBlending()
      {
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glDisable(GL_BLEND);
      }
      AdditiveBlending(AdditiveBlending const&) = delete;
      AdditiveBlending& operator=(AdditiveBlending const&) = delete;
    };
  } // namespace GlUtils
} // namespace Tarvonix
