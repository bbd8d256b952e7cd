// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/OptimizationDialog.h"

#include "TarvonixLib/gui/PropertiesWidget.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace Tarvonix
{
  namespace
  {
    /// Keys the dialog sets itself, from the type box and the parameter table.
    bool isManagedKey(std::string const& key)
    {
      // Lets the user pick an optimiser type, edit its settings and tick the parameters to search,
      // then builds an optimiser from what is shown. The type box, the settings widget and the
      // parameter table hold the state; settings() and createOptimizer() read it back from them.
      // The dialog's own keys are kept out of the settings widget, so that each value has one
      // place to be edited. An optimiser passed in is remembered for types the factory cannot
      // make.
      return key == "type" || key == "dimension" || key == "parameterNames" || key == "selection";
    }
  } // namespace

  OptimizationDialog::OptimizationDialog(QWidget* parent)
    : QDialog(parent)
    , m_type(new QComboBox(this))
    , m_settings(new PropertiesWidget(this))
    , m_parameters(new QTableWidget(0, 1, this))
  {
    setObjectName("OptimizationDialog");
    setWindowTitle(tr("Optimizer Settings"));
    m_type->setObjectName("typeComboBox");
    // The type number is stored as item data; type() and findData work on it, not on the position
    // in the list.
    for (int type : OptimizerFactory::types())
      m_type->addItem(QString::fromStdString(OptimizerFactory::name(type)), type);
    m_settings->setObjectName("settings");
    m_parameters->setObjectName("parameterTable");
    m_parameters->setHorizontalHeaderLabels({tr("Parameter")});
    m_parameters->horizontalHeader()->setStretchLastSection(true);

    auto* form = new QFormLayout;
    form->addRow(tr("Optimizer:"), m_type);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton* runButton = buttons->addButton(tr("Run"), QDialogButtonBox::ActionRole);
    runButton->setObjectName("runButton");
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_settings);
    layout->addWidget(m_parameters, 1);
    layout->addWidget(buttons);

    // Type 34 is the initial choice where the factory offers it, otherwise the first entry.
    setType(OptimizerFactory::isValidType(34) ? 34 : m_type->itemData(0).toInt());
    // activated fires only for a choice by the user, so the setCurrentIndex calls in setType and
    // setOptimizer do not come back here.
    connect(m_type, qOverload<int>(&QComboBox::activated), this,
            [this](int index) { setType(m_type->itemData(index).toInt()); });
    connect(runButton, &QPushButton::clicked, this, &OptimizationDialog::run);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  }

  OptimizationDialog::~OptimizationDialog() = default;

  void OptimizationDialog::showSettings(Properties settings)
  {
    for (std::string const& key : settings.keys())
      if (isManagedKey(key))
        settings.removeParam(key);
    // The dialog's own flag replaces the one in the incoming settings, so it survives a change of
    // type.
    settings.setParam("onlyUpdateIfBetter", m_onlyUpdateIfBetter);
    m_settings->setProperties(settings);
  }

  // Replaces type, settings and parameter rows together, so nothing of the previously shown
  // optimiser is left in the table.
  void OptimizationDialog::setOptimizer(std::shared_ptr<Optimizer> optimizer)
  {
    if (!optimizer)
      return;
    m_given = std::move(optimizer);
    int const index = m_type->findData(m_given->type());
    if (index >= 0)
      m_type->setCurrentIndex(index);
    else
    {
      // Stored under its type number, so a later optimiser of the same type finds this entry
      // instead of adding another.
      m_type->addItem(QString::fromStdString(m_given->name()), m_given->type());
      m_type->setCurrentIndex(m_type->count() - 1);
    }
    Properties settings;
    m_given->configuration(&settings);
    showSettings(std::move(settings));
    clear();
    std::vector<std::string> const& names = m_given->parameterNames();
    // The name list may be shorter than the dimension: three dimensions with the single name "a"
    // give "a", "Parameter 2" and "Parameter 3".
    for (int i = 0; i < m_given->dimension(); ++i)
      addParameter(i < static_cast<int>(names.size()) ? QString::fromStdString(names[static_cast<std::size_t>(i)])
                                                      : tr("Parameter %1").arg(i + 1),
                   false, m_given->isSelected(i));
  }

  // Both tests come before any change, so a refused type leaves the dialog as it was. An empty
  // default configuration marks a type as unknown.
  bool OptimizationDialog::setType(int type)
  {
    Properties settings = OptimizerFactory::defaultConfiguration(type);
    int const index = m_type->findData(type);
    if (settings.isEmpty() || index < 0)
      return false;
    m_type->setCurrentIndex(index);
    showSettings(std::move(settings));
    return true;
  }

  int OptimizationDialog::type() const
  {
    return m_type->currentData().toInt();
  }

  void OptimizationDialog::setOnlyUpdateIfBetter(bool enabled)
  {
    m_onlyUpdateIfBetter = enabled;
    // Starts from the properties on display, so edits made there are kept.
    Properties settings = m_settings->properties();
    settings.setParam("onlyUpdateIfBetter", enabled);
    m_settings->setProperties(settings);
  }

  void OptimizationDialog::clear()
  {
    m_parameters->setRowCount(0);
  }

  void OptimizationDialog::addParameter(QString const& name, bool fixed, bool enabled)
  {
    int const row = m_parameters->rowCount();
    m_parameters->insertRow(row);
    auto* item = new QTableWidgetItem(name);
    // Without the editable flag the user cannot change the name, which parameterNames() reads back
    // from the cell.
    Qt::ItemFlags flags = Qt::ItemIsEnabled;
    if (!fixed)
      flags |= Qt::ItemIsUserCheckable;
    item->setFlags(flags);
    // A fixed parameter is unchecked even when `enabled` is true, so selection() reports it as not
    // optimised.
    item->setCheckState(enabled && !fixed ? Qt::Checked : Qt::Unchecked);
    m_parameters->setItem(row, 0, item);
  }

  void OptimizationDialog::addRigidParameters(bool enabled)
  {
    for (char const* name :
         {"Translation X", "Translation Y", "Translation Z", "Rotation X", "Rotation Y", "Rotation Z"})
      addParameter(name, false, enabled);
  }

  std::vector<std::string> OptimizationDialog::parameterNames() const
  {
    std::vector<std::string> names;
    // item() is not null here, because addParameter, which inserts the rows, gives each one its
    // item.
    for (int row = 0; row < m_parameters->rowCount(); ++row)
      names.push_back(m_parameters->item(row, 0)->text().toStdString());
    return names;
  }

  std::vector<bool> OptimizationDialog::selection() const
  {
    std::vector<bool> selected;
    for (int row = 0; row < m_parameters->rowCount(); ++row)
      selected.push_back(m_parameters->item(row, 0)->checkState() == Qt::Checked);
    return selected;
  }

  void OptimizationDialog::setParameterSelected(int index, bool selected)
  {
    // item() returns null for an index outside the table, and fixed rows lack the checkable flag;
    // both are ignored.
    if (QTableWidgetItem* item = m_parameters->item(index, 0); item && (item->flags() & Qt::ItemIsUserCheckable))
      item->setCheckState(selected ? Qt::Checked : Qt::Unchecked);
  }

  Properties OptimizationDialog::settings() const
  {
    Properties settings = m_settings->properties();
    // The flag is not part of the result; callers get it from onlyUpdateIfBetter().
    settings.removeParam("onlyUpdateIfBetter");
    settings.setParam("type", type());
    settings.setParam("dimension", m_parameters->rowCount());
    return settings;
  }

  // The factory is asked first and gives a new object. The fallback returns the very instance
  // passed to setOptimizer, so its other holders see the new settings too. Null comes back when
  // neither applies.
  std::shared_ptr<Optimizer> OptimizationDialog::createOptimizer(bool withSelection) const
  {
    Properties const shown = settings();
    std::shared_ptr<Optimizer> optimizer;
    if (OptimizerFactory::isValidType(type()))
      optimizer = OptimizerFactory::create(shown);
    else if (m_given && m_given->type() == type())
    {
      optimizer = m_given;
      optimizer->configure(&shown);
    }
    if (!optimizer)
      return nullptr;
    // Dimension, names and selection come from the same rows, so their lengths agree; the empty
    // selection stands for searching all parameters.
    optimizer->setDimension(m_parameters->rowCount());
    optimizer->setParameterNames(parameterNames());
    optimizer->setSelection(withSelection ? selection() : std::vector<bool>());
    return optimizer;
  }
} // namespace Tarvonix
