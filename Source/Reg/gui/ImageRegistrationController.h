// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/gui/AlgorithmController.h"

#include <Eigen/Core>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class Ui_ImageRegistrationController;

namespace Tarvonix
{
  class ImageRegistration;
  class ImageView2D;
  class ParametricImageRegistrationController;

  /// The panel of the two-image registration front end `ImageRegistration`: which image moves, the transformation
  /// model among the registered models that suit the two images, the preprocessing mode and options with a view of
  /// the preprocessed copies, "Register" and "Init" (centres of mass). The panel of the current model sits in
  /// "Advanced Settings": the parametric panel (embedded, its optimizer dialog's run taken over by this panel) for
  /// optimizer-driven models, otherwise the panel the host's factories give, otherwise the default panel.
  ///
  /// Runs set a pose link between the two images aside when the user agrees, report a failure in a warning box
  /// (through the main window's message boxes) and offer the result to an open "Registration Results" panel.
  class TARVONIX_REG_EXPORT ImageRegistrationController : public QWidget, public AlgorithmController
  {
    Q_OBJECT

  public:
    explicit ImageRegistrationController(ImageRegistration* registration, QWidget* parent = nullptr);
    ~ImageRegistrationController() override;

    void init() override;

    ImageRegistration* registration() const { return m_registration; }
    /// The model's panel when it is the parametric panel, else null.
    ParametricImageRegistrationController* parametricController() const;
    /// The model's panel; null before `init()`.
    AlgorithmController* modelController() const { return m_modelController.get(); }
    /// The view showing a preprocessed copy; null while none is shown.
    ImageView2D* intermediateView() const;

    /// The frame in which a parametric model's linear parameters act for a run: a translation to the first point of
    /// the moving image's only point annotation (whose name is `label`), else the identity (no label).
    struct TransformationCentre
    {
      Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
      std::optional<std::string> label;
    };
    TransformationCentre transformationCentre() const;

  public slots:
    void run();
    void updatePreprocessing();
    void exportPreprocessing();
    void showIntermediateImages(bool show);
    void selectIntermediate(int index);
    void setMoving(int which);
    void setTransformationModel(int index);
    void setPreprocessingMode(int mode);
    void setMaximumMemory(double sizeInMB);
    void setRestrictMemoryEnabled(bool enable);
    void setFilteringEnabled(bool enable);
    void setAdjustSpacingEnabled(bool enable);
    void setNormalizationEnabled(bool enable);
    void setCachingEnabled(bool enable);
    void reset();
    void regInit();
    void createOptimizer();
    void showMovingComboBox(bool show);

  private slots:
    void recalculatePreProcessing();
    void updateRegistrationController();
    void openDeformationEditor();

  private:
    void setOption(int option, bool enable);
    void dropModelController();
    void removeIntermediateView();
    /// Runs the registration; false when it failed (non-zero status or an exception, logged).
    bool computeRegistration();
    void offerResult();
    void updateDisplay();

    std::unique_ptr<Ui_ImageRegistrationController> m_form;
    ImageRegistration* m_registration;
    std::unique_ptr<AlgorithmController> m_modelController;
    QPointer<ImageView2D> m_intermediateView; // the display owns it while it is shown and may go first
  };
} // namespace Tarvonix
