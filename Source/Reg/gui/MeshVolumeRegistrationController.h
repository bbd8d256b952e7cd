// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/gui/AlgorithmController.h"

#include <Eigen/Core>
#include <QPointer>
#include <QWidget>

#include <memory>

class Ui_MeshVolumeRegistrationController;

namespace Tarvonix
{
  class MeshVolumeRegistrationAlgorithm;
  class OptimizationDialog;

  /// The panel of `MeshVolumeRegistrationAlgorithm`: the diffusion kernel half size, the optimisation dialog, a
  /// registration run and a reset that puts the mesh back where it was before the latest run.
  class TARVONIX_REG_EXPORT MeshVolumeRegistrationController : public QWidget, public AlgorithmController
  {
    Q_OBJECT

  public:
    explicit MeshVolumeRegistrationController(MeshVolumeRegistrationAlgorithm* algorithm);
    ~MeshVolumeRegistrationController() override;

    void init() override;

    OptimizationDialog* optimizationDialog() const;
    /// The mesh pose from before the latest run (or from the panel's construction).
    Eigen::Matrix4d const& savedPose() const { return m_savedPose; }

  public slots:
    void onRegister();

  private:
    void reset();
    void redraw() const;

    std::unique_ptr<Ui_MeshVolumeRegistrationController> m_form;
    MeshVolumeRegistrationAlgorithm* m_algorithm;
    QPointer<OptimizationDialog> m_dialog;
    Eigen::Matrix4d m_savedPose = Eigen::Matrix4d::Identity();
  };
} // namespace Tarvonix
