// SPDX-License-Identifier: Apache-2.0
#include "PanelTestSupport.h"

#include "Support/PanelScreenshot.h"
#include "Support/RequiredParts.h"

#include "Reg/core/GlPolyRigidDeformation.h"
#include "Reg/dense/DeformationDivergenceAlgorithm.h"
#include "Reg/gui/DeformationDivergenceController.h"

#include "TarvonixLib/data/DisplayOptions2d.h"
#include "TarvonixLib/data/DisplayOptions3d.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gui/DisplayWidgetMulti.h"
#include "TarvonixLib/image/TypedImage.h"

#include <QCheckBox>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// A displacement (x, y, z voxel, channel) → millimetres.
  using FieldFunction = std::function<double(int, int, int, int)>;

  // Turns a formula into a three-channel float image. `u` is called with voxel indices, not
  // millimetres, so a caller that wants a slope per millimetre has to multiply by the spacing
  // itself, as the linear test does.
  std::shared_ptr<SharedImage> makeField(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing,
                                         FieldFunction const& u)
  {
    auto image = TypedImage<float>::create(size.x(), size.y(), size.z(), 3);
    image->setSpacing(spacing, true);
    float* data = image->pointer();
    // The nesting is the memory layout: `data` only moves forward, so the three channels of a
    // voxel lie next to each other and x runs fastest among the voxels. Swapping two loops would
    // write values to the wrong voxels.
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
          for (int c = 0; c < 3; ++c)
            *data++ = static_cast<float>(u(x, y, z, c));
    return std::make_shared<SharedImage>(std::move(image));
  }

  /// An image set carrying a poly-rigid deformation whose first cache the tests fill with chosen fields, and the
  /// divergence panel on it.
  class DivergencePanel : public PanelTest
  {
  protected:
    void SetUp() override
    {
      PanelTest::SetUp();
      // Leaving here keeps `algorithm` and `panel` null. TearDown() still runs after this return,
      // and its resets do nothing on empty pointers.
      if (std::string const reason = openGl(); !reason.empty())
        return Testing::reportMissingPart(reason);
      set = addPattern({8, 8, 8}, 1.0, "Deformed");
      Log::ScopedCapture quiet;
      deformation = std::make_shared<GlPolyRigidDeformation>(nullptr, *set, nullptr);
      // The first cache is filled before the algorithm exists, so each test starts with a field of
      // zeros and may replace it before open(). No panel is there yet to hear the signal that
      // setField() emits.
      setField(makeField({5, 5, 5}, Eigen::Vector3d::Ones(), [](int, int, int, int) { return 0.0; }));
      // The second cache is an object of its own, so a test can tell by address which of the two
      // caches the divergence map carries as its deformation.
      deformation->secondaryCache = std::make_shared<GlDenseDeformation>(
          makeField({5, 5, 5}, Eigen::Vector3d::Ones(), [](int, int, int, int) { return 0.0; }));
      set->setDeformation(deformation, -1);
      algorithm = std::make_unique<DeformationDivergenceAlgorithm>(*set);
    }

    void TearDown() override
    {
      // The panel was built on the raw pointer of the algorithm, so it has to go first. The base
      // class follows last, because the panel was also given the window of the base fixture.
      panel.reset();
      algorithm.reset();
      PanelTest::TearDown();
    }

    // Kept apart from SetUp() so that a test can choose the field before the panel exists. mapAt()
    // and the other uses of `panel` need this call first.
    void open()
    {
      panel = std::make_unique<DeformationDivergenceController>(algorithm.get());
      panel->setMainWindowBase(&window);
    }

    /// Writes a field into the first cache and tells the listeners, as a recomputation of the caches does.
    void setField(std::shared_ptr<SharedImage> field)
    {
      // The cache object is replaced, not written in place, and the signal comes after the
      // replacement. With the two lines swapped, a listener that reads the cache at once would
      // still find the old field.
      deformation->primaryCache = std::make_shared<GlDenseDeformation>(std::move(field));
      deformation->cacheUpdated.emitSignal();
    }

    // Reads one voxel from the host memory of the map's first image. There is no range check here:
    // the indices must stay below the size of the map, which is one less than the field along each
    // axis.
    double mapAt(int x, int y, int z) const { return panel->divergenceMap()->get(0)->mem()->valueDouble(x, y, z); }

    SharedImageSet* set = nullptr;
    std::shared_ptr<GlPolyRigidDeformation> deformation;
    std::unique_ptr<DeformationDivergenceAlgorithm> algorithm;
    std::unique_ptr<DeformationDivergenceController> panel;
  };
} // namespace

TEST_F(DivergencePanel, ALinearFieldGivesThreeTimesItsSlopeOnAMapOneVoxelSmaller)
{
  double const a = 0.1;
  Eigen::Vector3d const spacing(1.5, 1.5, 1.5);
  setField(makeField({65, 65, 65}, spacing,
                     [&](int x, int y, int z, int c) {
                       // The displacement grows by 0.1 * 1.5 = 0.15 mm from one voxel to the next.
                       // Divided by the spacing of 1.5 mm that is 0.1 on each axis, and the three
                       // axes add up to 0.3, which is 3 * a.
                       return a * spacing[c] * (c == 0 ? x : c == 1 ? y : z);
                     }));
  open();
  ASSERT_NE(panel->divergenceMap(), nullptr);
  EXPECT_EQ(panel->divergenceMap()->get(0)->descriptor().size(), Eigen::Vector3i(64, 64, 64));
  EXPECT_EQ(panel->divergenceMap()->get(0)->descriptor().pixelType, PixelType::HalfFloat);
  EXPECT_EQ(panel->divergenceMap()->deformation(), deformation->secondaryCache.get());
  double worst = 0.0;
  // The unequal strides visit a sparse set of voxels spread over the volume instead of all 64³.
  // The tolerance leaves room for the half-float storage, whose step near 0.3 is about 0.00024.
  for (int z = 0; z < 64; z += 7)
    for (int y = 0; y < 64; y += 5)
      for (int x = 0; x < 64; x += 3)
        worst = std::max(worst, std::abs(mapAt(x, y, z) - 3.0 * a));
  EXPECT_LT(worst, 2e-3);
}

TEST_F(DivergencePanel, AnUpdatedSinusoidalFieldMatchesTheForwardDifferenceOverTheSpacing)
{
  Eigen::Vector3i const size(12, 10, 14);
  Eigen::Vector3d const spacing(1.0, 2.0, 0.5);
  // The panel opens on a zero field with the final size and spacing. The real field comes later
  // through setField(), so the comparison below holds only if the open panel recomputes its map on
  // the signal.
  setField(makeField(size, spacing, [](int, int, int, int) { return 0.0; }));
  open();
  EXPECT_EQ(mapAt(3, 3, 3), 0.0); // a constant field has no divergence

  FieldFunction const u = [](int x, int y, int z, int c) {
    return c == 0 ? std::sin(0.6 * x) : c == 1 ? std::cos(0.5 * y) : std::sin(0.4 * z + 0.3);
  };
  setField(makeField(size, spacing, u));
  double worst = 0.0;
  for (int z = 0; z < size.z() - 1; ++z)
    for (int y = 0; y < size.y() - 1; ++y)
      for (int x = 0; x < size.x() - 1; ++x)
      {
        // Each component is differenced along its own axis and divided by that axis's spacing. At
        // voxel (0, 0, 0) this gives 0.565 / 1 - 0.122 / 2 + 0.349 / 0.5, about 1.20. Three
        // different spacings expose a mixed-up axis.
        double const expected = (u(x + 1, y, z, 0) - u(x, y, z, 0)) / spacing[0] +
                                (u(x, y + 1, z, 1) - u(x, y, z, 1)) / spacing[1] +
                                (u(x, y, z + 1, 2) - u(x, y, z, 2)) / spacing[2];
        worst = std::max(worst, std::abs(mapAt(x, y, z) - expected));
      }
  // Half floats keep about three decimal digits; a central difference or a missing spacing is off by far more.
  EXPECT_LT(worst, 1e-2);
}

TEST_F(DivergencePanel, ConstantFieldsGiveZeros)
{
  // The channels hold 3, 4 and 5, so a map that passed on values instead of differences would not
  // be zero. The comparison may be exact because equal floats subtract to exactly zero.
  setField(makeField({6, 6, 6}, Eigen::Vector3d::Ones(), [](int, int, int, int c) { return 3.0 + c; }));
  open();
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x)
        ASSERT_EQ(mapAt(x, y, z), 0.0) << x << ", " << y << ", " << z;
}

TEST_F(DivergencePanel, TheThresholdPlacesTheKeyPointsInBothDisplayOptions)
{
  open();
  struct Case
  {
    double thresh, lower, upper;
  };
  // The expected positions are 0.5 - thresh / 2 and 0.5 + thresh / 2. That is where -thresh and
  // +thresh fall when a window of width 2 around 0 is scaled to 0..1: for 0.5 they are 0.25 and
  // 0.75. At 0 both meet in the middle, at 1 they reach the ends.
  for (Case const c : {Case{0.5, 0.25, 0.75}, Case{0.0, 0.5, 0.5}, Case{1.0, 0.0, 1.0}})
  {
    // The panel is already open, so the assignment alone has to move the key points in the 2D and
    // the 3D transfer function.
    algorithm->p_threshold = c.thresh;
    for (TransferFunction const* tf :
         {&panel->divergenceMap()->components().getOrCreate<DisplayOptions2d>().transferFunction(),
          &panel->divergenceMap()->components().getOrCreate<DisplayOptions3d>().transferFunction()})
    {
      ASSERT_EQ(tf->tissues().size(), 2u);
      EXPECT_EQ(tf->window(), 2.0);
      EXPECT_EQ(tf->level(), 0.0);
      EXPECT_DOUBLE_EQ(tf->tissues()[0].back().position, c.lower) << c.thresh;
      EXPECT_DOUBLE_EQ(tf->tissues()[1].front().position, c.upper) << c.thresh;
      EXPECT_EQ(tf->tissues()[0].front().colour, algorithm->p_color1.value());
      EXPECT_EQ(tf->tissues()[1].back().colour, algorithm->p_color2.value());
    }
  }
}

TEST_F(DivergencePanel, ShowOverlayChangesTheVisibleDataExactlyOnce)
{
  open();
  DisplayWidgetMulti& display = *window.display();
  EXPECT_TRUE(display.visibleData().contains(panel->divergenceMap()));
  // The spy starts after open(), so the change that first showed the map is not counted.
  QSignalSpy changes(&display, &DisplayWidgetMulti::visibleDataChanged);
  algorithm->p_showOverlay = false;
  EXPECT_EQ(changes.count(), 1);
  EXPECT_FALSE(display.visibleData().contains(panel->divergenceMap()));
  algorithm->p_showOverlay = true;
  EXPECT_EQ(changes.count(), 2);
  EXPECT_TRUE(display.visibleData().contains(panel->divergenceMap()));
  // Other changes of the display's data keep the map without recursing.
  display.setVisibleData({set});
  // Two more signals than before: one for the call above, which leaves the map out, and one for
  // the panel putting it back. A panel that answered its own change as well would push the count
  // past 4.
  EXPECT_EQ(changes.count(), 4);
  EXPECT_TRUE(display.visibleData().contains(panel->divergenceMap()));
  EXPECT_EQ(savePanelScreenshot(*panel, "DeformationDivergenceController", *child<QCheckBox>(*panel, "showOverlay"))
                .toStdString(),
            "");
}

TEST_F(DivergencePanel, NothingOfThePanelRunsAfterItsDestruction)
{
  open();
  // Kept for its address alone. The map may be gone after the reset, so the pointer must not be
  // dereferenced below.
  SharedImageSet const* map = panel->divergenceMap();
  panel.reset();
  EXPECT_FALSE(window.display()->visibleData().contains(map));
  // From here on the test triggers what an open panel reacts to: a cache update, a change of the
  // visible data and two parameter changes. A connection left behind would call into the destroyed
  // panel or bring the map back, and the final size of 1 would no longer hold.
  deformation->cacheUpdated.emitSignal();
  window.display()->setVisibleData({set});
  algorithm->p_showOverlay = false;
  algorithm->p_threshold = 0.2;
  EXPECT_EQ(window.display()->visibleData().size(), 1);
}
