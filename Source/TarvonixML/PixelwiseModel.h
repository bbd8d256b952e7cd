// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixML/DenseNetwork.h"
#include "TarvonixML/VolumeFilters.h"

#include <optional>
#include <string>

namespace Tarvonix::ML
{
  /// A per-voxel model: every voxel's channel values go through the same small network, giving one output
  /// channel per network output on the input's grid.
  ///
  /// Model file (format "Tarvonix.ML.PixelwiseModel"): "inputs" (int, the channel count it takes), "inputScale"
  /// and "inputShift" (one value per input; optional: 1 and 0): x' = (x + shift) × scale on the original values;
  /// "smoothingSigmaMm" (double, optional: 0): a Gaussian smoothing of the scaled input before the network;
  /// "name" (text, optional); then the network's "Layer" blocks (`DenseNetwork`).
  class PixelwiseModel
  {
  public:
    static constexpr char const* format = "Tarvonix.ML.PixelwiseModel";

    /// Nothing, with `error` set, when the tree does not describe a model of this kind.
    static std::optional<PixelwiseModel> fromProperties(Properties const& model, std::string& error);

    int inputs() const { return m_network.inputs(); }
    int outputs() const { return m_network.outputs(); }
    /// The model's output volume for an input of `inputs()` channels (the caller checks the count).
    Volume apply(Volume input) const;
    std::string summary() const;

  private:
    std::string m_name;
    Eigen::VectorXd m_scale;
    Eigen::VectorXd m_shift;
    double m_smoothingSigmaMm = 0.0;
    DenseNetwork m_network;
  };
} // namespace Tarvonix::ML
