// SPDX-License-Identifier: Apache-2.0
// The brain slice pair that the measures are checked on: its truth registers it (by the CPU NCC over the brain, as
// a registration would see it), the error it reports is in millimetres, and every storage variant holds the values
// it names. Fails with the reason where the brain templates are missing.
#include "Support/BrainSlicePair.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/Pose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace BrainSlicePairTestFile
{
  namespace
  {
    /// NCC of the CPU measure over the brain mask of the fixed image, with the moving image at world-to-image
    /// matrix `pose`. The pair's own images stay as they are.
    double nccOverBrain(BrainPair const& pair, Eigen::Matrix4d const& pose)
    {
      std::unique_ptr<SharedImage> const fixed = pair.fixed->clone();
      std::unique_ptr<SharedImage> const moving = pair.moving->clone();
      fixed->setMask(std::make_shared<ExplicitMask>(std::shared_ptr<SharedImage>(pair.mask->clone())));
      moving->setMatrix(pose);
      SimilarityMeasurePixelWise_CPU measure(fixed.get(), moving.get(), SimilarityMeasureImplPixelWise::NCC);
      ImageTransformer const transformer(fixed.get(), moving.get());
      return measure.compute(&transformer);
    }

    /// Poses 1 mm or 1° from `truth`: shifted along x, y (and z for a volume) in world coordinates, or turned about
    /// the world's z axis through the fixed image's centre.
    std::vector<Eigen::Matrix4d> posesNear(Eigen::Matrix4d const& truth, bool volume)
    {
      std::vector<Eigen::Matrix4d> poses;
      for (double sign : {-1.0, 1.0})
      {
        for (int axis = 0; axis < (volume ? 3 : 2); ++axis)
          poses.push_back(truth * Pose::translation(sign * Eigen::Vector3d::Unit(axis)));
        poses.push_back(truth * Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, sign)));
      }
      return poses;
    }

    class BrainSlicePairTest : public ::testing::Test
    {
    protected:
      static void SetUpTestSuite()
      {
        s_volumes = std::make_unique<BrainVolumes>(BrainVolumes::read());
        s_unit = std::make_unique<BrainPair>(brainSlicePair(*s_volumes));
      }
      static void TearDownTestSuite()
      {
        s_unit.reset();
        s_volumes.reset();
      }
      void SetUp() override { ASSERT_TRUE(*s_unit) << s_unit->error; }

      static std::unique_ptr<BrainVolumes> s_volumes;
      static std::unique_ptr<BrainPair> s_unit;
    };
    std::unique_ptr<BrainVolumes> BrainSlicePairTest::s_volumes;
    std::unique_ptr<BrainPair> BrainSlicePairTest::s_unit;

    /// What a variant stores, from the T1 value v at the same pixel of the x1 pair.
    struct VariantCase
    {
      BrainVariant variant;
      PixelType type;
      double spacing;
      std::function<double(double)> fixedValue;
      std::function<double(double)> movingValue;
    };

    double same(double v)
    {
      return v;
    }

    std::vector<VariantCase> variantCases()
    {
      auto const clamped = [](double low, double high) { return [=](double v) { return std::clamp(v, low, high); }; };
      return {
          {BrainVariant::Unit, PixelType::Float, 1.0, same, same},
          {BrainVariant::Micro, PixelType::Float, 1.0, [](double v) { return v * 1e-6; },
           [](double v) { return v * 1e-6; }},
          {BrainVariant::Mega, PixelType::Float, 1.0, [](double v) { return v * 1e6; },
           [](double v) { return v * 1e6; }},
          {BrainVariant::Offset, PixelType::Float, 1.0, [](double v) { return v + 1e4; },
           [](double v) { return v + 1e4; }},
          {BrainVariant::CtLike, PixelType::Short, 1.0, [](double v) { return 4.0 * v - 1000.0; },
           [](double v) { return 4.0 * v - 1000.0; }},
          {BrainVariant::T2Like, PixelType::Float, 1.0, same, t2LikeValue},
          {BrainVariant::UnsignedByte, PixelType::UnsignedByte, 1.0, same, clamped(0.0, 255.0)},
          {BrainVariant::SignedByte, PixelType::Byte, 1.0, [](double v) { return v - 128.0; },
           [](double v) { return std::clamp(v, 0.0, 255.0) - 128.0; }},
          {BrainVariant::TenthSpacing, PixelType::Float, 0.1, same, same},
      };
    }

    /// Whether every pixel of `image` holds `expected(v)` for the value v of the same pixel of `unit`: within half a
    /// step for integer types, within float rounding for float images.
    ::testing::AssertionResult holdsValues(SharedImage const& image, SharedImage const& unit,
                                           std::function<double(double)> const& expected)
    {
      MemImage const& values = *image.mem();
      MemImage const& units = *unit.mem();
      bool const integer = values.type() != PixelType::Float;
      for (std::size_t i = 0; i < values.descriptor().numberOfPixels(); ++i)
      {
        double const want = expected(units.valueDouble(i));
        double const tolerance = integer ? 0.5 : 1e-6 * std::max(std::abs(want), 1e-6);
        if (!(std::abs(values.valueDouble(i) - want) <= tolerance))
          return ::testing::AssertionFailure() << "pixel " << i << " holds " << values.valueDouble(i) << " instead of "
                                               << want << " (v " << units.valueDouble(i) << ")";
      }
      return ::testing::AssertionSuccess();
    }
  } // namespace

  TEST_F(BrainSlicePairTest, TheFixedImageIsTheTemplatesSliceAndTheMaskItsBrain)
  {
    BrainPair const& pair = *s_unit;
    MemImage const& fixed = *pair.fixed->mem();
    EXPECT_EQ(fixed.descriptor().size(), Eigen::Vector3i(181, 217, 1));
    EXPECT_EQ(fixed.spacing(), Eigen::Vector3d(1.0, 1.0, 1.0));
    EXPECT_TRUE(pair.fixed->matrix().isIdentity());
    EXPECT_TRUE(pair.moving->matrix().isIdentity()) << "the moving image's header must not give the pose away";
    long long brain = 0;
    for (int y = 0; y < fixed.height(); ++y)
      for (int x = 0; x < fixed.width(); ++x)
      {
        ASSERT_EQ(fixed.valueDouble(x, y, 0), s_volumes->t1->valueDouble(x, y, kBrainSlice)) << x << ", " << y;
        bool const inBrain = s_volumes->extracted->valueDouble(x, y, kBrainSlice) > 0.0;
        ASSERT_EQ(pair.mask->mem()->valueDouble(x, y, 0), inBrain ? 1.0 : 0.0) << x << ", " << y;
        brain += inBrain;
      }
    EXPECT_GT(brain, 15000) << "the slice cuts through the brain";
  }

  TEST_F(BrainSlicePairTest, TheTruthRegistersThePairBetterThanEveryPoseNearIt)
  {
    BrainPair const& pair = *s_unit;
    double const atTruth = nccOverBrain(pair, pair.truth);
    EXPECT_GT(atTruth, 0.98);
    EXPECT_LT(nccOverBrain(pair, Eigen::Matrix4d::Identity()), atTruth - 0.2) << "the start is far from the truth";
    for (Eigen::Matrix4d const& pose : posesNear(pair.truth, false))
      EXPECT_LT(nccOverBrain(pair, pose), atTruth) << pose;
  }

  TEST_F(BrainSlicePairTest, TheErrorIsTheMeanDistanceOverTheBrainInMillimetres)
  {
    BrainPair const& pair = *s_unit;
    EXPECT_EQ(pair.meanMaskDistanceMm(pair.truth, pair.truth), 0.0);
    // The start of a registration: the identity, about 10 mm from the truth over the brain.
    EXPECT_NEAR(pair.meanMaskDistanceMm(Eigen::Matrix4d::Identity(), pair.truth), 10.0, 1.0);
    // A shift moves every pixel alike; a turn about the slice's centre moves pixels by their distance from it.
    Eigen::Matrix4d const shifted = pair.truth * Pose::translation({0.6, -0.8, 0.0});
    EXPECT_NEAR(pair.meanMaskDistanceMm(shifted, pair.truth), 1.0, 1e-9);
    double radiusSum = 0.0;
    long long count = 0;
    MemImage const& mask = *pair.mask->mem();
    for (int y = 0; y < mask.height(); ++y)
      for (int x = 0; x < mask.width(); ++x)
        if (mask.valueDouble(x, y, 0) != 0.0)
        {
          radiusSum += std::hypot(x - 90.0, y - 108.0);
          ++count;
        }
    Eigen::Matrix4d const turned = pair.truth * Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 1));
    EXPECT_NEAR(pair.meanMaskDistanceMm(turned, pair.truth),
                radiusSum / static_cast<double>(count) * 2.0 * std::sin(0.5 * std::numbers::pi / 180.0), 1e-9);
    EXPECT_TRUE(std::isnan(meanMaskDistanceMm(SharedImage(TypedImage<unsigned char>::create(4, 4)),
                                              Eigen::Matrix4d::Identity(), pair.truth)))
        << "an empty mask has no mean";
  }

  TEST_F(BrainSlicePairTest, EveryVariantHoldsTheValuesItNames)
  {
    BrainPair const& unit = *s_unit;
    double const unitStartError = unit.meanMaskDistanceMm(Eigen::Matrix4d::Identity(), unit.truth);
    for (VariantCase const& c : variantCases())
    {
      SCOPED_TRACE(brainVariantName(c.variant).name);
      BrainPair const pair = brainSlicePair(*s_volumes, c.variant);
      ASSERT_TRUE(pair) << pair.error;
      for (SharedImage const* image : {pair.fixed.get(), pair.moving.get()})
      {
        EXPECT_EQ(image->descriptor().pixelType, c.type);
        EXPECT_EQ(image->descriptor().size(), Eigen::Vector3i(181, 217, 1));
        EXPECT_EQ(image->descriptor().spacing, Eigen::Vector3d(c.spacing, c.spacing, c.spacing));
        EXPECT_TRUE(image->matrix().isIdentity());
      }
      EXPECT_TRUE(holdsValues(*pair.fixed, *unit.fixed, c.fixedValue));
      EXPECT_TRUE(holdsValues(*pair.moving, *unit.moving, c.movingValue));
      EXPECT_TRUE(holdsValues(*pair.mask, *unit.mask, same));
      EXPECT_EQ(pair.mask->descriptor().spacing, Eigen::Vector3d(c.spacing, c.spacing, c.spacing));
      // The same voxels at another spacing: the truth's translation and every distance scale with it.
      Eigen::Matrix4d expectedTruth = unit.truth;
      expectedTruth.topRightCorner<3, 1>() *= c.spacing;
      EXPECT_TRUE(pair.truth.isApprox(expectedTruth, 1e-12)) << pair.truth;
      EXPECT_NEAR(pair.meanMaskDistanceMm(Eigen::Matrix4d::Identity(), pair.truth), c.spacing * unitStartError, 1e-9);
    }
  }

  TEST_F(BrainSlicePairTest, TheT2LikeContrastTurnsTheT1sOrderOfTissuesAround)
  {
    // Air stays dark; cerebrospinal fluid (T1 about 35) is brightest, then grey matter (88), then white matter (112).
    EXPECT_EQ(t2LikeValue(0.0), 0.0);
    EXPECT_EQ(t2LikeValue(-3.0), 0.0) << "the cubic overshoot below 0 is air";
    EXPECT_DOUBLE_EQ(t2LikeValue(35.0), 255.0);
    EXPECT_GT(t2LikeValue(35.0), t2LikeValue(88.0) + 80.0);
    EXPECT_GT(t2LikeValue(88.0), t2LikeValue(112.0) + 50.0);
  }

  TEST_F(BrainSlicePairTest, AVolumeSlabTurnsAndShiftsIn3D)
  {
    // 11 slices about the pair's slice: the volume pair's pose and sampling along z, cheaply.
    BrainPair const slab = brainVolumePair(*s_volumes, BrainVariant::Unit, 11);
    ASSERT_TRUE(slab) << slab.error;
    EXPECT_EQ(slab.fixed->descriptor().size(), Eigen::Vector3i(181, 217, 11));
    EXPECT_EQ(Eigen::Vector3d(slab.truth.topRightCorner<3, 1>()), Eigen::Vector3d(7.0, -4.0, 3.0));
    Eigen::Matrix3d const turn = slab.truth.topLeftCorner<3, 3>();
    EXPECT_TRUE(turn.isApprox(s_unit->truth.topLeftCorner<3, 3>(), 1e-12)) << "the same turn about z";
    double const atTruth = nccOverBrain(slab, slab.truth);
    EXPECT_GT(atTruth, 0.98);
    for (Eigen::Matrix4d const& pose : posesNear(slab.truth, true))
      EXPECT_LT(nccOverBrain(slab, pose), atTruth) << pose;
    EXPECT_FALSE(brainVolumePair(*s_volumes, BrainVariant::Unit, 20)) << "an even slab has no centre slice";
  }

  TEST(BrainSlicePair, MissingTemplatesGiveAnEmptyPairAndSayWhatToInstall)
  {
    BrainFiles files;
    files.t1 = "/nonexistent/ch2.nii.gz";
    BrainPair const pair = brainSlicePair(BrainVariant::Unit, files);
    EXPECT_FALSE(pair);
    EXPECT_FALSE(pair.fixed || pair.moving || pair.mask);
    EXPECT_NE(pair.error.find("/nonexistent/ch2.nii.gz"), std::string::npos) << pair.error;
    EXPECT_NE(pair.error.find("install mricron-data"), std::string::npos) << pair.error;
    EXPECT_TRUE(std::isnan(pair.meanMaskDistanceMm(Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity())));
  }
} // namespace BrainSlicePairTestFile
