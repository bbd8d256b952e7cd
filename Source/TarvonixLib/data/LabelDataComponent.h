// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentBase.h"

#include <Eigen/Core>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Tarvonix
{
  /// Names and colours of the values of a label map.
  class TARVONIX_LIB_EXPORT LabelDataComponent : public DataComponent<LabelDataComponent>
  {
  public:
    struct LabelConfig
    {
      std::string name;
      Eigen::Vector4f color = Eigen::Vector4f(1.0f, 1.0f, 1.0f, 1.0f); ///< RGBA in [0, 1]
      bool visible = true;

      bool operator==(LabelConfig const& other) const
      {
        return name == other.name && color == other.color && visible == other.visible;
      }
    };

    /// What a label without a configuration shows: the name "Label <value>" and a colour of a fixed palette.
    static LabelConfig defaultLabelConfig(int value);

    /// The configuration of a label value; nothing when it has none of its own.
    std::optional<LabelConfig> labelConfig(int value) const;
    /// The configuration of a label value, or its default.
    LabelConfig labelConfigOrDefault(int value) const;
    void setLabelConfig(int value, LabelConfig config);
    bool removeLabelConfig(int value);
    /// Label values with a configuration of their own, ascending.
    std::vector<int> labels() const;

  private:
    std::map<int, LabelConfig> m_labels;
  };
} // namespace Tarvonix
