// SPDX-License-Identifier: Apache-2.0
#include "Reg/gui/MeshVolumeRegistrationController.h"

#include "ui_MeshVolumeRegistrationController.h"

#include "Reg/surfaces/MeshVolumeRegistrationAlgorithm.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/gui/MainWindowBase.h"
#include "TarvonixLib/gui/OptimizationDialog.h"
#include "TarvonixLib/optimization/Optimizer.h"

namespace Tarvonix
{
  // Runs a mesh-to-volume registration from a form and an optimization dialog, and can undo the
  // latest run. The constructor stores the mesh pose, and `init()` creates the dialog and connects
  // the buttons. A run stores the pose again, moves the dialog and form settings into the
  // algorithm, computes and redraws. The mesh itself carries the result, so resetting means
  // writing the stored matrix back.
  MeshVolumeRegistrationController::MeshVolumeRegistrationController(MeshVolumeRegistrationAlgorithm* algorithm)
    : AlgorithmController(algorithm)
    , m_form(std::make_unique<Ui_MeshVolumeRegistrationController>())
    , m_algorithm(algorithm)
  {
    m_form->setupUi(this);
    if (m_algorithm && m_algorithm->mesh())
      m_savedPose = m_algorithm->mesh()->matrix();
  }

  MeshVolumeRegistrationController::~MeshVolumeRegistrationController()
  {
    // The main window is the dialog's Qt parent, so the dialog would outlive this panel. If the
    // window has already deleted it, the pointer is null and the delete does nothing.
    delete m_dialog.data();
  }

  void MeshVolumeRegistrationController::init()
  {
    if (m_algorithm)
      m_form->spinBoxDiffusionKernelHalfSize->setValue(m_algorithm->diffusionKernelHalfSize());

    // A repeated `init()` replaces the dialog instead of leaving the old one behind.
    delete m_dialog.data();
    m_dialog = new OptimizationDialog(mainWindowBase());
    // An optimizer the algorithm already has fills the dialog; otherwise the dialog starts with
    // the rigid parameters.
    if (m_algorithm && m_algorithm->optimizer())
      m_dialog->setOptimizer(m_algorithm->optimizer());
    else
      m_dialog->addRigidParameters(false);

    connect(m_dialog, &OptimizationDialog::run, this, &MeshVolumeRegistrationController::onRegister);
    connect(m_form->pushButtonShowOptimizationDialog, &QPushButton::toggled, m_dialog, &QWidget::setVisible);
    connect(m_form->pushButtonReset, &QPushButton::pressed, this, &MeshVolumeRegistrationController::reset);
    connect(m_form->pushButtonRegister, &QPushButton::pressed, this, &MeshVolumeRegistrationController::onRegister);
  }

  OptimizationDialog* MeshVolumeRegistrationController::optimizationDialog() const
  {
    return m_dialog;
  }

  void MeshVolumeRegistrationController::onRegister()
  {
    if (!m_algorithm || !m_algorithm->mesh() || !m_dialog)
      return;
    // Must be read before `compute()` moves the mesh. After two runs, a reset therefore leads back
    // to the result of the first, not to the starting pose.
    m_savedPose = m_algorithm->mesh()->matrix();
    std::shared_ptr<Optimizer> optimizer = m_dialog->createOptimizer(true);
    // The dialog may return no optimizer; the null pointer is then passed on to the algorithm
    // below.
    if (optimizer)
    {
      optimizer->setProgressText("Registering...");
      optimizer->setReportProgress(true);
    }
    if (MainWindowBase* window = mainWindowBase())
      m_algorithm->setProgress(window->progress());
    m_algorithm->setOptimizer(optimizer);
    m_algorithm->setDiffusionKernelHalfSize(m_form->spinBoxDiffusionKernelHalfSize->value());
    m_algorithm->compute();
    redraw();
  }

  void MeshVolumeRegistrationController::reset()
  {
    if (!m_algorithm || !m_algorithm->mesh())
      return;
    // The stored pose stays as it is, so resetting twice gives the same pose as resetting once.
    m_algorithm->mesh()->setMatrix(m_savedPose);
    redraw();
  }

  void MeshVolumeRegistrationController::redraw() const
  {
    if (DisplayWidgetMulti* widget = display())
      widget->update();
  }
} // namespace Tarvonix
