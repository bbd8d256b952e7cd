// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace Tarvonix
{
  class Properties;
}

namespace Tarvonix::ML
{
  /// A stack of fully connected layers: y = activation(W x + b) per layer.
  ///
  /// Read from the blocks "Layer" of a model tree, in order, each holding "outputs" (int), "weights" (double list,
  /// outputs × inputs, row by row), "bias" (double list of `outputs` values, optional: zeros) and "activation"
  /// ("identity", "relu", "sigmoid" or "softmax"; optional: identity). The first layer takes `inputs` values.
  class DenseNetwork
  {
  public:
    enum class Activation
    {
      Identity,
      Relu,
      Sigmoid,
      Softmax,
    };

    struct Layer
    {
      Eigen::MatrixXd weights; ///< outputs × inputs
      Eigen::VectorXd bias;
      Activation activation = Activation::Identity;
    };

    /// The network of the tree's "Layer" blocks for `inputs` input values; nothing with `error` set when a layer
    /// is malformed (sizes that do not chain, an unknown activation) or there is none.
    static std::optional<DenseNetwork> fromProperties(Properties const& model, int inputs, std::string& error);

    int inputs() const { return m_layers.empty() ? 0 : static_cast<int>(m_layers.front().weights.cols()); }
    int outputs() const { return m_layers.empty() ? 0 : static_cast<int>(m_layers.back().weights.rows()); }
    std::vector<Layer> const& layers() const { return m_layers; }

    /// Buffers of one thread's evaluations, so that per-voxel use allocates nothing after the first voxel.
    struct Workspace
    {
      Eigen::VectorXd a;
      Eigen::VectorXd b;
    };

    /// The network's outputs for `input` (of `inputs()` values).
    Eigen::VectorXd apply(Eigen::VectorXd const& input) const;
    /// The same into the workspace; the result stays valid until its next use.
    Eigen::VectorXd const& apply(Eigen::VectorXd const& input, Workspace& workspace) const;
    /// "2 → 4 relu → 1 identity".
    std::string summary() const;

  private:
    std::vector<Layer> m_layers;
  };
} // namespace Tarvonix::ML
