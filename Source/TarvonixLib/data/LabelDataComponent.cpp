// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/LabelDataComponent.h"

#include <fmt/format.h>

#include <array>

namespace Tarvonix
{
  // Maps label values to a name, colour and visibility, and computes a default for values without
  // an entry. Defaults are made on request and not stored, so labels and labelConfig report only
  // what setLabelConfig put in. Reads return copies; a change takes effect only when passed back
  // through setLabelConfig.
  LabelDataComponent::LabelConfig LabelDataComponent::defaultLabelConfig(int value)
  {
    // Distinct, saturated colours; label 0 is the background and stays black.
    static constexpr std::array<std::array<float, 3>, 8> kPalette = {{{1.0f, 0.0f, 0.0f},
                                                                      {0.0f, 1.0f, 0.0f},
                                                                      {0.0f, 0.0f, 1.0f},
                                                                      {1.0f, 1.0f, 0.0f},
                                                                      {0.0f, 1.0f, 1.0f},
                                                                      {1.0f, 0.0f, 1.0f},
                                                                      {1.0f, 0.5f, 0.0f},
                                                                      {0.5f, 0.0f, 1.0f}}};
    LabelConfig config;
    config.name = fmt::format("Label {}", value);
    if (value == 0)
      config.color = Eigen::Vector4f(0.0f, 0.0f, 0.0f, 1.0f);
    else
    {
      // The eight colours repeat, label 9 being red like label 1. Adding 8 before the second
      // remainder keeps the index non-negative for negative labels: -1 gives -2 % 8 = -2, then 6.
      auto const& c = kPalette[static_cast<std::size_t>(((value - 1) % 8 + 8) % 8)];
      config.color = Eigen::Vector4f(c[0], c[1], c[2], 1.0f);
    }
    return config;
  }

  std::optional<LabelDataComponent::LabelConfig> LabelDataComponent::labelConfig(int value) const
  {
    auto const it = m_labels.find(value);
    if (it == m_labels.end())
      return std::nullopt;
    return it->second;
  }

  LabelDataComponent::LabelConfig LabelDataComponent::labelConfigOrDefault(int value) const
  {
    // The default is built even when the label has its own entry, since the argument of value_or
    // is evaluated first.
    return labelConfig(value).value_or(defaultLabelConfig(value));
  }

  void LabelDataComponent::setLabelConfig(int value, LabelConfig config)
  {
    // Replaces an existing entry as a whole, visibility included.
    m_labels[value] = std::move(config);
  }

  bool LabelDataComponent::removeLabelConfig(int value)
  {
    return m_labels.erase(value) > 0;
  }

  std::vector<int> LabelDataComponent::labels() const
  {
    std::vector<int> result;
    result.reserve(m_labels.size());
    for (auto const& [value, config] : m_labels)
      result.push_back(value);
    return result;
  }
} // namespace Tarvonix
