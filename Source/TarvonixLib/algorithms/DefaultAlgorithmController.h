// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixLib/algorithms/AlgorithmController.h"

#include <QString>

#include <functional>
#include <vector>

class QFormLayout;
class QPushButton;

namespace Tarvonix
{
  /// The panel every algorithm gets when no factory offers one of its own: one editor per parameter of
  /// the algorithm's configuration (check box, spin box, combo box for "values" lists, line edit
  /// otherwise; parameters with the attribute "hidden" are left out) and a compute button. Pressing it
  /// configures the algorithm from the editors and runs it.
  class TARVONIX_LIB_EXPORT DefaultAlgorithmController : public AlgorithmController
  {
    Q_OBJECT

  public:
    /// `withProgress`: long-running algorithms; the panel shows a busy indicator while computing.
    /// `computeOnChange`: recompute whenever an editor changes (for cheap, interactive algorithms).
    DefaultAlgorithmController(Algorithm* algorithm, QString const& title = {}, bool withProgress = false,
                               bool computeOnChange = false);
    ~DefaultAlgorithmController() override;

    void init() override;

    bool withProgress() const { return m_withProgress; }
    bool computeOnChange() const { return m_computeOnChange; }
    QString title() const { return m_title; }

    /// The parameter tree as the editors show it now.
    Properties editedConfiguration() const;
    /// Re-reads the algorithm's configuration into the editors.
    void refresh();

  public slots:
    /// Configures the algorithm from the editors and runs it.
    void onCompute();

  private:
    struct Editor
    {
      std::string key;
      std::function<void(Properties&)> store; ///< writes the editor's value into a tree
    };

    void addEditors(Properties const& config);

    QString m_title;
    bool m_withProgress;
    bool m_computeOnChange;
    Properties m_shown;
    QFormLayout* m_form = nullptr;
    QPushButton* m_computeButton = nullptr;
    std::vector<Editor> m_editors;
  };
} // namespace Tarvonix
