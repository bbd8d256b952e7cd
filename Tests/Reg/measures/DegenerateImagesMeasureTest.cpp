// SPDX-License-Identifier: Apache-2.0
// How every measure and device treats images that leave little or nothing to compare: non-finite voxels are left
// out as if they lay outside the image, images that do not overlap or that a correlation cannot compare fail the
// evaluation with their reason, and very large values give a finite value or an honest failure.
#include "MeasureTestSupport.h"

#include "Reg/measures/FiniteVoxels.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasureMI_GL.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"
#include "Reg/measures/SinglePrecisionScale.h"

#include "TarvonixLib/data/Pose.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace DegenerateImagesMeasureTestFile
{
  namespace
  {
    using DegenerateImagesMeasure = RegGLTest;

    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();

    /// One measure on one device.
    struct MeasureCase
    {
      std::string name;
      bool gpu;
      std::function<std::unique_ptr<SimilarityMeasureImpl>(SharedImage*, SharedImage*)> make;
    };

    std::vector<MeasureCase> measureCases()
    {
      auto const of = []<class T>(std::type_identity<T>)
      {
        return [](SharedImage* a, SharedImage* b) -> std::unique_ptr<SimilarityMeasureImpl>
        { return std::make_unique<T>(a, b); };
      };
      return {
          {"SAD on the CPU", false, of(std::type_identity<SimilarityMeasureSAD_CPU>{})},
          {"SSD on the CPU", false, of(std::type_identity<SimilarityMeasureSSD_CPU>{})},
          {"NCC on the CPU", false, of(std::type_identity<SimilarityMeasureNCC_CPU>{})},
          {"MI on the CPU", false, of(std::type_identity<SimilarityMeasureMI_CPU>{})},
          {"SAD on the GPU", true, of(std::type_identity<SimilarityMeasureSAD_GL>{})},
          {"SSD on the GPU", true, of(std::type_identity<SimilarityMeasureSSD_GL>{})},
          {"NCC on the GPU", true, of(std::type_identity<SimilarityMeasureNCC_GL>{})},
          {"MI on the GPU", true, of(std::type_identity<SimilarityMeasureMI_GL>{})},
      };
    }

    /// Whether the measure is the GPU class its case names (the twin tests must not compare the CPU with itself).
    bool runsOnTheGpu(SimilarityMeasureImpl const& measure)
    {
      return dynamic_cast<SimilarityMeasurePixelWise_GL const*>(&measure) != nullptr ||
             dynamic_cast<SimilarityMeasureMI_GL const*>(&measure) != nullptr;
    }

    Eigen::Vector3i const kSize(14, 12, 6);

    /// A smooth float volume of values 10 … 110 (extremes away from the voxels the tests spoil).
    std::unique_ptr<SharedImage> volume(unsigned seed)
    {
      return makeImage<float>(kSize.x(), kSize.y(), kSize.z(),
                              [seed](int x, int y, int z)
                              { return 10.0 + 100.0 * smoothPattern(x + static_cast<int>(seed), y, z); });
    }

    std::unique_ptr<SharedImage> copyOf(SharedImage const& image)
    {
      return std::make_unique<SharedImage>(image.mem()->clone());
    }

    /// The fixed pixels whose sample at the same position of the moving grid reads moving voxel v: on one grid the
    /// interpolation at pixel p reads p … p + 1 along each axis (the upper ones with weight 0).
    bool readsVoxel(Eigen::Vector3i const& pixel, Eigen::Vector3i const& v)
    {
      Eigen::Vector3i const d = v - pixel;
      return d.minCoeff() >= 0 && d.maxCoeff() <= 1;
    }

    struct Evaluation
    {
      double value = 0.0;
      std::string failure;
    };

    Evaluation evaluate(MeasureCase const& c, SharedImage& fixed, SharedImage& moving, bool useMasks = true)
    {
      std::unique_ptr<SimilarityMeasureImpl> measure = c.make(&fixed, &moving);
      EXPECT_EQ(runsOnTheGpu(*measure), c.gpu);
      measure->enableImage1Mask(useMasks);
      ImageTransformer const transformer(&fixed, &moving);
      Evaluation e;
      e.value = measure->compute(&transformer);
      e.failure = measure->failure();
      return e;
    }
  } // namespace

  TEST(FiniteVoxels, CountsTheNonFiniteVoxelsAndGivesTheRangeAndScaleOfTheFiniteOnes)
  {
    auto image = makeImage<double>(3, 2, 1, [](int x, int y, int) { return x + 10.0 * y; });
    image->mem()->setValueDouble(kNaN, 0, 0, 0);
    image->mem()->setValueDouble(-kInf, 2, 1, 0);
    FiniteVoxels const voxels = FiniteVoxels::of(*image->mem());
    EXPECT_EQ(voxels.nonFiniteCount(), 2);
    EXPECT_EQ(voxels.finiteCount(), 4);
    EXPECT_EQ(voxels.minimum(), 1.0);
    EXPECT_EQ(voxels.maximum(), 11.0);
    EXPECT_EQ(voxels.mean(), 6.0);
    EXPECT_EQ(voxels.refusal("fixed"), "");
    // Values whose sum overflows: the middle of their range stands for the mean.
    auto huge = makeImage<double>(2, 1, 1, [](int x, int, int) { return (1.0 + 0.5 * x) * 1e308; });
    EXPECT_EQ(FiniteVoxels::of(*huge->mem()).mean(), 1.25e308);

    auto constant = makeImage<unsigned char>(2, 2, 2, [](int, int, int) { return 7.0; });
    EXPECT_EQ(FiniteVoxels::of(*constant->mem()).refusal("moving"),
              "the moving image is constant (every finite voxel is 7)");
    auto nothing = makeImage<float>(2, 1, 1, [](int, int, int) { return kNaN; });
    EXPECT_EQ(FiniteVoxels::of(*nothing->mem()).refusal("fixed"), "the fixed image has no finite voxel");

    // A second channel (an LC2 gradient, a feature) counts only when every channel is asked for.
    auto twoChannels = MemImage::create(ImageDescriptor(PixelType::Float, 2, 1, 1, 2));
    twoChannels->setValueDouble(1.0, 0, 0, 0, 0);
    twoChannels->setValueDouble(-50.0, 0, 0, 0, 1);
    twoChannels->setValueDouble(3.0, 1, 0, 0, 0);
    twoChannels->setValueDouble(kNaN, 1, 0, 0, 1);
    FiniteVoxels const first = FiniteVoxels::of(*twoChannels);
    EXPECT_EQ(first.finiteCount(), 2);
    EXPECT_EQ(first.largestMagnitude(), 3.0);
    FiniteVoxels const all = FiniteVoxels::of(*twoChannels, false, FiniteVoxels::Channels::All);
    EXPECT_EQ(all.finiteCount(), 3);
    EXPECT_EQ(all.nonFiniteCount(), 1);
    EXPECT_EQ(all.minimum(), -50.0);
    EXPECT_EQ(all.maximum(), 3.0);
    EXPECT_DOUBLE_EQ(all.mean(), -46.0 / 3.0);

    auto const unitScale = [](double magnitude)
    { return SinglePrecisionScale::forMagnitude(magnitude, SinglePrecisionScale::kUnit); };
    EXPECT_EQ(unitScale(0.5), 1.0);
    EXPECT_EQ(unitScale(1e30) * 1e30, std::ldexp(1e30, -std::ilogb(1e30) - 1));
    EXPECT_LE(unitScale(1e30) * 1e30, 1.0);
    EXPECT_GT(unitScale(1e30) * 1e30, 0.5);
    EXPECT_EQ(unitScale(kInf), 1.0);
  }

  TEST_F(DegenerateImagesMeasure, NonFiniteVoxelsAreLeftOutAsIfMaskedOutOnEveryMeasureAndDevice)
  {
    Eigen::Vector3i const nanVoxel(5, 4, 2);
    Eigen::Vector3i const infVoxel(9, 7, 3);
    Eigen::Vector3i const fixedNanVoxel(3, 8, 4);
    auto const fixed = volume(0);
    auto const moving = volume(2);
    // The spoiled images, and the same images with those voxels masked out of the fixed grid instead.
    auto const spoiledFixed = copyOf(*fixed);
    auto const spoiledMoving = copyOf(*moving);
    spoiledMoving->mem()->setValueDouble(kNaN, nanVoxel.x(), nanVoxel.y(), nanVoxel.z());
    spoiledMoving->mem()->setValueDouble(kInf, infVoxel.x(), infVoxel.y(), infVoxel.z());
    spoiledFixed->mem()->setValueDouble(kNaN, fixedNanVoxel.x(), fixedNanVoxel.y(), fixedNanVoxel.z());
    // The reference keeps the spoiled voxels finite at a value within the range (what they hold is masked out; mutual
    // information bins over the range of the finite voxels, which must stay that of the spoiled images).
    auto const referenceMoving = copyOf(*moving);
    referenceMoving->mem()->setValueDouble(60.0, nanVoxel.x(), nanVoxel.y(), nanVoxel.z());
    referenceMoving->mem()->setValueDouble(60.0, infVoxel.x(), infVoxel.y(), infVoxel.z());
    auto const maskedFixed = copyOf(*fixed);
    maskedFixed->mem()->setValueDouble(60.0, fixedNanVoxel.x(), fixedNanVoxel.y(), fixedNanVoxel.z());
    maskedFixed->setMask(explicitMask(kSize,
                                      [&](int x, int y, int z)
                                      {
                                        Eigen::Vector3i const p(x, y, z);
                                        return p != fixedNanVoxel && !readsVoxel(p, nanVoxel) &&
                                               !readsVoxel(p, infVoxel);
                                      }));
    for (MeasureCase const& c : measureCases())
    {
      SCOPED_TRACE(c.name);
      Evaluation const spoiled = evaluate(c, *spoiledFixed, *spoiledMoving);
      Evaluation const masked = evaluate(c, *maskedFixed, *referenceMoving);
      Evaluation const whole = evaluate(c, *fixed, *moving);
      EXPECT_EQ(spoiled.failure, "");
      ASSERT_TRUE(std::isfinite(spoiled.value));
      // The GPU NCC sums in single precision each image's values less that image's mean, which the stand-ins of the
      // reference change: its sums round otherwise (by about 1e-8), where leaving the voxels in moves it by 2e-3.
      double const tolerance = c.gpu && c.name.starts_with("NCC") ? 1e-6 : 1e-9;
      EXPECT_NEAR(spoiled.value, masked.value, tolerance * std::max(1.0, std::abs(masked.value)));
      // Leaving out the voxels changes the value: the masked reference is no stand-in for the whole images.
      EXPECT_NE(masked.value, whole.value);
    }
  }

  TEST_F(DegenerateImagesMeasure, TheGpuMeasuresLeaveOutTheVoxelsTheirCpuTwinsLeaveOut)
  {
    auto const fixed = volume(0);
    auto const moving = volume(3);
    // A background of not-a-number around the volume's core, as processed MRI has it, under a pose off the grid.
    for (int z = 0; z < kSize.z(); ++z)
      for (int y = 0; y < kSize.y(); ++y)
        for (int x = 0; x < kSize.x(); ++x)
          if (x < 2 || y < 2 || x > 11)
            moving->mem()->setValueDouble(kNaN, x, y, z);
    moving->setMatrix(poseMatrix(4.0, {0.3, -0.4, 0.2}));
    std::vector<MeasureCase> const cases = measureCases();
    for (std::size_t i = 0; i < cases.size() / 2; ++i)
    {
      MeasureCase const& cpu = cases[i];
      MeasureCase const& gpu = cases[i + cases.size() / 2];
      SCOPED_TRACE(gpu.name);
      Evaluation const onCpu = evaluate(cpu, *fixed, *moving);
      Evaluation const onGpu = evaluate(gpu, *fixed, *moving);
      EXPECT_EQ(onGpu.failure, "");
      ASSERT_TRUE(std::isfinite(onCpu.value));
      // As in the GPU twin tests of each measure: single-precision sums agree to 1e-4; one pixel of the 800 left
      // in or out changes the values by far more.
      EXPECT_NEAR(onGpu.value, onCpu.value, 1e-4 * std::max(1.0, std::abs(onCpu.value)));
    }
  }

  TEST_F(DegenerateImagesMeasure, ImagesWithoutOverlapOrWithAConstantImageFailWithTheirReason)
  {
    struct Case
    {
      std::string name;
      std::function<std::unique_ptr<SharedImage>()> moving;
      std::string expected; ///< start of the reason; empty: the measure has a value
      bool correlationOnly = false;
    };
    std::vector<Case> const cases = {
        {"moved 300 mm away",
         []
         {
           auto m = volume(1);
           m->setMatrix(Pose::translation(Eigen::Vector3d(-300.0, 0.0, 0.0)));
           return m;
         },
         "the images do not overlap: fixed spans [-7, 7] × [-6, 6] × [-3, 3] mm, moving [293, 307] × [-6, 6] × "
         "[-3, 3] mm"},
        {"no finite voxel",
         [] { return makeImage<float>(kSize.x(), kSize.y(), kSize.z(), [](int, int, int) { return kNaN; }); },
         "the moving image has no finite voxel"},
        {"constant",
         [] { return makeImage<float>(kSize.x(), kSize.y(), kSize.z(), [](int, int, int) { return 4.0; }); },
         "the moving image is constant over the 1008 voxels where the images overlap", true},
    };
    auto const fixed = volume(0);
    fixed->setMatrix(Eigen::Matrix4d::Identity());
    for (MeasureCase const& m : measureCases())
      for (Case const& c : cases)
      {
        SCOPED_TRACE(m.name + ", " + c.name);
        auto const moving = c.moving();
        bool const correlation = m.name.starts_with("NCC");
        Log::ScopedCapture capture;
        Evaluation const e = evaluate(m, *fixed, *moving);
        if (c.correlationOnly && !correlation)
        {
          EXPECT_EQ(e.failure, "") << "the other measures have a value for a constant image";
          continue;
        }
        EXPECT_EQ(e.value, 0.0);
        EXPECT_TRUE(e.failure.starts_with(c.expected)) << e.failure;
        EXPECT_TRUE(capture.sink().containsText(e.failure)) << "the failure is logged";
      }
  }

  TEST_F(DegenerateImagesMeasure, PixelWiseMeasuresPreferTheTruePoseWhateverTheScaleAndTypeOfTheValues)
  {
    // The volume against itself: the identity is the true pose, a shift of 2 mm or a turn of 2 degrees is not. Each
    // scale or type row must keep that order on every device (1 − mean(d²) rounded differences of 1e-9 away, the
    // GPU's squares of 1e-30 underflowed) and give a value within the measure's range.
    struct Scale
    {
      std::string name;
      std::function<std::unique_ptr<SharedImage>(std::function<double(int, int, int)> const&)> make;
    };
    auto const floats = [](double factor)
    {
      return [factor](std::function<double(int, int, int)> const& v)
      { return makeImage<float>(kSize.x(), kSize.y(), kSize.z(), [&](int x, int y, int z) { return factor * v(x, y, z); }); };
    };
    std::vector<Scale> const scales = {
        {"float as is", floats(1.0)},
        {"float ×1e-9", floats(1e-9)},
        {"float ×1e-30", floats(1e-30)},
        {"float up to 3e38", floats(3e38 / 110.0)},
        {"int16 of 0 … 180", [](auto const& v)
         { return makeImage<short>(kSize.x(), kSize.y(), kSize.z(), [&](int x, int y, int z) { return std::round(1.8 * v(x, y, z) - 18.0); }); }},
        {"uint16 of 0 … 1000", [](auto const& v)
         { return makeImage<unsigned short>(kSize.x(), kSize.y(), kSize.z(), [&](int x, int y, int z) { return std::round(10.0 * v(x, y, z) - 100.0); }); }},
    };
    auto const value = [](int x, int y, int z) { return 10.0 + 100.0 * smoothPattern(x, y, z); };
    std::vector<Eigen::Matrix4d> const offPoses = {poseMatrix(0.0, {2.0, 0.0, 0.0}), poseMatrix(0.0, {0.0, -2.0, 0.0}),
                                                   poseMatrix(2.0, Eigen::Vector3d::Zero()),
                                                   poseMatrix(-2.0, Eigen::Vector3d::Zero())};
    for (MeasureCase const& c : measureCases())
    {
      if (c.name.starts_with("MI"))
        continue;
      bool const correlation = c.name.starts_with("NCC");
      for (Scale const& scale : scales)
      {
        SCOPED_TRACE(c.name + ", " + scale.name);
        auto const fixed = scale.make(value);
        auto const moving = scale.make(value);
        Evaluation const truth = evaluate(c, *fixed, *moving);
        ASSERT_EQ(truth.failure, "");
        EXPECT_NEAR(truth.value, 1.0, 1e-6) << "identical images";
        for (Eigen::Matrix4d const& pose : offPoses)
        {
          moving->setMatrix(pose);
          Evaluation const off = evaluate(c, *fixed, *moving);
          EXPECT_EQ(off.failure, "");
          EXPECT_LT(off.value, truth.value) << "the true pose scores better";
          EXPECT_LE(off.value, 1.0);
          EXPECT_GE(off.value, correlation ? -1.0 : -std::numeric_limits<double>::infinity());
        }
      }
    }
  }

  TEST_F(DegenerateImagesMeasure, ARegistrationMayTolerateFailuresAtAPoseWhichItJudgesItself)
  {
    auto const fixed = volume(0);
    auto const moving = volume(1);
    moving->setMatrix(Pose::translation(Eigen::Vector3d(0.0, 0.0, 500.0)));
    SimilarityMeasureSSD_CPU measure(fixed.get(), moving.get());
    measure.setPoseFailuresTolerated(true);
    ImageTransformer const transformer(fixed.get(), moving.get());
    Log::ScopedCapture capture;
    EXPECT_EQ(measure.compute(&transformer), 0.0);
    EXPECT_EQ(measure.failure(), "");
    EXPECT_TRUE(measure.poseFailure().starts_with("the images do not overlap")) << measure.poseFailure();
    EXPECT_FALSE(capture.sink().containsText("do not overlap")) << "a tolerated failure is the caller's to report";
  }

  TEST_F(DegenerateImagesMeasure, LargeValuesGiveAFiniteValueOrAnHonestFailure)
  {
    // 1e30 in float: squares overflow single precision unless the GPU scales them down.
    auto const fixed = volume(0);
    auto const moving = volume(2);
    moving->setMatrix(poseMatrix(3.0, {0.2, 0.1, 0.0}));
    auto const scaled = [](SharedImage const& image, double factor)
    {
      auto copy = copyOf(image);
      for (int z = 0; z < kSize.z(); ++z)
        for (int y = 0; y < kSize.y(); ++y)
          for (int x = 0; x < kSize.x(); ++x)
            copy->mem()->setValueDouble(image.mem()->valueDouble(x, y, z) * factor, x, y, z);
      copy->setMatrix(image.matrix());
      return copy;
    };
    auto const bigFixed = scaled(*fixed, 1e30);
    auto const bigMoving = scaled(*moving, 1e30);
    for (MeasureCase const& c : measureCases())
    {
      SCOPED_TRACE(c.name);
      Evaluation const big = evaluate(c, *bigFixed, *bigMoving);
      Evaluation const plain = evaluate(c, *fixed, *moving);
      EXPECT_EQ(big.failure, "");
      ASSERT_TRUE(std::isfinite(big.value)) << big.value;
      if (c.name.starts_with("NCC") || c.name.starts_with("MI"))
        EXPECT_NEAR(big.value, plain.value, 1e-4 * std::abs(plain.value)) << "the value does not depend on the scale";
      else
      {
        // 1 − mean difference: the differences grow by 1e30 (SAD) or 1e60 (SSD).
        double const power = c.name.starts_with("SAD") ? 1.0 : 2.0;
        EXPECT_NEAR((1.0 - big.value) / std::pow(1e30, power), 1.0 - plain.value, 1e-4 * std::abs(1.0 - plain.value));
      }
    }

    // 1e300 in double: the CPU pixel-wise measures read a double image through a float copy, which cannot hold it,
    // and say so; mutual information bins it.
    auto const hugeFixed = makeImage<double>(kSize.x(), kSize.y(), kSize.z(),
                                             [](int x, int y, int z) { return 1e300 * smoothPattern(x, y, z); });
    auto const hugeMoving = makeImage<double>(kSize.x(), kSize.y(), kSize.z(),
                                              [](int x, int y, int z) { return 1e300 * smoothPattern(x + 1, y, z); });
    ImageTransformer const transformer(hugeFixed.get(), hugeMoving.get());
    SimilarityMeasureSSD_CPU ssd(hugeFixed.get(), hugeMoving.get());
    EXPECT_EQ(ssd.compute(&transformer), 0.0);
    EXPECT_EQ(ssd.failure(),
              "the fixed image holds values up to 9.86833e+299, beyond the float range (3.40282e+38) in which a measure on "
              "the CPU reads it");
    SimilarityMeasureMI_CPU mi(hugeFixed.get(), hugeMoving.get());
    double const value = mi.compute(&transformer);
    EXPECT_EQ(mi.failure(), "");
    EXPECT_TRUE(std::isfinite(value));
    EXPECT_GT(value, 0.1);

    // The GPU pixel-wise measures read such a double image from a float copy scaled into the float range (as floats
    // its values would all be infinite): the correlation is that of the pattern, and SAD and SSD take the
    // differences relative to the images' range.
    auto const plainFixed = makeImage<double>(kSize.x(), kSize.y(), kSize.z(),
                                              [](int x, int y, int z) { return smoothPattern(x, y, z); });
    auto const plainMoving = makeImage<double>(kSize.x(), kSize.y(), kSize.z(),
                                               [](int x, int y, int z) { return smoothPattern(x + 1, y, z); });
    for (MeasureCase const& c : measureCases())
    {
      if (!c.gpu || c.name.starts_with("MI"))
        continue;
      SCOPED_TRACE(c.name + " on double images up to 1e300");
      auto const measure = c.make(hugeFixed.get(), hugeMoving.get());
      EXPECT_TRUE(measure->readsDoublesBeyondFloat());
      Evaluation const huge = evaluate(c, *hugeFixed, *hugeMoving);
      Evaluation const same = evaluate(c, *hugeFixed, *hugeFixed);
      Evaluation const plain = evaluate(c, *plainFixed, *plainMoving);
      EXPECT_EQ(huge.failure, "");
      EXPECT_NEAR(same.value, 1.0, 1e-6);
      ASSERT_TRUE(std::isfinite(huge.value));
      if (c.name.starts_with("NCC"))
        EXPECT_NEAR(huge.value, plain.value, 1e-4);
      else
        EXPECT_LT(huge.value, 1.0 - 1e-4);
    }
  }
} // namespace DegenerateImagesMeasureTestFile
