// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#ifndef Q_MOC_RUN // moc cannot parse the signal templates
#include "TarvonixCore/Signal.h"
#endif
#include "TarvonixLib/gui/AlgorithmController.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class Ui_ParametricImageRegistrationController;

namespace Tarvonix
{
  class Algorithm;
  class LinearImageRegistration;
  class OptimizationDialog;
  class ParametricDeformableRegistration;
  class ParametricImageRegistration;
  struct DeformationEvent;

  /// The panel of an optimizer-driven registration (`ParametricImageRegistration` and its linear and deformable
  /// subclasses): reference image, degrees of freedom of the linear part (rigid, affine, or none for deformable
  /// models), smoothness of a free-form model, pre-apply, rotation about the image centre, the similarity measure
  /// (mode, device, settings), the optimizer dialog naming every optimised parameter, and a timed run reported in
  /// the status bar. Embedded (in the image registration panel) it hides its "Register" button and the hosting panel
  /// takes over the dialog's run.
  class TARVONIX_REG_EXPORT ParametricImageRegistrationController : public QWidget, public AlgorithmController
  {
    Q_OBJECT

  public:
    ParametricImageRegistrationController(ParametricImageRegistration* registration, bool embedded,
                                          QWidget* parent = nullptr);
    ~ParametricImageRegistrationController() override;

    void init() override;

    ParametricImageRegistration* registration() const { return m_registration; }
    bool isEmbedded() const { return m_embedded; }
    /// Null until `init()`.
    OptimizationDialog* optimizerDialog() const;

    void updateComboBoxes();
    void updateSimilarityMeasureDevices();
    void updateSimilarityMeasurePropertiesWidget();
    /// Rebuilds the optimizer dialog's parameter list when a deformation changed its configuration (kind 0).
    void onDeformationEvent(DeformationEvent const& event);
    /// Uses the point correspondences of a point-correspondence algorithm open on the algorithm's input data.
    void connectPointCorrespondences(Algorithm* algorithm);

    /// The status-bar text of a run of `evaluations` cost evaluations in `milliseconds`; the rate reads "n/a" when
    /// no time was measured.
    static QString runSummary(int evaluations, double milliseconds);

  signals:
    void similarityMeasureChanged(int sim);

  public slots:
    void showOptimizationDialog(bool show);
    void run();
    void reset();
    void setReferenceImage(int which);
    void setSimilarityMeasureMode(int index);
    void setSimilarityMeasureDevice(int device);
    void updateSimilarityMeasureProperties();
    void setTransformationType(int val);
    void updateOptimizerDialog();
    void setPreApplyTransformation(bool enable);
    void setRotateAroundImageCenter(bool enable);
    void setSmoothness(double val);

  private:
    void checkPreApplyForDevice();
    void updateDisplay();

    std::unique_ptr<Ui_ParametricImageRegistrationController> m_form;
    ParametricImageRegistration* m_registration;
    LinearImageRegistration* m_linear;
    ParametricDeformableRegistration* m_deformable;
    QPointer<OptimizationDialog> m_dialog; // parented to the main window, which may delete it first
    bool m_embedded;
    SignalConnection m_deformationConnection;
  };
} // namespace Tarvonix
