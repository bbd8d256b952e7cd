// SPDX-License-Identifier: Apache-2.0
#include "DenseDisplayTestSupport.h"

#include "Reg/dense/DeformationVisualizer.h"
#include "Reg/dense/GlDeformationGrid.h"

#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <thread>

namespace Tarvonix
{
  namespace
  {
    using namespace std::chrono_literals;
    using Testing::ConstantDeformation;

    class GlDeformationGridTest : public Testing::RegGLTest
    {
    };

    /// Rows (window y) of the view in which column x is drawn into.
    std::vector<int> litRows(GlSliceView const& view, int x)
    {
      auto const pixels = view.pixels();
      std::vector<int> rows;
      for (int y = 0; y < view.height(); ++y)
        if (Testing::lit(view, pixels, x, y))
          rows.push_back(y);
      return rows;
    }

    // Looks at alpha only, so a line of any colour counts as drawn.
    bool anyLit(GlSliceView const& view)
    {
      for (auto const& p : view.pixels())
        if (p[3])
          return true;
      return false;
    }
  } // namespace

  // The number of lines is held between 3 and 100, the downsampling factor at 1 or more, and the
  // interval at 0 or more.
  TEST_F(GlDeformationGridTest, SettersClampAndTheLatticeHasNTimesSSegmentsEachWay)
  {
    auto set = Testing::volume(16, 16, 16);
    set->setDeformation(std::make_shared<ConstantDeformation>(Eigen::Vector3d::Zero()));
    GlDeformationGrid grid(set.get());
    EXPECT_EQ(grid.numGridPoints(), 8);
    EXPECT_EQ(grid.downsamplingFactor(), 1);
    EXPECT_EQ(grid.updateInterval(), 0ms);
    grid.setNumGridPoints(2);
    EXPECT_EQ(grid.numGridPoints(), 3);
    grid.setNumGridPoints(101);
    EXPECT_EQ(grid.numGridPoints(), 100);
    grid.setDownsamplingFactor(0);
    EXPECT_EQ(grid.downsamplingFactor(), 1);
    grid.setDownsamplingFactor(7);
    EXPECT_EQ(grid.downsamplingFactor(), 7);
    grid.setUpdateInterval(-5ms);
    EXPECT_EQ(grid.updateInterval(), 0ms);
    // The factor and the line number go back to their defaults, 1 and 8, for which the vertex
    // count below is stated.
    grid.setDownsamplingFactor(1);

    grid.setNumGridPoints(8);
    GlSliceView view(32, 32);
    view.setSlice(Testing::axialSlice(), 1.0);
    view.render({&grid});
    EXPECT_EQ(grid.vertices().size(), 1792u);
    EXPECT_TRUE(grid.bounds().isEmpty());
    // The lattice spans the 16 mm image: lines from −8 to 8 mm.
    EXPECT_NEAR(grid.vertices().front().x(), -8.0, 1e-9);
    EXPECT_NEAR(grid.vertices().front().y(), -8.0, 1e-9);
  }

  // The grid shows where the lines go under the inverse field, so a displacement of +5 mm along y
  // must shift them by −5 mm. A grid drawn with the forward field would put the middle row at 37
  // instead of 27.
  TEST_F(GlDeformationGridTest, AConstantFieldMovesTheLinesByItsInverse)
  {
    auto set = Testing::volume(40, 40, 4);
    Eigen::Vector3d const t(0.0, 5.0, 0.0);
    set->setDeformation(std::make_shared<ConstantDeformation>(t));
    GlDeformationGrid grid(set.get());
    grid.setNumGridPoints(3);
    GlSliceView view(64, 64);
    view.setSlice(Testing::axialSlice(), 1.0);
    view.render({&grid});
    // Undeformed rows at −20, 0 and 20 mm (window rows 12, 32, 52); the inverse moves them by −5 mm. Line
    // width 2 px: each row covers the two pixels around its line. Column 25 lies away from the vertical lines.
    std::vector<int> const rows = litRows(view, 25);
    // Two checks that need each other: this loop finds a lit row at each expected line (7, 27 and
    // 47, one pixel of tolerance), and the loop after it rejects lit rows elsewhere, such as lines
    // left at their undeformed place.
    for (int expected : {12 - 5, 32 - 5, 52 - 5})
    {
      SCOPED_TRACE(expected);
      bool found = false;
      for (int row : rows)
        found = found || std::abs(row - expected) <= 1;
      EXPECT_TRUE(found) << ::testing::PrintToString(rows);
    }
    for (int row : rows)
      EXPECT_TRUE(std::abs(row - 7) <= 1 || std::abs(row - 27) <= 1 || std::abs(row - 47) <= 1) << row;
  }

  TEST_F(GlDeformationGridTest, NoDeformationDrawsNothingAndAttachingOneConnectsIt)
  {
    auto set = Testing::volume(20, 20, 4);
    GlDeformationGrid grid(set.get());
    GlSliceView view(32, 32);
    view.setSlice(Testing::axialSlice(), 1.0);
    view.render({&grid});
    EXPECT_FALSE(anyLit(view));
    EXPECT_EQ(grid.forwardDisplacement(), nullptr);

    auto deformation = std::make_shared<ConstantDeformation>(Eigen::Vector3d(1, 0, 0));
    // Attached after the grid was built and drawn once, so the grid has to notice it on a later
    // draw and not only in its constructor.
    set->setDeformation(deformation);
    view.render({&grid});
    EXPECT_TRUE(anyLit(view));
    // The grid owns this image; the test uses the address to tell whether the inverse was kept or
    // computed anew.
    SharedImage* const first = grid.forwardDisplacement();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(grid.forwardDisplacement(), first) << "unchanged: the inverse is kept";
    deformation->setIdentity();
    EXPECT_NE(grid.forwardDisplacement(), first) << "a change event of the attached deformation reached the grid";
  }

  TEST_F(GlDeformationGridTest, AOneDimensionalFieldWarnsAndDrawsNothing)
  {
    // A single row of 16 voxels has one dimension, which the grid cannot lay a lattice over. The
    // deformation is attached so that the draw gets past the case without one.
    auto set = std::make_unique<SharedImageSet>(
        std::shared_ptr<SharedImage>(Testing::makeImage<float>(16, 1, 1, [](int, int, int) { return 0.0; })));
    set->setDeformation(std::make_shared<ConstantDeformation>(Eigen::Vector3d(1, 0, 0)));
    GlDeformationGrid grid(set.get());
    GlSliceView view(32, 32);
    view.setSlice(Testing::axialSlice(), 1.0);
    // Must be in place before the render, which is where the warning is logged.
    Log::ScopedCapture capture;
    view.render({&grid});
    EXPECT_TRUE(
        capture.sink().contains(Log::Warning, "", "DeformationGrid rendering failed: Unsupported image dimensions: 1"));
    EXPECT_FALSE(anyLit(view));
  }

  // An interval above 0 limits how often the inverse is renewed: a change inside it leaves the old
  // image in use, and the first request after it brings the new one.
  TEST_F(GlDeformationGridTest, WithAnIntervalADrawWithinItShowsThePreviousInverse)
  {
    auto set = Testing::volume(16, 16, 4);
    auto deformation = std::make_shared<ConstantDeformation>(Eigen::Vector3d(1, 0, 0));
    set->setDeformation(deformation);
    GlDeformationGrid grid(set.get());
    // Longer than any machine's steady clock has run, however long it is up: the first inverse must not wait for
    // the interval to pass since the clock's zero.
    grid.setUpdateInterval(std::chrono::hours(24 * 365 * 100));
    SharedImage* const first = grid.forwardDisplacement();
    ASSERT_NE(first, nullptr) << "the first inverse is computed on the worker at once";
    // Channel 0 is the x displacement: the inverse of a shift by +1 mm is −1 mm at every voxel,
    // and 0 once the deformation is the identity.
    EXPECT_NEAR(first->mem()->valueDouble(3, 3, 1, 0), -1.0, 1e-6);
    deformation->setIdentity();
    EXPECT_EQ(grid.forwardDisplacement(), first) << "within the interval";

    // With a short interval the change is picked up once it has passed.
    grid.setUpdateInterval(1ms);
    // Five times the interval, so that it has surely passed when the next request comes.
    std::this_thread::sleep_for(5ms);
    // This one request already returns the inverse of the changed deformation, not the earlier
    // image.
    SharedImage* const second = grid.forwardDisplacement();
    ASSERT_NE(second, nullptr);
    EXPECT_NEAR(second->mem()->valueDouble(3, 3, 1, 0), 0.0, 1e-6);
  }

  TEST_F(GlDeformationGridTest, TheDestructorJoinsAPendingWorker)
  {
    // Declared before the grids, so the set and its deformation outlive each of them and any
    // worker still reading them.
    auto set = Testing::volume(24, 24, 24);
    set->setDeformation(std::make_shared<Testing::WavyDeformation>(0.5));
    for (int i = 0; i < 3; ++i)
    {
      // Each pass destroys its grid right after a request with an interval set, the mode that uses
      // the worker. The test passes if no destructor hangs or crashes; three passes give different
      // timings a chance.
      GlDeformationGrid grid(set.get());
      grid.setUpdateInterval(1ms);
      EXPECT_NE(grid.forwardDisplacement(), nullptr);
    }
  }

  TEST_F(GlDeformationGridTest, VisualizerMapsItsSettingsInWholeSeconds)
  {
    auto set = Testing::volume(8, 8, 8);
    DeformationVisualizer visualizer(set.get());
    EXPECT_EQ(visualizer.image(), set.get());
    // A reference into the visualizer, so what configure sets can be read here directly, and a
    // finer interval can be set past it.
    GlDeformationGrid& grid = *visualizer.grid().object();
    Properties settings;
    settings.setParam("numberOfGridPoints", 12);
    Properties* advanced = settings.addSubProperties("Advanced");
    advanced->setParam("downsampleFactor", 3);
    // The setting counts seconds while the grid keeps milliseconds: 3 becomes 3000 ms.
    advanced->setParam("updateInterval", 3);
    visualizer.configure(&settings);
    EXPECT_EQ(grid.numGridPoints(), 12);
    EXPECT_EQ(grid.downsamplingFactor(), 3);
    EXPECT_EQ(grid.updateInterval(), 3000ms);

    // Set on the grid itself, because the settings cannot express half seconds. Writing it back
    // cuts 1500 ms to 1 s, so a saved and reloaded configuration can shorten the interval.
    grid.setUpdateInterval(1500ms);
    Properties written;
    visualizer.configuration(&written);
    Properties const* writtenAdvanced = written.subProperties("Advanced");
    ASSERT_NE(writtenAdvanced, nullptr);
    // The fallback −1 differs from the expected 1, so a setting that was not written fails the
    // check.
    EXPECT_EQ(writtenAdvanced->paramOr("updateInterval", std::int64_t{-1}), 1);
    EXPECT_EQ(written.paramOr("numberOfGridPoints", 0), 12);

    // One set is accepted; two sets are refused, even though each would do alone.
    EXPECT_TRUE(DeformationVisualizer::createCompatible(DataList({set.get()}), nullptr));
    auto other = Testing::volume(8, 8, 8);
    EXPECT_FALSE(DeformationVisualizer::createCompatible(DataList({set.get(), other.get()}), nullptr));
  }
} // namespace Tarvonix
