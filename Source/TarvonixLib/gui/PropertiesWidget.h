// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Properties.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QFormLayout;

// Parameter keys travel through queued connections and signal spies.
Q_DECLARE_METATYPE(std::string)

namespace Tarvonix
{
  /// Editor of a parameter tree: one editor per parameter (check box for booleans, combo box for parameters with a
  /// "values" list, spin boxes for numbers, line edit otherwise; parameters with the attribute "hidden" are left
  /// out), each named after its key, and a titled group per sub-block, filled the same way. `properties()` reads the
  /// shown tree back with the edited values.
  class TARVONIX_LIB_EXPORT PropertiesWidget : public QWidget
  {
    Q_OBJECT

  public:
    explicit PropertiesWidget(QWidget* parent = nullptr);
    ~PropertiesWidget() override;

    /// Shows the tree; replaces whatever was shown. Emits nothing.
    void setProperties(Properties const& properties);
    /// The shown tree with the editors' current values.
    Properties properties() const;

  signals:
    /// The user changed the value of the parameter with that key (the key within its block).
    void parameterChanged(std::string key);

  private:
    struct Editor
    {
      std::vector<std::string> blockPath; ///< sub-block names from the root to the parameter's block
      std::string key;
      std::function<void(Properties&)> store;
    };

    void addEditors(Properties const& block, std::vector<std::string> const& path, QFormLayout* form);
    void clearEditors();

    Properties m_shown;
    QWidget* m_content = nullptr;
    std::vector<Editor> m_editors;
  };
} // namespace Tarvonix
