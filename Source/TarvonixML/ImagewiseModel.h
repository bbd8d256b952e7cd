// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixML/DenseNetwork.h"
#include "TarvonixML/VolumeFilters.h"

#include <optional>
#include <string>

namespace Tarvonix::ML
{
  /// A model of a whole image: a fixed feature vector of the image goes through a small network, giving k scores.
  ///
  /// Features of an image of C channels, in this order: the mean of each channel, the standard deviation of each
  /// channel (population form), then the correlation of each pair of channels (i, j), i < j, in row order (0 when
  /// either channel is constant): 2C + C(C − 1)/2 values.
  ///
  /// Model file (format "Tarvonix.ML.ImagewiseModel"): "channels" (int, C), "name" (text, optional) and the
  /// network's "Layer" blocks (`DenseNetwork`), whose first layer takes the features.
  class ImagewiseModel
  {
  public:
    static constexpr char const* format = "Tarvonix.ML.ImagewiseModel";

    static std::optional<ImagewiseModel> fromProperties(Properties const& model, std::string& error);
    /// The feature vector of a volume; sums run serially in double precision, so the result is the same
    /// whatever the number of threads.
    static Eigen::VectorXd features(Volume const& image);

    int channels() const { return m_channels; }
    int outputs() const { return m_network.outputs(); }
    /// The scores of an image of `channels()` channels.
    Eigen::VectorXd apply(Volume const& image) const { return m_network.apply(features(image)); }
    std::string summary() const;

  private:
    std::string m_name;
    int m_channels = 0;
    DenseNetwork m_network;
  };
} // namespace Tarvonix::ML
