// SPDX-License-Identifier: Apache-2.0
// The measures on a real image pair: the brain slice pair (Support/BrainSlicePair.h) in every storage variant that
// a user hands over (x1, x1e-6, x1e6, +1e4, int16, float64, int32), and x1 with non-finite voxels in the moving image (an infinite
// background, rows of not-a-number), which every measure leaves out as it leaves out what lies outside an image.
// Each measure is evaluated on both devices at the true pose and at poses 0.5 and 1 mm, 0.5° and 1° from it,
// prepared as a registration prepares the images (LC2's fixed image through the LC2 preprocessing; the CPU LC2, LNCC
// and SSIM compare the moving image warped onto the fixed grid, sampled between voxel centres as the GPU twins sample
// it). Per row:
// - the true pose scores best, and the value falls monotonically along each path away from it (no staircase);
// - the CPU and GPU twins agree at every pose, within a tolerance far below what one pose step changes;
// - the normalised measures give the same value for the pair times 1e-6 or 1e6, or plus 1e4, as for the pair itself;
// - a CPU twin gives a float64 or int32 pair exactly the value of the same values stored as float;
// or the measure refuses the pair's pixel type before any evaluation, where `expectedRefusal` says it does.
#include "PreparedMeasure.h"

#include "Support/BrainSlicePair.h"

#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/measures/SimilarityMeasureFactory.h"

#include "TarvonixLib/data/Pose.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace BrainSliceMeasureTableTestFile
{
  namespace
  {
    using Mode = SimilarityMeasureFactory::Mode;

    struct MeasureRow
    {
      std::string name;
      Mode mode;
      bool cpu;             ///< has a CPU twin
      bool normalised;      ///< its value does not depend on the values' scale
      double twinTolerance; ///< of |CPU − GPU|, relative to the largest magnitude of the two for unnormalised measures
    };

    std::vector<MeasureRow> const& measureRows()
    {
      // The tolerances lie far below the change of one pose step (0.5 mm or 0.5°), which the monotonicity check
      // needs to see: a kernel that samples, masks or scales otherwise than its twin misses them.
      static std::vector<MeasureRow> const rows = {
          {"SSIM", Mode::SSIM, true, true, 2e-4},
          {"LNCC", Mode::LNCC, true, true, 2e-4},
          {"LC2", Mode::LC2, true, true, 2e-4},
          // The GPU NCC sums the values themselves in single precision: at +1e4 it is 4e-4 off its CPU twin, still
          // a tenth of what 0.5 mm changes.
          {"NCC", Mode::NCC, true, true, 5e-4},
          // Both twins bin the values over the images' range into the same smooth (Parzen) histogram; the GPU sums
          // its counts in single precision.
          {"MI", Mode::MI, true, true, 2e-4},
          {"SAD", Mode::SAD, true, false, 1e-5},
          {"SSD", Mode::SSD, true, false, 1e-5},
          {"NGF", Mode::NGF, false, true, 0.0},
      };
      return rows;
    }

    /// A storage variant of the pair, with non-finite voxels in the moving image or without.
    struct PairCase
    {
      BrainVariant variant;
      BrainNonFinite nonFinite = BrainNonFinite::None;

      std::string name() const
      {
        std::string text = brainVariantName(variant).name;
        if (nonFinite == BrainNonFinite::InfiniteBackground)
          text += " with an infinite background";
        else if (nonFinite == BrainNonFinite::NanRows)
          text += " with rows of not-a-number";
        return text;
      }
    };

    std::vector<PairCase> const& pairCases()
    {
      static std::vector<PairCase> const all = {
          {BrainVariant::Unit},
          {BrainVariant::Micro},
          {BrainVariant::Mega},
          {BrainVariant::Offset},
          {BrainVariant::CtLike},
          {BrainVariant::Double},
          {BrainVariant::Int32},
          {BrainVariant::Unit, BrainNonFinite::InfiniteBackground},
          {BrainVariant::Unit, BrainNonFinite::NanRows},
      };
      return all;
    }

    /// What `row` on `device` says of the pair of `variant` before any evaluation (a part of its refusal), or empty
    /// where it takes the pair. Signed moving images are refused by the CPU measures that compare them warped with 0
    /// where they do not reach (LNCC, LC2), 32-bit integers by the GPU measures, which sample none, and as the
    /// moving image by every CPU measure that compares it warped on the GPU.
    std::string expectedRefusal(MeasureRow const& row, Device device, BrainVariant variant)
    {
      bool const warped = row.mode == Mode::LNCC || row.mode == Mode::LC2 || row.mode == Mode::SSIM;
      if (variant == BrainVariant::CtLike && device == Device::CPU && (row.mode == Mode::LNCC || row.mode == Mode::LC2))
        return "cannot take a moving image of int16";
      if (variant == BrainVariant::Int32 && device == Device::GL)
        return " image of int32";
      if (variant == BrainVariant::Int32 && device == Device::CPU && warped)
        return "cannot take a moving image of int32";
      return {};
    }

    /// The pair with its stored values in float: what a CPU twin must score a float64 or int32 pair alike.
    BrainPair storedAsFloat(BrainPair const& pair)
    {
      BrainPair copy = pair;
      for (std::shared_ptr<SharedImage>* image : {&copy.fixed, &copy.moving})
      {
        MemImage const& source = *(*image)->mem();
        ImageDescriptor descriptor = source.descriptor();
        descriptor.pixelType = PixelType::Float;
        auto floats = std::make_unique<TypedImage<float>>(descriptor);
        for (std::size_t i = 0; i < descriptor.numberOfElements(); ++i)
          floats->pointer()[i] = static_cast<float>(source.valueDouble(i));
        auto stored = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(floats)));
        stored->setMatrix((*image)->matrix());
        *image = std::move(stored);
      }
      return copy;
    }

    /// A pose near the truth: `step` steps along one path away from it.
    struct NearPose
    {
      std::string path;
      int step; ///< 0 at the truth, 1 and 2 further along the path
      Eigen::Matrix4d pose;
    };

    /// The truth, and along each of six paths two poses: 0.5 and 1 mm along ±x and ±y, 0.5° and 1° both ways about
    /// the slice's centre.
    std::vector<NearPose> nearPoses(Eigen::Matrix4d const& truth)
    {
      std::vector<NearPose> poses = {{"truth", 0, truth}};
      Eigen::Vector3d const centre(90.0, 108.0, 0.0);
      for (double sign : {-1.0, 1.0})
        for (int step : {1, 2})
        {
          double const amount = 0.5 * step * sign;
          poses.push_back({fmt::format("{}x", sign > 0 ? "+" : "-"), step,
                           truth * Pose::translation(Eigen::Vector3d(amount, 0.0, 0.0))});
          poses.push_back({fmt::format("{}y", sign > 0 ? "+" : "-"), step,
                           truth * Pose::translation(Eigen::Vector3d(0.0, amount, 0.0))});
          poses.push_back({fmt::format("{}turn", sign > 0 ? "+" : "-"), step,
                           truth * Pose::translation(centre) *
                               Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, amount)) *
                               Pose::translation(-centre)});
        }
      return poses;
    }

    /// One measure on one device, with the images prepared as a registration prepares them.
    class DeviceMeasure
    {
    public:
      DeviceMeasure(BrainPair const& pair, MeasureRow const& row, Device device)
          : m_prepared(pair.fixed, pair.moving->clone(), row.mode, device)
      {
      }

      std::string const& failure() const { return m_prepared.setupFailure(); }
      std::string const& refusal() const { return m_prepared.refusal(); }

      /// The value with the moving image's world-to-image matrix `pose`, or why there is none.
      std::optional<double> valueAt(Eigen::Matrix4d const& pose, std::string& why)
      {
        m_prepared.moving().setMatrix(pose);
        PreparedMeasure::Evaluation const e = m_prepared.evaluate();
        why = e.failure.empty() ? e.poseFailure : e.failure;
        if (!why.empty())
          return std::nullopt;
        return e.value;
      }

    private:
      PreparedMeasure m_prepared;
    };

    /// Every value of one measure on one device at the near poses, in their order; empty when refused.
    struct DeviceValues
    {
      std::string refusal;
      std::vector<double> values;
    };

    class BrainSliceMeasureTable : public RegGLTest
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
    std::unique_ptr<BrainVolumes> BrainSliceMeasureTable::s_volumes;

    /// The values of `row` on `device` at `poses`; a failure at any pose is a test failure.
    DeviceValues evaluate(BrainPair const& pair, MeasureRow const& row, Device device,
                          std::vector<NearPose> const& poses, std::string const& key)
    {
      DeviceValues result;
      Log::ScopedCapture quiet;
      DeviceMeasure measure(pair, row, device);
      if (!measure.failure().empty())
      {
        ADD_FAILURE() << key << ": " << measure.failure();
        return result;
      }
      result.refusal = measure.refusal();
      if (!result.refusal.empty())
        return result;
      for (NearPose const& near : poses)
      {
        std::string why;
        std::optional<double> const value = measure.valueAt(near.pose, why);
        if (!value || !std::isfinite(*value))
        {
          ADD_FAILURE() << key << ": no value at " << near.path << " step " << near.step << ": " << why;
          result.values.clear();
          return result;
        }
        result.values.push_back(*value);
      }
      return result;
    }

    /// Faults of one device's values: the truth not best, or a path along which the value does not fall.
    std::vector<std::string> shapeFaults(std::vector<NearPose> const& poses, std::vector<double> const& values,
                                         bool maximised)
    {
      std::vector<std::string> faults;
      auto const better = [&](double a, double b) { return maximised ? a > b : a < b; };
      std::map<std::string, double> previous;
      for (std::size_t i = 1; i < poses.size(); ++i)
      {
        NearPose const& near = poses[i];
        double const before = near.step == 1 ? values[0] : previous[near.path];
        if (!better(before, values[i]))
          faults.push_back(fmt::format("{} step {}: {:.7g} not worse than {:.7g} one step nearer the truth", near.path,
                                       near.step, values[i], before));
        previous[near.path] = values[i];
      }
      return faults;
    }

    std::string listed(std::vector<NearPose> const& poses, std::vector<double> const& values)
    {
      std::string text;
      for (std::size_t i = 0; i < values.size(); ++i)
        text += fmt::format("{}{}{}: {:.7g}", text.empty() ? "" : ", ", poses[i].path,
                            poses[i].step > 0 ? fmt::format("({})", poses[i].step) : std::string(), values[i]);
      return text;
    }
  } // namespace

  TEST_F(BrainSliceMeasureTable, EveryMeasureScoresTheTruthBestAndItsTwinsAgreeAtEveryVariant)
  {
    // Every measure reports a similarity, larger for a better match (SAD and SSD as 1 − the mean difference).
    std::map<std::string, std::vector<double>> unitValues; // per measure and device, the x1 values
    for (PairCase const& pairCase : pairCases())
    {
      BrainVariant const variant = pairCase.variant;
      std::string const variantName = pairCase.name();
      BrainPair pair = brainSlicePair(*s_volumes, variant);
      ASSERT_TRUE(pair) << pair.error;
      if (pairCase.nonFinite != BrainNonFinite::None)
      {
        ASSERT_TRUE(putNonFiniteVoxels(pair, pairCase.nonFinite));
      }
      std::vector<NearPose> const poses = nearPoses(pair.truth);
      for (MeasureRow const& row : measureRows())
      {
        std::map<Device, DeviceValues> byDevice;
        for (Device device : {Device::CPU, Device::GL})
        {
          if (device == Device::CPU && !row.cpu)
            continue;
          std::string const key =
              fmt::format("{} on the {} at {}", row.name, device == Device::CPU ? "CPU" : "GPU", variantName);
          if (row.mode == Mode::LC2 && variant == BrainVariant::Int32)
          {
            // The LC2 preprocessing of the fixed image takes no 32-bit integers: the run stops there.
            Log::ScopedCapture quiet;
            DeviceMeasure const measure(pair, row, device);
            EXPECT_NE(measure.failure().find("LC2 preprocessing failed"), std::string::npos) << key << ": " << measure.failure();
            continue;
          }
          DeviceValues const values = evaluate(pair, row, device, poses, key);
          std::string const refusal = expectedRefusal(row, device, variant);
          EXPECT_EQ(values.refusal.empty(), refusal.empty()) << key << ": refused with \"" << values.refusal
                                                             << "\", expected a refusal with \"" << refusal << "\"";
          if (!refusal.empty())
          {
            EXPECT_NE(values.refusal.find(refusal), std::string::npos) << key << ": " << values.refusal;
            continue;
          }
          if (!values.refusal.empty() || values.values.empty())
            continue; // failed above
          std::vector<std::string> const faults = shapeFaults(poses, values.values, true);
          std::string message;
          for (std::string const& fault : faults)
            message += "\n  " + fault;
          EXPECT_TRUE(faults.empty()) << key << ":" << message << "\n  values " << listed(poses, values.values);

          std::string const unitKey = row.name + (device == Device::CPU ? "/CPU" : "/GPU");
          if (variant == BrainVariant::Unit && pairCase.nonFinite == BrainNonFinite::None)
            unitValues[unitKey] = values.values;
          else if (row.normalised && pairCase.nonFinite == BrainNonFinite::None &&
                   (variant == BrainVariant::Micro || variant == BrainVariant::Mega ||
                    variant == BrainVariant::Offset) &&
                   unitValues.contains(unitKey))
          {
            // Scales change no float mantissa's share of the values; 1e4 + v keeps v to about 1e-3 in float, whose
            // rounding shows in the statistics as the single-precision sums of a GPU twin do.
            double const tolerance = variant == BrainVariant::Offset ? std::max(1e-4, row.twinTolerance) : 1e-4;
            // Both LNCC twins leave out pixels of value 0 as no data (the pre-warped moving image is 0 outside the
            // moving image): at +1e4 the air counts, so its value may change; where its optimum lies is checked
            // above as for every variant.
            bool const zeroIsNoData = row.mode == Mode::LNCC && variant == BrainVariant::Offset;
            for (std::size_t i = 0; i < poses.size() && !zeroIsNoData; ++i)
            {
              EXPECT_NEAR(values.values[i], unitValues[unitKey][i], tolerance)
                  << key << " at " << poses[i].path << " step " << poses[i].step
                  << ": the value changes with the values' scale or offset alone";
            }
          }
          if (device == Device::CPU && (variant == BrainVariant::Double || variant == BrainVariant::Int32))
          {
            DeviceValues const asFloat = evaluate(storedAsFloat(pair), row, device, poses, key + " stored as float");
            ASSERT_EQ(asFloat.values.size(), values.values.size()) << key << ": " << asFloat.refusal;
            for (std::size_t i = 0; i < poses.size(); ++i)
              EXPECT_DOUBLE_EQ(values.values[i], asFloat.values[i])
                  << key << " at " << poses[i].path << " step " << poses[i].step
                  << ": the CPU twin scores the pixel type, not the values";
          }
          byDevice[device] = values;
        }
        if (byDevice.size() != 2)
          continue;
        std::vector<double> const& cpu = byDevice[Device::CPU].values;
        std::vector<double> const& gpu = byDevice[Device::GL].values;
        for (std::size_t i = 0; i < poses.size(); ++i)
        {
          double const scale = row.normalised ? 1.0 : std::max(std::abs(cpu[i]), std::abs(gpu[i]));
          EXPECT_NEAR(cpu[i], gpu[i], row.twinTolerance * scale)
              << row.name << " at " << variantName << ", " << poses[i].path << " step " << poses[i].step
              << ": the CPU and GPU twins disagree\n  CPU " << listed(poses, cpu) << "\n  GPU " << listed(poses, gpu);
        }
      }
    }
  }

  TEST_F(BrainSliceMeasureTable, MeasuresThatCannotTakeAPixelTypeRefuseItBeforeAnyEvaluation)
  {
    // The CPU LNCC and LC2 compare a moving image warped onto the fixed grid with 0 where it does not reach: signed
    // images (CT numbers, where 0 lies amid the values) are refused up front rather than pulled to the start.
    BrainPair const pair = brainSlicePair(*s_volumes, BrainVariant::CtLike);
    ASSERT_TRUE(pair) << pair.error;
    for (MeasureRow const& row : measureRows())
      for (Device device : {Device::CPU, Device::GL})
      {
        if (device == Device::CPU && !row.cpu)
          continue;
        Log::ScopedCapture quiet;
        DeviceMeasure const measure(pair, row, device);
        ASSERT_EQ(measure.failure(), "");
        bool const refused = !measure.refusal().empty();
        bool const expected = device == Device::CPU && (row.mode == Mode::LNCC || row.mode == Mode::LC2);
        EXPECT_EQ(refused, expected) << row.name << " on the " << (device == Device::CPU ? "CPU" : "GPU") << ": "
                                     << measure.refusal();
        if (refused)
        {
          EXPECT_NE(measure.refusal().find("int16"), std::string::npos) << measure.refusal();
        }
      }
  }
} // namespace BrainSliceMeasureTableTestFile
