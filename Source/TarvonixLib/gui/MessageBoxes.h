// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <QString>

class QDialog;
class QWidget;

namespace Tarvonix
{
  /// The modal questions and warnings panels put to the user, reached through the main window so that a test (or a
  /// scripted session) can answer them instead of a person. The base shows Qt message boxes.
  class TARVONIX_LIB_EXPORT MessageBoxes
  {
  public:
    virtual ~MessageBoxes();
    /// A yes/no question; true for yes.
    virtual bool question(QWidget* parent, QString const& title, QString const& text);
    /// A warning with an OK button.
    virtual void warning(QWidget* parent, QString const& title, QString const& text);
    /// Runs a built dialog modally (`QDialog::exec`) and returns its result code; a test inspects the dialog,
    /// fills it in and answers instead.
    virtual int exec(QDialog& dialog);
    /// Asks for an existing folder; empty when the user cancels.
    virtual QString existingDirectory(QWidget* parent, QString const& caption, QString const& startFolder);
  };
} // namespace Tarvonix
