// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

#include <vector>

namespace Tarvonix
{
  /// SSIM ("Structural Similarity Measurement", factory mode 9): the mean structural similarity index of the two
  /// images, per pixel and channel over a Gaussian window of standard deviation 1.5 pixels, with C1 = 1e-4 and
  /// C2 = 9e-4 on intensities in [0, 1]: each image enters on that range by the range of its finite values
  /// (`UnitIntensityRange`), so that the value depends neither on the images' scale and offset nor on their pixel
  /// types.
  ///
  /// Which voxels enter: a pixel is evaluated, and a voxel enters the windows around it, when both images' values
  /// there are finite, it lies inside both masks and image 2 covers it. A window sums over the voxels that enter
  /// only, with its weights renormalised: its means, variances and covariance share one set of voxels, and a
  /// non-finite voxel, the edge of an image or of its mask takes nothing from the windows that reach it. The index
  /// of every window lies in [−1, 1], and so does the value.
  ///
  /// Parameter: "patchSize" (int, default 3, 1 to 10 pixels): the window radius r (2r + 1 taps per axis).
  class TARVONIX_REG_EXPORT SimilarityMeasureSSIM : public SimilarityMeasureImpl
  {
  public:
    /// The Gaussian's standard deviation in pixels.
    static constexpr float sigma = 1.5f;
    /// Constants of the index, for intensities on 0 … 1.
    static constexpr double C1 = 0.0001;
    static constexpr double C2 = 0.0009;

    /// The statistics of one window over the voxels that enter it (weights renormalised to sum 1).
    struct WindowMoments
    {
      double mean1 = 0.0;
      double mean2 = 0.0;
      double variance1 = 0.0;
      double variance2 = 0.0;
      double covariance = 0.0;

      /// From the window's weight and its weighted sums of the deviations d1 = v1 − r1, d2 = v2 − r2 from
      /// reference values (the centre pixel's, so that a flat window sums exact zeros): Σw d1, Σw d2, Σw d1²,
      /// Σw d2², Σw d1 d2. A variance that rounding leaves below 0 is 0.
      static WindowMoments of(double weight, double r1, double r2, double s1, double s2, double s11, double s22,
                              double s12);
    };
    /// The index of one window, ((2 μ1 μ2 + C1)(2 σ12 + C2)) / ((μ1² + μ2² + C1)(σ1² + σ2² + C2)), computed as
    /// (1 − (μ1 − μ2)² / (μ1² + μ2² + C1)) (1 − σd² / (σ1² + σ2² + C2)) with σd² = σ1² + σ2² − 2 σ12 (the variance of the
    /// difference, kept within 0 … 2 (σ1² + σ2²)): two factors of [−1, 1] whatever the rounding, so the index
    /// never exceeds 1.
    static double structuralSimilarity(WindowMoments const& moments);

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
