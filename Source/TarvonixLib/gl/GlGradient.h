// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <memory>

namespace Tarvonix
{
  namespace GL
  {
    class Framebuffer;
  }
  class GlImage;

  /// The intensity gradient of a GPU image by central differences, in original intensity per millimetre along the
  /// image's own axes.
  ///
  /// Output channel a is ∂I/∂x_a of channel 0 of the input at each voxel: (I(i + 1) − I(i − 1)) / (2 · spacing_a)
  /// inside, and the one-sided (I(1) − I(0)) / spacing_a, (I(n − 1) − I(n − 2)) / spacing_a at the first and last
  /// voxel, so the gradient of a linear ramp is the same everywhere. Axes of one voxel, and output channels beyond the
  /// image's dimension (the z channel of a 2-D image), are 0. I is the original intensity (normalised / scale − shift
  /// of the input's descriptor) and the spacing that of the input's descriptor.
  ///
  /// The components follow the image axes: a caller that needs world axes turns them by the rotation of the image's
  /// pose (the transpose of the rotation part of `SharedImage::matrix()`).
  ///
  /// Needs a current GL context for `compute` and the destructor. Not thread-safe.
  class TARVONIX_LIB_EXPORT GlGradient
  {
  public:
    /// `framebuffer`: renders through it instead of the program's own per-context framebuffer (null: that one).
    explicit GlGradient(GL::Framebuffer* framebuffer = nullptr);
    ~GlGradient();
    GlGradient(GlGradient const&) = delete;
    GlGradient& operator=(GlGradient const&) = delete;

    /// output := gradient of input. `output` has the input's width, height and slices and 1 to 4 channels
    /// (usually 2 or 3, a float texture); the caller marks its owner changed on the GPU. False, logged, otherwise.
    bool compute(GlImage const& input, GlImage& output);

  private:
    struct Resources;

    GL::Framebuffer* m_framebuffer = nullptr;
    std::unique_ptr<Resources> m_resources;
  };
} // namespace Tarvonix
