// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/gl/GlSeparableConvolutionFilter.h"

namespace Tarvonix
{
  /// Gaussian smoothing of 2-D and 3-D GPU images, every channel alike (see `GlSeparableConvolutionFilter` for
  /// borders, element types and contexts).
  ///
  /// The kernel is a sampled Gaussian of `kernelSize()` weights per axis, normalised to sum 1 (so constants stay
  /// constant), with the same size and standard deviation, in voxels, along every axis. A new filter has size 1:
  /// it copies.
  class TARVONIX_LIB_EXPORT GlSmoothingFilter final : public GlSeparableConvolutionFilter
  {
  public:
    explicit GlSmoothingFilter(GL::Framebuffer* framebuffer = nullptr);

    /// Kernel of `size` weights per axis with standard deviation `sigmaVoxels`. An even size is made odd by adding
    /// one; a size below 1 counts as 1 (no smoothing); sizes beyond 2 · kMaxRadius + 1 are cut to it.
    /// A `sigmaVoxels` of 0 or below (the usual call is `setKernelSize(size, -1.0)`) derives the deviation from the
    /// size: σ = (size − 1) / 4 voxels, so the kernel reaches 2σ to either side (size 5 gives σ = 1 voxel).
    void setKernelSize(int size, double sigmaVoxels = -1.0);
    int kernelSize() const { return m_size; }
    double sigmaVoxels() const { return m_sigma; }

    /// The normalised weights `setKernelSize(size, sigmaVoxels)` uses, for CPU twins and tests.
    static std::vector<float> gaussianWeights(int size, double sigmaVoxels);

  private:
    int m_size = 1;
    double m_sigma = 0.0;
  };
} // namespace Tarvonix
