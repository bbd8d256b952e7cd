// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/gui/MessageBoxes.h"

#include <QStringList>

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

    bool answer;
    QStringList questions;
    QStringList warnings;
  };
} // namespace Tarvonix::Testing
