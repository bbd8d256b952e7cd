// SPDX-License-Identifier: Apache-2.0
#include "PanelTestSupport.h"

#include "../surfaces/SurfaceTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/RequiredParts.h"

#include "Reg/gui/MeshVolumeRegistrationController.h"
#include "Reg/surfaces/MeshVolumeRegistrationAlgorithm.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/gui/OptimizationDialog.h"

#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// A ball volume of 32³ voxels, a sphere mesh of its radius and the panel on both.
  class MeshVolumePanel : public PanelTest
  {
  protected:
    void SetUp() override
    {
      PanelTest::SetUp();
      if (std::string const reason = openGl(); !reason.empty())
        return Testing::reportMissingPart(reason);
      // The start pose has to be set before the panel is constructed, because the panel's first
      // Reset returns to the pose it found then.
      mesh->setMatrix(kStart);
      panel = std::make_unique<MeshVolumeRegistrationController>(&algorithm);
      panel->setMainWindowBase(&window);
    }

    void TearDown() override
    {
      // Drops the panel while the window, the algorithm and the mesh still exist. If `SetUp`
      // returned early the pointer is null and the reset does nothing.
      panel.reset();
      PanelTest::TearDown();
    }

    /// Mean distance of the vertices from the volume's edge (the mesh belongs at the identity pose).
    double meanVertexError() const
    {
      // Each vertex is carried to world space and compared with its own untransformed position, so
      // the result is 0 at the identity. A pure shift by (1, 1, 1) would give about 1.73.
      Eigen::Matrix4d const toWorld = mesh->matrix().inverse();
      double sum = 0.0;
      for (Eigen::Vector3d const& v : mesh->vertices())
        sum += ((toWorld * v.homogeneous()).head<3>() - v).norm();
      return sum / mesh->numberOfVertices();
    }

    /// The dialog offers the algorithm's default optimiser over all six pose parameters.
    void offerDefaultOptimizer()
    {
      OptimizationDialog* dialog = panel->optimizationDialog();
      dialog->setOptimizer(algorithm.createDefaultOptimizer());
      for (int i = 0; i < 6; ++i)
        dialog->setParameterSelected(i, true);
    }

    QSpinBox* halfSize() { return child<QSpinBox>(*panel, "spinBoxDiffusionKernelHalfSize"); }
    void press(char const* name)
    {
      // Emits the signal directly, so only slots connected to `pressed` run. The button's own
      // state does not change, and neither `released` nor `clicked` follows.
      QPushButton* button = child<QPushButton>(*panel, name);
      emit button->pressed();
    }

    // The order of these members matters: `algorithm` takes raw pointers to `mesh` and `image`, so
    // both must be declared, and thus built, before it and outlive it.
    Eigen::Matrix4d const kStart = Pose::eulerToMat(Eigen::Vector3d(1.5, -1.0, 0.5), Eigen::Vector3d(2.0, 0.0, -1.0));
    std::unique_ptr<SharedImageSet> image = makeBallVolume(32, 8.0);
    std::unique_ptr<Mesh> mesh = makeSphere(8.0);
    MeshVolumeRegistrationAlgorithm algorithm{mesh.get(), image.get()};
    std::unique_ptr<MeshVolumeRegistrationController> panel;
  };
} // namespace

TEST_F(MeshVolumePanel, TheSpinBoxShowsTheHalfSizeAndStopsAt99)
{
  EXPECT_EQ(halfSize()->value(), 10);
  // A `QSpinBox` clamps a value beyond its range instead of rejecting it, so 150 ends as 99 rather
  // than leaving the 10.
  halfSize()->setValue(150);
  EXPECT_EQ(halfSize()->value(), 99);
}

TEST_F(MeshVolumePanel, RegisterReturnsTheShiftedMeshToTheEdge)
{
  halfSize()->setValue(2);
  offerDefaultOptimizer();
  double const before = meanVertexError();
  press("pushButtonRegister");
  // Shows that the number typed into the spin box reached the algorithm for this run.
  EXPECT_EQ(algorithm.diffusionKernelHalfSize(), 2);
  EXPECT_LT(meanVertexError(), 1.0);
  // The second bound ties the result to the start: from an error of 1.5, for instance, the mesh
  // must get below 0.75, so a start already under 1.0 could not pass unmoved.
  EXPECT_LT(meanVertexError(), before / 2.0);
}

TEST_F(MeshVolumePanel, ResetUndoesOnlyTheLatestRun)
{
  // Before any run, Reset goes back to the pose at construction.
  mesh->setMatrix(Pose::translation({1.0, 1.0, 1.0}));
  press("pushButtonReset");
  EXPECT_TRUE(mesh->matrix().isApprox(kStart));

  halfSize()->setValue(2);
  offerDefaultOptimizer();
  press("pushButtonRegister");
  Eigen::Matrix4d const afterFirst = mesh->matrix();
  emit panel->optimizationDialog()->run(); // the dialog's run behaves like "Register"
  // The pose is saved anew at the start of each run, so after the second run it is the result of
  // the first and no longer `kStart`.
  EXPECT_TRUE(panel->savedPose().isApprox(afterFirst));
  press("pushButtonReset");
  EXPECT_TRUE(mesh->matrix().isApprox(afterFirst));
  // There is one saved pose, not a stack of them: a second Reset stays at the first run's result
  // and does not step back to `kStart`.
  press("pushButtonReset");
  EXPECT_TRUE(mesh->matrix().isApprox(afterFirst));
}

TEST_F(MeshVolumePanel, TheDialogButtonShowsAndHidesTheDialog)
{
  auto* button = child<QPushButton>(*panel, "pushButtonShowOptimizationDialog");
  // The button acts as a toggle: its checked state drives the dialog's visibility, and
  // `setChecked` signals only when that state really changes.
  button->setChecked(true);
  EXPECT_TRUE(panel->optimizationDialog()->isVisible());
  button->setChecked(false);
  EXPECT_FALSE(panel->optimizationDialog()->isVisible());
}

TEST_F(MeshVolumePanel, Screenshot)
{
  // The returned text is converted to `std::string` so that a failed comparison prints it
  // readably.
  EXPECT_EQ(savePanelScreenshot(*panel, "MeshVolumeRegistrationController",
                                *child<QPushButton>(*panel, "pushButtonShowOptimizationDialog"))
                .toStdString(),
            "");
}
