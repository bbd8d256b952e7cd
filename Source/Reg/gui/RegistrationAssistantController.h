// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/gui/AlgorithmController.h"

#include <QWidget>

#include <memory>

class Ui_RegistrationAssistantController;

namespace Tarvonix
{
  class Data;
  class RegistrationAssistantAlgorithm;

  /// The panel of `RegistrationAssistantAlgorithm`: the user sets a reference image, selects the one other image to
  /// register, sees how far it has come ("Not registered" to "Deformable registered", or "Linked" while the two are
  /// pose-linked), runs the proposed or a chosen stage, undoes the last stage, opens the prepared registration for
  /// manual tuning ("Advanced") and marks the pair as validated. The panel follows the main window's selection.
  ///
  /// It keeps no state besides its form: the images live in the assistant, the stage in the moving image's
  /// transformation stash, the validation record in the assistant's results.
  class TARVONIX_REG_EXPORT RegistrationAssistantController : public QWidget, public AlgorithmController
  {
    Q_OBJECT

  public:
    explicit RegistrationAssistantController(RegistrationAssistantAlgorithm* assistant);
    ~RegistrationAssistantController() override;

    void init() override;
    void onSelectedDataChanged() override;

    RegistrationAssistantAlgorithm* assistant() const { return m_assistant; }

    /// Takes the moving image from the selection and shows its state.
    void updateGUI();
    void onSetReference();
    void onShowReference(bool checked);
    void onRegister();
    void onAdvanced();
    void onUndo();
    void onValidate();
    /// Forgets the reference or the moving image before the data model deletes it.
    void onDataDeleting(Data* data);

    /// The status text of a state (0 to 4).
    static QString statusText(int state);

  private:
    void updateDisplay();

    std::unique_ptr<Ui_RegistrationAssistantController> m_form;
    RegistrationAssistantAlgorithm* m_assistant;
  };
} // namespace Tarvonix
