// SPDX-License-Identifier: Apache-2.0
// The CPU and GPU twins of every measure that has both compute one measure: on brain slice pairs of all three planes,
// turned both ways (Support/BrainSlicePair.h), at the start of a registration (the identity pose, where the two
// grids coincide), at the truth and at poses between, each twin prepared as a registration prepares it (the CPU LC2,
// LNCC and SSIM compare the moving image warped onto the fixed grid). Per measure:
// - the class that ran is the device's twin;
// - the twins agree at every pose within a tolerance that half a pixel of shift, which a kernel sampling the other
//   image wrongly would add, exceeds many times (checked per pair);
// - the CPU LNCC gives the same value for the pair times 1e-6 and 1e6 as for the pair itself, since a correlation
//   does not depend on the values' scale.
// The identity pose once split the twins: the warp the CPU twins compare took each pixel's moving position from its
// texture coordinate in single precision, which put the outer rows of coinciding grids a hair beyond the last voxel
// centre, where the GPU twins, mapping the pixel's index in double precision, found them inside. The GPU MI then
// still took the position through texture coordinates ((i + 0.5) / size, mapped, times size, minus 0.5), which put
// the first column a hair below 0 and left it out (217 background pairs of 39 277, 2.8e-3 of MI on axial 90), where
// the CPU, mapping the index itself, counted it; a pose where one column is lost or gained moves MI by far more than
// the tolerance.
// An integer image carries the slope and intercept of its file as the descriptor's scale and shift (value = stored /
// scale − shift): SAD, SSD and NCC compare the values in those units on both devices, so that a moving image stored
// as int16 with a slope scores as the float image of the same values does. Both twins once compared stored values,
// which moved the optimum of a slope-3 image far off the truth.
#include "PreparedMeasure.h"

#include "Support/BrainSlicePair.h"

#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/measures/SimilarityMeasureFactory.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace MeasureTwinsTableTestFile
{
  namespace
  {
    using Mode = SimilarityMeasureFactory::Mode;

    struct TwinRow
    {
      char const* name;
      Mode mode;
      /// Of |CPU − GPU|, relative to the larger magnitude of the two for SAD and SSD (whose values carry the
      /// images' unit). The GPU sums in single precision over some 39 000 pixels: a drift of about 1e-5 relative
      /// for the correlations, more for NCC, which sums the values themselves rather than deviations.
      double tolerance;
      bool relative = false;
    };

    std::vector<TwinRow> const& twinRows()
    {
      static std::vector<TwinRow> const rows = {
          {"LNCC", Mode::LNCC, 2e-4}, {"LC2", Mode::LC2, 2e-4},       {"SSIM", Mode::SSIM, 2e-4},
          {"NCC", Mode::NCC, 2e-4},   {"SAD", Mode::SAD, 1e-5, true}, {"SSD", Mode::SSD, 1e-5, true},
          {"MI", Mode::MI, 2e-4},
      };
      return rows;
    }

    struct PairRow
    {
      char const* name;
      BrainSliceGeometry geometry;
    };

    std::vector<PairRow> const& pairRows()
    {
      static std::vector<PairRow> const rows = {
          {"axial 60, 3° and (−10, 6) mm", {BrainPlane::Axial, 60, 3.0, {-10.0, 6.0}}},
          {"axial 90, 8° and (7, −4) mm", {BrainPlane::Axial, 90, 8.0, {7.0, -4.0}}},
          {"coronal 110, −6° and (5, 8) mm", {BrainPlane::Coronal, 110, -6.0, {5.0, 8.0}}},
          {"sagittal 80, −4° and (−6, −5) mm", {BrainPlane::Sagittal, 80, -4.0, {-6.0, -5.0}}},
      };
      return rows;
    }

    /// The poses a registration of the pair passes: its start (the identity), the truth, and two between.
    std::vector<std::pair<std::string, Eigen::Matrix4d>> posesOf(BrainPair const& pair)
    {
      Eigen::Matrix4d const start = Eigen::Matrix4d::Identity();
      Eigen::Matrix4d const halfway = 0.5 * (start + pair.truth);
      return {{"the start", start},
              {"the truth", pair.truth},
              {"halfway", halfway},
              {"the truth shifted by (1.5, −1) mm", pair.truth * Pose::translation(Eigen::Vector3d(1.5, -1.0, 0.0))}};
    }

    /// The values of one measure on one device at `poses`; empty (and a test failure) when one is missing.
    std::vector<double> valuesOf(BrainPair const& pair, TwinRow const& row, Device device,
                                 std::vector<std::pair<std::string, Eigen::Matrix4d>> const& poses,
                                 std::string const& key)
    {
      Log::ScopedCapture quiet;
      PreparedMeasure prepared(pair.fixed, pair.moving->clone(), row.mode, device);
      if (!prepared.setupFailure().empty() || !prepared.refusal().empty())
      {
        ADD_FAILURE() << key << ": " << prepared.setupFailure() << prepared.refusal();
        return {};
      }
      EXPECT_EQ(deviceOf(prepared.measure()), std::optional<Device>(device)) << key << ": another twin ran";
      std::vector<double> values;
      for (auto const& [name, pose] : poses)
      {
        prepared.moving().setMatrix(pose);
        PreparedMeasure::Evaluation const e = prepared.evaluate();
        if (!e.failure.empty() || !e.poseFailure.empty() || !std::isfinite(e.value))
        {
          ADD_FAILURE() << key << ": no value at " << name << ": " << e.failure << e.poseFailure;
          return {};
        }
        values.push_back(e.value);
      }
      return values;
    }

    class MeasureTwinsTable : public RegGLTest
    {
    protected:
      static void SetUpTestSuite() { s_volumes = std::make_unique<BrainVolumes>(BrainVolumes::read()); }
      static void TearDownTestSuite() { s_volumes.reset(); }
      void SetUp() override
      {
        RegGLTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
          return;
        ASSERT_TRUE(s_volumes->error.empty()) << s_volumes->error;
        Log::ScopedCapture quiet;
        RegAlgorithmFactory::registerSimilarityMeasures();
      }

      static std::unique_ptr<BrainVolumes> s_volumes;
    };
    std::unique_ptr<BrainVolumes> MeasureTwinsTable::s_volumes;
  } // namespace

  TEST_F(MeasureTwinsTable, TwinsAgreeAtEveryPoseOfPairsInEveryPlaneFarBelowWhatHalfAPixelChanges)
  {
    for (PairRow const& pairRow : pairRows())
    {
      BrainPair const pair = brainSlicePair(*s_volumes, pairRow.geometry);
      ASSERT_TRUE(pair) << pair.error;
      auto poses = posesOf(pair);
      // Half a pixel from the truth along x: what a kernel that samples the moving image half a pixel off adds.
      poses.emplace_back("the truth shifted by half a pixel",
                         pair.truth * Pose::translation(Eigen::Vector3d(0.5, 0, 0)));
      for (TwinRow const& row : twinRows())
      {
        std::string const key = fmt::format("{} on {}", row.name, pairRow.name);
        std::vector<double> const cpu = valuesOf(pair, row, Device::CPU, poses, key + " (CPU)");
        std::vector<double> const gpu = valuesOf(pair, row, Device::GL, poses, key + " (GPU)");
        if (cpu.size() != poses.size() || gpu.size() != poses.size())
          continue;
        auto const allowed = [&](double a, double b)
        { return row.tolerance * (row.relative ? std::max(std::abs(a), std::abs(b)) : 1.0); };
        for (std::size_t i = 0; i < poses.size(); ++i)
        {
          EXPECT_NEAR(cpu[i], gpu[i], allowed(cpu[i], gpu[i]))
              << key << " at " << poses[i].first << ": the CPU and GPU twins disagree";
        }
        // The tolerance is tight: the truth and half a pixel from it lie many tolerances apart on either device.
        std::size_t const truth = 1;
        std::size_t const shifted = poses.size() - 1;
        EXPECT_GT(std::abs(gpu[truth] - gpu[shifted]), 5.0 * allowed(gpu[truth], gpu[shifted]))
            << key << ": half a pixel of shift changes the value by less than five tolerances";
      }
    }
  }

  TEST_F(MeasureTwinsTable, CpuLnccGivesTheSameValueWhateverTheValuesScale)
  {
    TwinRow const lncc{"LNCC", Mode::LNCC, 0.0};
    for (PairRow const& pairRow : pairRows())
    {
      std::vector<std::vector<double>> byVariant;
      for (BrainVariant variant : {BrainVariant::Unit, BrainVariant::Micro, BrainVariant::Mega})
      {
        BrainPair const pair = brainSlicePair(*s_volumes, pairRow.geometry, variant);
        ASSERT_TRUE(pair) << pair.error;
        byVariant.push_back(
            valuesOf(pair, lncc, Device::CPU, posesOf(pair),
                     fmt::format("LNCC on the CPU on {} at {}", pairRow.name, brainVariantName(variant).name)));
      }
      ASSERT_EQ(byVariant[0].size(), 4u);
      for (std::size_t v = 1; v < byVariant.size(); ++v)
      {
        ASSERT_EQ(byVariant[v].size(), byVariant[0].size());
        for (std::size_t i = 0; i < byVariant[0].size(); ++i)
        {
          // The warp interpolates in single precision, whose rounding of v · 1e6 differs from that of v by about
          // 6e-8 relative (1e6 is no power of two); a measure that depends on the scale is off by percents.
          EXPECT_NEAR(byVariant[v][i], byVariant[0][i], 1e-6)
              << pairRow.name << ", variant " << v << ", pose " << i << ": the CPU LNCC changes with the scale";
        }
      }
    }
  }

  TEST_F(MeasureTwinsTable, IntegerMovingImageWithSlopeAndInterceptComparesAsTheFloatImageOfItsValues)
  {
    struct Scaling
    {
      double slope;
      double intercept;
    };
    // value = stored · slope + intercept, as a file states it; the last one turns the values round.
    Scaling const scalings[] = {{1.0, 0.0}, {3.0, 1.0}, {0.5, -1024.0}, {-2.0, 5.0}};
    struct Row
    {
      char const* name;
      Mode mode;
    };
    Row const measures[] = {{"SAD", Mode::SAD}, {"SSD", Mode::SSD}, {"NCC", Mode::NCC}};
    // Of |int16 − float| relative to the larger value (at least 1): both devices interpolate in single precision,
    // which rounds a sample of stored values (up to 2390 for the intercept −1024) by 2^-24 of their size, and the GPU
    // then maps it to its units in single precision; the largest drift seen was 4e-6 (CPU) and 8e-5 (GPU), on SAD
    // at the truth with the intercept −1024. Reading the stored values instead moves SSD by about 1e4.
    auto const tolerance = [](Device device) { return device == Device::CPU ? 1e-5 : 2e-4; };
    PairRow const& pairRow = pairRows()[1];
    BrainPair const pair = brainSlicePair(*s_volumes, pairRow.geometry);
    ASSERT_TRUE(pair) << pair.error;
    auto const* const movingValues = dynamic_cast<TypedImage<float> const*>(pair.moving->mem());
    ASSERT_NE(movingValues, nullptr);
    auto const poses = posesOf(pair);
    std::size_t const truth = 1;
    for (Scaling const& scaling : scalings)
    {
      // The moving values as the int16 file stores them, and the float image of exactly the values they stand for.
      auto const stored = [&](double v) { return std::round((v - scaling.intercept) / scaling.slope); };
      std::shared_ptr<SharedImage> const asInt16 =
          BrainPairDetail::mapped<short>(*movingValues, stored, movingValues->spacing());
      // As the NIfTI reader sets them: value = stored / scale − shift.
      asInt16->mem()->setShiftAndScale(-scaling.intercept, 1.0 / scaling.slope);
      std::shared_ptr<SharedImage> const asFloat = BrainPairDetail::mapped<float>(
          *movingValues, [&](double v) { return stored(v) * scaling.slope + scaling.intercept; },
          movingValues->spacing());
      for (Row const& row : measures)
        for (Device device : {Device::CPU, Device::GL})
        {
          std::string const key = fmt::format("{} on the {} with slope {} and intercept {}", row.name,
                                              device == Device::CPU ? "CPU" : "GPU", scaling.slope, scaling.intercept);
          TwinRow const twin{row.name, row.mode, 0.0};
          std::vector<double> const values =
              valuesOf(BrainPair{pair.fixed, asInt16->clone(), pair.mask, pair.truth, {}}, twin, device, poses,
                       key + " (int16)");
          std::vector<double> const reference =
              valuesOf(BrainPair{pair.fixed, asFloat->clone(), pair.mask, pair.truth, {}}, twin, device, poses,
                       key + " (float)");
          if (values.size() != poses.size() || reference.size() != poses.size())
            continue;
          for (std::size_t i = 0; i < poses.size(); ++i)
            EXPECT_NEAR(values[i], reference[i],
                        tolerance(device) * std::max({std::abs(values[i]), std::abs(reference[i]), 1.0}))
                << key << " at " << poses[i].first << ": the int16 image does not score as its values";
          for (std::size_t i = 0; i < poses.size(); ++i)
          {
            if (i == truth)
              continue;
            EXPECT_GT(values[truth], values[i]) << key << ": " << poses[i].first << " scores above the truth";
          }
        }
    }
  }
} // namespace MeasureTwinsTableTestFile
