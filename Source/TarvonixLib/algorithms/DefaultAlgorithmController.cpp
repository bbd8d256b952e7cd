// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/DefaultAlgorithmController.h"

#include "TarvonixCore/String.h"
#include "TarvonixLib/algorithms/Algorithm.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

namespace Tarvonix
{
  // Builds a form from an algorithm's configuration and writes the edited values back before a
  // run. init creates the layout and calls refresh, which reads the configuration into m_shown and
  // has addEditors create a row for each visible parameter. Each row leaves a store function in
  // m_editors; editedConfiguration applies these to a copy of m_shown, and onCompute hands that
  // copy to the algorithm, runs it and emits the resulting status.
  DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, QString const& title, bool withProgress,
                                                         bool computeOnChange)
    : AlgorithmController(algorithm)
    , m_title(title)
    , m_withProgress(withProgress)
    , m_computeOnChange(computeOnChange)
  {
  }

  DefaultAlgorithmController::~DefaultAlgorithmController() = default;

  void DefaultAlgorithmController::init()
  {
    auto* layout = new QVBoxLayout(this);
    if (!m_title.isEmpty())
      layout->addWidget(new QLabel(m_title, this));
    m_form = new QFormLayout;
    layout->addLayout(m_form);
    m_computeButton = new QPushButton(tr("Compute"), this);
    m_computeButton->setObjectName("computeButton");
    layout->addWidget(m_computeButton);
    connect(m_computeButton, &QPushButton::clicked, this, &DefaultAlgorithmController::onCompute);
    refresh();
  }

  void DefaultAlgorithmController::refresh()
  {
    // The form exists only once init has run; an earlier call leaves everything as it is.
    if (!m_form)
      return;
    while (m_form->rowCount() > 0)
      m_form->removeRow(0);
    // removeRow has deleted the editor widgets, and the store functions hold plain pointers to
    // them, so they must go before anything calls editedConfiguration.
    m_editors.clear();
    // Starting from an empty tree keeps parameters of the previous configuration from lingering.
    // Without an algorithm the form stays empty.
    m_shown = Properties();
    if (algorithm())
      algorithm()->configuration(&m_shown);
    addEditors(m_shown);
  }

  void DefaultAlgorithmController::addEditors(Properties const& config)
  {
    using PropertiesDetail::ParamType;
    for (std::string const& key : config.keys())
    {
      if (config.paramAttribute(key, "hidden").value_or("false") == "true")
        continue;
      QString const label = QString::fromStdString(config.paramAttribute(key, "label").value_or(key));
      ParamType const type = config.paramType(key);
      auto const changed = [this]
      {
        if (m_computeOnChange)
          onCompute();
      };

      QWidget* editor = nullptr;
      std::function<void(Properties&)> store;
      if (type == ParamType::Bool)
      {
        auto* box = new QCheckBox(this);
        bool value = false;
        config.param(key, value);
        box->setChecked(value);
        // Connected after the value is set, so that filling the form does not start a run when
        // m_computeOnChange is on. The other editors keep the same order.
        connect(box, &QCheckBox::toggled, this, changed);
        store = [box, key](Properties& p) { p.setParam(key, box->isChecked()); };
        editor = box;
      }
      else if (type == ParamType::Enum)
      {
        auto* combo = new QComboBox(this);
        for (std::string const& v :
             String::split(config.paramAttribute(key, "values").value_or(""), ",", String::Trim | String::SkipEmpty))
          combo->addItem(QString::fromStdString(v));
        // An enum parameter is stored as a position in its "values" list: with "Low, Mid, High", 1
        // selects Mid, and choosing High stores the text "2".
        int value = 0;
        config.param(key, value);
        combo->setCurrentIndex(value);
        connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, changed);
        store = [combo, key](Properties& p) { p.setParamText(key, std::to_string(combo->currentIndex())); };
        editor = combo;
      }
      else if (type == ParamType::Int || type == ParamType::UInt)
      {
        auto* spin = new QSpinBox(this);
        // A spin box starts with the range 0 to 99 and clamps to it, so the range must be widened
        // before setValue.
        spin->setRange(type == ParamType::UInt ? 0 : std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        int value = 0;
        config.param(key, value);
        spin->setValue(value);
        connect(spin, qOverload<int>(&QSpinBox::valueChanged), this, changed);
        store = [spin, key](Properties& p) { p.setParamText(key, std::to_string(spin->value())); };
        editor = spin;
      }
      else if (type == ParamType::Double)
      {
        auto* spin = new QDoubleSpinBox(this);
        // setValue rounds to the current number of decimals, so this comes first; with the default
        // of two, 0.001 would become 0.
        spin->setDecimals(6);
        spin->setRange(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
        double value = 0.0;
        config.param(key, value);
        spin->setValue(value);
        connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, changed);
        store = [spin, key](Properties& p) { p.setParam(key, spin->value()); };
        editor = spin;
      }
      else
      {
        auto* line = new QLineEdit(QString::fromStdString(config.paramText(key)), this);
        // editingFinished comes on Return or loss of focus, so typing does not start a run at
        // every key.
        connect(line, &QLineEdit::editingFinished, this, changed);
        store = [line, key](Properties& p) { p.setParamText(key, line->text().toStdString()); };
        editor = line;
      }
      editor->setObjectName(QString::fromStdString(key));
      m_form->addRow(label, editor);
      m_editors.push_back({key, std::move(store)});
    }
  }

  Properties DefaultAlgorithmController::editedConfiguration() const
  {
    // Hidden parameters have no store function, so they keep the value that refresh read.
    Properties edited = m_shown;
    for (Editor const& e : m_editors)
      e.store(edited);
    return edited;
  }

  void DefaultAlgorithmController::onCompute()
  {
    if (!algorithm())
      return;
    Properties const edited = editedConfiguration();
    algorithm()->configure(&edited);
    // Override cursors form a stack, so this call needs exactly one matching restoreOverrideCursor
    // after the run.
    if (m_withProgress)
      QApplication::setOverrideCursor(Qt::BusyCursor);
    algorithm()->compute();
    if (m_withProgress)
      QApplication::restoreOverrideCursor();
    emit computed(algorithm()->status());
  }
} // namespace Tarvonix
