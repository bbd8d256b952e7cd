// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/results/RegistrationResults.h"

#include "TarvonixCore/Filesystem.h"

#include <QDialog>

#include <memory>
#include <vector>

class Ui_RegistrationResultsBrowser;

namespace Tarvonix
{
  namespace Threading
  {
    class StoppableThread;
  }

  /// The dialog behind the results panel's "Browse" button: the user picks a root folder, which is scanned for
  /// results files on a worker thread; the files found are listed by their path relative to the root folder, the
  /// results of the highlighted file are previewed, and OK reports the chosen file with two options. The last ten
  /// folders that gave results are remembered ("lastDir/RegistrationResultsBrowser" in the Qt settings).
  ///
  /// Scans: every scan start, stop and delivery bumps a counter. A scan's results are queued to the dialog's thread
  /// (the dialog being the context of the queued call, so that nothing reaches a destroyed dialog) with the counter
  /// the scan started under, and dropped there unless it is still the current one: only the newest scan is ever
  /// shown, whichever finishes first. The worker is stopped and joined before the dialog's members go.
  class TARVONIX_REG_EXPORT RegistrationResultsBrowser : public QDialog
  {
    Q_OBJECT

  public:
    struct ResultsFileChoice
    {
      Filesystem::File file; ///< empty when nothing was chosen
      bool loadData = false;
      bool append = false;
    };

    /// Shows itself and starts scanning the most recent folder; the caller then runs it modally.
    explicit RegistrationResultsBrowser(QWidget* parent);
    ~RegistrationResultsBrowser() override;

    void scanFolder(QString const& folder);
    void stopScanning();
    void onScanFinished(QString const& folder);
    void updateResultsList();
    void updatePreview();
    void updateOkButton();
    ResultsFileChoice selectedResult() const;

    std::vector<RegistrationResults> const& foundResults() const { return m_foundResults; }
    int scanCounter() const { return m_scanCounter; }
    /// Whether a scan's worker is still walking the folder.
    bool isScanRunning() const;

  private:
    /// Asks for a root folder (through the main window's message boxes when the parent is one) and scans it.
    void chooseFolder();

    std::unique_ptr<Threading::StoppableThread> m_scanThread;
    int m_scanCounter = 0;
    std::vector<RegistrationResults> m_foundResults;
    int m_selected = -1;
    std::unique_ptr<Ui_RegistrationResultsBrowser> m_form;
  };
} // namespace Tarvonix
