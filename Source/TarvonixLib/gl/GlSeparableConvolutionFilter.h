// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <array>
#include <memory>
#include <vector>

namespace Tarvonix
{
  namespace GL
  {
    class Framebuffer;
  }
  class GlImage;

  /// Convolves a 2-D or 3-D GPU image with a separable kernel: one 1-D kernel per image axis, applied one axis after
  /// the other, to every channel alike.
  ///
  /// Kernels: an odd number of weights, centred on the voxel (weight k of n acts at offset k − (n − 1) / 2 voxels).
  /// An axis without a kernel (empty, or a single weight of 1) is not filtered; 2-D images ignore the z kernel.
  /// Borders clamp to the edge: a voxel outside the image reads as the nearest border voxel, so a kernel whose
  /// weights sum to 1 keeps a constant image constant up to the border.
  ///
  /// Values are convolved as original intensities (see `GlUtils`: normalised / scale − shift of the input's
  /// descriptor) and written in the output's scale, so input and output may differ in element type. Intermediate
  /// passes are kept in 32-bit float textures that the filter holds between calls.
  ///
  /// Needs a current GL context for `compute` and for the destructor (the intermediate textures and the program are
  /// GL objects). Not thread-safe.
  class TARVONIX_LIB_EXPORT GlSeparableConvolutionFilter
  {
  public:
    /// Longest kernel: weights beyond a radius of this many voxels are dropped (with a log line).
    static constexpr int kMaxRadius = 127;

    /// `framebuffer`: renders through it instead of the program's own per-context framebuffer (null: that one).
    explicit GlSeparableConvolutionFilter(GL::Framebuffer* framebuffer = nullptr);
    virtual ~GlSeparableConvolutionFilter();
    GlSeparableConvolutionFilter(GlSeparableConvolutionFilter const&) = delete;
    GlSeparableConvolutionFilter& operator=(GlSeparableConvolutionFilter const&) = delete;

    /// The kernel of axis 0 (x), 1 (y) or 2 (z). An even number of weights, or an axis out of range, is refused
    /// (false, logged). The weights are used as given: normalise them for an average.
    bool setKernel(int axis, std::vector<float> weights);
    /// The same kernel on all three axes.
    bool setKernels(std::vector<float> const& weights);
    std::vector<float> const& kernel(int axis) const;

    /// output := input convolved. Both have the same width, height, slices and channel count (1 to 4); `output`
    /// may be `input`. The caller marks the images that own these textures as changed on the GPU (for a
    /// `SharedImage`: `setDirtyGl`). False, logged, on mismatching images, an invalid texture or a failed pass.
    bool compute(GlImage const& input, GlImage& output);
    /// In place.
    bool compute(GlImage& image) { return compute(image, image); }

  private:
    struct Resources;

    std::array<std::vector<float>, 3> m_kernels;
    GL::Framebuffer* m_framebuffer = nullptr;
    std::unique_ptr<Resources> m_resources;
  };
} // namespace Tarvonix
