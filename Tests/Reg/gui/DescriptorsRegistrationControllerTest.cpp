// SPDX-License-Identifier: Apache-2.0
#include "PanelTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"

#include "Reg/features/DescriptorsRegistrationAlgorithm.h"
#include "Reg/features/MINDDescriptorAlgorithm.h"
#include "Reg/gui/DescriptorsRegistrationController.h"

#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/data/DisplayOptions.h"
#include "TarvonixLib/data/PointsOnImage.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gui/PointsOnDataManipulator.h"
#include "TarvonixLib/gui/PropertiesWidget.h"
#include "TarvonixLib/image/MemImage.h"

#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// The panel on a MIND descriptor registration of two small phantom volumes (24³ voxels of 3 mm, the moving one
  /// shifted by 3 mm), both in the window's data model.
  class DescriptorsPanel : public PanelTest
  {
  protected:
    // Builds the data, the algorithm and the panel, but does not attach the panel to the window.
    // That is left to show(), because one test has to change the panel's mode before it has a main
    // window.
    void SetUp() override
    {
      PanelTest::SetUp();
      if (std::string const reason = openGl(); !reason.empty())
        return Testing::reportMissingPart(reason);
      try
      {
        // The returned environment is not used. The call is a probe: if it throws, the catch block
        // reports the missing device and ends the setup.
        ClEnvironment::defaultEnvironment();
      }
      catch (std::exception const& e)
      {
        return Testing::reportMissingPart(std::string("no OpenCL device: ") + e.what());
      }
      Eigen::Vector3i const size(24, 24, 24);
      Eigen::Vector3d const spacing = Eigen::Vector3d::Constant(3.0);
      // The phantom spans 24 * 3 = 72 mm along each axis, the same extent as the sampled grid.
      // Both images are sampled from this one object, so they differ only by the pose passed to
      // sample().
      RegistrationPhantom const phantom = RegistrationPhantom::textured(size.cast<double>() * 3.0, 0.2);
      fixed = addSet(phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 1.0), "fixed");
      moving = addSet(phantom.sample<float>(size, spacing, Pose::translation({-3.0, 0.0, 0.0}), 1.0), "moving");
      // The algorithm takes both sets by reference and the panel takes a raw pointer to the
      // algorithm, which fixes the order: data, algorithm, panel. TearDown() goes the opposite
      // way.
      algorithm = std::make_unique<DescriptorsRegistrationAlgorithm>(*fixed, *moving);
      algorithm->p_descriptorType = DescriptorsRegistrationAlgorithm::MIND;
      algorithm->mindExtractor().p_downsampling = 2;
      panel = std::make_unique<DescriptorsRegistrationController>(algorithm.get());
    }

    void TearDown() override
    {
      panel.reset();
      algorithm.reset();
      PanelTest::TearDown();
    }

    // Hands the set over to the data model and returns a plain pointer for the tests, which must
    // not delete it. The cast relies on add() returning the very set it was given.
    SharedImageSet* addSet(std::unique_ptr<SharedImage> image, std::string const& name)
    {
      auto set = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::move(image)));
      set->setName(name);
      return static_cast<SharedImageSet*>(window.dataModel()->add(std::move(set)));
    }

    void show() { panel->setMainWindowBase(&window); }
    // Qt's click() does nothing on a disabled button, so a press reaches the panel only while the
    // button is enabled.
    void press(char const* name) { child<QPushButton>(*panel, name)->click(); }
    bool enabled(char const* name) { return child<QPushButton>(*panel, name)->isEnabled(); }
    std::size_t dataCount() const { return window.dataModel()->getAll().size(); }
    /// The heatmap pixels, for comparison with a heatmap computed directly.
    static std::vector<float> pixels(SharedImageSet const& set)
    {
      MemImage const& image = *set.get()->mem();
      // The cast assumes float pixels. An image of another type would be read as garbage, so this
      // helper is for heatmaps alone.
      auto const* data = static_cast<float const*>(image.data());
      // The two pointers select the iterator constructor of the vector, so the result is a copy
      // that does not depend on the image afterwards.
      return {data, data + image.descriptor().numberOfElements()};
    }

    SharedImageSet* fixed = nullptr;
    SharedImageSet* moving = nullptr;
    std::unique_ptr<DescriptorsRegistrationAlgorithm> algorithm;
    std::unique_ptr<DescriptorsRegistrationController> panel;
  };
} // namespace

TEST_F(DescriptorsPanel, UndoAndRedoFollowThePoseHistory)
{
  show();
  EXPECT_FALSE(enabled("undoButton"));
  EXPECT_FALSE(enabled("redoButton"));
  // This pose is set from outside the panel. The undo further down has to return to it, so the
  // history must take up the current pose before the initialisation changes it.
  moving->setMatrixToWorld(Pose::translation({5.0, 0.0, 0.0}));
  Eigen::Matrix4d const before = moving->matrix();
  press("initializePoseButton");
  EXPECT_TRUE(enabled("undoButton"));
  EXPECT_FALSE(enabled("redoButton"));
  EXPECT_FALSE(moving->matrix().isApprox(before));
  // One step back from the initialised pose. Redo becomes available only through this undo, which
  // is why it was still disabled right after the initialisation.
  press("undoButton");
  EXPECT_TRUE(moving->matrix().isApprox(before));
  EXPECT_TRUE(enabled("redoButton"));
}

TEST_F(DescriptorsPanel, TheGlobalWidgetReachesTheAlgorithmBeforeTheSearch)
{
  show();
  auto* global = child<PropertiesWidget>(*panel, "globalParameters");
  ASSERT_NE(global, nullptr);
  // The values go into the spin boxes and not into the algorithm. The checks after the button
  // press then show that the panel's own widget passed them on.
  global->findChild<QSpinBox*>("searchTrials")->setValue(1);
  global->findChild<QDoubleSpinBox*>("rotationRange")->setValue(5.0);
  Log::ScopedCapture quiet;
  press("globalRegistrationButton");
  EXPECT_EQ(algorithm->p_globalRegistration->p_searchTrials, 1);
  EXPECT_DOUBLE_EQ(algorithm->p_globalRegistration->p_rotationRange, 5.0);
  // More than one recorded pose means that the search added its result to the history, which is
  // also what makes undo available.
  EXPECT_GT(algorithm->poseHistory().poses().size(), 1u) << "the search ran and recorded its pose";
  EXPECT_TRUE(enabled("undoButton"));
}

TEST_F(DescriptorsPanel, PlacedPointsShowOneHeatmapUpdatedInPlace)
{
  show();
  Log::ScopedCapture quiet;
  PointsOnDataManipulator* manipulator = panel->manipulator();
  ASSERT_NE(manipulator, nullptr);
  EXPECT_FALSE(manipulator->placeAt(Eigen::Vector3d::Zero())) << "nothing is placed before the heatmap is shown";

  press("showHeatmapButton");
  // Counted after the button press and before the first point, so the increase of one below
  // belongs to the first placed point.
  std::size_t const before = dataCount();
  ASSERT_TRUE(manipulator->placeAt(Eigen::Vector3d(6.0, 0.0, 0.0)));
  SharedImageSet* shown = panel->heatmapSet();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(dataCount(), before + 1);
  for (TransferFunction const* function : {&shown->components().getOrCreate<DisplayOptions2d>().transferFunction(),
                                           &shown->components().getOrCreate<DisplayOptions3d>().transferFunction()})
  {
    ASSERT_EQ(function->tissues().size(), 1u);
    EXPECT_EQ(function->tissues()[0].size(), 256u);
    // Window 1 around level 0.5 covers the values from 0 to 1. The 256 points of the single tissue
    // are spread over this range in both the 2D and the 3D display options.
    EXPECT_DOUBLE_EQ(function->window(), 1.0);
    EXPECT_DOUBLE_EQ(function->level(), 0.5);
  }

  // A second point and a moved first point update the shown set; its pixels are those of the first point.
  std::uint64_t const revision = shown->get()->revision();
  // This becomes the point with index 1. The heatmap has to stay with index 0, which is moved
  // next.
  ASSERT_TRUE(manipulator->placeAt(Eigen::Vector3d(0.0, 0.0, 0.0)));
  Eigen::Vector3d const moved(-9.0, 6.0, 3.0);
  panel->points()->setWorldPoint(0, moved);
  EXPECT_EQ(dataCount(), before + 1);
  // The same pointer and an unchanged data count, together with a higher revision, show that the
  // pixels were rewritten inside the existing set and no second set was added.
  EXPECT_EQ(panel->heatmapSet(), shown);
  EXPECT_GT(shown->get()->revision(), revision);
  // The reference comes straight from the algorithm for the moved position. The pixels are
  // compared exactly, so a heatmap of the second point or of the old position would fail.
  std::unique_ptr<SharedImageSet> expected = algorithm->heatmap(moved);
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(pixels(*shown), pixels(*expected));

  // Switching the heatmap off removes the points and ends the placing.
  press("showHeatmapButton");
  EXPECT_TRUE(panel->points()->empty());
  EXPECT_FALSE(manipulator->placeAt(Eigen::Vector3d::Zero()));
}

TEST_F(DescriptorsPanel, AHeatmapDeletedFromTheDataModelIsForgotten)
{
  show();
  Log::ScopedCapture quiet;
  press("showHeatmapButton");
  ASSERT_TRUE(panel->manipulator()->placeAt(Eigen::Vector3d(6.0, 0.0, 0.0)));
  ASSERT_NE(panel->heatmapSet(), nullptr);
  // This count includes the heatmap. Removing it takes one away and the moved point adds a new
  // one, so the final count equals this value again.
  std::size_t const before = dataCount();
  ASSERT_TRUE(window.dataModel()->remove(panel->heatmapSet()));
  // The removal has to clear the panel's pointer. Otherwise moving the point below would update a
  // set that the data model no longer holds.
  EXPECT_EQ(panel->heatmapSet(), nullptr);
  panel->points()->setWorldPoint(0, Eigen::Vector3d(3.0, 0.0, 0.0));
  EXPECT_NE(panel->heatmapSet(), nullptr) << "a new heatmap is added";
  EXPECT_EQ(dataCount(), before);
}

TEST_F(DescriptorsPanel, ExportAddsTheDescriptorsAndTheWeight)
{
  show();
  Log::ScopedCapture quiet;
  std::size_t const before = dataCount();
  press("exportDescriptorsButton");
  // Only the number of new entries is checked, not their names or contents.
  EXPECT_EQ(dataCount(), before + 3);
}

TEST_F(DescriptorsPanel, SimplifiedModeBeforeShowingBuildsOnceAndHidesTheExpertKeys)
{
  // The mode is set while the panel has no main window. The widgets have to exist already, since
  // the next line looks one of them up before show().
  panel->setSimplifiedMode(true);
  auto* main = child<PropertiesWidget>(*panel, "mainParameters");
  ASSERT_NE(main, nullptr);
  // The keys serve as object names. A null result means that the widget was not created for the
  // key at all, which is stricter than being hidden.
  for (char const* key : {"spacing", "descriptorType", "weightType"})
    EXPECT_EQ(main->findChild<QWidget*>(key), nullptr) << key;
  EXPECT_NE(main->findChild<QWidget*>("transformation"), nullptr);
  show();
  // findChildren() returns every match, so a panel that built its widgets once for the mode and
  // again when shown would give 2 here.
  EXPECT_EQ(panel->findChildren<QPushButton*>("undoButton").size(), 1);
  EXPECT_NE(panel->manipulator()->display(), nullptr) << "attached once the panel has a main window";
}

TEST_F(DescriptorsPanel, Screenshot)
{
  show();
  EXPECT_EQ(savePanelScreenshot(*panel, "DescriptorsRegistrationController", *child<QPushButton>(*panel, "undoButton"))
                .toStdString(),
            "");
}
