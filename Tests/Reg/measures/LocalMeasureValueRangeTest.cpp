// SPDX-License-Identifier: Apache-2.0
// The local measures (LC2, LNCC) on values of any range and with voxels that are not finite: a non-finite voxel
// counts as a voxel outside the images (never spoiling the window sums around it), the GPU brings values near the
// float limits into range before its single-precision sums, and an evaluation with no patch fails instead of
// scoring 0.
#include "PatchMeasureTestSupport.h"

#include "Reg/measures/SimilarityMeasureLC2_CPU.h"
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"
#include "Reg/measures/SinglePrecisionScale.h"

#include "TarvonixLib/data/ExplicitMask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace LocalMeasureValueRangeTestFile
{
  namespace
  {
    using LocalMeasureValueRangeGl = RegGLTest;

    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();

    /// A copy of a float image with every value times `factor`.
    std::unique_ptr<SharedImage> scaled(SharedImage const& image, double factor)
    {
      MemImage const& m = *image.mem();
      return makeChannels(m.descriptor().size(), m.channels(),
                          [&](int x, int y, int z, int c) { return m.valueDouble(x, y, z, c) * factor; });
    }

    /// A copy of a float image with channel `channel` of one voxel set to `value`.
    std::unique_ptr<SharedImage> spoilt(SharedImage const& image, Eigen::Vector3i const& voxel, double value,
                                        int channel = 0)
    {
      auto copy = copyOf(image);
      copy->mem()->setValueDouble(value, voxel.x(), voxel.y(), voxel.z(), channel);
      copy->setDirtyMem();
      return copy;
    }

    /// A copy of an image whose explicit mask leaves out one voxel.
    std::unique_ptr<SharedImage> withoutVoxel(SharedImage const& image, Eigen::Vector3i const& voxel)
    {
      auto copy = copyOf(image);
      copy->setMask(explicitMask(image.descriptor().size(),
                                 [&](int x, int y, int z) { return Eigen::Vector3i(x, y, z) != voxel; }));
      return copy;
    }
  } // namespace

  TEST(SinglePrecisionScale, KeepsOrdinaryValuesAndBringsExtremeOnesIntoRangeByANormalPowerOfTwo)
  {
    for (double magnitude : {0.0, 1e-6, 0.7, 1.0, 255.0, 1e6, kInf, kNaN})
      EXPECT_EQ(SinglePrecisionScale::forMagnitude(magnitude), 1.0) << magnitude;
    for (double magnitude : {3.4e38, 3e38, 1e30, 1e-9, 1e-30})
    {
      double const scale = SinglePrecisionScale::forMagnitude(magnitude);
      int exponent = 0;
      EXPECT_EQ(std::frexp(scale, &exponent), 0.5) << magnitude << ": not a power of two";
      // A subnormal factor would be flushed to 0 by a GPU.
      EXPECT_GE(static_cast<float>(scale), std::numeric_limits<float>::min()) << magnitude;
      EXPECT_GE(magnitude * scale, 128.0) << magnitude;
      EXPECT_LT(magnitude * scale, 256.0) << magnitude;
    }
    // A subnormal magnitude gets the largest normal factor there is.
    EXPECT_EQ(SinglePrecisionScale::forMagnitude(1e-40), std::ldexp(1.0, 127));
  }

  TEST(SinglePrecisionScale, EveryTargetGetsAnExactPowerOfTwoIntoItsBandOrKeepsWhatItKeeps)
  {
    using Target = SinglePrecisionScale::Target;
    struct Case
    {
      char const* name;
      Target target;
      double magnitude;
      double scale; ///< expected
    };
    Case const cases[] = {
        {"unit, large", SinglePrecisionScale::kUnit, 3.0, 0.25},
        {"unit, a power of two goes to one half", SinglePrecisionScale::kUnit, 4.0, 0.125},
        {"unit, small", SinglePrecisionScale::kUnit, 0.1, 8.0},
        {"unit, beyond the float range: no limit", SinglePrecisionScale::kUnit, 0x1.8p300, 0x1p-301},
        {"unit, far below it: no limit", SinglePrecisionScale::kUnit, 0x1.8p-300, 0x1p299},
        {"unit for shaders, far below: the largest normal float", SinglePrecisionScale::kUnitForShaders, 0x1.8p-300,
         0x1p127},
        {"unit for shaders, far above: the smallest", SinglePrecisionScale::kUnitForShaders, 0x1.8p300, 0x1p-126},
        {"into [1, 2), kept band", Target{1, 0x1p-16, 0x1p16, false}, 0x1p16, 1.0},
        {"into [1, 2), above the band", Target{1, 0x1p-16, 0x1p16, false}, 0x1.8p17, 0x1p-17},
        {"into [2^49, 2^50), below the band's top kept", Target{50, 0.0, 0x1p50, false}, 1e-30, 1.0},
        {"into [2^49, 2^50), above it", Target{50, 0.0, 0x1p50, false}, 0x1.8p60, 0x1p-11},
        {"zero", SinglePrecisionScale::kUnit, 0.0, 1.0},
        {"not finite", SinglePrecisionScale::kUnit, kNaN, 1.0},
    };
    for (Case const& c : cases)
      EXPECT_EQ(SinglePrecisionScale::forMagnitude(c.magnitude, c.target), c.scale) << c.name;
  }

  TEST(LocalMeasureValueRange, LnccOnTheCpuLeavesANonFiniteVoxelOutOfEveryWindowAsAPixelOfNeitherImage)
  {
    Eigen::Vector3i const size(24, 20, 1);
    auto const b = smoothImage<float>(size, 1.0, 3);
    auto const a = ultrasoundLike(*intensityAndGradient(size, 4), 0.05, 5);
    Eigen::Vector3i const voxel(7, 9, 0);
    // A pixel whose A is 0 takes part in no window, one whose B is 0 is no centre: together, a pixel of neither.
    auto const bZero = spoilt(*b, voxel, 0.0);
    auto const aZero = spoilt(*a, voxel, 0.0);
    double const expected = SimilarityMeasureLNCC_CPU(bZero.get(), aZero.get()).compute(nullptr);
    ASSERT_GT(std::abs(expected), 0.05);
    for (double bad : {kNaN, kInf, -kInf})
      for (bool inB : {true, false})
      {
        SCOPED_TRACE(::testing::Message() << bad << (inB ? " in B" : " in A"));
        auto const spoiltB = inB ? spoilt(*b, voxel, bad) : spoilt(*b, voxel, 0.0);
        auto const spoiltA = inB ? spoilt(*a, voxel, 0.0) : spoilt(*a, voxel, bad);
        SimilarityMeasureLNCC_CPU measure(spoiltB.get(), spoiltA.get());
        EXPECT_DOUBLE_EQ(measure.compute(nullptr), expected);
        EXPECT_EQ(measure.failure(), "");
      }
  }

  TEST(LocalMeasureValueRange, CpuMeasuresFailWithoutOverlapWhenTheWarpedMovingImageReachesNoPixel)
  {
    // A registration hands the CPU measures the moving image warped onto the fixed grid, 0 where it does not reach;
    // the warp writes where it reached into the buffer's explicit mask. An empty mask is no overlap, not a
    // similarity of 0.
    Eigen::Vector3i const size(20, 18, 1);
    auto const multi = intensityAndGradient(size, 6);
    auto const single = ultrasoundLike(*multi, 0.05, 7);
    for (bool reaches : {true, false})
    {
      SCOPED_TRACE(reaches ? "the moving image reaches the fixed one" : "it reaches no pixel");
      auto buffer = reaches ? copyOf(*single) : makeChannels(size, 1, [](int, int, int, int) { return 0.0; });
      buffer->setMask(explicitMask(size, [&](int, int, int) { return reaches; }));
      SimilarityMeasureLC2_CPU lc2(multi.get(), buffer.get());
      SimilarityMeasureLNCC_CPU lncc(multi.get(), buffer.get());
      for (SimilarityMeasureImpl* measure :
           {static_cast<SimilarityMeasureImpl*>(&lc2), static_cast<SimilarityMeasureImpl*>(&lncc)})
      {
        double const value = measure->compute(nullptr);
        if (reaches)
        {
          EXPECT_NE(value, 0.0);
          EXPECT_EQ(measure->failure(), "");
          continue;
        }
        EXPECT_EQ(value, 0.0);
        EXPECT_EQ(measure->failure(),
                  "the images do not overlap: the moving image reaches no voxel of the fixed image");
        EXPECT_EQ(measure->poseFailure(), measure->failure());
      }
    }
  }

  TEST(LocalMeasureValueRange, Lc2OnTheCpuFailsWhenNoPatchCanBeEvaluatedInsteadOfScoringZero)
  {
    Eigen::Vector3i const size(16, 14, 1);
    auto const multi = intensityAndGradient(size, 8);
    auto const constant = makeChannels(size, 1, [](int, int, int, int) { return 3.0; });
    SimilarityMeasureLC2_CPU measure(multi.get(), constant.get());
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    EXPECT_NE(measure.failure().find("LC2 found no patch to evaluate"), std::string::npos) << measure.failure();
  }

  TEST_F(LocalMeasureValueRangeGl, GpuMeasuresGiveTheSameValueForAnyScaleOfTheImages)
  {
    // Single-precision squares of values near the largest float overflow, those of values like 1e-30 vanish: the
    // GPU must bring them into range first. Neither measure depends on either image's scale.
    for (int slices : {1, 8})
    {
      SCOPED_TRACE(slices == 1 ? "2-D" : "3-D");
      Eigen::Vector3i const size(20, 18, slices);
      auto const multi = intensityAndGradient(size, 9);
      auto const single = ultrasoundLike(*multi, 0.2, 10);
      auto const other = smoothImage<float>(size, 1.0, 11);
      SimilarityMeasureLC2_GPU lc2(multi.get(), single.get());
      SimilarityMeasureLNCC_GL lncc(other.get(), single.get());
      lncc.setPatchSize(2, 1, 1);
      double const lc2Value = lc2.compute(nullptr);
      double const lnccValue = lncc.compute(nullptr);
      ASSERT_GT(lc2Value, 0.05);
      ASSERT_GT(std::abs(lnccValue), 0.05);
      for (double factor : {1e-9, 1e-30, 3e38 / 1.5})
      {
        SCOPED_TRACE(factor);
        auto const multiScaled = scaled(*multi, factor);
        auto const singleScaled = scaled(*single, factor);
        auto const otherScaled = scaled(*other, factor);
        SimilarityMeasureLC2_GPU lc2Scaled(multiScaled.get(), singleScaled.get());
        SimilarityMeasureLNCC_GL lnccScaled(otherScaled.get(), singleScaled.get());
        lnccScaled.setPatchSize(2, 1, 1);
        EXPECT_NEAR(lc2Scaled.compute(nullptr), lc2Value, 1e-4);
        EXPECT_EQ(lc2Scaled.failure(), "");
        EXPECT_NEAR(lnccScaled.compute(nullptr), lnccValue, 1e-4);
        EXPECT_EQ(lnccScaled.failure(), "");
      }
    }
  }

  TEST_F(LocalMeasureValueRangeGl, AConstantImageIsNamedAsTheReasonThatNoPatchEntered)
  {
    // A window of a constant image has no spread, so no patch enters: the reason is the image, not the overlap.
    Eigen::Vector3i const size(16, 16, 1);
    auto const constant = makeChannels(size, 1, [](int, int, int, int) { return 0.0; });
    auto const other = smoothImage<float>(size, 1.0, 12);
    SimilarityMeasureLNCC_GL lncc(constant.get(), other.get());
    lncc.setImageNames({"frame 1", "frame 0"});
    lncc.compute(nullptr);
    EXPECT_EQ(lncc.failure(), "the frame 1 image is constant (every finite voxel is 0)");
  }

  TEST_F(LocalMeasureValueRangeGl, GpuMeasuresLeaveANonFiniteVoxelOutAsTheMaskDoes)
  {
    // Where a non-finite voxel of the fixed image reaches a patch, only that voxel may be missing from it: the value
    // equals that of the clean images with the voxel outside the mask.
    for (int slices : {1, 8})
    {
      SCOPED_TRACE(slices == 1 ? "2-D" : "3-D");
      Eigen::Vector3i const size(20, 18, slices);
      Eigen::Vector3i const voxel(8, 7, slices / 2);
      auto const multi = intensityAndGradient(size, 12);
      auto const single = ultrasoundLike(*multi, 0.2, 13);
      auto const other = smoothImage<float>(size, 1.0, 14);
      SimilarityMeasureLC2_GPU lc2Clean(multi.get(), single.get());
      double const lc2CleanValue = lc2Clean.compute(nullptr);
      auto const otherMasked = withoutVoxel(*other, voxel);
      SimilarityMeasureLNCC_GL lnccMasked(otherMasked.get(), single.get());
      lnccMasked.setPatchSize(2, 1, 1);
      double const lnccExpected = lnccMasked.compute(nullptr);
      for (double bad : {kNaN, kInf, -kInf})
      {
        SCOPED_TRACE(bad);
        // LC2: in either channel of the fixed two-channel image, then in the moving single-channel image, whose
        // interpolation carries the voxel into the neighbours it weighs with 0: those are left out too.
        for (int channel : {0, 1})
        {
          auto const multiSpoilt = spoilt(*multi, voxel, bad, channel);
          auto const multiMasked = withoutVoxel(*multi, voxel);
          SimilarityMeasureLC2_GPU spoiltFixed(multiSpoilt.get(), single.get());
          SimilarityMeasureLC2_GPU maskedFixed(multiMasked.get(), single.get());
          EXPECT_NEAR(spoiltFixed.compute(nullptr), maskedFixed.compute(nullptr), 1e-6) << "channel " << channel;
        }
        auto const singleSpoilt = spoilt(*single, voxel, bad);
        SimilarityMeasureLC2_GPU lc2(multi.get(), singleSpoilt.get());
        EXPECT_NEAR(lc2.compute(nullptr), lc2CleanValue, 0.01);
        EXPECT_EQ(lc2.failure(), "");
        // LNCC: in the fixed image.
        auto const otherSpoilt = spoilt(*other, voxel, bad);
        SimilarityMeasureLNCC_GL lncc(otherSpoilt.get(), single.get());
        lncc.setPatchSize(2, 1, 1);
        EXPECT_NEAR(lncc.compute(nullptr), lnccExpected, 1e-6);
      }
    }
  }
} // namespace LocalMeasureValueRangeTestFile
