// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/DefaultAlgorithmController.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/gui/PropertiesWidget.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Tarvonix
{
  // Puts a parameter panel around one algorithm and moves settings between the algorithm and the
  // editors. The constructor only stores flags and names; init() creates the editors and the
  // button, so the methods that touch those widgets test for null until then. An edit enters
  // through onParameterChanged(), which runs the algorithm, merely configures it or does nothing,
  // depending on the flags. A run goes through configure, compute and postprocessOutput() before
  // the computed signal.
  DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, QString const& title, bool withProgress,
                                                         bool computeOnChange)
    : AlgorithmController(algorithm)
    , m_withProgress(withProgress)
    , m_computeOnChange(computeOnChange)
  {
    setTitle(title);
    setObjectName("DefaultAlgorithmController");
  }

  DefaultAlgorithmController::~DefaultAlgorithmController() = default;

  void DefaultAlgorithmController::init()
  {
    auto* layout = new QVBoxLayout(this);
    if (!title().isEmpty())
      layout->addWidget(new QLabel(title(), this));
    m_properties = new PropertiesWidget(this);
    m_properties->setObjectName("properties");
    layout->addWidget(m_properties);
    m_computeButton = new QPushButton(tr("Compute"), this);
    m_computeButton->setObjectName("computeButton");
    layout->addWidget(m_computeButton);
    // Filled before the signals are connected, so loading the initial values cannot start a run
    // through onParameterChanged().
    updatePropertiesWidget();
    connect(m_computeButton, &QPushButton::clicked, this, &DefaultAlgorithmController::onCompute);
    connect(m_properties, &PropertiesWidget::parameterChanged, this, &DefaultAlgorithmController::onParameterChanged);
  }

  void DefaultAlgorithmController::hideComputeButton(bool hide)
  {
    if (m_computeButton)
      m_computeButton->setVisible(!hide);
  }

  void DefaultAlgorithmController::updatePropertiesWidget()
  {
    if (!m_properties)
      return;
    Properties shown;
    if (algorithm())
      algorithm()->configuration(&shown);
    m_properties->setProperties(shown);
  }

  // Before init() there are no editors and the result is an empty tree.
  Properties DefaultAlgorithmController::editedConfiguration() const
  {
    return m_properties ? m_properties->properties() : Properties();
  }

  void DefaultAlgorithmController::onParameterChanged(std::string /*key*/)
  {
    // Computing on change takes precedence, as onCompute() configures the algorithm anyway. The
    // key is not needed because the whole edited tree is passed on.
    if (m_computeOnChange)
      onCompute();
    else if (m_configureOnChanged && algorithm())
    {
      Properties const edited = editedConfiguration();
      algorithm()->configure(&edited);
    }
  }

  void DefaultAlgorithmController::onCompute()
  {
    if (!algorithm())
      return;
    Properties const edited = editedConfiguration();
    algorithm()->configure(&edited);
    if (m_withProgress)
      QApplication::setOverrideCursor(Qt::BusyCursor);
    algorithm()->compute();
    if (m_withProgress)
      QApplication::restoreOverrideCursor();
    // Output is handed on before the signal, so listeners of computed run after that step.
    postprocessOutput();
    emit computed(algorithm()->status());
  }

  void DefaultAlgorithmController::postprocessOutput()
  {
    OwningDataList output = algorithm()->takeOutput();
    if (!output.empty())
      addToDataAndAnnotationModels(std::move(output));
  }
} // namespace Tarvonix
