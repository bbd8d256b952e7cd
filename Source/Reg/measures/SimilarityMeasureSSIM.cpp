// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureSSIM.h"

#include "TarvonixCore/Properties.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace Tarvonix
{
  namespace
  {
    // Supplies the arithmetic and the settings that an SSIM evaluation builds on, without visiting
    // pixels itself. An evaluation takes a Gaussian kernel for its radius, accumulates weighted
    // deviations over each window, turns them into moments with WindowMoments::of and passes those
    // to structuralSimilarity for the index. The radius lives in m_patchSize and travels to and
    // from the property tree under "patchSize".
    constexpr char const* g_ssimPatchSizeAttributes = "min: 1, max: 10, suffix: ' px'";

    /// Kernel of `dimensions` nested offsets -r ... r (first outermost), normalised to sum 1.
    std::vector<float> gaussianKernel(int radius, float sigma, int dimensions)
    {
      if (radius < 0)
        return {};
      // Radius 3 gives 7 taps per axis, so 49 weights in 2-D and 343 in 3-D.
      int const side = 2 * radius + 1;
      std::size_t count = 1;
      for (int d = 0; d < dimensions; ++d)
        count *= static_cast<std::size_t>(side);
      std::vector<float> kernel(count);
      float const twoSigmaSquared = 2.0f * sigma * sigma;
      float const norm = twoSigmaSquared * std::numbers::pi_v<float>;
      for (std::size_t i = 0; i < count; ++i)
      {
        float d2 = 0.0f;
        std::size_t rest = i;
        for (int d = 0; d < dimensions; ++d)
        {
          // The index is read as digits in base side, innermost offset first. In 2-D with radius
          // 3, i = 10 gives digits 3 and 1, thus offsets 0 and -2 and a squared distance of 4.
          float const offset = static_cast<float>(static_cast<int>(rest % static_cast<std::size_t>(side)) - radius);
          d2 += offset * offset;
          rest /= static_cast<std::size_t>(side);
        }
        kernel[i] = std::exp(-d2 / twoSigmaSquared) / norm;
      }
      // Dividing by the sum cancels norm, so using the 2-D factor in every dimension does not
      // change the weighting.
      float const sum = std::accumulate(kernel.begin(), kernel.end(), 0.0f);
      for (float& k : kernel)
        k /= sum;
      return kernel;
    }
  } // namespace

  SimilarityMeasureSSIM::SimilarityMeasureSSIM(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureImpl(image1, image2)
  {
  }

  SimilarityMeasureSSIM::WindowMoments SimilarityMeasureSSIM::WindowMoments::of(double weight, double r1, double r2,
                                                                                double s1, double s2, double s11,
                                                                                double s22, double s12)
  {
    // Needs a positive weight, which a window has once its centre is counted. Dividing by it
    // renormalises a clipped window. The references shift only the means: weight 0.5, r1 0.5, s1
    // 0.1 and s11 0.04 give m1 0.2, mean 0.7 and variance 0.08 - 0.04 = 0.04.
    double const m1 = s1 / weight;
    double const m2 = s2 / weight;
    return {r1 + m1, r2 + m2, std::max(s11 / weight - m1 * m1, 0.0), std::max(s22 / weight - m2 * m2, 0.0),
            s12 / weight - m1 * m2};
  }

  double SimilarityMeasureSSIM::structuralSimilarity(WindowMoments const& w)
  {
    double const meanDifference = w.mean1 - w.mean2;
    // Means 0.5 and 0.7 give 1 - 0.04 / 0.7401, about 0.946; equal means give exactly 1.
    double const luminance = 1.0 - meanDifference * meanDifference / (w.mean1 * w.mean1 + w.mean2 * w.mean2 + C1);
    double const spread = w.variance1 + w.variance2;
    // Between 0 and 2 (σ1² + σ2²), the bounds of |σ12| ≤ σ1 σ2 that rounding may cross.
    double const differenceVariance = std::clamp(spread - 2.0 * w.covariance, 0.0, 2.0 * spread);
    // Two flat windows have no spread, and C2 keeps the division defined, giving 1. Variances of
    // 0.04 with covariance -0.04 give 1 - 0.16 / 0.0809, about -0.978.
    double const structure = 1.0 - differenceVariance / (spread + C2);
    return luminance * structure;
  }

  std::vector<float> SimilarityMeasureSSIM::createGaussianKernel1D(int radius, float standardDeviation) const
  {
    return gaussianKernel(radius, standardDeviation, 1);
  }

  std::vector<float> SimilarityMeasureSSIM::createGaussianKernel2D(int radius, float standardDeviation) const
  {
    return gaussianKernel(radius, standardDeviation, 2);
  }

  std::vector<float> SimilarityMeasureSSIM::createGaussianKernel3D(int radius, float standardDeviation) const
  {
    return gaussianKernel(radius, standardDeviation, 3);
  }

  void SimilarityMeasureSSIM::configure(Properties const* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configure(properties);
    // The same key that configuration writes, so a stored tree restores the radius.
    properties->param("patchSize", m_patchSize);
  }

  void SimilarityMeasureSSIM::configuration(Properties* properties) const
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::configuration(properties);
    properties->setParam("patchSize", m_patchSize, 3);
    properties->setParamAttributes("patchSize", g_ssimPatchSizeAttributes);
  }

  void SimilarityMeasureSSIM::defaultConfiguration(Properties* properties)
  {
    if (!properties)
      return;
    SimilarityMeasureImpl::defaultConfiguration(properties);
    // Being static, this has no instance to read, so the literal 3 must stay in step with the
    // initialiser of m_patchSize.
    properties->setParam("patchSize", 3, 3);
    properties->setParamAttributes("patchSize", g_ssimPatchSizeAttributes);
  }
} // namespace Tarvonix
