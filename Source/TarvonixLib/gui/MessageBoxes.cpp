// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gui/MessageBoxes.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace Tarvonix
{
  // Shows Qt's modal dialogs and turns each answer into a plain return value; the calls block
  // until the user responds, and no state is kept between them.
  MessageBoxes::~MessageBoxes() = default;

  bool MessageBoxes::question(QWidget* parent, QString const& title, QString const& text)
  {
    // Yes is the default button, so Enter accepts; Escape or closing the box counts as No.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
           QMessageBox::Yes;
  }

  void MessageBoxes::warning(QWidget* parent, QString const& title, QString const& text)
  {
    QMessageBox::warning(parent, title, text, QMessageBox::Ok, QMessageBox::NoButton);
  }

  int MessageBoxes::exec(QDialog& dialog)
  {
    return dialog.exec();
  }

  QString MessageBoxes::existingDirectory(QWidget* parent, QString const& caption, QString const& startFolder)
  {
    return QFileDialog::getExistingDirectory(parent, caption, startFolder, QFileDialog::ShowDirsOnly);
  }
} // namespace Tarvonix
