// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/DenseNetwork.h"

#include "TarvonixCore/Properties.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <utility>

namespace Tarvonix::ML
{
  namespace
  {
    // Builds a small feed-forward network from a property tree and evaluates it. fromProperties
    // checks that each layer accepts what the previous one yields, and apply then passes the input
    // through the layers, alternating between two buffers. The table below is shared by the parser
    // and by summary, so a new activation needs an entry here as well as a case in apply.
    constexpr std::array<std::pair<char const*, DenseNetwork::Activation>, 4> g_activations{{
        {"identity", DenseNetwork::Activation::Identity},
        {"relu", DenseNetwork::Activation::Relu},
        {"sigmoid", DenseNetwork::Activation::Sigmoid},
        {"softmax", DenseNetwork::Activation::Softmax},
    }};

    char const* activationName(DenseNetwork::Activation activation)
    {
      for (auto const& [name, value] : g_activations)
        if (value == activation)
          return name;
      return "?";
    }
  } // namespace

  std::optional<DenseNetwork> DenseNetwork::fromProperties(Properties const& model, int inputs, std::string& error)
  {
    DenseNetwork network;
    // Number of values entering the next layer. With 2 inputs, a layer of 4 outputs needs 8
    // weights, and the layer after it is checked against a width of 4.
    int width = inputs;
    int index = 0;
    for (Properties const* block : model.subPropertiesAll("Layer"))
    {
      ++index;
      int outputs = 0;
      std::vector<double> weights;
      std::vector<double> bias;
      std::string activation = "identity";
      block->param("outputs", outputs);
      block->param("weights", weights);
      block->param("bias", bias);
      block->param("activation", activation);
      // A count below 1 is rejected first, because a negative one would turn into a huge unsigned
      // size.
      if (outputs < 1 || weights.size() != static_cast<std::size_t>(outputs) * static_cast<std::size_t>(width))
      {
        error = fmt::format("layer {} needs {} x {} weights, it has {}", index, outputs, width, weights.size());
        return std::nullopt;
      }
      if (!bias.empty() && bias.size() != static_cast<std::size_t>(outputs))
      {
        error = fmt::format("layer {} needs {} bias values, it has {}", index, outputs, bias.size());
        return std::nullopt;
      }
      Layer layer;
      // The list is row by row while MatrixXd stores columns, so the map names the row order. The
      // assignment copies, and the layer does not depend on the local list.
      layer.weights = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
          weights.data(), outputs, width);
      layer.bias = Eigen::VectorXd::Zero(outputs);
      if (!bias.empty())
        layer.bias = Eigen::Map<Eigen::VectorXd>(bias.data(), outputs);
      bool known = false;
      for (auto const& [name, value] : g_activations)
        if (activation == name)
        {
          layer.activation = value;
          known = true;
        }
      if (!known)
      {
        error = fmt::format("layer {} has the unknown activation '{}'", index, activation);
        return std::nullopt;
      }
      network.m_layers.push_back(std::move(layer));
      width = outputs;
    }
    if (network.m_layers.empty())
    {
      error = "the model has no layer";
      return std::nullopt;
    }
    return network;
  }

  Eigen::VectorXd DenseNetwork::apply(Eigen::VectorXd const& input) const
  {
    Workspace workspace;
    return apply(input, workspace);
  }

  Eigen::VectorXd const& DenseNetwork::apply(Eigen::VectorXd const& input, Workspace& workspace) const
  {
    // x is the current layer's input and y its target. The input must not be a vector of the same
    // workspace, since the first layer overwrites a.
    Eigen::VectorXd const* x = &input;
    Eigen::VectorXd* y = &workspace.a;
    for (Layer const& layer : m_layers)
    {
      y->resize(layer.weights.rows());
      // noalias skips a temporary, which is valid only while x and y are different vectors.
      y->noalias() = layer.weights * *x;
      *y += layer.bias;
      switch (layer.activation)
      {
      case Activation::Identity:
        break;
      case Activation::Relu:
        *y = y->cwiseMax(0.0);
        break;
      case Activation::Sigmoid:
        *y = (1.0 + (-y->array()).exp()).inverse().matrix();
        break;
      case Activation::Softmax:
      {
        // Shifted by the maximum so that exp never overflows.
        double const top = y->maxCoeff();
        // Two values of 1000 become exp(0) = 1 each, and 0.5 after the division.
        y->array() = (y->array() - top).exp();
        *y /= y->sum();
        break;
      }
      }
      x = y;
      // Switches to the buffer that x does not refer to.
      y = y == &workspace.a ? &workspace.b : &workspace.a;
    }
    // Refers to a workspace buffer, or to the input itself when there are no layers.
    return *x;
  }

  std::string DenseNetwork::summary() const
  {
    std::string text = std::to_string(inputs());
    for (Layer const& layer : m_layers)
      text += fmt::format(" → {} {}", layer.weights.rows(), activationName(layer.activation));
    return text;
  }
} // namespace Tarvonix::ML
