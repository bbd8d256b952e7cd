// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/ConnectivityAnalysis.h"
#include "TarvonixLib/processing/LabelStatistics.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <vector>

namespace Tarvonix
{
  namespace
  {
    using Voxels = std::vector<Eigen::Vector3i>;

    // Tests two analyses of label images: splitting the non-zero voxels into connected components,
    // and gathering voxel count and bounding box per label. Small volumes are filled with a few
    // marked voxels on a zero background and the results compared with values found by hand.
    // Component analysis writes its numbering into an image supplied by the caller and returns the
    // count, or -1 on an error. It ignores which label a voxel has, whereas the statistics group
    // by label and ignore whether voxels touch.
    std::unique_ptr<TypedImage<unsigned char>> labelsWith(Eigen::Vector3i const& size, Voxels const& voxels,
                                                          unsigned char value = 1)
    {
      auto labels = TypedImage<unsigned char>::zeros(size);
      for (Eigen::Vector3i const& v : voxels)
        labels->setValue(value, v.x(), v.y(), v.z());
      return labels;
    }
  } // namespace

  // Connectivity 6 joins voxels across faces, 18 adds edges and 26 adds corners. The pair (1, 1,
  // 1), (2, 2, 1) differs in two coordinates and so shares an edge: two components under 6, one
  // under 18 and 26. An empty volume gives 0, which is a valid count and not an error.
  TEST(ConnectivityAnalysis, BlobsTouchingByFaceEdgeOrCornerCountByConnectivity)
  {
    struct Case
    {
      char const* what;
      Voxels voxels;
      int components6, components18, components26;
    };
    Case const cases[] = {
        {"two voxels sharing a face", {{1, 1, 1}, {2, 1, 1}}, 1, 1, 1},
        {"two voxels sharing an edge", {{1, 1, 1}, {2, 2, 1}}, 2, 1, 1},
        {"two voxels sharing a corner", {{1, 1, 1}, {2, 2, 2}}, 2, 2, 1},
        {"two voxels apart", {{0, 0, 0}, {3, 3, 3}}, 2, 2, 2},
        {"nothing", {}, 0, 0, 0},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.what);
      auto const labels = labelsWith({4, 4, 4}, c.voxels);
      TypedImage<unsigned char> components(4, 4, 4);
      EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*labels, components, 6), c.components6);
      EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*labels, components, 18), c.components18);
      EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*labels, components, 26), c.components26);
    }
  }

  TEST(ConnectivityAnalysis, ComponentsAreNumberedInScanOrderWhateverTheirLabels)
  {
    // A later slice's component comes after an earlier one, though its voxel appears first in x.
    auto labels = labelsWith({5, 3, 3}, {{4, 0, 0}, {3, 0, 0}}, 7);
    // This voxel has x = 0, lower than the 3 and 4 of the pair in slice 0. Numbering that went by
    // x first would give it 1; going slice by slice gives it 2.
    labels->setValue(2, 0, 2, 2);
    labels->setValue(9, 1, 2, 2); // another label touching it joins the same component
    TypedImage<unsigned char> components(5, 3, 3);
    ASSERT_EQ(ConnectivityAnalysis::computeConnectedComponents(*labels, components, 6), 2);
    EXPECT_EQ(components.value(3, 0, 0), 1);
    EXPECT_EQ(components.value(4, 0, 0), 1);
    EXPECT_EQ(components.value(0, 2, 2), 2);
    EXPECT_EQ(components.value(1, 2, 2), 2);
    // Background keeps 0 in the output, so component numbers start at 1.
    EXPECT_EQ(components.value(2, 2, 2), 0);
  }

  TEST(ConnectivityAnalysis, MoreThan255ComponentsOrBadArgumentsAreErrors)
  {
    // Every other voxel of a 16 × 16 × 2 slab: 256 isolated voxels.
    auto labels = TypedImage<unsigned char>::zeros({32, 16, 1});
    // A checkerboard: odd rows are shifted by one, so no two marked voxels share a face. 16 rows
    // of 16 voxels make 256 components, one more than an unsigned char can number with 0 reserved
    // for the background.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; x += 2)
        labels->setValue(1, x + (y % 2), y, 0);
    TypedImage<unsigned char> components(32, 16, 1);
    Log::ScopedCapture capture;
    EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*labels, components, 6), -1);
    EXPECT_TRUE(capture.sink().containsText("More than 255"));
    EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*labels, components, 26), 1) << "corners join them";
    // 8 is a neighbourhood of flat images and not among the supported 6, 18 and 26, so it is
    // refused rather than mapped to a close one.
    EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*labels, components, 8), -1);
    // The output image has to match the labels in size before the call; it is not resized to fit.
    TypedImage<unsigned char> wrongSize(3, 3, 3);
    EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*labels, wrongSize, 6), -1);
  }

  // The three voxels of label 3 do not touch, yet form one entry with the box (1, 1, 0) to (4, 4,
  // 3), the minimum and maximum taken per axis. Bounds are inclusive, so the single voxel of label
  // 1 has equal lower and upper corners. Entries come in ascending label order, and absent labels
  // and the background get none.
  TEST(LabelStatistics, CountsAndBoundsPerLabelPresent)
  {
    auto labels = labelsWith({6, 5, 4}, {{1, 1, 1}, {4, 2, 3}, {2, 4, 0}}, 3);
    labels->setValue(1, 5, 0, 2);
    std::vector<LabelStatistics::LabelBounds> const stats = LabelStatistics::computeBounds(*labels);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].label, 1);
    EXPECT_EQ(stats[0].voxels, 1);
    EXPECT_EQ(stats[0].lower, Eigen::Vector3i(5, 0, 2));
    EXPECT_EQ(stats[0].upper, Eigen::Vector3i(5, 0, 2));
    EXPECT_EQ(stats[1].label, 3);
    EXPECT_EQ(stats[1].voxels, 3);
    EXPECT_EQ(stats[1].lower, Eigen::Vector3i(1, 1, 0));
    EXPECT_EQ(stats[1].upper, Eigen::Vector3i(4, 4, 3));
    EXPECT_TRUE(LabelStatistics::computeBounds(*TypedImage<unsigned char>::zeros({2, 2, 2})).empty());
  }
} // namespace Tarvonix
