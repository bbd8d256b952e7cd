// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/ImageSequenceRegistrationController.h"

#include "ui_ImageSequenceRegistrationController.h"

#include "Reg/core/ImageSequenceRegistration.h"
#include "Reg/gui/ImageRegistrationController.h"

#include "TarvonixLib/gui/ControllerDecorator.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/MainWindowBase.h"

namespace Tarvonix
{
  // Connects a form to the registration of an image sequence and embeds a second panel for the
  // settings of the inner registration. `init()` creates that panel, copies the algorithm's
  // current values into the widgets and connects the edit signals last, so that loading does not
  // write the values back. From then on each edit goes straight to the algorithm, which holds the
  // settings. A run asks the embedded panel for its optimizer before the computation starts.
  ImageSequenceRegistrationController::ImageSequenceRegistrationController(ImageSequenceRegistration* registration)
    : QWidget(nullptr)
    , AlgorithmController(registration)
    , m_form(std::make_unique<Ui_ImageSequenceRegistrationController>())
    , m_registration(registration)
  {
    m_form->setupUi(this);
  }

  // The embedded panel is not deleted here: its decorator (or, without one, this widget) owns it as a Qt child.
  ImageSequenceRegistrationController::~ImageSequenceRegistrationController() = default;

  ImageRegistrationController* ImageSequenceRegistrationController::registrationController() const
  {
    return m_embedded.data();
  }

  void ImageSequenceRegistrationController::init()
  {
    updateRegistrationController();
    connect(m_form->registerButton, &QPushButton::clicked, this, &ImageSequenceRegistrationController::run);
    connect(m_form->resetButton, &QPushButton::clicked, this, &ImageSequenceRegistrationController::reset);

    if (m_registration)
    {
      // The combo box row is the numeric value of the mode, and `setReferenceMode()` casts it
      // back, so the rows of the form must keep the order of the enumeration.
      m_form->reference->setCurrentIndex(m_registration->referenceMode());
      m_form->referenceFrame->setValue(m_registration->referenceFrame());
      m_form->backwards->setChecked(m_registration->isBackwards());
    }

    connect(m_form->reference, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ImageSequenceRegistrationController::setReferenceMode);
    connect(m_form->referenceFrame, qOverload<int>(&QSpinBox::valueChanged), this,
            &ImageSequenceRegistrationController::setReferenceFrame);
    connect(m_form->backwards, &QCheckBox::clicked, this, &ImageSequenceRegistrationController::setBackwards);
  }

  void ImageSequenceRegistrationController::updateRegistrationController()
  {
    // A second call leaves the existing panel alone. `m_embedded` becomes null by itself if Qt
    // deletes the panel, and a later call then builds a new one.
    if (m_embedded || !m_registration || !m_registration->registrationObject())
      return;
    m_embedded = new ImageRegistrationController(m_registration->registrationObject(), this);
    if (MainWindowBase* window = mainWindowBase())
    {
      ControllerDecorator* decorator = window->decorateController(m_embedded);
      decorator->setClosable(false);
      // The title and the collapsed state belong to the default decorator; a decorator of another
      // type keeps its own look.
      if (auto* framed = qobject_cast<DefaultControllerDecorator*>(decorator))
      {
        framed->setTitleOverride("Individual Registration Settings");
        framed->setExpanded(false);
      }
    }
    else
    {
      layout()->addWidget(m_embedded);
      m_embedded->setMainWindowBase(nullptr);
    }
    m_embedded->showMovingComboBox(false);
  }

  void ImageSequenceRegistrationController::run()
  {
    if (!m_registration)
      return;
    // Must come before `compute()`, so that the optimizer is in place when the first pair is
    // registered. Without an embedded panel the registration runs with what it already holds.
    if (m_embedded)
      m_embedded->createOptimizer();
    m_registration->compute();
  }

  void ImageSequenceRegistrationController::setReferenceMode(int refMode)
  {
    m_registration->setReferenceMode(static_cast<ImageSequenceRegistration::ReferenceFrameMode>(refMode));
  }

  void ImageSequenceRegistrationController::setReferenceFrame(int frame)
  {
    m_registration->setReferenceFrame(frame);
  }

  void ImageSequenceRegistrationController::setBackwards(bool backwards)
  {
    m_registration->setBackwards(backwards);
  }

  void ImageSequenceRegistrationController::reset()
  {
    m_registration->reset();
    if (DisplayWidgetMulti* widget = display())
      widget->update();
  }
} // namespace Tarvonix
