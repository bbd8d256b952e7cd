// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/gui/MessageBoxes.h"

#include <QDialog>
#include <QStringList>

#include <functional>

namespace Tarvonix::Testing
{
  /// Message boxes that answer by script and record what was asked, so that panel tests never block on a dialog.
  class ScriptedMessageBoxes : public MessageBoxes
  {
  public:
    explicit ScriptedMessageBoxes(bool answer = true)
      : answer(answer)
    {
    }

    bool question(QWidget*, QString const& title, QString const& text) override
    {
      questions << title + ": " + text;
      return answer;
    }

    void warning(QWidget*, QString const& title, QString const& text) override { warnings << title + ": " + text; }

    /// Hands the built dialog to `dialogs`, which fills it in and answers; without one the dialog is rejected.
    int exec(QDialog& dialog) override
    {
      dialogTitles << dialog.windowTitle();
      return dialogs ? dialogs(dialog) : QDialog::Rejected;
    }

    QString existingDirectory(QWidget*, QString const& caption, QString const&) override
    {
      questions << caption;
      return folder;
    }

    std::function<int(QDialog&)> dialogs;
    QStringList dialogTitles;
    /// The answer of the folder picker.
    QString folder;

    bool answer;
    QStringList questions;
    QStringList warnings;
  };
} // namespace Tarvonix::Testing
