// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/CropLabelMapAlgorithm.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

namespace Tarvonix
{
  namespace
  {
    /// A 20 × 16 × 12 map of 2 mm, posed off the origin, with label 2 in one box and label 5 in another.
    std::unique_ptr<SharedImageSet> twoLabelMap()
    {
      auto map = std::make_unique<TypedImage<unsigned char>>(20, 16, 12, 1);
      map->setSpacing(Eigen::Vector3d::Constant(2.0), true);
      // Inclusive bounds: label 2 fills 4 × 4 × 4 voxels, and label 5 below fills 6 × 6 × 4. The
      // expected crop sizes depend on these limits, so changing one means recomputing them.
      for (int z = 2; z <= 5; ++z)
        for (int y = 3; y <= 6; ++y)
          for (int x = 1; x <= 4; ++x)
            map->setValue(2, x, y, z);
      for (int z = 7; z <= 10; ++z)
        for (int y = 9; y <= 14; ++y)
          for (int x = 12; x <= 17; ++x)
            map->setValue(5, x, y, z);
      auto set = std::make_unique<SharedImageSet>(std::move(map));
      // The shift and the 20 degree turn make the position check meaningful: a crop that forgot to
      // adjust its pose would put voxels at other world points.
      set->setMatrix(Pose::eulerToMat(Eigen::Vector3d(4, -3, 7), Eigen::Vector3d(0, 0, 20)));
      set->setModality(Data::LabelMap);
      set->setName("map");
      return set;
    }
  } // namespace

  // One parameter set and the frames it should give; sizes has one entry per expected output
  // frame, in order. A label of 0 means all labels.
  struct CropCase
  {
    char const* name;
    bool oneFramePerLabel;
    bool binary;
    int label;
    double marginMm;
    std::vector<Eigen::Vector3i> sizes;
  };

  class CropLabelMap : public ::testing::TestWithParam<CropCase>
  {
  };

  // Compares sizes first, then follows each output voxel through world space back into the map.
  // This catches a crop of the right size taken from the wrong place or given the wrong pose.
  TEST_P(CropLabelMap, CropsToTheLabelBoxesKeepingEveryVoxelWhereItWas)
  {
    CropCase const& c = GetParam();
    auto map = twoLabelMap();
    CropLabelMapAlgorithm crop(map.get());
    crop.p_oneFramePerLabel = c.oneFramePerLabel;
    crop.p_binaryMasks = c.binary;
    crop.p_label = c.label;
    crop.p_marginMm = c.marginMm;
    crop.compute();
    ASSERT_EQ(crop.status(), 0);
    std::unique_ptr<SharedImageSet> out = crop.takeOutput().extractFirstImage(0, 0);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), static_cast<int>(c.sizes.size()));
    EXPECT_EQ(out->modality(), Data::LabelMap);
    // A cast to a reference throws if the pixel type is not unsigned char, so a wrong type fails
    // the test at once.
    auto const& source = dynamic_cast<TypedImage<unsigned char> const&>(*map->mem(0));
    for (int f = 0; f < out->size(); ++f)
    {
      SharedImage const& frame = *out->get(f);
      EXPECT_EQ(frame.descriptor().size(), c.sizes[static_cast<std::size_t>(f)]) << "frame " << f;
      auto const& pixels = dynamic_cast<TypedImage<unsigned char> const&>(*frame.mem());
      Eigen::Vector3i const size = frame.descriptor().size();
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            // The same world point in the map.
            Eigen::Vector3d const at = map->get(0)->worldToPixel(frame.pixelToWorld(Eigen::Vector3d(x, y, z)));
            // The mapped point must lie on a voxel centre up to rounding error, which proves that
            // cropping moved the frame by whole voxels without resampling.
            Eigen::Vector3i const p = at.array().round().cast<int>();
            ASSERT_NEAR((at - p.cast<double>()).norm(), 0.0, 1e-9);
            unsigned char const there = source.value(p.x(), p.y(), p.z());
            unsigned char const v = pixels.value(x, y, z);
            // A non-zero voxel must equal the label in the map, or 1 for binary masks. A zero is
            // fine on background, and also where the map holds a label that this frame leaves out,
            // as happens with one frame per label or a single chosen label.
            if (v != 0)
              ASSERT_EQ(c.binary ? 1 : there, v);
            else
              ASSERT_TRUE(there == 0 || c.oneFramePerLabel || (c.label != 0 && there != c.label));
          }
    }
  }

  // Both boxes together span x 1 to 17, y 3 to 14 and z 2 to 10, hence 17 × 12 × 9. The 4 mm
  // margin is 2 voxels of 2 mm: label 2 would reach x -1 to 6, is cut at 0 and gives 7, while y 1
  // to 8 and z 0 to 7 give 8 each. Label 5 is cut at the upper ends in y and z, giving 10 × 9 × 7.
  INSTANTIATE_TEST_SUITE_P(
      All, CropLabelMap,
      ::testing::Values(CropCase{"AllLabelsInOneFrame", false, false, 0, 0.0, {{17, 12, 9}}},
                        CropCase{"OneFramePerLabel", true, false, 0, 0.0, {{4, 4, 4}, {6, 6, 4}}},
                        CropCase{"BinaryWithMarginClampedAtTheImage", true, true, 0, 4.0, {{7, 8, 8}, {10, 9, 7}}},
                        CropCase{"OneLabelOnly", true, false, 5, 0.0, {{6, 6, 4}}}),
      [](auto const& info) { return std::string(info.param.name); });

  TEST(CropLabelMapAlgorithm, RefusesAMapWithoutLabelsOrOfAnotherType)
  {
    Log::ScopedCapture quiet;
    SharedImageSet empty(std::make_unique<TypedImage<unsigned char>>(4, 4, 4, 1));
    CropLabelMapAlgorithm none(&empty);
    none.compute();
    EXPECT_EQ(none.status(), 1);
    SharedImageSet floats(std::make_unique<TypedImage<float>>(4, 4, 4, 1));
    CropLabelMapAlgorithm wrongType(&floats);
    wrongType.compute();
    EXPECT_EQ(wrongType.status(), 1);
    EXPECT_FALSE(CropLabelMapAlgorithm::createCompatible(DataList({&floats}), nullptr));
    // A map without labels still counts as compatible: that check accepts it by type, and the lack
    // of labels is reported when compute runs.
    EXPECT_TRUE(CropLabelMapAlgorithm::createCompatible(DataList({&empty}), nullptr));
  }
} // namespace Tarvonix
