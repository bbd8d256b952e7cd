// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/DriftDistribution.h"

#include <unsupported/Eigen/MatrixFunctions>

#include <algorithm>

namespace Tarvonix
{
  std::optional<std::vector<Eigen::Matrix4d>>
  DriftDistribution::affineAccumulateAndNormalize(std::vector<Eigen::Matrix4d> const& motions)
  {
    if (motions.empty())
      return std::nullopt;
    std::vector<Eigen::Matrix4d> accumulated;
    accumulated.reserve(motions.size());
    Eigen::Matrix4d c = Eigen::Matrix4d::Identity();
    for (Eigen::Matrix4d const& p : motions)
    {
      c = c * p;
      accumulated.push_back(c);
    }

    Eigen::Matrix4d const closing = accumulated.back().inverse();
    if (!closing.allFinite() || closing.determinant() <= 0.0)
      return std::nullopt; // no real logarithm: a reflection or a degenerate pose
    Eigen::Matrix4d const logarithm = closing.log();
    // Where no real logarithm exists (a rotation of 180 degrees), the computed one does not map back.
    if (!logarithm.allFinite() || !logarithm.exp().isApprox(closing, 1e-6))
      return std::nullopt;

    double const k = static_cast<double>(motions.size());
    std::vector<Eigen::Matrix4d> result;
    result.reserve(motions.size());
    for (std::size_t i = 0; i < accumulated.size(); ++i)
    {
      Eigen::Matrix4d const share = ((static_cast<double>(i) + 1.0) / k * logarithm).exp();
      result.push_back(accumulated[i] * share);
    }
    // The last step closes the chain exactly.
    result.back() = Eigen::Matrix4d::Identity();
    if (!std::all_of(result.begin(), result.end(), [](Eigen::Matrix4d const& m) { return m.allFinite(); }))
      return std::nullopt;
    return result;
  }
} // namespace Tarvonix
