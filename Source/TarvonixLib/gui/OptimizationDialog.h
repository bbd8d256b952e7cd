// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Properties.h"

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QTableWidget;

namespace Tarvonix
{
  class Optimizer;
  class PropertiesWidget;

  /// The optimiser settings of an optimising algorithm: the optimiser type (every kind `OptimizerFactory` makes),
  /// its settings, and the named parameters with a check box each for whether it is optimised. "Run" emits `run()`;
  /// closing the dialog emits `finished(int)`. `createOptimizer` makes an optimiser as the dialog shows it.
  class TARVONIX_LIB_EXPORT OptimizationDialog : public QDialog
  {
    Q_OBJECT

  public:
    explicit OptimizationDialog(QWidget* parent = nullptr);
    ~OptimizationDialog() override;

    /// Shows the type, settings and parameters (named "Parameter <n>" where the optimiser names none) of an
    /// optimiser, which is kept for kinds the factory cannot make; null changes nothing.
    void setOptimizer(std::shared_ptr<Optimizer> optimizer);
    /// Shows the default settings of an optimiser type; false for a type the factory does not know.
    bool setType(int type);
    int type() const;
    /// Whether a run keeps only results better than its start (stored in the settings as "onlyUpdateIfBetter").
    void setOnlyUpdateIfBetter(bool enabled);
    bool onlyUpdateIfBetter() const { return m_onlyUpdateIfBetter; }

    /// Removes every parameter.
    void clear();
    /// Appends a parameter. `fixed`: shown but never optimised; `enabled`: optimised (checked).
    void addParameter(QString const& name, bool fixed, bool enabled);
    /// Appends the six parameters of a rigid 3-D pose: "Translation X", "Translation Y", "Translation Z",
    /// "Rotation X", "Rotation Y", "Rotation Z", each optimised when `enabled`.
    void addRigidParameters(bool enabled);
    std::vector<std::string> parameterNames() const;
    /// The optimised flag of every parameter.
    std::vector<bool> selection() const;
    void setParameterSelected(int index, bool selected);

    /// The settings as shown, with "type" and "dimension".
    Properties settings() const;
    /// A new optimiser of the shown type and settings, over the listed parameters. With `withSelection` the
    /// unchecked parameters are left out of the search; without it all are searched. Returns the optimiser given
    /// by `setOptimizer`, reconfigured, when the factory cannot make its type; none without any type.
    std::shared_ptr<Optimizer> createOptimizer(bool withSelection) const;

  signals:
    void run();

  private:
    void showSettings(Properties settings);

    QComboBox* m_type;
    PropertiesWidget* m_settings;
    QTableWidget* m_parameters;
    std::shared_ptr<Optimizer> m_given;
    bool m_onlyUpdateIfBetter = false;
  };
} // namespace Tarvonix
