// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

#include <vector>

namespace Tarvonix
{
  /// SSIM ("Structural Similarity Measurement", factory mode 9): the mean structural similarity index of the two
  /// images, per pixel and channel over a Gaussian window of standard deviation 1.5 pixels, with C1 = 1e-4 and
  /// C2 = 9e-4 on intensities in [0, 1]: integer images enter divided by their type's maximum, floating-point
  /// images as stored.
  ///
  /// Parameter: "patchSize" (int, default 3, 1 to 10 pixels): the window radius r (2r + 1 taps per axis).
  class TARVONIX_REG_EXPORT SimilarityMeasureSSIM : public SimilarityMeasureImpl
  {
  public:
    /// The Gaussian's standard deviation in pixels.
    static constexpr float sigma = 1.5f;

    SimilarityMeasureSSIM(SharedImage* image1, SharedImage* image2);

    /// Stores the window radius; no check.
    virtual void setPatchSize(int patchSize) { m_patchSize = patchSize; }
    virtual int patchSize() const { return m_patchSize; }

    /// Normalised Gaussian kernels (sum 1) of radius r: 2r + 1 entries in 1-D, (2r + 1)^2 in 2-D and (2r + 1)^3 in
    /// 3-D with the first offset outermost; entry weight exp(−d² / (2σ²)) / (2σ²π) before normalising. Empty for a
    /// negative radius. Computed in float.
    virtual std::vector<float> createGaussianKernel1D(int radius, float standardDeviation) const;
    virtual std::vector<float> createGaussianKernel2D(int radius, float standardDeviation) const;
    virtual std::vector<float> createGaussianKernel3D(int radius, float standardDeviation) const;

    /// The base's keys, then "patchSize". Nothing for null.
    void configure(Properties const* properties) override;
    /// The base's keys and "patchSize" with its range. Nothing for null.
    void configuration(Properties* properties) const override;
    /// The base's defaults and "patchSize" = 3 with its range.
    static void defaultConfiguration(Properties* properties);

  private:
    int m_patchSize = 3;
  };
} // namespace Tarvonix
