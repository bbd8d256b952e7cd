// SPDX-License-Identifier: Apache-2.0
// The file buttons of the results panel: Save, Load and Browse.
#include "Reg/results/RegistrationResultsBrowser.h"
#include "Reg/results/RegistrationResultsController.h"

#include "ui_RegistrationResultsController.h"

#include "Reg/results/RegistrationResultsAlgorithm.h"

#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/gui/MessageBoxes.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QSettings>
#include <QVBoxLayout>

namespace Tarvonix
{
  namespace
  {
    // Asks which registration results file to write or read and hands the answer to the results
    // object or to the panel's model. Save and Load each run a file dialog with extra check boxes
    // and remember the chosen folder and name in QSettings for next time; the browser path asks a
    // dialog of its own. Both reading paths end in load, which either appends to the current
    // results or replaces them, matches them with the open data, and after a replacement picks the
    // row to show. The dialogs run through the main window's message boxes when there is a main
    // window.
    constexpr char const* kOutputFolder = "RegistrationResultsController/outputFolder";
    constexpr char const* kOutputName = "RegistrationResultsController/outputName";
    constexpr char const* kInputFolder = "RegistrationResultsController/inputFolder";
    constexpr char const* kInputName = "RegistrationResultsController/inputName";
    constexpr char const* kDefaultName = "results.vqr";

    /// Places `extra` in a column of its own to the right of a dialog laid out in a grid (as Qt's own file dialog
    /// is), behind a vertical line; nothing for other dialogs.
    void addWidgetNextToDialogContent(QDialog& dialog, QWidget* extra)
    {
      auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
      if (!grid)
        return;
      QSizePolicy policy = dialog.sizePolicy();
      policy.setHorizontalPolicy(QSizePolicy::Expanding);
      dialog.setSizePolicy(policy);
      // Both counts are taken before anything is added, as the new cells would change them. With 3
      // columns and 4 rows, the line goes to column 3 and the container to column 4, each spanning
      // all 4 rows.
      int const columns = grid->columnCount();
      int const rows = grid->rowCount();

      auto* container = new QWidget(&dialog);
      container->setContentsMargins(0, 0, 0, 0);
      auto* column = new QVBoxLayout(container);
      column->setContentsMargins(0, 0, 0, 0);
      column->addWidget(extra);
      // The stretching spacer takes up the spare height, which keeps the check boxes at the top of
      // the column.
      column->addItem(new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));

      auto* line = new QFrame(&dialog);
      line->setFrameShape(QFrame::VLine);
      grid->addWidget(line, 0, columns, rows, 1);
      grid->addWidget(container, 0, columns + 1, rows, 1);
      dialog.adjustSize();
    }

    /// A widget holding check boxes one below the other.
    QWidget* checkBoxColumn(std::initializer_list<QCheckBox*> boxes)
    {
      // Created without a parent: adding it to a dialog's layout later gives it one, and the
      // dialog then deletes it together with its boxes.
      auto* widget = new QWidget();
      auto* layout = new QVBoxLayout(widget);
      for (QCheckBox* box : boxes)
        layout->addWidget(box);
      return widget;
    }

    QCheckBox* checkBox(QString const& text, bool checked)
    {
      auto* box = new QCheckBox(text);
      box->setChecked(checked);
      return box;
    }

    /// The local path of the dialog's first chosen file; empty when none.
    QString chosenFile(QFileDialog const& dialog)
    {
      // A URL that is not a local file also gives an empty string, so callers treat it like no
      // choice at all.
      QList<QUrl> const urls = dialog.selectedUrls();
      return urls.isEmpty() ? QString() : urls.front().toLocalFile();
    }
  } // namespace

  void RegistrationResultsController::onExport()
  {
    if (m_results->results.empty())
      return;
    QSettings settings;
    // The folder shared by the results wins over the remembered one, which is used only when there
    // is no common path.
    std::string const common = m_results->commonPath().string();
    QString const folder =
        common.empty() ? settings.value(kOutputFolder, "").toString() : QString::fromStdString(common);

    MainWindowBase* window = mainWindowBase();
    QFileDialog dialog(window, tr("Select output registration results file"), folder,
                       tr("Tarvonix Registration Results File (*.vqr)"));
    dialog.selectFile(settings.value(kOutputName, kDefaultName).toString());
    dialog.setFileMode(QFileDialog::AnyFile);
    // Must come before the check boxes are added: only Qt's own dialog has the grid layout that
    // they are placed in.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    // The name may still gain its extension: the overwrite question is asked below, for the final name.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QCheckBox* saveNames = checkBox(tr("Save data names"), true);
    addWidgetNextToDialogContent(dialog, checkBoxColumn({saveNames}));

    // Declared outside the choice below because the reference may be bound to it and is used until
    // the end of the function.
    MessageBoxes defaultBoxes;
    MessageBoxes& boxes = window ? window->messageBoxes() : defaultBoxes;
    if (boxes.exec(dialog) != QDialog::Accepted)
      return;
    QString file = chosenFile(dialog);
    if (file.isEmpty())
      return;
    // The comparison is case-sensitive: "run" becomes "run.vqr", and "run.VQR" becomes
    // "run.VQR.vqr".
    if (!file.endsWith(".vqr"))
      file += ".vqr";
    if (QFileInfo::exists(file) &&
        !boxes.question(this, tr("Save results"), tr("%1 exists already. Replace it?").arg(file)))
      return;
    QFileInfo const info(file);
    // Stored once the user has settled on a file and before it is written, so the choice is
    // remembered whatever the outcome of the save.
    settings.setValue(kOutputFolder, info.absolutePath());
    settings.setValue(kOutputName, info.fileName());
    m_results->save(Filesystem::Path(file.toStdString()), saveNames->isChecked());
  }

  void RegistrationResultsController::onLoad()
  {
    QSettings settings;
    MainWindowBase* window = mainWindowBase();
    QFileDialog dialog(window, tr("Select input registration results file"),
                       settings.value(kInputFolder, "").toString(),
                       tr("Tarvonix Registration Results File (*.vqr);;All Files (*)"));
    dialog.selectFile(settings.value(kInputName, kDefaultName).toString());
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // By default a load adds to the results and reads no data from disk; the user has to tick the
    // box for that.
    QCheckBox* loadData = checkBox(tr("Load data"), false);
    QCheckBox* append = checkBox(tr("Append to existing results"), true);
    addWidgetNextToDialogContent(dialog, checkBoxColumn({loadData, append}));

    MessageBoxes defaultBoxes;
    MessageBoxes& boxes = window ? window->messageBoxes() : defaultBoxes;
    if (boxes.exec(dialog) != QDialog::Accepted)
      return;
    QString const file = chosenFile(dialog);
    if (file.isEmpty())
      return;
    QFileInfo const info(file);
    settings.setValue(kInputFolder, info.absolutePath());
    settings.setValue(kInputName, info.fileName());
    load(file.toStdString(), loadData->isChecked(), append->isChecked());
  }

  void RegistrationResultsController::onOpenBrowser()
  {
    MainWindowBase* window = mainWindowBase();
    RegistrationResultsBrowser browser(window);
    MessageBoxes defaultBoxes;
    MessageBoxes& boxes = window ? window->messageBoxes() : defaultBoxes;
    if (boxes.exec(browser) != QDialog::Accepted)
      return;
    // Taken while the browser still exists; the choice carries the same two options as the check
    // boxes of onLoad.
    RegistrationResultsBrowser::ResultsFileChoice const choice = browser.selectedResult();
    load(choice.file.string(), choice.loadData, choice.append);
  }

  void RegistrationResultsController::load(std::string const& path, bool loadData, bool append)
  {
    if (path.empty())
      return;
    // Index of the first result this file will add, so it has to be taken before loading. With 3
    // results present and 2 in the file, rows 3 and 4 are the new ones.
    int const first = append ? static_cast<int>(m_results->results.size()) : 0;
    if (append)
      m_results->load(Filesystem::Path(path));
    else
    {
      // Read apart first, so that a file that cannot be read leaves the current results alone.
      RegistrationResults read;
      if (read.load(Filesystem::Path(path)) < 0)
        return;
      m_results->clear();
      {
        // Emptying the list changes its current row; with signals blocked, no selection is handled
        // while the results are already gone.
        QSignalBlocker const block(m_form->listWidget);
        m_form->listWidget->clear();
      }
      // The sources are set before the results are added, since each data result refers to its
      // source by hash.
      m_results->dataSources = std::move(read.dataSources);
      m_results->directory = read.directory;
      m_results->fileName = read.fileName;
      for (RegistrationResults::Result& result : read.results)
        m_results->add(std::move(result));
    }

    if (MainWindowBase* window = mainWindowBase())
    {
      // Data already open are matched first, which leaves only the rest to be read from disk
      // below.
      m_results->resolveData(window->dataModel()->getAll());
      // When appending, only the new results have their data read; results that were there before
      // stay as they are.
      if (loadData && append)
        for (int i = first; i < static_cast<int>(m_results->results.size()); ++i)
          loadMissingData(i);
      else if (loadData)
        loadMissingData(-1);
    }

    if (!append)
    {
      // The last complete ground-truth result, else the last complete one.
      int shown = -1;
      // For example, with row 0 complete ground truth, row 1 complete but not ground truth and row
      // 2 incomplete ground truth, row 0 is taken, kept at row 1 because it is ground truth, and
      // row 2 is skipped: row 0 is shown.
      for (int i = 0; i < static_cast<int>(m_results->results.size()); ++i)
      {
        RegistrationResults::Result const& result = m_results->results[static_cast<std::size_t>(i)];
        if (!result.hasAllData())
          continue;
        bool const shownIsGroundTruth = shown >= 0 && m_results->results[static_cast<std::size_t>(shown)].isGroundTruth;
        if (result.isGroundTruth || !shownIsGroundTruth)
          shown = i;
      }
      if (shown >= 0)
      {
        // The row may be current already (without its result applied): pass through no row to select it anew.
        {
          QSignalBlocker const block(m_form->listWidget);
          m_form->listWidget->setCurrentRow(-1);
        }
        m_form->listWidget->setCurrentRow(shown);
      }
    }
    // Comes last, when the set of results is final, because the paths are gathered from the files
    // the results came from.
    updateOriginPaths();
  }
} // namespace Tarvonix
