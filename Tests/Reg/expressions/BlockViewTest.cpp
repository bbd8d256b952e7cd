// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include <memory>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace BlockViewTestFile
{
  namespace
  {
    /// Every element tells where it lies: x + 100 y + 10000 z + 0.5 c.
    double position(int x, int y, int z, int c)
    {
      // The weights keep the coordinates apart: in an image of at most 8 voxels per axis and two
      // channels no two elements are equal, and each value is exact in float. Voxel (1, 2, 3)
      // gives 30201 in channel 0 and 30201.5 in channel 1.
      return x + 100.0 * y + 10000.0 * z + 0.5 * c;
    }
  } // namespace

  // Axes longer than one voxel come first and keep their order among themselves; axes of size one
  // follow, also in their own order. A block of size (1, 3, 2) therefore has the order (1, 2, 0)
  // and is seen as 3 x 2 x 1.
  TEST(BlockViews, AxesOfSizeOneGoBehindTheOthers)
  {
    struct Case
    {
      Eigen::Vector3i size;
      Eigen::Vector3i order;
    };
    Case const cases[] = {
        {{4, 3, 2}, {0, 1, 2}}, {{1, 1, 1}, {0, 1, 2}}, {{4, 3, 1}, {0, 1, 2}}, {{4, 1, 2}, {0, 2, 1}},
        {{1, 3, 2}, {1, 2, 0}}, {{4, 1, 1}, {0, 1, 2}}, {{1, 3, 1}, {1, 2, 0}}, {{1, 1, 2}, {2, 0, 1}},
    };
    auto const img = makeShared<float>(8, 8, 8, 1, position);
    Array<SharedImage> const leaf(*img);
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.size.transpose());
      auto const view = leaf.block({1, 2, 3}, c.size);
      internal::BlockGeometry const& g = view.blockGeometry();
      EXPECT_EQ(g.axisOrder, c.order);
      // Size and offset are stored in view order, so entry k belongs to image axis order[k]. For
      // size (1, 3, 2) at offset (1, 2, 3) they are (3, 2, 1) and (2, 3, 1), and the inverse order
      // is (2, 0, 1).
      for (int k = 0; k < 3; ++k)
      {
        EXPECT_EQ(g.inverseAxisOrder[c.order[k]], k);
        EXPECT_EQ(g.size[k], c.size[c.order[k]]);
        EXPECT_EQ(g.offset[k], Eigen::Vector3i(1, 2, 3)[c.order[k]]);
      }
      EXPECT_EQ(view.imgDesc().size(), g.size);
      EXPECT_EQ(view.imgDesc().pixelType, PixelType::Float);
      // No naming pass has run, so the view still carries the placeholder name. data() is null, so
      // voxels have to be read through the view and not through a pointer.
      EXPECT_EQ(view.glName(), "uninitialized");
      EXPECT_EQ(view.data(), nullptr);
    }
  }

  TEST(BlockViews, AThinSlabOfAnyOrientationIsReadAsATwoDimensionalImage)
  {
    auto const img = makeShared<float>(8, 6, 4, 2, position);
    Array<SharedImage> const leaf(*img, true);
    struct Case
    {
      Eigen::Vector3i offset;
      Eigen::Vector3i size;
      Eigen::Vector3i view;
      // The image voxel that view voxel (u, v) shows.
      Eigen::Vector3i (*voxel)(int u, int v);
    };
    // The slabs are thin in y, x and z in turn, and the last one starts inside the image on each
    // axis. In the first, y stays at 5 and the view's second axis runs along z, so view voxel (2,
    // 3) is image voxel (2, 5, 3).
    Case const cases[] = {
        {{0, 5, 0}, {8, 1, 4}, {8, 4, 1}, [](int u, int v) { return Eigen::Vector3i(u, 5, v); }},
        {{3, 0, 0}, {1, 6, 4}, {6, 4, 1}, [](int u, int v) { return Eigen::Vector3i(3, u, v); }},
        {{0, 0, 2}, {8, 6, 1}, {8, 6, 1}, [](int u, int v) { return Eigen::Vector3i(u, v, 2); }},
        {{2, 1, 1}, {3, 2, 1}, {3, 2, 1}, [](int u, int v) { return Eigen::Vector3i(2 + u, 1 + v, 1); }},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.size.transpose());
      auto const view = leaf.block(c.offset, c.size);
      // This has to hold before the assignment, because the result image takes its size from the
      // table and not from the view.
      ASSERT_EQ(view.imgDesc().size(), c.view);
      auto const result = makeShared<float>(c.view[0], c.view[1], 1, 2, [](int, int, int, int) { return 0.0; });
      Array<SharedImage>{*result, true} = view;
      for (int v = 0; v < c.view[1]; ++v)
        for (int u = 0; u < c.view[0]; ++u)
          for (int ch = 0; ch < 2; ++ch)
          {
            Eigen::Vector3i const p = c.voxel(u, v);
            ASSERT_EQ(stored(*result, u, v, 0, ch), position(p[0], p[1], p[2], ch)) << u << ", " << v;
          }
    }
  }

  // The two axes of size one move behind z, so view voxel u reads image voxel (1, 2, u): 201,
  // 10201, 20201 and so on.
  TEST(BlockViews, ALineAlongZBecomesTheViewsWidth)
  {
    auto const img = makeShared<int>(3, 3, 5, 1, position);
    auto const view = Array<SharedImage>(*img, true).block({1, 2, 0}, {1, 1, 5});
    EXPECT_EQ(view.blockGeometry().axisOrder, Eigen::Vector3i(2, 0, 1));
    ASSERT_EQ(view.imgDesc().size(), Eigen::Vector3i(5, 1, 1));
    auto const result = makeShared<int>(5, 1, 1, 1, [](int, int, int, int) { return 0.0; });
    Array<SharedImage>{*result, true} = view;
    for (int u = 0; u < 5; ++u)
      EXPECT_EQ(stored(*result, u, 0), position(1, 2, u, 0));
  }

  TEST(BlockViews, ReadsOutsideTheImageFollowTheWrapMode)
  {
    auto const img = makeShared<float>(3, 3, 1, 2, [](int x, int y, int, int c) { return 10 * x + y + c; });
    img->mem()->setShiftAndScale(0.0, 2.0);
    // The two channels differ, so a swapped channel shows up. Were the image's scale applied to
    // the border, channel 0 would give 3.5 instead of 7.
    BorderColor const border(7.0f, 9.0f, 0.0f, 0.0f);
    auto const result = makeShared<float>(5, 1, 1, 2, [](int, int, int, int) { return 0.0; });

    // A row from x = -1 to 3 through y = 1.
    Array<SharedImage>{*result, true} =
        Array<SharedImage>(*img, false, MagFilter::Nearest, Wrap::ClampToBorder, border).block({-1, 1, 0}, {5, 1, 1});
    double const inside[] = {1.0, 11.0, 21.0}; // stored values, halved by the scale
    for (int c = 0; c < 2; ++c)
    {
      EXPECT_EQ(stored(*result, 0, 0, 0, c), border[c]); // the border colour is used as it is
      EXPECT_EQ(stored(*result, 4, 0, 0, c), border[c]);
      // The block starts at x = -1, so view voxel u reads image voxel u - 1. For u = 2, channel 0,
      // that is 11 / 2 = 5.5.
      for (int u = 1; u <= 3; ++u)
        EXPECT_EQ(stored(*result, u, 0, 0, c), (inside[u - 1] + c) / 2.0);
    }

    // With the default wrap mode the same row repeats the outermost voxels, and these do go
    // through the scale: channel 0 gives 0.5 at the left end and 10.5 at the right.
    Array<SharedImage>{*result, true} = Array<SharedImage>(*img).block({-1, 1, 0}, {5, 1, 1});
    for (int c = 0; c < 2; ++c)
    {
      EXPECT_EQ(stored(*result, 0, 0, 0, c), (inside[0] + c) / 2.0); // clamped to the edge
      EXPECT_EQ(stored(*result, 4, 0, 0, c), (inside[2] + c) / 2.0);
    }
  }

  TEST(BlockViews, DifferencesOfBlocksLowerForEveryElementType)
  {
    auto check = [](auto tag)
    {
      using T = decltype(tag);
      // The y and z terms cancel in the difference, which leaves (x + 1)^2 - x^2 = 2 x + 1, so 1
      // and 3 in the window. The largest value is 9 + 9 + 5 = 23, which fits every element type
      // checked below.
      auto const img = makeShared<T>(4, 4, 2, 1, [](int x, int y, int z, int) { return x * x + 3 * y + 5 * z; });
      auto const result = makeShared<T>(2, 3, 1, 1, [](int, int, int, int) { return 0.0; });
      Array<SharedImage> const leaf(*img);
      // Forward difference along x over a 2 x 3 window of slice 1.
      Array<SharedImage>{* result} = leaf.block({1, 0, 1}, {2, 3, 1}) - leaf.block({0, 0, 1}, {2, 3, 1});
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 2; ++x)
          EXPECT_EQ(stored(*result, x, y), 2 * x + 1) << typeid(T).name();
    };
    // Just the argument's type matters; its value is not used.
    check(char());
    check(static_cast<unsigned char>(0));
    check(short());
    check(static_cast<unsigned short>(0));
    check(int());
    check(0u);
    check(0.0f);
    check(0.0);
  }
} // namespace BlockViewTestFile
