// SPDX-License-Identifier: Apache-2.0
#include "Reg/results/RegistrationResultsBrowser.h"

#include "ui_RegistrationResultsBrowser.h"

#include "Reg/results/RegistrationResultsController.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/StoppableThread.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/gui/MessageBoxes.h"

#include <QPushButton>
#include <QSettings>

namespace Tarvonix
{
  namespace
  {
    // Turns a folder choice into a list of results files to pick from. The combo box, the folder
    // button and the scan button all lead to scanFolder, whose worker hands its models to the
    // dialog's thread, where onScanFinished rebuilds the list. Highlighting a row sets m_selected,
    // an index into m_foundResults rather than a row number, and updatePreview and selectedResult
    // read the models through it. m_scanCounter ties a delivery to the scan that asked for it.
    constexpr char const* kRecentFolders = "lastDir/RegistrationResultsBrowser";
    constexpr int kRecentFolderCount = 10;
  } // namespace

  RegistrationResultsBrowser::RegistrationResultsBrowser(QWidget* parent)
    : QDialog(parent, Qt::Tool)
    , m_form(std::make_unique<Ui_RegistrationResultsBrowser>())
  {
    // Qt applies a change of modality only when a window is shown, so this has to precede the
    // show() at the end of the constructor.
    setWindowModality(Qt::ApplicationModal);
    m_form->setupUi(this);

    connect(m_form->selectFolderButton, &QPushButton::clicked, this, [this] { chooseFolder(); });
    connect(m_form->path, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int i) { scanFolder(m_form->path->itemText(i)); });
    // Reads the editable text instead of the current item, so a path typed by hand can be scanned
    // and an unchanged folder can be scanned again.
    connect(m_form->scanButton, &QPushButton::pressed, this, [this] { scanFolder(m_form->path->currentText()); });
    connect(m_form->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_form->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_form->resultsList, &QListWidget::currentRowChanged, this,
            [this]
            {
              QListWidgetItem const* item = m_form->resultsList->currentItem();
              // The row carries its model's index because the ground truth filter makes row
              // numbers and model indices differ. Having no current item, as after the list is
              // emptied, gives -1, which clears the preview and disables OK.
              m_selected = item ? item->data(Qt::UserRole).toInt() : -1;
              updatePreview();
              updateOkButton();
            });
    // Filtering works on the models already found, so toggling the box needs no new scan.
    connect(m_form->groundTruthCheckbox, &QCheckBox::stateChanged, this, [this] { updateResultsList(); });

    m_form->resultsList->setItemDelegate(new RegistrationResultsController::ListItemDelegate(m_form->resultsList));
    m_form->resultPreview->setItemDelegate(new RegistrationResultsController::ListItemDelegate(m_form->resultPreview));

    // Filling the empty combo box makes the first folder current, which scans it.
    QStringList const recent = QSettings().value(kRecentFolders).toStringList();
    m_form->path->clear();
    m_form->path->insertItems(0, recent);
    m_form->path->setEditText(recent.isEmpty() ? QString() : recent.front());
    updateOkButton();
    show();
  }

  RegistrationResultsBrowser::~RegistrationResultsBrowser()
  {
    // The worker must be gone before the members it reports into; a delivery still queued dies with this object.
    m_scanThread.reset();
  }

  bool RegistrationResultsBrowser::isScanRunning() const
  {
    return m_scanThread && m_scanThread->isRunning();
  }

  void RegistrationResultsBrowser::chooseFolder()
  {
    auto* window = qobject_cast<MainWindowBase*>(parentWidget());
    MessageBoxes defaultBoxes;
    MessageBoxes& boxes = window ? window->messageBoxes() : defaultBoxes;
    QString const folder = boxes.existingDirectory(this, tr("Select directory"), m_form->path->currentText());
    if (folder.isEmpty())
      return;
    // Changing the edit text does not change the combo box's current index, so no scan starts by
    // itself and the next line starts it. The text must be set first, because updateResultsList
    // takes it as the root of the relative paths.
    m_form->path->setEditText(folder);
    scanFolder(folder);
  }

  void RegistrationResultsBrowser::scanFolder(QString const& folder)
  {
    Filesystem::Directory const directory{Filesystem::Path(folder.toStdString())};
    if (!directory.exists())
    {
      // A missing folder finishes at once with an empty list. The counter bump in onScanFinished
      // also outdates an earlier scan that is still running, so its late delivery cannot refill
      // the list.
      m_foundResults.clear();
      onScanFinished(folder);
      return;
    }

    ++m_scanCounter;
    if (m_scanThread)
    {
      // The previous worker goes before the next one is created, so the dialog has at most one
      // worker.
      m_scanThread.reset();
      m_form->scanProgress->hide();
    }
    m_selected = -1;
    m_form->scanProgress->show();
    // Copied on the dialog's thread so that the worker never reads the member. If this scan starts
    // under 1 and another start raises the counter to 2, the delivery still carries 1 and is
    // dropped.
    int const generation = m_scanCounter;
    m_scanThread =
        RegistrationResults::scanFolderAsync(directory,
                                             [this, folder, generation](std::vector<RegistrationResults> found)
                                             {
                                               // On the worker: hand the models to the dialog's thread; the dialog is
                                               // the call's context.
                                               QMetaObject::invokeMethod(
                                                   this,
                                                   [this, folder, generation, found = std::move(found)]() mutable
                                                   {
                                                     if (generation != m_scanCounter)
                                                       return;
                                                     // This runs on the dialog's thread, so no lock is
                                                     // needed. The models must be in place before
                                                     // onScanFinished builds rows that index them.
                                                     m_foundResults = std::move(found);
                                                     onScanFinished(folder);
                                                   },
                                                   Qt::QueuedConnection);
                                             });
  }

  void RegistrationResultsBrowser::stopScanning()
  {
    // Bumped even when there is no worker to stop, since a finished scan may still have its
    // delivery waiting in the event queue.
    ++m_scanCounter;
    if (m_scanThread)
    {
      m_scanThread.reset();
      m_form->scanProgress->hide();
    }
  }

  void RegistrationResultsBrowser::onScanFinished(QString const& folder)
  {
    ++m_scanCounter;
    m_form->scanProgress->hide();
    updateResultsList();
    if (m_foundResults.empty())
      return;
    QSettings settings;
    QStringList recent = settings.value(kRecentFolders).toStringList();
    // removeDuplicates keeps the first occurrence, so a folder that is used again moves to the
    // front instead of appearing twice.
    recent.prepend(folder);
    recent = recent.mid(0, kRecentFolderCount);
    recent.removeDuplicates();
    settings.setValue(kRecentFolders, recent);
  }

  void RegistrationResultsBrowser::updateResultsList()
  {
    QListWidget* list = m_form->resultsList;
    // Emptying the list drops its current row, which resets m_selected and the preview through the
    // currentRowChanged handler.
    list->clear();
    bool const groundTruthOnly = m_form->groundTruthCheckbox->isChecked();
    Filesystem::Directory const root{Filesystem::Path(m_form->path->currentText().toStdString())};
    for (std::size_t i = 0; i < m_foundResults.size(); ++i)
    {
      RegistrationResults const& model = m_foundResults[i];
      if (groundTruthOnly && !model.hasGroundTruth())
        continue;
      std::optional<Filesystem::Path> const source = model.sourcePath();
      // selectedResult could not name a file for such a model, so it gets no row.
      if (!source)
      {
        Log::write(Log::Error, "", "No source path for the result");
        continue;
      }
      auto* item = new QListWidgetItem(QString::fromStdString(source->makeRelativeTo(root).string()));
      // With three models of which only 0 and 2 pass the filter, rows 0 and 1 store 0 and 2.
      item->setData(Qt::UserRole, static_cast<int>(i));
      item->setData(RegistrationResultsController::GroundTruthRole, model.hasGroundTruth());
      // The delegate draws rows without this role in the disabled text colour.
      item->setData(RegistrationResultsController::HasDataRole, true);
      item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
      list->addItem(item);
    }
    updateOkButton();
  }

  void RegistrationResultsBrowser::updatePreview()
  {
    m_form->resultPreview->clear();
    if (m_selected < 0 || m_selected >= static_cast<int>(m_foundResults.size()))
      return;
    for (RegistrationResults::Result const& result : m_foundResults[static_cast<std::size_t>(m_selected)].results)
    {
      auto* item = new QListWidgetItem(QString::fromStdString(result.name));
      item->setData(RegistrationResultsController::GroundTruthRole, result.isGroundTruth);
      m_form->resultPreview->addItem(item);
    }
  }

  void RegistrationResultsBrowser::updateOkButton()
  {
    // The form's button box must have a standard Ok button, since button() returns null for one it
    // lacks.
    m_form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(m_form->resultsList->currentItem() != nullptr);
  }

  RegistrationResultsBrowser::ResultsFileChoice RegistrationResultsBrowser::selectedResult() const
  {
    // Without a valid selection the choice has an empty file, which the caller has to check for.
    if (m_selected < 0 || m_selected >= static_cast<int>(m_foundResults.size()))
      return {};
    std::optional<Filesystem::Path> const source = m_foundResults[static_cast<std::size_t>(m_selected)].sourcePath();
    if (!source)
    {
      Log::write(Log::Error, "", "No source path for the selected result");
      return {};
    }
    return {Filesystem::File(*source), m_form->loadDataCheckbox->isChecked(), m_form->appendCheckbox->isChecked()};
  }
} // namespace Tarvonix
