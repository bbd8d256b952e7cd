// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/ImagewiseModel.h"

#include "TarvonixCore/Properties.h"

#include <fmt/format.h>

#include <cmath>

namespace Tarvonix::ML
{
  // Reduces a whole image to a fixed-length vector of channel statistics and scores it with a
  // small dense network. fromProperties builds the network for exactly the length that features
  // produces, so the feature count and order in the two must change together. A model without a
  // valid channel count or network gives nullopt and a reason in error.
  std::optional<ImagewiseModel> ImagewiseModel::fromProperties(Properties const& model, std::string& error)
  {
    ImagewiseModel result;
    model.param("channels", result.m_channels);
    model.param("name", result.m_name);
    int const c = result.m_channels;
    if (c < 1)
    {
      error = "the model does not say how many channels its images have (\"channels\")";
      return std::nullopt;
    }
    // c means, c deviations and one correlation per channel pair: 3 channels give 6 + 3 = 9
    // inputs.
    std::optional<DenseNetwork> network = DenseNetwork::fromProperties(model, 2 * c + c * (c - 1) / 2, error);
    if (!network)
      return std::nullopt;
    result.m_network = std::move(*network);
    return result;
  }

  Eigen::VectorXd ImagewiseModel::features(Volume const& image)
  {
    int const c = image.channels;
    long long const n = image.voxels();
    Eigen::VectorXd mean = Eigen::VectorXd::Zero(c);
    Eigen::MatrixXd covariance = Eigen::MatrixXd::Zero(c, c);
    for (long long v = 0; v < n; ++v)
      for (int i = 0; i < c; ++i)
        mean[i] += image.at(v, i);
    if (n > 0)
      mean /= static_cast<double>(n);
    // Needs the finished means, hence a second pass. Only the upper triangle (j >= i) is filled,
    // which is all that is read below.
    for (long long v = 0; v < n; ++v)
      for (int i = 0; i < c; ++i)
        for (int j = i; j < c; ++j)
          covariance(i, j) += (image.at(v, i) - mean[i]) * (image.at(v, j) - mean[j]);
    if (n > 0)
      covariance /= static_cast<double>(n);

    Eigen::VectorXd f(2 * c + c * (c - 1) / 2);
    int k = 0;
    for (int i = 0; i < c; ++i)
      f[k++] = mean[i];
    for (int i = 0; i < c; ++i)
      f[k++] = std::sqrt(covariance(i, i));
    for (int i = 0; i < c; ++i)
      for (int j = i + 1; j < c; ++j)
      {
        double const norm = std::sqrt(covariance(i, i) * covariance(j, j));
        // A constant channel has zero variance, so its correlations are set to 0 instead of
        // dividing by zero.
        f[k++] = norm > 0.0 ? covariance(i, j) / norm : 0.0;
      }
    return f;
  }

  std::string ImagewiseModel::summary() const
  {
    return fmt::format("image-wise model '{}' for {} channels: {}", m_name, m_channels, m_network.summary());
  }
} // namespace Tarvonix::ML
