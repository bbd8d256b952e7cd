// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/gui/AlgorithmController.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class Ui_ImageSequenceRegistrationController;

namespace Tarvonix
{
  class ImageRegistrationController;
  class ImageSequenceRegistration;

  /// The panel of `ImageSequenceRegistration`, which registers the frames of one image set pair by pair: the
  /// reference mode (a fixed frame or the previous frame), the reference frame and the direction, with a full image
  /// registration panel for the inner registration embedded under "Individual Registration Settings" (collapsed,
  /// without the moving-image choice) for the model, preprocessing and measure of every pair.
  ///
  /// The embedded panel has one owner: the decorator the main window frames it in (a child of this panel), or this
  /// panel itself as the Qt parent when there is no main window.
  class TARVONIX_REG_EXPORT ImageSequenceRegistrationController : public QWidget, public AlgorithmController
  {
    Q_OBJECT

  public:
    explicit ImageSequenceRegistrationController(ImageSequenceRegistration* registration);
    ~ImageSequenceRegistrationController() override;

    void init() override;

    ImageSequenceRegistration* registration() const { return m_registration; }
    /// The embedded image registration panel; null before `init()`.
    ImageRegistrationController* registrationController() const;
    /// Creates the embedded panel, once.
    void updateRegistrationController();

  public slots:
    void run();
    void setReferenceMode(int refMode);
    void setReferenceFrame(int frame);
    void setBackwards(bool backwards);
    void reset();

  private:
    std::unique_ptr<Ui_ImageSequenceRegistrationController> m_form;
    ImageSequenceRegistration* m_registration;
    QPointer<ImageRegistrationController> m_embedded;
  };
} // namespace Tarvonix
