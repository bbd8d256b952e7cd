// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/results/RegistrationResults.h"

#include "TarvonixCore/Signal.h"
#include "TarvonixLib/gui/AlgorithmController.h"

#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QListWidgetItem;
class QMenu;
class Ui_RegistrationResultsController;

namespace Tarvonix
{
  class Data;
  class RegistrationResultsAlgorithm;

  /// The panel of a `RegistrationResultsAlgorithm`: the model's results as a list, one row per result with its name,
  /// a "GT" badge for ground truth, a number badge telling which results file it came from, and greyed text while
  /// its data are not all present. Selecting a row puts the result's poses on the data, shows and centres them and
  /// reports in the status bar how far the poses moved from the previous result. A context menu offers the
  /// per-result and per-data actions; Save, Load and Browse read and write results files.
  ///
  /// Data are read from disk only when the user asks: the context menu's entries and the "Load missing data" button
  /// that appears when no result has all its data. Sources outside a results file's folder are read only after the
  /// user agreed (through the main window's message boxes).
  ///
  /// Row i always shows result i. Rows are refreshed only while out of the list, because editing a row's text in the
  /// list renames its result.
  class TARVONIX_REG_EXPORT RegistrationResultsController : public QWidget,
                                                            public AlgorithmController,
                                                            public SignalReceiver
  {
    Q_OBJECT

  public:
    /// Item data roles of the rows.
    enum Role : int
    {
      GroundTruthRole = Qt::UserRole + 1, ///< bool: the result is ground truth
      HasDataRole = Qt::UserRole + 2,     ///< bool: all its data are present
      OriginRole = Qt::UserRole + 3,      ///< int: index of its results file among several, else -1
    };

    /// Draws a result row: its name elided at the right, and from the right edge leftwards an origin badge (the
    /// file's number) and a "GT" badge; names of results without all their data in the disabled colour.
    class TARVONIX_REG_EXPORT ListItemDelegate : public QStyledItemDelegate
    {
    public:
      using QStyledItemDelegate::QStyledItemDelegate;
      void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override;
      QSize sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const override;
    };

    explicit RegistrationResultsController(RegistrationResultsAlgorithm* algorithm);
    ~RegistrationResultsController() override;

    void init() override;

    RegistrationResultsAlgorithm* resultsAlgorithm() const { return m_algorithm; }
    std::vector<std::string> const& originPaths() const { return m_originPaths; }

    void removeResult(int i);
    void addListItem(int i);
    void updateListItem(int i);
    bool updateListItem(QListWidgetItem* item, RegistrationResults::Result const& result) const;
    /// Reads the missing data of result i (-1: of all results) into the data model; selects row i when it read
    /// something.
    void loadMissingData(int i);
    void showAndCenterData(DataList const& data);
    void updateOriginPaths();
    void removeResultsWithoutData();
    /// The context menu of row r (-1: below the rows), as `showContextMenu` runs it.
    std::unique_ptr<QMenu> buildContextMenu(int r);
    /// Reads a results file into the model, replacing the results unless `append`.
    void load(std::string const& path, bool loadData, bool append);

  public slots:
    void onAdd(QString name = QString());
    void onRemove();
    void onReload();
    void onSelect(int index);
    void onDataDeleting(Tarvonix::Data* data);
    void showContextMenu(QPoint pos);
    void onOpenBrowser();
    void onExport();
    void onLoad();

  private:
    /// Asks the user before data are read from outside a results file's folder.
    RegistrationResults::OutsideReadApproval outsideReadApproval();
    /// Shows the "Load missing data" button while results exist and none has all its data.
    void updateMissingDataPrompt();
    /// Copy, set on the selection and move the other results, for one data item of the selected result.
    void addDataActions(QMenu& menu, Data* data);
    void addPointSetActions(QMenu& menu, int r);
    /// Refills row i out of the list and makes the selected result's row current again.
    void refreshRow(int i);
    void refreshDisplay();

    std::unique_ptr<Ui_RegistrationResultsController> m_form;
    RegistrationResultsAlgorithm* m_algorithm;
    RegistrationResults* m_results;
    std::vector<std::string> m_originPaths;
  };
} // namespace Tarvonix
