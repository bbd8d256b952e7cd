// SPDX-License-Identifier: Apache-2.0
#include "PanelTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/RequiredParts.h"
#include "Support/ScopedLogLevel.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/LinearImageRegistration.h"
#include "Reg/gui/ParametricImageRegistrationController.h"
#include "Reg/measures/SimilarityMeasureFactory.h"

#include "TarvonixLib/gui/OptimizationDialog.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/processing/PointCorrAlgorithm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  // Opens the parametric registration panel on a registration of two pattern images, drives its
  // widgets by object name and checks what reaches the registration, its optimiser and the
  // optimisation dialog. The images belong to the window's data model; the registration is a local
  // of the test, and the panel is given just a pointer to it. The registration is therefore
  // declared before the panel, so that the panel is destroyed first. The run summary needs
  // neither: its test calls a static function without a window.
  class ParametricPanel : public PanelTest
  {
  protected:
    /// The panel on a registration, initialised through the window as the host does.
    std::unique_ptr<ParametricImageRegistrationController> open(ParametricImageRegistration* registration,
                                                                bool embedded = false)
    {
      auto panel = std::make_unique<ParametricImageRegistrationController>(registration, embedded);
      // The window comes second because the controller's constructor does not take it. What the
      // panel reads from the window, such as the correspondences of an open algorithm, is expected
      // to be in place once this function returns.
      panel->setMainWindowBase(&window);
      return panel;
    }
  };

  // Clamps the count to the list's length, so a list that is too short comes back whole and fails
  // the comparison instead of being read past its end.
  std::vector<std::string> first(std::vector<std::string> const& names, std::size_t count)
  {
    return {names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(count, names.size()))};
  }
} // namespace

// Compares one expected list with both the dialog and the optimiser, since the names must match
// the parameter vector in order and in number: 3 and 6 entries in 2-D, 6 and 12 in 3-D.
TEST_F(ParametricPanel, NamesTheLinearParametersByDimensionAndDegreesOfFreedom)
{
  struct Case
  {
    char const* name;
    int slices;
    bool affine;
    std::vector<std::string> expected;
  };
  std::vector<std::string> const rigid3d = {"Translation X", "Translation Y", "Translation Z",
                                            "Rotation X",    "Rotation Y",    "Rotation Z"};
  std::vector<std::string> affine3d = rigid3d;
  // The affine names extend the rigid ones, so the six pose parameters keep their positions and
  // the scales and shears take 7 to 12.
  affine3d.insert(affine3d.end(), {"Scale X", "Scale Y", "Scale Z", "Shear XY", "Shear XZ", "Shear YZ"});
  Case const cases[] = {
      {"2-D rigid", 1, false, {"Translation X", "Translation Y", "Rotation"}},
      {"2-D affine", 1, true, {"Translation X", "Translation Y", "Rotation", "Scale X", "Scale Y", "Shear"}},
      {"3-D rigid", 6, false, rigid3d},
      {"3-D affine", 6, true, affine3d},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    SharedImageSet* fixed = addPattern({8, 8, c.slices}, 1.0, "fixed");
    SharedImageSet* moving = addPattern({8, 8, c.slices}, 1.0, "moving");
    LinearImageRegistration registration(fixed, moving);
    auto panel = open(&registration);
    auto* dof = child<QComboBox>(*panel, "dofComboBox");
    // Index 0 is rigid and index 1 affine. The deformable panel in the next test has a third entry
    // at index 2.
    EXPECT_EQ(dof->count(), 2) << "no \"None\" for a linear model";
    // Qt sends no change signal when the index is already the current one, so in a rigid case this
    // line may do nothing and the checks below then test the panel's initial state.
    dof->setCurrentIndex(c.affine ? 1 : 0);
    // A change of the degrees of freedom reaches the model and gives it an optimiser of the new size.
    EXPECT_EQ(registration.isAffine(), c.affine);
    panel->updateOptimizerDialog();
    EXPECT_EQ(panel->optimizerDialog()->parameterNames(), c.expected);
    // Stops the test before the null pointer would be dereferenced; the remaining cases are then
    // not run either.
    ASSERT_NE(registration.optimizer(), nullptr);
    EXPECT_EQ(registration.optimizer()->dimension(), static_cast<int>(c.expected.size()));
    EXPECT_EQ(registration.optimizer()->parameterNames(), c.expected);
  }
}

// The number of slices decides the number of axes per control point: one slice gives X and Y, six
// slices give X, Y and Z.
TEST_F(ParametricPanel, NamesControlPointsWithTwoOrThreeAxesByTheMovingImage)
{
  struct Case
  {
    char const* name;
    int slices;
    std::vector<std::string> expectedStart;
  };
  // Four names are enough to tell the two apart. After "Control Point 1 Y" the 2-D list goes on to
  // point 2, while the 3-D list has a Z first and reaches point 2 with its fourth name.
  Case const cases[] = {
      {"2-D", 1, {"Control Point 1 X", "Control Point 1 Y", "Control Point 2 X", "Control Point 2 Y"}},
      {"3-D", 6, {"Control Point 1 X", "Control Point 1 Y", "Control Point 1 Z", "Control Point 2 X"}},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    SharedImageSet* fixed = addPattern({8, 8, c.slices}, 1.0, "fixed");
    SharedImageSet* moving = addPattern({8, 8, c.slices}, 1.0, "moving");
    FFDImageRegistration registration(fixed, moving);
    registration.initializeTransformationModel();
    auto panel = open(&registration);
    auto* dof = child<QComboBox>(*panel, "dofComboBox");
    ASSERT_EQ(dof->count(), 3);
    EXPECT_EQ(dof->itemText(2), "None");
    EXPECT_EQ(dof->currentIndex(), 2) << "no linear part by default";
    EXPECT_TRUE(child<QComboBox>(*panel, "referenceComboBox")->isHidden());

    // A grid of one interval per axis; the deformation's configuration event rebuilds the names.
    std::shared_ptr<FreeFormDeformation> grid = registration.deformation();
    ASSERT_NE(grid, nullptr);
    grid->setSubdivisions(Eigen::Vector3i::Ones(), true);
    grid->signalDeformationChanged.emitSignal({grid.get(), 0});
    std::vector<std::string> const names = panel->optimizerDialog()->parameterNames();
    // The total is compared with the grid's own count, so only the start of the list has to be
    // spelled out in the cases.
    EXPECT_EQ(static_cast<int>(names.size()), grid->numberOfParameters());
    EXPECT_EQ(first(names, c.expectedStart.size()), c.expectedStart);

    // A change of values only (kind 1) leaves the list alone.
    panel->optimizerDialog()->clear();
    // The dialog was emptied just before this event. Without that, a list left alone and a list
    // rebuilt with the same names would look alike.
    grid->signalDeformationChanged.emitSignal({grid.get(), 1});
    EXPECT_TRUE(panel->optimizerDialog()->parameterNames().empty());
  }
}

TEST_F(ParametricPanel, NoneSwitchesOffTheLinearPartOfADeformableModelAndKeepsItsAffineFlag)
{
  SharedImageSet* fixed = addPattern({8, 8, 6}, 1.0, "fixed");
  SharedImageSet* moving = addPattern({8, 8, 6}, 1.0, "moving");
  FFDImageRegistration registration(fixed, moving);
  registration.initializeTransformationModel();
  // Set before the panel opens, so that the box starts at index 0 instead of at "None", as it does
  // by default.
  registration.setUseLinear(true);
  auto panel = open(&registration);
  auto* dof = child<QComboBox>(*panel, "dofComboBox");
  auto* rotate = child<QCheckBox>(*panel, "rotateImageCenterCheckBox");
  EXPECT_EQ(dof->currentIndex(), 0);
  // Turns the affine flag on first; otherwise the check after "None" could not tell a kept flag
  // from one that was never set.
  dof->setCurrentIndex(1);
  EXPECT_TRUE(registration.isAffine());
  dof->setCurrentIndex(2);
  EXPECT_FALSE(registration.useLinear());
  EXPECT_TRUE(registration.isAffine()) << "the affine flag is left as it was";
  EXPECT_FALSE(rotate->isEnabled());
  // With the linear part off, the list starts directly with the control points, with no
  // translation ahead of them.
  EXPECT_TRUE(first(panel->optimizerDialog()->parameterNames(), 1) == std::vector<std::string>{"Control Point 1 X"});

  // The reference of a deformable model stays image 1.
  panel->setReferenceImage(1);
  EXPECT_EQ(registration.reference(), fixed);

  auto* smoothness = child<QDoubleSpinBox>(*panel, "smoothnessSpinBox");
  // A QDoubleSpinBox rounds to its number of decimals, so this needs at least two of them. 0.25 is
  // exact in binary, which allows the comparison with ==.
  smoothness->setValue(0.25);
  EXPECT_EQ(registration.smoothness(), 0.25);
}

// Switches the device from OpenGL to CPU and back, and expects the pre-apply box and the
// registration's flag to follow together both times.
TEST_F(ParametricPanel, PreApplyFollowsTheMeasureDevice)
{
  SharedImageSet* fixed = addPattern({8, 8, 6}, 1.0, "fixed");
  SharedImageSet* moving = addPattern({8, 8, 6}, 1.0, "moving");
  LinearImageRegistration registration(fixed, moving);
  auto panel = open(&registration);
  EXPECT_TRUE(child<QDoubleSpinBox>(*panel, "smoothnessSpinBox")->isHidden());
  auto* mode = child<QComboBox>(*panel, "simMeasureComboBox");
  auto* device = child<QComboBox>(*panel, "simMeasureDeviceComboBox");
  auto* preApply = child<QCheckBox>(*panel, "preApplyCheckBox");
  EXPECT_EQ(mode->currentText(),
            QString::fromStdString(SimilarityMeasureFactory::acronym(SimilarityMeasureFactory::NCC)));
  EXPECT_EQ(device->currentText(), "OpenGL");

  // The spy is attached before the device changes. The count of exactly 1 further down therefore
  // also shows that a change of device alone does not report a new measure.
  QSignalSpy changed(panel.get(), &ParametricImageRegistrationController::similarityMeasureChanged);
  int const cpu = device->findText("CPU");
  // findText returns -1 for an unknown entry, and selecting -1 would clear the box.
  ASSERT_GE(cpu, 0);
  device->setCurrentIndex(cpu);
  EXPECT_EQ(registration.similarityMeasureFactory().device(), Device::CPU);
  EXPECT_TRUE(preApply->isChecked());
  EXPECT_TRUE(registration.preApplyTransformation());

  // The entries carry the enum value as their data, so the lookup does not depend on the displayed
  // text.
  int const ssd = mode->findData(static_cast<int>(SimilarityMeasureFactory::SSD));
  ASSERT_GE(ssd, 0);
  mode->setCurrentIndex(ssd);
  EXPECT_EQ(registration.similarityMeasure(), SimilarityMeasureFactory::SSD);
  // Must hold before changed[0][0], the first argument of the first emission, can be read.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toInt(), static_cast<int>(SimilarityMeasureFactory::SSD));

  device->setCurrentIndex(device->findText("OpenGL"));
  EXPECT_FALSE(preApply->isChecked());
  EXPECT_FALSE(registration.preApplyTransformation());

  // The box and the flag are opposites: unchecking the rotation about the image centre makes the
  // registration relative to the world.
  child<QCheckBox>(*panel, "rotateImageCenterCheckBox")->setChecked(false);
  EXPECT_TRUE(registration.isRelativeToWorld());
}

TEST_F(ParametricPanel, TheOptimizerChosenInTheDialogDrivesTheRunAndTheStatusBarReportsIt)
{
  // Pre-applying the pose (checked for the CPU measure) resamples on the GPU.
  if (std::string const reason = openGl(); !reason.empty())
    return Testing::reportMissingPart(reason);
  SharedImageSet* fixed = addPattern({12, 12, 10}, 1.0, "fixed");
  SharedImageSet* moving = addPattern({12, 12, 10}, 1.0, "moving");
  // Gives the moving image a pose of its own, so the pair does not start out aligned.
  moving->setMatrix(poseMatrix(2.0, Eigen::Vector3d(0.8, -0.6, 0.4)));
  LinearImageRegistration registration(fixed, moving);
  auto panel = open(&registration);
  auto* device = child<QComboBox>(*panel, "simMeasureDeviceComboBox");
  // The panel starts with the OpenGL device, so the CPU measure has to be chosen before the run.
  device->setCurrentIndex(device->findText("CPU"));

  constexpr int nelderMead = 28;
  OptimizationDialog& dialog = *panel->optimizerDialog();
  ASSERT_TRUE(dialog.setType(nelderMead));
  // Keeps the run short. The check below accepts up to 61 evaluations, one more than this limit.
  dialog.findChild<QSpinBox*>("maxEvaluations")->setValue(60);
  auto* showDialog = child<QCheckBox>(*panel, "showOptDialogCheckBox");
  auto* registerButton = child<QPushButton>(*panel, "registerButton");
  showDialog->setChecked(true);
  EXPECT_FALSE(registerButton->isEnabled()) << "the dialog runs while it is open";
  // Emits the dialog's signal directly in place of a user's click. The results are read without
  // returning to an event loop, so the run has to be finished when this call and the closing of
  // the dialog return.
  emit dialog.run();
  dialog.reject();
  EXPECT_FALSE(showDialog->isChecked()) << "closing the dialog unchecks the box";
  EXPECT_TRUE(registerButton->isEnabled());

  EXPECT_EQ(registration.status(), Algorithm::Success);
  ASSERT_NE(registration.optimizer(), nullptr);
  EXPECT_EQ(registration.optimizer()->type(), nelderMead);
  EXPECT_GT(registration.optimizer()->numberOfEvaluations(), 0);
  EXPECT_LE(registration.optimizer()->numberOfEvaluations(), 61);
  QString const message = window.statusBar()->currentMessage();
  // The elapsed time differs from run to run, so only the fixed start of the message and the
  // number of evaluations are compared.
  EXPECT_TRUE(message.startsWith("Total time: ")) << message.toStdString();
  EXPECT_TRUE(
      message.contains(QString(", Total evaluations %1, ").arg(registration.optimizer()->numberOfEvaluations())))
      << message.toStdString();
}

TEST(ParametricPanelRunSummary, ReportsTimeEvaluationsAndRate)
{
  struct Case
  {
    int evaluations;
    double milliseconds;
    char const* expected;
  };
  // The rate is evaluations divided by seconds: 2000 in 4 s give 500, and 3 in 1.5 s give 2. A
  // time of 0 ms prints "n/a" instead of dividing by zero.
  Case const cases[] = {
      {2000, 4000.0, "Total time: 4s, Total evaluations 2000, 500 evaluations/s"},
      {3, 1500.0, "Total time: 1.5s, Total evaluations 3, 2 evaluations/s"},
      {7, 0.0, "Total time: 0s, Total evaluations 7, n/a evaluations/s"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(ParametricImageRegistrationController::runSummary(c.evaluations, c.milliseconds).toStdString(),
              c.expected);
}

TEST_F(ParametricPanel, EmbeddedHidesRegisterAndLooksLikeAPanel)
{
  SharedImageSet* fixed = addPattern({8, 8, 6}, 1.0, "fixed");
  SharedImageSet* moving = addPattern({8, 8, 6}, 1.0, "moving");
  LinearImageRegistration registration(fixed, moving);
  auto alone = open(&registration);
  // isHidden is asked instead of isVisible because the panel is not shown here: a child of an
  // unshown widget is never visible, but it counts as hidden only after an explicit hide.
  EXPECT_FALSE(child<QPushButton>(*alone, "registerButton")->isHidden());
  EXPECT_EQ(child<QComboBox>(*alone, "referenceComboBox")->count(), 2);
  EXPECT_EQ(savePanelScreenshot(*alone, "ParametricImageRegistrationController",
                                *child<QPushButton>(*alone, "registerButton"))
                .toStdString(),
            "");

  // The first panel is still open, so two controllers share one registration here.
  auto embedded = open(&registration, true);
  EXPECT_TRUE(child<QPushButton>(*embedded, "registerButton")->isHidden());
  EXPECT_EQ(embedded->objectName(), "ParametricImageRegistrationController");
}

TEST_F(ParametricPanel, UsesThePointCorrespondencesOfAnOpenPanelUntilThatPanelGoes)
{
  SharedImageSet* fixed = addPattern({8, 8, 6}, 1.0, "fixed");
  SharedImageSet* moving = addPattern({8, 8, 6}, 1.0, "moving");
  auto points = std::make_unique<PointCorrAlgorithm>(fixed, moving, true);
  points->setFactoryInfo({"Test.PointCorr", "Point Correspondences", DataList{fixed, moving}});
  // Fetched before the algorithm moves into the window, since the unique_ptr is null afterwards.
  auto* pairs = points->pointCorrespondences();
  Algorithm* opened = window.addAlgorithm(std::move(points));

  LinearImageRegistration registration(fixed, moving);
  // The log level and the capture have to be in place before the panel opens, because the message
  // is written while the panel picks up the correspondences.
  ScopedLogLevel const infoLines(Log::Info);
  Log::ScopedCapture capture;
  auto panel = open(&registration);
  EXPECT_EQ(registration.pointCorrespondences(), pairs);
  EXPECT_TRUE(
      capture.sink().contains(Log::Info, "", "Using point correspondences as image registration error function"));

  // Closes the other algorithm while the panel is still open. The registration holds a plain
  // pointer to the correspondences, so it has to let go of them now.
  window.removeAlgorithm(opened);
  EXPECT_EQ(registration.pointCorrespondences(), nullptr) << "the closed panel takes its correspondences along";
}
