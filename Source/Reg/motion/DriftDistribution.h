// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <Eigen/Dense>

#include <optional>
#include <vector>

namespace Tarvonix
{
  /// Spreads the drift of a chain of frame-to-frame motions evenly over its steps: registering frame pairs one by
  /// one accumulates errors, so the product of the motions over a run that should close (a motion cycle, a whole
  /// sweep) is not the identity. The correction is shared out in the logarithm domain, which keeps every corrected
  /// step a proper rigid or affine pose.
  class TARVONIX_REG_EXPORT DriftDistribution
  {
  public:
    /// For motions P[0..K-1] (K >= 1): with C[k] = P[0] · … · P[k] and L = log(C[K-1]⁻¹), returns
    /// R[k] = C[k] · exp((k + 1) / K · L), so that R[K-1] is the identity. None for an empty chain, or when the
    /// logarithm does not exist or is not finite (a reflection, a rotation near 180 degrees).
    static std::optional<std::vector<Eigen::Matrix4d>>
    affineAccumulateAndNormalize(std::vector<Eigen::Matrix4d> const& motions);
  };
} // namespace Tarvonix
