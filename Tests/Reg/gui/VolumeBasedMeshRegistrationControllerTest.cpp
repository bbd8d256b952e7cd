// SPDX-License-Identifier: Apache-2.0
#include "PanelTestSupport.h"

#include "../surfaces/SurfaceTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/RequiredParts.h"

#include "Reg/gui/VolumeBasedMeshRegistrationController.h"
#include "Reg/surfaces/VolumeBasedMeshRegistrationAlgorithm.h"

#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/gui/AnnotationModel.h"

#include <QPushButton>
#include <QStatusBar>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// Two identical small spheres in the data model and the panel on them.
  class VolumeBasedMeshPanel : public PanelTest
  {
  protected:
    // Without OpenGL this returns before any mesh or panel is made, so the pointers stay null;
    // TearDown copes with that, as resetting an empty unique_ptr does nothing.
    void SetUp() override
    {
      PanelTest::SetUp();
      if (std::string const reason = openGl(); !reason.empty())
        return Testing::reportMissingPart(reason);
      // Two separate calls give two objects with equal geometry, so the algorithm gets distinct
      // meshes that already match. The data model owns them.
      fixed = static_cast<Mesh*>(window.dataModel()->add(makeSphere(5.0, 8, 12)));
      moving = static_cast<Mesh*>(window.dataModel()->add(makeSphere(5.0, 8, 12)));
      Log::ScopedCapture quiet;
      algorithm = std::make_unique<VolumeBasedMeshRegistrationAlgorithm>(*fixed, *moving, nullptr);
      // The panel works on a raw pointer to the algorithm, which therefore has to outlive it.
      panel = std::make_unique<VolumeBasedMeshRegistrationController>(algorithm.get());
      panel->setMainWindowBase(&window);
    }

    void TearDown() override
    {
      // Panel before algorithm, since it points to it, and both before the base takes down the
      // window and the meshes they refer to.
      panel.reset();
      algorithm.reset();
      PanelTest::TearDown();
    }

    std::size_t dataCount() const { return window.dataModel()->getAll().size(); }
    // findChild searches by object name and also finds hidden widgets, so false means the block
    // does not exist, not that it is merely invisible.
    bool nestedBlockShown() const { return panel->findChild<QWidget*>("NestedDemonsRegistration") != nullptr; }

    /// A point-list file with these lines, removed with the fixture.
    std::string pointFile(std::string const& name, std::string const& lines)
    {
      // The name becomes part of the file name, so calls with different names within a test do not
      // overwrite each other: "two" gives p3_landmarks_two.txt.
      std::filesystem::path const path = std::filesystem::temp_directory_path() / ("p3_landmarks_" + name + ".txt");
      // The temporary stream is closed at the end of this statement, so the lines are on disk
      // before the path is handed out.
      std::ofstream(path) << lines;
      m_files.push_back(path);
      return path.string();
    }

    std::size_t annotationsOnMoving() const { return window.annotationModel()->getAnnotations(moving).size(); }

    Mesh* fixed = nullptr;
    Mesh* moving = nullptr;
    std::unique_ptr<VolumeBasedMeshRegistrationAlgorithm> algorithm;
    std::unique_ptr<VolumeBasedMeshRegistrationController> panel;

  private:
    // Deletes the files in its destructor, which runs with the fixture's, after TearDown has
    // released the panel that read them.
    struct Files
    {
      ~Files()
      {
        for (auto const& path : paths)
          std::filesystem::remove(path);
      }
      std::vector<std::filesystem::path> paths;
      void push_back(std::filesystem::path p) { paths.push_back(std::move(p)); }
    } m_files;
  };
} // namespace

// Assigning the parameter is enough to publish the volumes; no run is started here.
TEST_F(VolumeBasedMeshPanel, DebugModePublishesTheFourVolumesOnceAndShowsTheNestedBlock)
{
  EXPECT_FALSE(nestedBlockShown());
  std::size_t const before = dataCount();
  algorithm->p_debugMode = true;
  EXPECT_EQ(dataCount(), before + 4);
  EXPECT_TRUE(nestedBlockShown());
  algorithm->p_debugMode = false;
  EXPECT_FALSE(nestedBlockShown());
  algorithm->p_debugMode = true;
  // Switching off removed the nested block but kept the volumes, and switching on again reuses
  // them: the count is still before + 4, not before + 8.
  EXPECT_EQ(dataCount(), before + 4);
  EXPECT_EQ(
      savePanelScreenshot(*panel, "VolumeBasedMeshRegistrationController", *child<QPushButton>(*panel, "computeButton"))
          .toStdString(),
      "");
}

TEST_F(VolumeBasedMeshPanel, IdenticalMeshesEndWithMeshErrorZero)
{
  Log::ScopedCapture quiet;
  child<QPushButton>(*panel, "computeButton")->click();
  EXPECT_EQ(algorithm->status(), 0);
  // The deformation of identical meshes is zero up to the precision of the field.
  QString const message = window.statusBar()->currentMessage();
  ASSERT_TRUE(message.startsWith("Mesh error ")) << message.toStdString();
  // "Mesh error " has 11 characters, so mid(11) starts at the number.
  EXPECT_LT(message.mid(11).toDouble(), 1e-4) << message.toStdString();
}

TEST_F(VolumeBasedMeshPanel, ARunAfterAPublishedVolumeWasDeletedIsRefusedCleanly)
{
  std::size_t const before = dataCount();
  algorithm->p_debugMode = true;
  ASSERT_EQ(dataCount(), before + 4);
  DataList const all = window.dataModel()->getAll();
  // The last entry is taken as one of the four volumes just published, as they were added after
  // the meshes. The count asserted above ensures there is one.
  ASSERT_TRUE(window.dataModel()->remove(all[all.size() - 1]));
  Log::ScopedCapture quiet;
  child<QPushButton>(*panel, "computeButton")->click();
  // Status 1 marks the refused run, where a completed one ends with 0.
  EXPECT_EQ(algorithm->status(), 1);
}

TEST_F(VolumeBasedMeshPanel, LoadedLandmarksReplaceTheEarlierOnesEverywhere)
{
  panel->loadLandmarks(pointFile("two", "1 2 3\n4 5 6\n"));
  ASSERT_NE(panel->loadedLandmarks(), nullptr);
  // Compares pointers: the algorithm has to use the very set the panel holds, not an equal copy.
  EXPECT_EQ(algorithm->landmarks(), panel->loadedLandmarks());
  EXPECT_EQ(panel->loadedLandmarks()->size(), 2);
  // Two points but one annotation: the count goes by loaded set, not by point.
  EXPECT_EQ(annotationsOnMoving(), 1u);

  panel->loadLandmarks(pointFile("one", "7 8 9\n"));
  EXPECT_EQ(algorithm->landmarks(), panel->loadedLandmarks());
  EXPECT_EQ(panel->loadedLandmarks()->size(), 1);
  EXPECT_EQ(annotationsOnMoving(), 1u); // the earlier annotation went with its landmarks

  Log::ScopedCapture quiet;
  // A file with only a comment line yields no points. The earlier set is dropped rather than kept,
  // in the panel, the algorithm and the annotations alike.
  panel->loadLandmarks(pointFile("none", "# no points\n"));
  EXPECT_EQ(panel->loadedLandmarks(), nullptr);
  EXPECT_EQ(algorithm->landmarks(), nullptr);
  EXPECT_EQ(annotationsOnMoving(), 0u);
}
