// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Properties.h"
#include "TarvonixLib/gui/AlgorithmController.h"

#include <QString>
#include <QWidget>

#include <string>

class QPushButton;

namespace Tarvonix
{
  class PropertiesWidget;

  /// The panel every algorithm gets when no factory offers one of its own: the algorithm's configuration in a
  /// `PropertiesWidget` (one editor per visible parameter, a group per sub-block) and a compute button. Pressing it
  /// configures the algorithm from the editors, runs it and hands its output to the data model.
  class TARVONIX_LIB_EXPORT DefaultAlgorithmController : public QWidget, public AlgorithmController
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

    /// Hides (or shows again) the compute button, for panels embedded in another that runs the algorithm.
    void hideComputeButton(bool hide);
    /// Whether every edit configures the algorithm at once (without running it).
    void setConfigureOnChanged(bool enabled) { m_configureOnChanged = enabled; }
    bool configureOnChanged() const { return m_configureOnChanged; }

    /// The parameter tree as the editors show it now.
    Properties editedConfiguration() const;
    /// Re-reads the algorithm's configuration into the editors.
    virtual void updatePropertiesWidget();
    /// Same as `updatePropertiesWidget`.
    void refresh() { updatePropertiesWidget(); }
    PropertiesWidget* propertiesWidget() const { return m_properties; }

  public slots:
    /// Configures the algorithm from the editors and runs it.
    virtual void onCompute();
    /// An editor changed: configures the algorithm when configuring on change, runs it when computing on change.
    void onParameterChanged(std::string key);

  signals:
    /// Emitted after `compute` returned, with the algorithm's status.
    void computed(int status);

  protected:
    /// Called after a run: hands the algorithm's output to the data model.
    virtual void postprocessOutput();

  private:
    bool m_withProgress;
    bool m_computeOnChange;
    bool m_configureOnChanged = false;
    PropertiesWidget* m_properties = nullptr;
    QPushButton* m_computeButton = nullptr;
  };
} // namespace Tarvonix
