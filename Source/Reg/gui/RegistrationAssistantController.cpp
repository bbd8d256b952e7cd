// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/RegistrationAssistantController.h"

#include "ui_RegistrationAssistantController.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/gui/RegistrationAssistantAlgorithm.h"

#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gui/DataModel.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/gui/ScopedPoseUnlink.h"

#include <algorithm>
#include <array>

namespace Tarvonix
{
  namespace
  {
    /// The image sets among the data.
    std::vector<SharedImageSet*> imageSets(DataList const& data)
    {
      return data.getImages(Data::AnyKind);
    }
  } // namespace

  // Builds the widgets only; the labels and signal connections that need the assistant or the main
  // window wait for `init`.
  RegistrationAssistantController::RegistrationAssistantController(RegistrationAssistantAlgorithm* assistant)
    : QWidget(nullptr)
    , AlgorithmController(assistant)
    , m_form(std::make_unique<Ui_RegistrationAssistantController>())
    , m_assistant(assistant)
  {
    m_form->setupUi(this);
  }

  // Defined here because the unique_ptr needs the complete form type, from the included ui header,
  // to delete it.
  RegistrationAssistantController::~RegistrationAssistantController() = default;

  // The array index is the state from `currentState`, so the order of the texts must match the
  // digits of the stash names. A state outside 0 to 4 gives an empty string.
  QString RegistrationAssistantController::statusText(int state)
  {
    static std::array<char const*, 5> const texts = {"Not registered", "Coarse initialization", "Shift registered",
                                                     "Rigid registered", "Deformable registered"};
    return state >= 0 && state < static_cast<int>(texts.size()) ? QString(texts[static_cast<std::size_t>(state)])
                                                                : QString();
  }

  void RegistrationAssistantController::init()
  {
    if (SharedImageSet* reference = m_assistant->referenceImage())
      m_form->labelReference->setText(QString::fromStdString(reference->name()));

    connect(m_form->pushButtonSetReference, &QPushButton::clicked, this, [this] { onSetReference(); });
    // Connected to toggled, not clicked, so a change of the checked state made by code is handled
    // too.
    connect(m_form->pushButtonShowReference, &QPushButton::toggled, this, [this](bool on) { onShowReference(on); });
    connect(m_form->pushButtonRegister, &QPushButton::clicked, this, [this] { onRegister(); });
    connect(m_form->pushButtonAdvanced, &QPushButton::clicked, this, [this] { onAdvanced(); });
    connect(m_form->pushButtonUndo, &QPushButton::clicked, this, [this] { onUndo(); });
    connect(m_form->pushButtonValidate, &QPushButton::clicked, this, [this] { onValidate(); });
    // The assistant keeps plain pointers to its images, so it has to drop them before the data
    // goes away.
    if (MainWindowBase* window = mainWindowBase())
      connect(window->dataModel(), &DataModel::dataAboutToBeRemoved, this,
              [this](Data* data) { onDataDeleting(data); });
  }

  // Demands exactly one selected image set with a 3-D image, the condition `createCompatible` sets
  // for a given reference. Any other selection leaves the present reference and label untouched.
  void RegistrationAssistantController::onSetReference()
  {
    MainWindowBase* window = mainWindowBase();
    if (!window)
      return;
    std::vector<SharedImageSet*> const selected = imageSets(window->selectedData());
    if (selected.size() != 1 || !selected.front()->get(-1) || selected.front()->get(-1)->descriptor().dimension() != 3)
      return;
    m_assistant->setReferenceImage(selected.front());
    m_form->labelReference->setText(QString::fromStdString(selected.front()->name()));
  }

  // Checking the button replaces the selection with the reference alone. Unchecking leaves the
  // selection as it is and merely stops `onSelectedDataChanged` from adding the reference again.
  void RegistrationAssistantController::onShowReference(bool checked)
  {
    MainWindowBase* window = mainWindowBase();
    if (!checked || !window || !m_assistant->referenceImage())
      return;
    window->selectData(DataList{m_assistant->referenceImage()});
    updateDisplay();
  }

  void RegistrationAssistantController::onSelectedDataChanged()
  {
    MainWindowBase* window = mainWindowBase();
    SharedImageSet* reference = m_assistant->referenceImage();
    if (!window || !reference)
      return;
    DataList const& selection = window->selectedData();
    std::vector<SharedImageSet*> const sets = imageSets(selection);
    // This cannot loop: the renewed notification finds the reference among the sets and goes on to
    // `updateGUI`, which is why this pass returns without updating.
    if (m_form->pushButtonShowReference->isChecked() && std::find(sets.begin(), sets.end(), reference) == sets.end())
    {
      // Keeps the reference shown: the main window notifies again with it included.
      DataList withReference{reference};
      for (Data* item : selection)
        withReference.add(item);
      window->selectData(withReference);
      return;
    }
    updateGUI();
  }

  // Derives the moving image from the selection: the one image set besides the reference.
  // Reference plus A makes A the moving image; the reference alone, or A and B together, leaves
  // none. Handlers that change the stash or the validation call this to read the state afresh.
  void RegistrationAssistantController::updateGUI()
  {
    MainWindowBase* window = mainWindowBase();
    std::vector<SharedImageSet*> others = window ? imageSets(window->selectedData()) : std::vector<SharedImageSet*>{};
    std::erase(others, m_assistant->referenceImage());

    if (others.size() != 1)
    {
      // Without a moving image the assistant's operations do nothing: `compute` stops at its
      // invalid-input status, and `undo` returns false.
      m_assistant->setMovingImage(nullptr);
      m_form->labelSelection->setText(others.empty() ? tr("No other image selected") : tr("Multiple images selected"));
      m_form->labelStatus->clear();
      m_form->labelValidated->clear();
      return;
    }

    SharedImageSet* moving = others.front();
    m_assistant->setMovingImage(moving);
    m_form->labelSelection->setText(QString::fromStdString(moving->name()));
    SharedImageSet* reference = m_assistant->referenceImage();
    // `window` needs no check here, since `others` can hold a set only when a window supplied the
    // selection. For a linked pair the mode box keeps its previous choice.
    if (reference && window->dataModel()->hasLink<LinkPose>(DataList{reference, moving}))
      m_form->labelStatus->setText("Linked");
    else
    {
      int const state = m_assistant->currentState();
      m_form->labelStatus->setText(statusText(state));
      // `Shift` is 2, so state 2 proposes `Rigid` (3) and selects index 1. The box entries must
      // keep the enum's order, because `onRegister` and `onAdvanced` add the same offset back.
      m_form->comboBoxMode->setCurrentIndex(RegistrationAssistantAlgorithm::proposedMode(state) -
                                            RegistrationAssistantAlgorithm::Shift);
    }
    m_form->labelValidated->setText(m_assistant->isValidated() ? tr("Validated") : QString());
  }

  void RegistrationAssistantController::onRegister()
  {
    auto const mode = static_cast<RegistrationAssistantAlgorithm::Mode>(m_form->comboBoxMode->currentIndex() +
                                                                        RegistrationAssistantAlgorithm::Shift);
    {
      // Unlinks the pair for the stage when the user agrees, and links it again afterwards.
      ScopedPoseUnlink const unlink(m_assistant->referenceImage(), m_assistant->movingImage(), mainWindowBase());
      // The inner scope ends right after the stage, so the pair is linked again before `updateGUI`
      // looks for the link.
      m_assistant->compute(mode);
    }
    // Also ends the handler when an image is missing, as `compute` then leaves its invalid-input
    // status.
    if (m_assistant->status() != Algorithm::Success)
      return;
    updateGUI();
    updateDisplay();
  }

  // Opens the prepared stage as an algorithm of its own instead of running it here, so no "RA"
  // entry is stashed by the assistant. For `Shift`, preparing it may already have moved the image
  // through the search along z.
  void RegistrationAssistantController::onAdvanced()
  {
    auto const mode = static_cast<RegistrationAssistantAlgorithm::Mode>(m_form->comboBoxMode->currentIndex() +
                                                                        RegistrationAssistantAlgorithm::Shift);
    std::unique_ptr<ImageRegistration> registration = m_assistant->createRegistration(mode);
    // Ownership passes to the window; without a window the registration is destroyed on return.
    if (MainWindowBase* window = mainWindowBase(); registration && window)
      window->addAlgorithm(std::move(registration));
  }

  // After a successful undo the label and the proposed mode follow the entry now on top of the
  // stash: removing "RA3" above "RA2" shows "Shift registered" and proposes `Rigid` again.
  void RegistrationAssistantController::onUndo()
  {
    if (!m_assistant->undo())
      return;
    updateGUI();
    updateDisplay();
  }

  void RegistrationAssistantController::onValidate()
  {
    m_assistant->setValidated();
    updateGUI();
  }

  void RegistrationAssistantController::onDataDeleting(Data* data)
  {
    // A null pointer would otherwise match an unset reference and take the first branch.
    if (!data)
      return;
    if (data == m_assistant->referenceImage())
    {
      // Empties the algorithm's input list as well, so neither place keeps a pointer to the
      // removed image.
      m_assistant->setReferenceImage(nullptr);
      m_form->labelReference->setText(tr("No reference image chosen yet"));
    }
    else if (data == m_assistant->movingImage())
    {
      m_assistant->setMovingImage(nullptr);
      m_form->labelSelection->setText(tr("No other image selected"));
      m_form->labelStatus->clear();
    }
  }

  void RegistrationAssistantController::updateDisplay()
  {
    if (DisplayWidgetMulti* widget = display())
      widget->update();
  }
} // namespace Tarvonix
