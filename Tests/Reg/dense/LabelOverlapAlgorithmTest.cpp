// SPDX-License-Identifier: Apache-2.0
#include "../RegTestSupport.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/dense/LabelOverlapAlgorithm.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"

#include "TarvonixGL/OpenGL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace Tarvonix
{
  namespace
  {
    using Testing::makeImage;
    using Label = std::function<double(int, int, int)>;

    // Builds a set holding one 8-bit label map, so a label function has to return whole values
    // from 0 to 255. It passes no spacing: a test that needs other voxel sizes calls makeImage
    // itself.
    std::unique_ptr<SharedImageSet> labelSet(int width, int height, int slices, Label const& label)
    {
      return std::make_unique<SharedImageSet>(
          std::shared_ptr<SharedImage>(makeImage<std::uint8_t>(width, height, slices, label)));
    }

    /// Voxel counts of map 1, of map 2 sampled at the nearest voxel through the transformer, and of both.
    struct Counts
    {
      // Held as double so that they compare directly with the values computeDice returns.
      double one = 0, two = 0, both = 0;
    };

    // The CPU reference for the algorithm: it walks map 1's voxels, maps each centre into map 2
    // and looks up the nearest voxel there. All three counts are therefore on map 1's grid, and
    // where the grids differ a voxel of map 2 may be hit several times or not at all. They become
    // volumes when multiplied by map 1's voxel volume.
    Counts cpuCounts(SharedImage& map1, SharedImage& map2)
    {
      ImageTransformer const transformer(&map1, &map2);
      ImageDescriptor const& d1 = map1.descriptor();
      ImageDescriptor const& d2 = map2.descriptor();
      MemImage const& m1 = *map1.mem();
      MemImage const& m2 = *map2.mem();
      Counts counts;
      for (int z = 0; z < d1.slices; ++z)
        for (int y = 0; y < d1.height; ++y)
          for (int x = 0; x < d1.width; ++x)
          {
            bool const in1 = m1.valueDouble(x, y, z) != 0.0;
            Eigen::Vector3d const q = transformer.getMovingCoord(Eigen::Vector3d(x, y, z));
            // floor after adding 0.5 rounds the same way on both sides of zero, which a bare cast
            // would not: -0.6 becomes floor(-0.1) = -1 and lies outside, while truncation would
            // give 0 and count it as inside.
            Eigen::Vector3i v = (q.array() + 0.5).floor().cast<int>();
            // A single-slice map 2 has no extent to test along z, so an offset through the plane
            // does not put a position outside.
            if (d2.slices == 1)
              v.z() = 0;
            bool const inside = (v.array() >= 0).all() && v.x() < d2.width && v.y() < d2.height && v.z() < d2.slices;
            // The short circuit keeps valueDouble from being asked for a voxel beyond map 2's
            // edge; positions out there count as empty.
            bool const in2 = inside && m2.valueDouble(v.x(), v.y(), v.z()) != 0.0;
            counts.one += in1;
            counts.two += in2;
            counts.both += in1 && in2;
          }
      return counts;
    }

    class LabelOverlapTest : public Testing::RegGLTest
    {
    };

    struct PairCase
    {
      char const* name;
      Label label1;
      Label label2;
      double dice;
      // Expected relative overlap: 1 for the nested pair too, since the smaller label lies
      // entirely within the larger one.
      double relative;
    };

    Label const kEmpty = [](int, int, int) { return 0.0; };
    // The labels carry different values (3, 7 and 1) on purpose: membership means non-zero, so
    // kLeft and kHalfLeft overlap although their values differ.
    Label const kLeft = [](int x, int, int) { return x < 4 ? 3.0 : 0.0; };
    Label const kRight = [](int x, int, int) { return x >= 4 ? 7.0 : 0.0; };
    Label const kHalfLeft = [](int x, int, int) { return x < 2 ? 1.0 : 0.0; };
  } // namespace

  TEST_F(LabelOverlapTest, PairsGiveTheirDiceAndVolumesIn2DAnd3D)
  {
    // On the 8 columns kLeft fills 4 and kHalfLeft 2, so the nested pair has a Dice of 2 * 2 / (4
    // + 2) = 0.667. Two empty maps divide nothing by nothing, and the expected result is 0 rather
    // than NaN.
    std::vector<PairCase> const cases = {
        {"identical", kLeft, kLeft, 1.0, 1.0},
        {"disjoint", kLeft, kRight, 0.0, 0.0},
        {"one empty", kLeft, kEmpty, 0.0, 0.0},
        {"both empty", kEmpty, kEmpty, 0.0, 0.0},
        {"nested", kLeft, kHalfLeft, 2.0 * 2.0 / 6.0, 1.0},
    };
    for (int slices : {1, 5})
      for (PairCase const& c : cases)
      {
        SCOPED_TRACE(std::string(c.name) + (slices == 1 ? " 2-D" : " 3-D"));
        auto map1 = labelSet(8, 6, slices, c.label1);
        auto map2 = labelSet(8, 6, slices, c.label2);
        LabelOverlapAlgorithm overlap(*map1, *map2, false);
        std::vector<double> const v = overlap.computeDice();
        ASSERT_EQ(v.size(), 5u);
        EXPECT_EQ(overlap.status(), 0);
        Counts const counts = cpuCounts(*map1->get(), *map2->get());
        EXPECT_NEAR(v[0], c.dice, 1e-12);
        EXPECT_NEAR(v[1], c.relative, 1e-12);
        // Volumes equal plain counts here because a voxel measures 1: kLeft gives 4 * 6 = 24 in
        // 2-D and 120 with 5 slices.
        EXPECT_EQ(v[2], counts.one);
        EXPECT_EQ(v[3], counts.two);
        EXPECT_EQ(v[4], counts.both);
      }
  }

  TEST_F(LabelOverlapTest, GpuCountsEqualCpuCountsOnIrregularLabelsThroughAPose)
  {
    auto const blob = [](double cx, double cy, double cz)
    {
      return [=](int x, int y, int z)
      {
        // A ball whose radius ripples between 16 and 24 voxels, which keeps it clear of the border
        // of the 64-voxel grid. Inside, the values run from 1 to 5, so no voxel of the blob is
        // accidentally 0.
        double const r = std::hypot(x - cx, y - cy, z - cz);
        return r < 20.0 + 4.0 * std::sin(0.7 * x) * std::cos(0.4 * y + 0.2 * z) ? 1.0 + (x + y) % 5 : 0.0;
      };
    };
    auto map1 = std::make_unique<SharedImageSet>(
        std::shared_ptr<SharedImage>(makeImage<std::uint8_t>(64, 64, 64, blob(30, 32, 33), {1.0, 1.0, 1.5})));
    auto map2 = labelSet(64, 64, 64, blob(34, 30, 31));
    // The rotation and the fractional shift put map 1's centres between map 2's voxels, so the
    // rounding to the nearest voxel decides many of the counts.
    map2->setMatrix(Testing::poseMatrix(7.0, {2.3, -1.7, 0.9}));
    LabelOverlapAlgorithm overlap(*map1, *map2, false);
    std::vector<double> const v = overlap.computeDice();
    ASSERT_EQ(v.size(), 5u);
    Counts const c = cpuCounts(*map1->get(), *map2->get());
    // Map 1's voxel volume, 1 * 1 * 1.5. It applies to map 2 as well, whose voxels are counted on
    // map 1's grid when the last constructor argument is false.
    double const voxel = 1.5;
    // Both sides map positions in double precision and count whole voxels: the totals agree exactly.
    EXPECT_EQ(v[2], c.one * voxel);
    EXPECT_EQ(v[3], c.two * voxel);
    EXPECT_EQ(v[4], c.both * voxel);
    // Guards the comparison itself: the blobs must overlap, but only in part.
    EXPECT_GT(c.both, 0.0);
    EXPECT_LT(c.both, c.one);
    EXPECT_NEAR(v[0], 2.0 * c.both / (c.one + c.two), 1e-4);
  }

  TEST_F(LabelOverlapTest, ThirtyTwoBitLabelsCountWhereNonZero)
  {
    // 4000000000 is above the largest signed 32-bit value, so reading it as signed would turn it
    // negative.
    auto map1 = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
        makeImage<std::uint32_t>(8, 8, 4, [](int x, int, int) { return x < 4 ? 4000000000.0 : 0.0; })));
    // Negative labels count too: the test is for non-zero, not for positive. Two columns of 8 * 4
    // voxels give 64.
    auto map2 = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
        makeImage<std::int32_t>(8, 8, 4, [](int x, int, int) { return x < 2 ? -5.0 : 0.0; })));
    LabelOverlapAlgorithm overlap(*map1, *map2, false);
    std::vector<double> const v = overlap.computeDice();
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[2], 128.0);
    EXPECT_EQ(v[3], 64.0);
    EXPECT_EQ(v[4], 64.0);
  }

  TEST_F(LabelOverlapTest, SeparateSecondVolumeIsMeasuredOnMapTwosGrid)
  {
    auto map1 = labelSet(8, 8, 4, kLeft);
    // Map 2 on a coarser grid: twice the spacing, so its own volume differs from its count on map 1's grid.
    auto map2 = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
        makeImage<std::uint8_t>(4, 4, 2, [](int, int, int) { return 1.0; }, {2.0, 2.0, 2.0})));
    // With true, map 2's volume is measured on its own grid instead of through map 1's voxels.
    LabelOverlapAlgorithm overlap(*map1, *map2, true);
    std::vector<double> const v = overlap.computeDice();
    ASSERT_EQ(v.size(), 5u);
    // 32 voxels of 2 * 2 * 2 = 8 each, 256 in all.
    EXPECT_EQ(v[3], 4.0 * 4.0 * 2.0 * 8.0);
    EXPECT_EQ(v[2], 128.0);
    // Map 2 is non-zero everywhere, so the overlap is the whole of map 1's label, 4 * 8 * 4 = 128.
    EXPECT_EQ(v[4], 128.0);
  }

  TEST_F(LabelOverlapTest, ChangedMapTwoChangesTheResult)
  {
    auto map1 = labelSet(8, 8, 4, kLeft);
    auto map2 = labelSet(8, 8, 4, kLeft);
    LabelOverlapAlgorithm overlap(*map1, *map2, true);
    // This first run has to come before the pixels change; without it nothing would be cached that
    // could go stale.
    EXPECT_EQ(overlap.computeDice()[0], 1.0);
    // New pixels in the same image: the cached volume and GPU copy must follow.
    map2->get()->assign(makeImage<std::uint8_t>(8, 8, 4, kHalfLeft)->sharedMem());
    std::vector<double> const changed = overlap.computeDice();
    ASSERT_EQ(changed.size(), 5u);
    EXPECT_EQ(changed[3], 64.0);
    // Map 1 still has 128 voxels and map 2 now 64, all of them shared: 128 / 192 = 0.667.
    EXPECT_NEAR(changed[0], 2.0 * 64.0 / 192.0, 1e-12);
    // Another focused image of other size.
    map2->add(std::shared_ptr<SharedImage>(makeImage<std::uint8_t>(4, 4, 2, kEmpty)));
    // The same algorithm object has to pick up the newly focused image, which is empty and so has
    // no volume.
    map2->setFocus(1);
    EXPECT_EQ(overlap.computeDice()[3], 0.0);
  }

  TEST_F(LabelOverlapTest, ThreeDPassRestoresTheBlendState)
  {
    auto map1 = labelSet(8, 8, 4, kLeft);
    auto map2 = labelSet(8, 8, 4, kRight);
    // The starting state differs from the expected end state in the enable flag and both factors,
    // so a computation that left blending untouched would fail the checks below.
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ZERO);
    LabelOverlapAlgorithm overlap(*map1, *map2, false);
    ASSERT_EQ(overlap.computeDice().size(), 5u);
    GLint source = 0, destination = 0;
    glGetIntegerv(GL_BLEND_SRC_RGB, &source);
    glGetIntegerv(GL_BLEND_DST_RGB, &destination);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    EXPECT_EQ(source, GL_SRC_ALPHA);
    EXPECT_EQ(destination, GL_ONE_MINUS_SRC_ALPHA);
  }

  TEST_F(LabelOverlapTest, ComputeWritesTheFiveValuesAndItsSummary)
  {
    auto map1 = labelSet(8, 8, 4, kLeft);
    auto map2 = labelSet(8, 8, 4, kHalfLeft);
    LabelOverlapAlgorithm overlap(*map1, *map2, false);
    overlap.compute();
    EXPECT_EQ(overlap.status(), 0);
    // The summary is the long form of printStats, and a second computeDice has to reproduce the
    // values it was made from.
    EXPECT_EQ(overlap.resultSummary(), overlap.printStats(overlap.computeDice(), false));
    OwningDataList output = overlap.takeOutput();
    std::unique_ptr<SharedImageSet> values = output.extractFirstImage();
    ASSERT_TRUE(values);
    // One pixel per value along x, in the order of computeDice: pixel 0 is the Dice coefficient,
    // pixel 4 the overlap.
    ASSERT_EQ(values->get()->descriptor().width, 5);
    EXPECT_NEAR(values->mem()->valueDouble(0, 0, 0), 2.0 * 64.0 / 192.0, 1e-12);
    EXPECT_EQ(values->mem()->valueDouble(4, 0, 0), 64.0);
    auto debug = overlap.debugImage();
    ASSERT_TRUE(debug);
    EXPECT_EQ(debug->get()->descriptor().channels, 3);
    // The first call handed the image over, so a second one has none to give.
    EXPECT_FALSE(overlap.debugImage());
  }

  TEST_F(LabelOverlapTest, PrintStatsShortAndLongForms)
  {
    // Only the shape of the maps matters here, as it selects the wording and the unit; the numbers
    // are passed in by hand.
    auto volume1 = labelSet(4, 4, 4, kEmpty);
    auto area1 = labelSet(4, 4, 1, kEmpty);
    auto row1 = labelSet(4, 1, 1, kEmpty);
    LabelOverlapAlgorithm volumes(*volume1, *volume1, false);
    LabelOverlapAlgorithm areas(*area1, *area1, false);
    LabelOverlapAlgorithm row(*row1, *row1, false);
    // The sizes are in mm³ or mm²: 12500 is 12.5 cm³ as a volume (divided by 1000) but 125 cm² as
    // an area (divided by 100).
    std::vector<double> const values{0.853, 0.9, 14000.0, 15300.0, 12500.0};
    EXPECT_EQ(volumes.printStats(values, true), "Dice similarity coefficient = 85.3 %, overlap volume 12.5 cm³");
    EXPECT_EQ(volumes.printStats(values, false),
              "Dice similarity coefficient (DSC) = 85.3 %, relative overlap 90 %, volumes: 1 = 14 cm³, 2 = 15.3 cm³, "
              "overlap = 12.5 cm³");
    EXPECT_EQ(areas.printStats(values, true), "Dice similarity coefficient = 85.3 %, overlap area 125 cm²");
    EXPECT_EQ(areas.printStats(values, false),
              "Dice similarity coefficient (DSC) = 85.3 %, relative overlap 90 %, area: 1 = 140 cm², 2 = 153 cm², "
              "overlap = 125 cm²");
    // A single row has one slice, like an image, yet is reported in the volume form.
    EXPECT_EQ(row.printStats(values, true), "Dice similarity coefficient = 85.3 %, overlap volume 12.5 cm³");
    // Four values, one short of the five that computeDice delivers.
    EXPECT_EQ(volumes.printStats({1, 2, 3, 4}, true), "");
  }

  TEST_F(LabelOverlapTest, CompatibleWithTwoSingleChannelSetsOnly)
  {
    auto a = labelSet(4, 4, 4, kLeft);
    auto b = labelSet(4, 4, 4, kLeft);
    auto c = labelSet(4, 4, 4, kLeft);
    // A null second argument only asks whether the list fits; no algorithm is handed back.
    EXPECT_TRUE(LabelOverlapAlgorithm::createCompatible(DataList({a.get(), b.get()}), nullptr));
    EXPECT_FALSE(LabelOverlapAlgorithm::createCompatible(DataList({a.get()}), nullptr));
    EXPECT_FALSE(LabelOverlapAlgorithm::createCompatible(DataList({a.get(), b.get(), c.get()}), nullptr));
    auto twoChannels = std::make_unique<SharedImageSet>(
        std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::UnsignedByte, 4, 4, 4, 2))));
    EXPECT_FALSE(LabelOverlapAlgorithm::createCompatible(DataList({a.get(), twoChannels.get()}), nullptr));
    Algorithm* created = nullptr;
    ASSERT_TRUE(LabelOverlapAlgorithm::createCompatible(DataList({a.get(), b.get()}), &created));
    // The caller owns the created algorithm. Declared after the sets, it is destroyed before them.
    std::unique_ptr<Algorithm> owned(created);
    EXPECT_NE(dynamic_cast<LabelOverlapAlgorithm*>(owned.get()), nullptr);
  }
} // namespace Tarvonix
