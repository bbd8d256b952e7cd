// SPDX-License-Identifier: Apache-2.0
// SSIM (CPU and GPU) and NGF (GPU) over the values images hold: the index never exceeds 1, not on flat plateaus of
// large values where a variance taken as E[x²] − E[x]² cancels; the value does not depend on the images' scale,
// offset or pixel type; a non-finite voxel is left out of the windows it reaches; NGF fails without overlap.
#include "MeasureTestSupport.h"
#include "PatchMeasureTestSupport.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"
#include "Reg/measures/SimilarityMeasureSSIM_CPU.h"
#include "Reg/measures/SimilarityMeasureSSIM_GL.h"
#include "Reg/measures/UnitIntensityRange.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace SsimNgfValueRangeTestFile
{
  namespace
  {
    using SsimNgfValueRange = RegGLTest;

    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    /// A bright plateau (a disc, or a ball in a volume) of `level` on a background of 0, with a ramp of two pixels
    /// at its edge, centred `shift` pixels along x from the image's centre: the flat windows of a large value are
    /// where a cancelling variance goes wrong.
    double plateau(int x, int y, int z, int slices, double shift, double level)
    {
      double const dx = x - 11.5 - shift;
      double const dy = y - 10.5;
      double const dz = slices > 1 ? z - (slices - 1) / 2.0 : 0.0;
      double const r = std::sqrt(dx * dx + dy * dy + dz * dz);
      return level * std::clamp((7.0 - r) / 2.0, 0.0, 1.0) + (x % 3 == 0 && r < 4.0 ? 0.1 * level : 0.0);
    }

    template <class T>
    std::unique_ptr<SharedImage> plateauImage(int slices, double shift, double level, bool nanBackground = false)
    {
      return makeImage<T>(24, 22, slices,
                          [&](int x, int y, int z)
                          {
                            double const v = std::round(plateau(x, y, z, slices, shift, 180.0)) / 180.0 * level;
                            return nanBackground && v == 0.0 ? kNaN : v;
                          });
    }

    double maximumOf(MemImage const& map, int channel)
    {
      double largest = -std::numeric_limits<double>::infinity();
      for (int z = 0; z < map.slices(); ++z)
        for (int y = 0; y < map.height(); ++y)
          for (int x = 0; x < map.width(); ++x)
            largest = std::max(largest, map.valueDouble(x, y, z, channel));
      return largest;
    }
  } // namespace

  TEST_F(SsimNgfValueRange, SsimNeverExceedsOneOnPlateausOfLargeValuesOrNextToANaNBackground)
  {
    struct Case
    {
      char const* name;
      int slices;
      double level;
      bool nanBackground;
    };
    // (The plateau reaches 1.1 times its level: 3e38 at most for the largest.)
    Case const cases[] = {
        {"2-D float plateau of 180", 1, 180.0, false},
        {"2-D float plateau of 180 on NaN", 1, 180.0, true},
        {"3-D float plateau of 180 on NaN", 7, 180.0, true},
        {"2-D float plateau near the largest float", 1, 2.7e38, false},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto fixed = plateauImage<float>(c.slices, 0.0, c.level, c.nanBackground);
      auto moving = plateauImage<float>(c.slices, 0.6, c.level, c.nanBackground);
      SimilarityMeasureSSIM_CPU cpu(fixed.get(), moving.get());
      cpu.setComputePerPixel(true);
      double const cpuValue = cpu.compute(nullptr);
      EXPECT_EQ(cpu.failure(), "");
      EXPECT_LE(maximumOf(*cpu.perPixelImage()->mem(), 0), 1.0) << "no window above 1";
      EXPECT_LT(cpuValue, 1.0);
      EXPECT_GT(cpuValue, 0.5);

      SimilarityMeasureSSIM_GL gpu(fixed.get(), moving.get());
      double const gpuValue = gpu.compute(nullptr);
      EXPECT_EQ(gpu.failure(), "");
      EXPECT_LT(gpuValue, 1.0);
      EXPECT_GT(gpuValue, 0.5);
      // On the NaN background the GPU's interpolation reads a sample's corners even where their weight is 0, so
      // the samples next to the background are left out there too.
      if (!c.nanBackground)
      {
        EXPECT_NEAR(gpuValue, cpuValue, 1e-4) << "the GPU twin";
      }
      std::unique_ptr<SharedImage> map = gpu.computePerPixel(nullptr);
      ASSERT_TRUE(map);
      EXPECT_LE(maximumOf(*map->mem(), 0), 1.0 + 1e-6) << "no window above 1 beyond the last bit of a float";
    }
  }

  TEST_F(SsimNgfValueRange, SsimDoesNotDependOnTheImagesScaleOffsetOrPixelType)
  {
    for (int slices : {1, 6})
    {
      SCOPED_TRACE(slices == 1 ? "2-D" : "3-D");
      // Integer plateaus, so that every cast below holds the same values.
      auto const pair = [&](auto tag, double scale, double offset)
      {
        using T = typename decltype(tag)::type;
        auto make = [&](double shift)
        {
          return makeImage<T>(24, 22, slices, [&](int x, int y, int z)
                              { return std::round(plateau(x, y, z, slices, shift, 180.0)) * scale + offset; });
        };
        return std::make_pair(make(0.0), make(1.0));
      };
      auto const reference = pair(std::type_identity<float>{}, 1.0, 0.0);
      double const expected = SimilarityMeasureSSIM_CPU(reference.first.get(), reference.second.get()).compute(nullptr);
      ASSERT_LT(expected, 0.99) << "a shift of one pixel shows";
      struct Variant
      {
        char const* name;
        std::pair<std::unique_ptr<SharedImage>, std::unique_ptr<SharedImage>> images;
        bool cpu; ///< the CPU takes the pixel type
      };
      std::vector<Variant> variants;
      variants.push_back({"float times 1e-9", pair(std::type_identity<float>{}, 1e-9, 0.0), true});
      variants.push_back({"float times 1e-30", pair(std::type_identity<float>{}, 1e-30, 0.0), true});
      variants.push_back({"float near the largest float", pair(std::type_identity<float>{}, 1.5e36, 0.0), true});
      variants.push_back({"float plus 1000", pair(std::type_identity<float>{}, 1.0, 1000.0), true});
      variants.push_back({"int16 of 0 to 180", pair(std::type_identity<short>{}, 1.0, 0.0), true});
      variants.push_back({"uint16 of 0 to 1000", pair(std::type_identity<unsigned short>{}, 5.0, 0.0), true});
      variants.push_back({"double times 1e-9", pair(std::type_identity<double>{}, 1e-9, 0.0), false});
      for (Variant const& v : variants)
      {
        SCOPED_TRACE(v.name);
        if (v.cpu)
        {
          // Within the rounding of the scaled values to floats.
          EXPECT_NEAR(SimilarityMeasureSSIM_CPU(v.images.first.get(), v.images.second.get()).compute(nullptr),
                      expected, 1e-7);
        }
        SimilarityMeasureSSIM_GL gpu(v.images.first.get(), v.images.second.get());
        EXPECT_NEAR(gpu.compute(nullptr), expected, 1e-4);
        EXPECT_EQ(gpu.failure(), "");
      }
    }
  }

  TEST_F(SsimNgfValueRange, SsimLeavesANonFiniteVoxelOutOfTheWindowsItReachesOnly)
  {
    auto fixed = plateauImage<float>(6, 0.0, 180.0);
    auto moving = plateauImage<float>(6, 1.0, 180.0);
    double const clean = SimilarityMeasureSSIM_CPU(fixed.get(), moving.get()).compute(nullptr);
    struct Spoiled
    {
      char const* name;
      int x;
      double fixedValue;  ///< NaN, or the clean value (the moving image spoilt instead)
      double movingValue;
    };
    Spoiled const cases[] = {
        {"NaN in the fixed background", 1, kNaN, 0.0},
        {"NaN in the fixed object", 11, kNaN, 0.0},
        {"+Inf in the moving object", 11, 0.0, std::numeric_limits<double>::infinity()},
        {"-Inf in the moving background", 1, 0.0, -std::numeric_limits<double>::infinity()},
    };
    for (Spoiled const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto f = copyOf(*fixed);
      auto m = copyOf(*moving);
      if (std::isnan(c.fixedValue))
        f->mem()->setValueDouble(c.fixedValue, c.x, 10, 3);
      else
        m->mem()->setValueDouble(c.movingValue, c.x, 10, 3);
      f->setDirtyMem();
      m->setDirtyMem();
      double const cpu = SimilarityMeasureSSIM_CPU(f.get(), m.get()).compute(nullptr);
      // One voxel of 3168 leaves out itself; the windows it reached keep their other voxels.
      EXPECT_NEAR(cpu, clean, 2e-3);
      EXPECT_NE(cpu, clean);
      SimilarityMeasureSSIM_GL gpu(f.get(), m.get());
      double const gpuValue = gpu.compute(nullptr);
      EXPECT_EQ(gpu.failure(), "");
      EXPECT_NEAR(gpuValue, clean, 2e-3);
      // The GPU reads the moving image interpolated, where a non-finite corner spoils its neighbours' samples too.
      if (std::isnan(c.fixedValue))
      {
        EXPECT_NEAR(gpuValue, cpu, 1e-4) << "the GPU twin";
      }
    }
  }

  TEST_F(SsimNgfValueRange, NgfDoesNotDependOnTheImagesScaleOrPixelTypeAndFailsWithoutOverlap)
  {
    auto const pair = [](auto tag, double scale)
    {
      using T = typename decltype(tag)::type;
      auto make = [&](double shift)
      {
        return makeImage<T>(24, 22, 6, [&](int x, int y, int z)
                            { return std::round(plateau(x, y, z, 6, shift, 180.0)) * scale; });
      };
      return std::make_pair(make(0.0), make(1.0));
    };
    auto const reference = pair(std::type_identity<float>{}, 1.0);
    SimilarityMeasureNGF_GL referenceMeasure(reference.first.get(), reference.second.get());
    double const expected = referenceMeasure.compute(nullptr);
    ASSERT_GT(expected, 0.05);
    ASSERT_LT(expected, 0.9);
    std::vector<std::pair<char const*, std::pair<std::unique_ptr<SharedImage>, std::unique_ptr<SharedImage>>>> variants;
    variants.emplace_back("float times 1e-9", pair(std::type_identity<float>{}, 1e-9));
    variants.emplace_back("float times 1e-30", pair(std::type_identity<float>{}, 1e-30));
    variants.emplace_back("float near the largest float", pair(std::type_identity<float>{}, 1.5e36));
    variants.emplace_back("int16 of 0 to 180", pair(std::type_identity<short>{}, 1.0));
    variants.emplace_back("uint16 of 0 to 900", pair(std::type_identity<unsigned short>{}, 5.0));
    for (auto const& [name, images] : variants)
    {
      SCOPED_TRACE(name);
      SimilarityMeasureNGF_GL ngf(images.first.get(), images.second.get());
      EXPECT_NEAR(ngf.compute(nullptr), expected, 1e-4);
      EXPECT_EQ(ngf.failure(), "");
    }

    // The moving image 1000 mm away: no pixel is covered, which is a failure and not a score of 0.
    auto far = copyOf(*reference.second);
    Eigen::Matrix4d away = Eigen::Matrix4d::Identity();
    away(0, 3) = 1000.0;
    far->setMatrix(far->matrix() * away);
    ImageTransformer const transformer(reference.first.get(), far.get());
    SimilarityMeasureNGF_GL ngf(reference.first.get(), far.get());
    Log::ScopedCapture capture;
    EXPECT_EQ(ngf.compute(&transformer), 0.0);
    EXPECT_NE(ngf.failure().find("the images do not overlap"), std::string::npos) << ngf.failure();
  }

  TEST(UnitIntensityRange, MapsTheFiniteValuesOntoZeroToOneWithNormalFloatFactors)
  {
    UnitIntensityRange const range(-1000.0, 3000.0);
    EXPECT_DOUBLE_EQ(range(-1000.0), 0.0);
    EXPECT_DOUBLE_EQ(range(1000.0), 0.5);
    EXPECT_DOUBLE_EQ(range(3000.0), 1.0);
    // The shader's three factors give the same map from texels (int16 read as stored / 32767).
    Eigen::Vector3d const f = range.shaderFactors(1.0 / 32767.0);
    double const texel = 1000.0 / 32767.0;
    EXPECT_NEAR((texel * f.x() - f.z()) * f.y(), 0.5, 1e-12);
    for (double largest : {3.4e38, 1e-30, 1.0})
    {
      Eigen::Vector3d const g = UnitIntensityRange(0.0, largest).shaderFactors(1.0);
      for (double factor : {g.x(), g.y()})
        EXPECT_GE(factor, static_cast<double>(std::numeric_limits<float>::min())) << largest;
      EXPECT_LE(g.x() * largest, 4.0);
    }
    EXPECT_TRUE(UnitIntensityRange(5.0, 5.0).isConstant());
    EXPECT_EQ(UnitIntensityRange(5.0, 5.0)(5.0), 0.0);
  }
} // namespace SsimNgfValueRangeTestFile
