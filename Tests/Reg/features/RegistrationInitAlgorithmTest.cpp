// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/RegistrationInitAlgorithm.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <functional>

namespace Tarvonix::Testing::RegistrationInitAlgorithmTestFile
{
  namespace
  {
    /// A set of one float volume of 10 × 8 × 6 voxels of 2 mm whose stored value at (x, y, z) is `value`.
    std::unique_ptr<SharedImageSet> volume(std::function<double(int, int, int)> const& value,
                                           Data::Modality modality = Data::NoModality,
                                           PixelType type = PixelType::Float)
    {
      // The last argument is the channel count, so each volume has the single channel that
      // createCompatible is later shown to ask for.
      std::shared_ptr<MemImage> image = MemImage::create(ImageDescriptor(type, 10, 8, 6, 1));
      // With 2 mm voxels the volume measures 20 × 16 × 12 mm, and the expected positions further
      // down are worked out from this spacing.
      image->setSpacing(Eigen::Vector3d::Constant(2.0), true);
      for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 10; ++x)
            image->setValueDouble(value(x, y, z), x, y, z);
      auto set = std::make_unique<SharedImageSet>(image);
      // This marks the set only. A test that hands the image alone to the algorithm has to mark
      // the image as well.
      set->setModality(modality);
      return set;
    }

    /// One bright voxel at (x, y, z) on zero.
    std::function<double(int, int, int)> spot(int sx, int sy, int sz, double v = 100.0)
    {
      // The coordinates are captured by value, because the returned function is called after this
      // one has ended.
      return [=](int x, int y, int z) { return x == sx && y == sy && z == sz ? v : 0.0; };
    }

    // Takes a position in the set's own millimetre frame, whose origin is the image centre, so the
    // zero vector asks where the centre lies in the world.
    Eigen::Vector3d worldOf(SharedImageSet const& set, Eigen::Vector3d const& imageMm)
    {
      return (set.matrixToWorld() * imageMm.homogeneous()).head<3>();
    }
  } // namespace

  // The mode is not set here, so this also covers the default, which the last test of the file
  // shows to be 0.
  TEST(RegistrationInitAlgorithm, ModeZeroBringsTheImageCentresTogetherKeepingTheRotation)
  {
    // The spot lies off centre, at (-7, -5, -3) mm. As the moving volume is rotated, joining the
    // centres of mass would leave the image centres apart, so the two modes cannot be mistaken for
    // each other.
    auto fixed = volume(spot(1, 1, 1));
    auto moving = volume(spot(1, 1, 1));
    // A shifted fixed volume keeps its centre away from the world origin. The relative comparison
    // of isApprox needs this, as against a zero vector it accepts only an exact match.
    fixed->setMatrix(Pose::eulerToMat(Eigen::Vector3d(5, -3, 2), Eigen::Vector3d::Zero()));
    Eigen::Matrix4d const rotated = Pose::eulerToMat(Eigen::Vector3d(-7, 1, 4), Eigen::Vector3d(10, 0, 20));
    moving->setMatrix(rotated);
    RegistrationInitAlgorithm init(*fixed, *moving);
    init.compute();
    EXPECT_EQ(init.status(), 0);
    EXPECT_TRUE(worldOf(*moving, Eigen::Vector3d::Zero()).isApprox(worldOf(*fixed, Eigen::Vector3d::Zero())));
    // The second pair of parentheses keeps the macro from splitting its argument at the comma in
    // the template arguments.
    EXPECT_TRUE((moving->matrix().topLeftCorner<3, 3>().isApprox(rotated.topLeftCorner<3, 3>())));

    // Running the same object again must change nothing: once the centres coincide, the remaining
    // shift is zero apart from rounding.
    Eigen::Matrix4d const aligned = moving->matrix();
    init.compute(); // the centres are together already
    EXPECT_TRUE(moving->matrix().isApprox(aligned, 1e-12));
  }

  TEST(RegistrationInitAlgorithm, ModeOneBringsTheCentresOfMassTogether)
  {
    // With a single bright voxel the centre of mass is that voxel. In image millimetres the spots
    // lie at (-5, -1, -3) and (5, 3, 3), so the moving one has to travel by (-10, -4, -6).
    auto fixed = volume(spot(2, 3, 1));
    auto moving = volume(spot(7, 5, 4));
    RegistrationInitAlgorithm init(*fixed, *moving);
    init.mode = 1;
    init.compute();
    EXPECT_EQ(init.status(), 0);
    // Both spots are mapped after compute, so the moving one goes through its new pose.
    Eigen::Vector3d const fixedSpot = fixed->get(0)->pixelToWorld(Eigen::Vector3d(2, 3, 1));
    Eigen::Vector3d const movingSpot = moving->get(0)->pixelToWorld(Eigen::Vector3d(7, 5, 4));
    EXPECT_TRUE(movingSpot.isApprox(fixedSpot)) << movingSpot.transpose() << " / " << fixedSpot.transpose();
  }

  TEST(RegistrationInitAlgorithm, AnotherModeMovesNothingAndSucceeds)
  {
    auto fixed = volume(spot(2, 3, 1));
    auto moving = volume(spot(7, 5, 4));
    // A pose other than the identity would reveal a mode that resets the matrix instead of leaving
    // it alone.
    moving->setMatrix(Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d::Zero()));
    Eigen::Matrix4d const before = moving->matrix();
    RegistrationInitAlgorithm init(*fixed, *moving);
    // Any value other than 0 and 1 would do for this test; status 0 below shows that such a mode
    // does not count as a failure.
    init.mode = 3;
    init.compute();
    EXPECT_EQ(init.status(), 0);
    EXPECT_EQ(moving->matrix(), before);
  }

  // One row of the threshold table: the volume to build and the result that both the direct call
  // and mode 1 must give for it.
  struct MassCase
  {
    char const* name;
    Data::Modality modality;
    PixelType type;
    std::function<double(int, int, int)> value;
    // Decides the expected status of mode 1, 0 when true and 1 when false. In the rows without a
    // centre, centreVoxel is zero, which stands for the first voxel and not for the middle of the
    // image.
    bool found;
    Eigen::Vector3d centreVoxel; // where the centre of mass lies, in voxels
  };

  class CentreOfMass : public ::testing::TestWithParam<MassCase>
  {
  };

  // Checks each row twice, first through the static centerOfMass and then through mode 1 with the
  // row's volume as the fixed one.
  TEST_P(CentreOfMass, CountsOnlyVoxelsStrictlyAboveTheModalityThreshold)
  {
    MassCase const& c = GetParam();
    auto image = volume(c.value, c.modality, c.type);
    // centerOfMass gets only the image, so the modality that selects its threshold has to be on
    // the image too.
    image->get(0)->setModality(c.modality);
    // Voxel indices become millimetres about the image centre: subtract half the size, add half a
    // voxel to reach the voxel's middle, and multiply by the spacing. Voxel (6, 1, 2) gives (3,
    // -5, -1). The rows without a centre expect (-9, -7, -5), the middle of voxel (0, 0, 0).
    Eigen::Vector3d const expected = ((c.centreVoxel.array() - Eigen::Array3d(5, 4, 3) + 0.5) * 2.0).matrix();
    EXPECT_TRUE(RegistrationInitAlgorithm::centerOfMass(*image->get(0)).isApprox(expected, 1e-9))
        << RegistrationInitAlgorithm::centerOfMass(*image->get(0)).transpose();

    // Without a centre of mass, mode 1 leaves the pose and says why.
    auto other = volume(spot(4, 4, 4));
    // The other volume has a clear centre of mass at its spot, so a failure can come only from the
    // row's volume.
    Eigen::Matrix4d const before = other->matrix();
    RegistrationInitAlgorithm init(*image, *other);
    init.mode = 1;
    // The capture has to start before compute, or the message would be missed.
    Log::ScopedCapture capture;
    init.compute();
    EXPECT_EQ(init.status(), c.found ? 0 : 1);
    if (!c.found)
    {
      EXPECT_EQ(other->matrix(), before);
      EXPECT_TRUE(capture.sink().containsText("pose is left unchanged"));
    }
  }

  // The row names become test names, so they must be unique and free of spaces. In the first row
  // the plane x = 8 holds 48 voxels of -5, a sum of -240 that would swamp the single 10 if
  // negative values counted.
  INSTANTIATE_TEST_SUITE_P(All, CentreOfMass,
                           ::testing::Values(
                               // Any other modality: positive values count; the voxel at 0 does not.
                               MassCase{"OtherModalityPositiveValues",
                                        Data::NoModality,
                                        PixelType::Float,
                                        [](int x, int y, int z)
                                        { return x == 1 && y == 2 && z == 3 ? 10.0 : (x == 8 ? -5.0 : 0.0); },
                                        true,
                                        {1, 2, 3}},
                               // CT: only values above -950.
                               MassCase{"CtAboveMinus950",
                                        Data::CT,
                                        PixelType::Short,
                                        [](int x, int y, int z) { return x == 6 && y == 1 && z == 2 ? 100.0 : -950.0; },
                                        true,
                                        {6, 1, 2}},
                               MassCase{"CtAllAtOrBelowMinus950",
                                        Data::CT,
                                        PixelType::Short,
                                        [](int, int, int) { return -950.0; },
                                        false,
                                        {0, 0, 0}},
                               // MRI: 2 % of the range from 0 to 1000 is 20; the voxel at exactly 20 does not count.
                               MassCase{"MriAboveTwoPercent",
                                        Data::MRI,
                                        PixelType::UnsignedShort,
                                        [](int x, int y, int z)
                                        {
                                          // This voxel sets the top of the range, and so the
                                          // threshold of 20. If the voxel at exactly 20 counted
                                          // too, the centre would move along x from 9 to 9000 /
                                          // 1020, about 8.82.
                                          if (x == 9 && y == 7 && z == 5)
                                            return 1000.0;
                                          return x == 0 && y == 0 && z == 0 ? 20.0 : 0.0;
                                        },
                                        true,
                                        {9, 7, 5}},
                               MassCase{"HalfFloatHasNoReduction",
                                        Data::NoModality,
                                        PixelType::HalfFloat,
                                        [](int, int, int) { return 1.0; },
                                        false,
                                        {0, 0, 0}}),
                           [](auto const& info) { return std::string(info.param.name); });

  TEST(RegistrationInitAlgorithm, CompatibleWithExactlyTwoOneChannelVolumes)
  {
    auto a = volume(spot(1, 1, 1));
    auto b = volume(spot(1, 1, 1));
    auto c = volume(spot(1, 1, 1));
    auto twoChannels =
        std::make_unique<SharedImageSet>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4, 4, 2)));
    // A null output pointer only asks whether the data suit; nothing is created.
    EXPECT_TRUE(RegistrationInitAlgorithm::createCompatible(DataList({a.get(), b.get()}), nullptr));
    EXPECT_FALSE(RegistrationInitAlgorithm::createCompatible(DataList({a.get(), b.get(), c.get()}), nullptr));
    EXPECT_FALSE(RegistrationInitAlgorithm::createCompatible(DataList({a.get()}), nullptr));
    EXPECT_FALSE(RegistrationInitAlgorithm::createCompatible(DataList({a.get(), twoChannels.get()}), nullptr));
    Algorithm* created = nullptr;
    ASSERT_TRUE(RegistrationInitAlgorithm::createCompatible(DataList({a.get(), b.get()}), &created));
    // The object arrives as a raw pointer that the caller must delete. Being declared last, the
    // owner also goes before the volumes the algorithm was made from.
    std::unique_ptr<Algorithm> owned(created);
    EXPECT_EQ(static_cast<RegistrationInitAlgorithm*>(created)->mode.value(), 0);
  }
} // namespace Tarvonix::Testing::RegistrationInitAlgorithmTestFile
