// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gl/GlSmoothingFilter.h"

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  // Turns a kernel size and a deviation into normalised Gaussian weights and hands them to the
  // base class, which does the convolving. The setter stores the settled values and puts the same
  // weights on all three axes, while the weight function is static and touches no filter state.
  GlSmoothingFilter::GlSmoothingFilter(GL::Framebuffer* framebuffer)
    : GlSeparableConvolutionFilter(framebuffer)
  {
  }

  void GlSmoothingFilter::setKernelSize(int size, double sigmaVoxels)
  {
    size = std::clamp(size, 1, 2 * kMaxRadius + 1);
    // The upper limit 2 · kMaxRadius + 1 = 255 is itself odd, so adding one never passes it.
    if (size % 2 == 0)
      ++size;
    m_size = size;
    // Uses the corrected size: a request for 4 becomes 5 and gives σ = 1.
    m_sigma = sigmaVoxels > 0.0 ? sigmaVoxels : (size - 1) / 4.0;
    setKernels(gaussianWeights(m_size, m_sigma));
  }

  std::vector<float> GlSmoothingFilter::gaussianWeights(int size, double sigmaVoxels)
  {
    size = std::clamp(size, 1, 2 * kMaxRadius + 1);
    if (size % 2 == 0)
      ++size;
    int const radius = size / 2;
    // The negated comparison also catches a NaN deviation.
    if (radius == 0 || !(sigmaVoxels > 0.0))
    {
      // No deviation: all weight on the centre.
      std::vector<float> weights(static_cast<std::size_t>(size), 0.0f);
      weights[static_cast<std::size_t>(radius)] = 1.0f;
      return weights;
    }
    std::vector<double> values(static_cast<std::size_t>(size));
    double sum = 0.0;
    for (int k = -radius; k <= radius; ++k)
    {
      double const value = std::exp(-0.5 * k * k / (sigmaVoxels * sigmaVoxels));
      values[static_cast<std::size_t>(k + radius)] = value;
      sum += value;
    }
    std::vector<float> weights(values.size());
    // Size 3 with σ = 0.5 gives values 0.135, 1, 0.135 and weights of about 0.107, 0.787, 0.107.
    std::transform(values.begin(), values.end(), weights.begin(),
                   [sum](double value) { return static_cast<float>(value / sum); });
    return weights;
  }
} // namespace Tarvonix
