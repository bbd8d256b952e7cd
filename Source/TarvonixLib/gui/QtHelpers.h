// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <QIcon>
#include <QString>
#include <QStringList>

class QComboBox;
class QGroupBox;

namespace Tarvonix
{
  class Data;
  class MainWindowBase;

  /// Small helpers the panels share.
  namespace QtHelpers
  {
    /// When the two data items are pose-linked in the main window's data model, asks the user (through the main
    /// window's message boxes) whether to unlink them for the operation; true means unlink. False without a main
    /// window or a link.
    TARVONIX_LIB_EXPORT bool warnIfPoseLinked(Data const* fixed, Data const* moving, MainWindowBase* mainWindow);
    /// Two texts naming the items of a pair for a choice between them: their names, "Image 1" / "Image 2" for
    /// unnamed ones, and with " (1)" / " (2)" appended when both names are equal.
    TARVONIX_LIB_EXPORT QStringList describePair(Data const* first, Data const* second);
    /// Selects the first item with that text; false (selection unchanged) when there is none.
    TARVONIX_LIB_EXPORT bool setCurrentText(QComboBox* combo, QString const& text);
    /// Turns a group box into a collapsible section: it becomes checkable, and unchecking it hides its content.
    TARVONIX_LIB_EXPORT void makeExpandable(QGroupBox* group);
    /// An icon with the image drawn at 16, 24, 32, 48 and 64 pixels, for crisp toolbar and menu icons; a null icon
    /// for an image that cannot be loaded.
    TARVONIX_LIB_EXPORT QIcon generateMultiSizeIcon(QString const& imagePath);
  } // namespace QtHelpers
} // namespace Tarvonix
