// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/PixelwiseModel.h"

#include "TarvonixCore/Properties.h"

#include <fmt/format.h>

namespace Tarvonix::ML
{
  namespace
  {
    /// The list `key` of `count` values, or `fallback` everywhere when absent; false for another length.
    bool perInput(Properties const& model, char const* key, int count, double fallback, Eigen::VectorXd& values)
    {
      std::vector<double> list;
      // The fallback is filled in first, so an absent key already leaves a full vector of `count`
      // values. `count` must not be negative here, which `fromProperties` ensures by checking it
      // beforehand.
      values = Eigen::VectorXd::Constant(count, fallback);
      if (!model.param(key, list))
        return true;
      if (list.size() != static_cast<std::size_t>(count))
        return false;
      // The map only views `list`; assigning it to the vector copies the numbers, so nothing
      // refers to the local list after the return.
      values = Eigen::Map<Eigen::VectorXd>(list.data(), count);
      return true;
    }
  } // namespace

  std::optional<PixelwiseModel> PixelwiseModel::fromProperties(Properties const& model, std::string& error)
  {
    PixelwiseModel result;
    // Starting at 0 makes a tree that sets no count fail the check below.
    int inputs = 0;
    model.param("inputs", inputs);
    model.param("name", result.m_name);
    model.param("smoothingSigmaMm", result.m_smoothingSigmaMm);
    if (inputs < 1)
    {
      error = "the model does not say how many inputs it takes (\"inputs\")";
      return std::nullopt;
    }
    if (!perInput(model, "inputScale", inputs, 1.0, result.m_scale) ||
        !perInput(model, "inputShift", inputs, 0.0, result.m_shift))
    {
      error = fmt::format("\"inputScale\" and \"inputShift\" need one value per input ({})", inputs);
      return std::nullopt;
    }
    // The network is built for the same input count as the scale and shift vectors, so the three
    // agree in length. On failure, `error` is the one `DenseNetwork` was given to fill.
    std::optional<DenseNetwork> network = DenseNetwork::fromProperties(model, inputs, error);
    if (!network)
      return std::nullopt;
    result.m_network = std::move(*network);
    return result;
  }

  Volume PixelwiseModel::apply(Volume input) const
  {
    // `input` is a by-value parameter and serves as scratch space for the scaled and smoothed
    // values. Its channel count must equal `inputs()`, since it indexes `m_shift` and `m_scale`.
    // With shift -100 and scale 0.01, a value of 150 becomes 0.5.
    long long const voxels = input.voxels();
    int const channels = input.channels;
    for (long long v = 0; v < voxels; ++v)
      for (int c = 0; c < channels; ++c)
        input.at(v, c) = static_cast<float>((input.at(v, c) + m_shift[c]) * m_scale[c]);
    gaussianSmooth(input, m_smoothingSigmaMm);

    Volume output(input.size, outputs(), input.spacingMm);
#pragma omp parallel
    {
      // Each thread has its own workspace and input vector; the threads share `input` and the
      // network for reading and write to different voxels of `output`.
      DenseNetwork::Workspace workspace;
      Eigen::VectorXd x(channels);
#pragma omp for schedule(static)
      for (long long v = 0; v < voxels; ++v)
      {
        for (int c = 0; c < channels; ++c)
          x[c] = input.at(v, c);
        // `y` is a reference, so its values are copied into `output` before the workspace is used
        // for the next voxel.
        Eigen::VectorXd const& y = m_network.apply(x, workspace);
        for (int o = 0; o < output.channels; ++o)
          output.at(v, o) = static_cast<float>(y[o]);
      }
    }
    return output;
  }

  std::string PixelwiseModel::summary() const
  {
    return fmt::format("per-voxel model '{}': {}{}", m_name, m_network.summary(),
                       m_smoothingSigmaMm > 0.0 ? fmt::format(", input smoothed with σ = {} mm", m_smoothingSigmaMm)
                                                : std::string());
  }
} // namespace Tarvonix::ML
