// SPDX-License-Identifier: Apache-2.0
// The demons registration's set-up, checks and driver: defaults, compatibility, the deformation it attaches, the
// refusals with their messages and statuses, the pyramid levels it registers and reports, its stopping rules and
// channel weights. Runs use a planar pair of 32² voxels, which registers in a fraction of a second.
#include "DemonsTestSupport.h"

#include "Support/ScopedLogLevel.h"

#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/dense/DemonsLevelIteration.h"
#include "Reg/dense/GreedyDemonsImageRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Properties.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  constexpr char const* kCategory = DemonsImageRegistration::kCategory;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  std::unique_ptr<SharedImageSet> emptyVolume(Eigen::Vector3i const& size, int channels = 1)
  {
    return std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(
        MemImage::create(ImageDescriptor(PixelType::Float, size.x(), size.y(), size.z(), channels))));
  }

  /// The displacement field's largest absolute component.
  double largestDisplacement(GlDenseDeformation const& deformation)
  {
    MemImage const& field = *deformation.displacementField().mem();
    double largest = 0.0;
    for (std::size_t i = 0; i < field.descriptor().numberOfElements(); ++i)
      largest = std::max(largest, std::abs(field.valueDouble(i)));
    return largest;
  }

  /// How many per-iteration similarity lines ("t: S") the captured log holds.
  long iterationLines(Log::CapturingSink const& sink)
  {
    static std::regex const line(R"(\d+: .*)");
    long count = 0;
    for (Log::Record const& record : sink.records())
      count += record.category == kCategory && std::regex_match(record.message, line);
    return count;
  }

  /// Remembers every level the driver hands to `runRegistration`, and runs the iteration.
  class RecordingDemons final : public DemonsImageRegistration
  {
  public:
    using DemonsImageRegistration::DemonsImageRegistration;

    struct Call
    {
      Eigen::Vector3i fixedSize;
      bool isFinestLevel;
    };

    void runRegistration(SharedImage* fixed, SharedImage* moving, Progress* progress, bool isFinestLevel) override
    {
      calls.push_back({fixed->descriptor().size(), isFinestLevel});
      if (progress)
        for (Progress::TaskState const& task : progress->tasks())
          if (task.description.starts_with("Registering level"))
            descriptions.push_back(task.description);
      DemonsImageRegistration::runRegistration(fixed, moving, progress, isFinestLevel);
    }

    std::vector<Call> calls;
    std::vector<std::string> descriptions;
  };

  class DemonsRegistration : public RegGLTest
  {
  protected:
    void SetUp() override
    {
      RegGLTest::SetUp();
      if (IsSkipped() || HasFatalFailure())
        return;
      registration = std::make_unique<DemonsImageRegistration>(pair.fixed.get(), pair.moving.get(), false);
      registration->initializeTransformationModel();
      registration->p_verbose = false;
    }

    DemonsPair pair{32, 2.0, 3.0, true};
    std::unique_ptr<DemonsImageRegistration> registration;
  };
} // namespace

TEST(DemonsRegistrationDefaults, MaxLevelFollowsTheLargestAxisOfTheFixedImage)
{
  struct Case
  {
    int largestAxis;
    int maxLevel;
  };
  for (Case const c : {Case{8, 1}, Case{15, 1}, Case{16, 2}, Case{17, 2}, Case{64, 4}})
  {
    auto const fixed = emptyVolume({3, c.largestAxis, 2});
    auto const moving = emptyVolume({3, 3, 3});
    DemonsImageRegistration registration(fixed.get(), moving.get(), false);
    EXPECT_EQ(registration.p_maxLevel.value(), c.maxLevel) << c.largestAxis;
    EXPECT_EQ(registration.p_maxLevel.defaultValue(), c.maxLevel) << c.largestAxis;
  }
  DemonsImageRegistration withoutImages(nullptr, nullptr, false);
  EXPECT_EQ(withoutImages.p_maxLevel.value(), 5);
  EXPECT_TRUE(std::isnan(withoutImages.bestSimilarityValue()));
}

TEST(DemonsRegistrationDefaults, TheParameterTreeHoldsTheKeysInOrderAndReadsTheOldLevelKey)
{
  auto const fixed = emptyVolume({16, 16, 16});
  auto const moving = emptyVolume({16, 16, 16});
  DemonsImageRegistration registration(fixed.get(), moving.get(), false);
  Properties tree;
  registration.configuration(&tree);
  EXPECT_EQ(tree.keys(),
            (std::vector<std::string>{"minLevel", "maxLevel", "halfKernelSize", "alpha", "adjustment", "gradientType",
                                      "maxIterations", "restrictToInputs", "damping", "useAdamOptimizer", "tolAbs",
                                      "verbose", "noSmoothingFinalStep", "affineSkip", "channelWeights", "device"}));
  EXPECT_EQ(tree.paramAttribute("adjustment", "values"), "Diffeomorphic, Additive, Affine");
  EXPECT_EQ(tree.paramAttribute("device", "devicesOfMode"), "CPU, GL") << "front ends may choose the CPU";
  EXPECT_EQ(tree.paramAttribute("tolAbs", "hidden"), "true");

  Properties old;
  old.setParam("numLevels", 3);
  {
    Log::ScopedCapture capture;
    registration.configure(&old);
  }
  EXPECT_EQ(registration.p_maxLevel.value(), 3);
}

TEST(DemonsRegistrationCompatibility, TakesTwoImageSetsWhoseMovingOneHasNoOrADenseDeformation)
{
  auto const fixed = emptyVolume({6, 6, 6});
  auto const moving = emptyVolume({6, 6, 6});
  auto const third = emptyVolume({6, 6, 6});
  EXPECT_TRUE(DemonsImageRegistration::createCompatible(DataList{fixed.get(), moving.get()}, nullptr));
  EXPECT_FALSE(DemonsImageRegistration::createCompatible(DataList{fixed.get()}, nullptr));
  EXPECT_FALSE(DemonsImageRegistration::createCompatible(DataList{fixed.get(), moving.get(), third.get()}, nullptr));
  EXPECT_EQ(moving->deformation(-1), nullptr) << "a compatibility test creates nothing";

  Log::ScopedCapture quiet;
  Algorithm* created = nullptr;
  ASSERT_TRUE(DemonsImageRegistration::createCompatible(DataList{fixed.get(), moving.get()}, &created));
  std::unique_ptr<Algorithm> const owner(created);
  auto const* demons = dynamic_cast<DemonsImageRegistration*>(created);
  ASSERT_NE(demons, nullptr);
  EXPECT_FALSE(demons->multiImageMode());
  EXPECT_NE(dynamic_cast<GlDenseDeformation*>(moving->deformation(-1)), nullptr) << "the model was initialised";
  EXPECT_TRUE(DemonsImageRegistration::createCompatible(DataList{fixed.get(), moving.get()}, nullptr));

  moving->setDeformation(std::make_shared<FreeFormDeformation>(*moving->get(-1)), -1);
  EXPECT_FALSE(DemonsImageRegistration::createCompatible(DataList{fixed.get(), moving.get()}, nullptr));
}

TEST(DemonsRegistrationSetUp, SetImage2KeepsADenseDeformationConvertsOthersAndAttachesOneOtherwise)
{
  auto const fixed = emptyVolume({6, 5, 4});
  auto const moving = emptyVolume({7, 6, 5});
  Log::ScopedCapture capture;
  ScopedLogLevel const debug(Log::Debug);
  DemonsImageRegistration registration(fixed.get(), moving.get(), false);

  registration.setImage2(moving.get());
  auto const attached = registration.deformation();
  ASSERT_NE(attached, nullptr) << "none: a zero field on the moving grid";
  EXPECT_EQ(attached->displacementField().descriptor().size(), Eigen::Vector3i(7, 6, 5));
  EXPECT_TRUE(attached->isIdentity());

  registration.setImage2(moving.get());
  EXPECT_EQ(registration.deformation(), attached) << "a dense deformation stays";

  moving->setDeformation(std::make_shared<WavyDeformation>(0.5), -1);
  registration.setImage2(moving.get());
  auto const converted = registration.deformation();
  ASSERT_NE(converted, nullptr);
  EXPECT_TRUE(capture.sink().contains(Log::Debug, kCategory, "Initializing from existing deformation of moving image"));
  Eigen::Vector3d const voxel = moving->get(-1)->pixelToWorld(Eigen::Vector3d(2, 3, 1));
  EXPECT_TRUE(converted->displacement(voxel).isApprox(WavyDeformation(0.5).displacement(voxel), 1e-6));

  registration.reset();
  EXPECT_TRUE(converted->isIdentity());
}

TEST_F(DemonsRegistration, RefusesInvalidSettingsWithTheirMessagesAndLeavesTheFieldAlone)
{
  struct Case
  {
    char const* what;
    std::function<void(DemonsImageRegistration&)> change;
    std::string message;
  };
  using R = DemonsImageRegistration;
  std::string const invalid = "Invalid parameters specified";
  Case const cases[] = {
      {"affine skip 0 under Affine",
       [](R& r)
       {
         r.p_adjustment = R::Affine;
         r.p_affineSkip = 0;
       },
       "Invalid value of affine skip specified"},
      // The message names the parameter, its value and the range it must lie in.
      {"tolAbs NaN", [](R& r) { r.p_tolAbs = kNaN; }, invalid + ": tolAbs is nan, allowed: at least 0"},
      {"tolAbs negative", [](R& r) { r.p_tolAbs = -1e-3; }, invalid + ": tolAbs is -0.001, allowed: at least 0"},
      {"alpha NaN", [](R& r) { r.p_alpha = kNaN; }, invalid + ": alpha is nan, allowed: at least 0"},
      {"alpha negative", [](R& r) { r.p_alpha = -1.0; }, invalid + ": alpha is -1, allowed: at least 0"},
      {"damping negative", [](R& r) { r.p_damping = -0.5; }, invalid + ": damping is -0.5, allowed: at least 0"},
      {"maxLevel 0", [](R& r) { r.p_maxLevel = 0; }, invalid + ": maxLevel is 0, allowed: at least 1"},
      {"minLevel negative", [](R& r) { r.p_minLevel = -1; }, invalid + ": minLevel is -1, allowed: at least 0"},
      {"halfKernelSize 0", [](R& r) { r.p_halfKernelSize = 0; },
       invalid + ": halfKernelSize is 0, allowed: at least 1"},
      {"maxIterations 0", [](R& r) { r.p_maxIterations = 0; }, invalid + ": maxIterations is 0, allowed: at least 1"},
  };
  for (Case const& c : cases)
  {
    DemonsImageRegistration demons(pair.fixed.get(), pair.moving.get(), false);
    demons.initializeTransformationModel();
    c.change(demons);
    Log::ScopedCapture capture;
    demons.compute();
    EXPECT_EQ(demons.status(), Algorithm::Error) << c.what;
    EXPECT_TRUE(capture.sink().contains(Log::Error, kCategory, c.message)) << c.what;
    EXPECT_TRUE(demons.deformation()->isIdentity()) << c.what << ": nothing ran in its place";
  }

  // The affine skip is only looked at under Affine.
  registration->p_adjustment = DemonsImageRegistration::Additive;
  registration->p_affineSkip = 0;
  registration->p_maxIterations = 2;
  registration->compute();
  EXPECT_EQ(registration->status(), Algorithm::Success);
}

TEST_F(DemonsRegistration, RefusesInputsItCannotRegister)
{
  {
    SCOPED_TRACE("a moving set without a dense deformation");
    auto const moving = emptyVolume({32, 32, 1});
    moving->setName("bare");
    DemonsImageRegistration demons(pair.fixed.get(), moving.get(), false);
    Log::ScopedCapture capture;
    demons.compute();
    EXPECT_EQ(demons.status(), Algorithm::Error);
    EXPECT_TRUE(
        capture.sink().contains(Log::Error, kCategory, "bare is missing a dense deformation, registration aborted."));
  }
  {
    SCOPED_TRACE("a fixed set with a deformation");
    pair.fixed->setDeformation(std::make_shared<WavyDeformation>(), -1);
    Log::ScopedCapture capture;
    registration->compute();
    EXPECT_EQ(registration->status(), Algorithm::InvalidInput);
    pair.fixed->setDeformation(nullptr, -1);
  }
  {
    SCOPED_TRACE("channel counts that differ");
    auto const twoChannels = emptyVolume({32, 32, 1}, 2);
    DemonsImageRegistration demons(twoChannels.get(), pair.moving.get(), false);
    demons.initializeTransformationModel();
    Log::ScopedCapture capture;
    demons.compute();
    EXPECT_EQ(demons.status(), Algorithm::Error);
    EXPECT_TRUE(capture.sink().contains(Log::Error, kCategory,
                                        "Mismatching number of channels between fixed and moving images"));
  }
  {
    SCOPED_TRACE("an empty fixed set");
    SharedImageSet empty;
    DemonsImageRegistration demons(&empty, pair.moving.get(), false);
    Log::ScopedCapture capture;
    demons.compute();
    EXPECT_EQ(demons.status(), Algorithm::Error);
    EXPECT_TRUE(
        capture.sink().contains(Log::Error, kCategory, "The fixed and the moving image set must each hold an image"));
  }
}

TEST_F(DemonsRegistration, WithoutAGlContextTheShaderIsNotAvailable)
{
  GL::ContextManager::get().doneCurrent();
  Log::ScopedCapture capture;
  DemonsImageRegistration demons(pair.fixed.get(), pair.moving.get(), false);
  demons.initializeTransformationModel();
  demons.compute();
  EXPECT_EQ(demons.status(), Algorithm::Error);
  EXPECT_TRUE(capture.sink().contains(Log::Error, kCategory, "Shader not available"));
  ASSERT_TRUE(GL::ContextManager::get().makeCurrent());
}

TEST_F(DemonsRegistration, RegistersEveryLevelFromTheCoarsestAndReportsThem)
{
  struct Case
  {
    char const* what;
    int minLevel;
    int maxLevel;
    std::vector<int> registeredSizes; // largest axis per call, coarsest first
    std::vector<std::string> descriptions;
    char const* infoLine;
  };
  Case const cases[] = {
      {"default levels",
       1,
       3,
       {8, 16, 32},
       {"Registering level 1 of 3...", "Registering level 2 of 3...", "Registering level 3 of 3..."},
       nullptr},
      {"minLevel 0 acts as 1", 0, 2, {16, 32}, {"Registering level 1 of 2...", "Registering level 2 of 2..."}, nullptr},
      {"minLevel 2 stops above full resolution",
       2,
       3,
       {8, 16},
       {"Registering level 1 of 2...", "Registering level 2 of 2..."},
       nullptr},
      {"minLevel above maxLevel registers maxLevel only", 5, 2, {16}, {"Registering level 1 of 1..."}, nullptr},
      {"more levels than the image holds",
       1,
       6,
       {8, 16, 32},
       {"Registering level 1 of 3...", "Registering level 2 of 3...", "Registering level 3 of 3..."},
       "Minimum image size reached, using 3 instead of 6 levels"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.what);
    pair.moving->setDeformation(nullptr, -1);
    RecordingDemons demons(pair.fixed.get(), pair.moving.get(), false);
    demons.initializeTransformationModel();
    auto const deformation = demons.deformation();
    demons.p_verbose = false;
    demons.p_maxIterations = 3;
    demons.p_minLevel = c.minLevel;
    demons.p_maxLevel = c.maxLevel;
    Progress progress;
    demons.setProgress(&progress);
    Log::ScopedCapture capture;
    ScopedLogLevel const info(Log::Info);
    demons.compute();
    ASSERT_EQ(demons.status(), Algorithm::Success);
    std::vector<int> sizes;
    std::vector<bool> finest;
    for (auto const& call : demons.calls)
      sizes.push_back(call.fixedSize.maxCoeff()), finest.push_back(call.isFinestLevel);
    EXPECT_EQ(sizes, c.registeredSizes);
    std::vector<bool> expectedFinest(c.registeredSizes.size(), false);
    expectedFinest.back() = true;
    EXPECT_EQ(finest, expectedFinest);
    EXPECT_EQ(demons.descriptions, c.descriptions);
    if (c.infoLine)
    {
      EXPECT_TRUE(capture.sink().contains(Log::Info, kCategory, c.infoLine));
    }
    EXPECT_EQ(pair.moving->sharedDeformation(-1), deformation) << "D again after the levels";
    EXPECT_EQ(deformation->displacementField().descriptor().size(), Eigen::Vector3i(32, 32, 1));
    EXPECT_GT(largestDisplacement(*deformation), 0.0) << "the finer levels were filled";
  }
}

TEST_F(DemonsRegistration, TwoChannelsGoThroughTheMultiChannelIterationAndEndWithTheSameDeformation)
{
  auto const twoChannels = [](SharedImageSet const& set)
  {
    SharedImage const& image = *set.get(-1);
    ImageDescriptor d = image.descriptor();
    d.channels = 2;
    auto pixels = MemImage::create(d);
    MemImage const& source = *image.mem();
    for (int y = 0; y < d.height; ++y)
      for (int x = 0; x < d.width; ++x)
      {
        double const v = source.valueDouble(x, y, 0, 0);
        pixels->setValueDouble(v, x, y, 0, 0);
        pixels->setValueDouble(100.0 - v, x, y, 0, 1);
      }
    auto result =
        std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(pixels))));
    result->get(-1)->setMatrix(image.matrix());
    return result;
  };
  auto const fixed = twoChannels(*pair.fixed);
  auto const moving = twoChannels(*pair.moving);
  RecordingDemons demons(fixed.get(), moving.get(), false);
  demons.initializeTransformationModel();
  auto const deformation = demons.deformation();
  demons.p_verbose = false;
  demons.p_channelWeights = std::vector<double>{1.0, 3.0};
  demons.compute();
  ASSERT_EQ(demons.status(), Algorithm::Success);
  EXPECT_TRUE(demons.calls.empty()) << "the single-channel operation is not used";
  EXPECT_EQ(moving->sharedDeformation(-1), deformation);
  EXPECT_LT(pair.meanErrorMm(deformation.get()), 0.6 * pair.meanErrorMm(nullptr));

  demons.p_channelWeights = std::vector<double>{1.0, 2.0, 3.0};
  deformation->setIdentity();
  Log::ScopedCapture capture;
  demons.compute();
  EXPECT_TRUE(capture.sink().contains(Log::Error, kCategory,
                                      "Number of channel weights 3 does not match number of "
                                      "channels 2"));
  EXPECT_TRUE(deformation->isIdentity()) << "the field is not changed";
}

TEST(DemonsChannelWeights, AreNormalisedToSumOneOrRefused)
{
  struct Case
  {
    std::vector<double> weights;
    int channels;
    std::optional<std::vector<double>> expected;
  };
  Case const cases[] = {
      {{1.0, 3.0}, 2, std::vector<double>{0.25, 0.75}},
      {{}, 4, std::vector<double>{0.25, 0.25, 0.25, 0.25}},
      {{2.0}, 1, std::vector<double>{1.0}},
      {{1.0, 2.0, 3.0}, 2, std::nullopt},
      {{1.0, -1.0}, 2, std::nullopt},
      {{-1.0, -2.0}, 2, std::nullopt},
      {{1.0, kNaN}, 2, std::nullopt},
      {{1.0, std::numeric_limits<double>::infinity()}, 2, std::nullopt},
  };
  for (Case const& c : cases)
  {
    Log::ScopedCapture capture;
    EXPECT_EQ(DemonsLevelIteration::normalizedWeights(c.weights, c.channels), c.expected)
        << c.weights.size() << " weights for " << c.channels;
    EXPECT_EQ(capture.sink().records().empty(), c.expected.has_value());
  }
}

TEST_F(DemonsRegistration, StopsAfterTheIterationLimitOrWhenTheSimilarityStopsChanging)
{
  struct Case
  {
    char const* what;
    int maxIterations;
    double tolAbs;
    long iterations; // over both levels
  };
  Case const cases[] = {
      {"one iteration per level", 1, 1e-6, 2},
      {"a tolerance no change reaches ends each level after its first iteration", 50, 10.0, 2},
      {"three iterations per level without convergence", 3, 0.0, 6},
  };
  for (Case const& c : cases)
  {
    registration->deformation()->setIdentity();
    registration->p_maxLevel = 2;
    registration->p_maxIterations = c.maxIterations;
    registration->p_tolAbs = c.tolAbs;
    registration->p_verbose = true;
    Log::ScopedCapture capture;
    ScopedLogLevel const debug(Log::Debug);
    registration->compute();
    EXPECT_EQ(registration->status(), Algorithm::Success) << c.what;
    EXPECT_EQ(iterationLines(capture.sink()), c.iterations) << c.what;
  }
}

TEST_F(DemonsRegistration, NoSmoothingFinalStepKeepsTheLastCombinationUnsmoothed)
{
  // One level, one additive iteration from zero: the field is the demons update itself, or that update smoothed.
  auto const run = [&](bool noSmoothing)
  {
    registration->deformation()->setIdentity();
    registration->p_maxLevel = 1;
    registration->p_maxIterations = 1;
    registration->p_adjustment = DemonsImageRegistration::Additive;
    registration->p_noSmoothingFinalStep = noSmoothing;
    registration->compute();
    EXPECT_EQ(registration->status(), Algorithm::Success);
    return registration->deformation()->displacementField().mem()->clone();
  };
  std::unique_ptr<MemImage> const smoothed = run(false);
  std::unique_ptr<MemImage> const raw = run(true);
  // Roughness: the summed squared differences of neighbours along x.
  auto const roughness = [](MemImage const& field)
  {
    ImageDescriptor const& d = field.descriptor();
    double sum = 0.0;
    for (int c = 0; c < d.channels; ++c)
      for (int y = 0; y < d.height; ++y)
        for (int x = 1; x < d.width; ++x)
          sum += std::pow(field.valueDouble(x, y, 0, c) - field.valueDouble(x - 1, y, 0, c), 2);
    return sum;
  };
  EXPECT_GT(roughness(*raw), 1.5 * roughness(*smoothed));
  EXPECT_GT(roughness(*smoothed), 0.0);
}

TEST_F(DemonsRegistration, ACancelledRunKeepsTheFieldAndReportsTheStartingSimilarity)
{
  Progress progress;
  progress.cancel();
  registration->setProgress(&progress);
  registration->p_maxLevel = 1;
  registration->compute();
  EXPECT_EQ(registration->status(), Algorithm::Success);
  EXPECT_TRUE(registration->deformation()->isIdentity());
  double const cancelled = registration->bestSimilarityValue();
  EXPECT_GT(cancelled, 0.0);

  registration->setProgress(nullptr);
  registration->p_maxIterations = 1;
  registration->compute();
  EXPECT_GT(registration->bestSimilarityValue(), cancelled) << "one iteration improves on the start";
}

namespace
{
  /// Remembers, at every change of its tasks, the label a front end shows (the innermost description that is not
  /// empty) and the fraction done.
  class RecordingProgress final : public Progress
  {
  public:
    struct Shown
    {
      std::string label;
      double fraction;
    };
    std::vector<Shown> shown;

  protected:
    void onTasksChanged() override
    {
      std::vector<TaskState> const open = tasks();
      if (open.empty())
        return;
      std::string label;
      for (TaskState const& task : open)
        if (!task.description.empty())
          label = task.description;
      shown.push_back({label, fraction()});
    }
  };
} // namespace

TEST_F(DemonsRegistration, TheProgressIsLabelledFromTheStartAndReachesItsEndWithTheLevels)
{
  for (int const device : {DemonsImageRegistration::kDeviceCpu, DemonsImageRegistration::kDeviceGl})
    for (bool const greedy : {false, true})
    {
      SCOPED_TRACE(fmt::format("{} on device {}", greedy ? "greedy demons" : "demons", device));
      // Greedy demons on the CPU take volumes only.
      DemonsPair const volumes(16, 2.0, 2.4);
      DemonsPair const& used = greedy ? volumes : pair;
      used.moving->setDeformation(nullptr, -1);
      std::unique_ptr<DemonsImageRegistration> demons =
          greedy ? std::make_unique<GreedyDemonsImageRegistration>(used.fixed.get(), used.moving.get())
                 : std::make_unique<DemonsImageRegistration>(used.fixed.get(), used.moving.get(), false);
      demons->initializeTransformationModel();
      demons->p_verbose = false;
      demons->p_maxIterations = 3;
      demons->p_maxLevel = 2;
      demons->p_device = device;
      RecordingProgress progress;
      demons->setProgress(&progress);
      demons->compute();
      ASSERT_EQ(demons->status(), Algorithm::Success);
      ASSERT_FALSE(progress.shown.empty());
      EXPECT_EQ(progress.shown.front().label, "Registering...");
      std::vector<std::string> labels;
      double reached = 0.0;
      for (RecordingProgress::Shown const& shown : progress.shown)
      {
        if (labels.empty() || labels.back() != shown.label)
          labels.push_back(shown.label);
        reached = std::max(reached, shown.fraction);
      }
      EXPECT_EQ(labels,
                (std::vector<std::string>{"Registering...", "Registering level 1 of 2...",
                                          "Registering level 2 of 2..."}))
          << "the iterations keep the level's label";
      EXPECT_EQ(reached, 1.0) << "the bar reaches its end while the run is open";
      EXPECT_EQ(progress.shown.back().fraction, 1.0);
      // Each level gets its share of the bar: the first up to half, the second from half on.
      double firstLevelReached = 0.0;
      for (RecordingProgress::Shown const& shown : progress.shown)
        if (shown.label == "Registering level 1 of 2...")
          firstLevelReached = std::max(firstLevelReached, shown.fraction);
      EXPECT_LE(firstLevelReached, 0.5);
      EXPECT_TRUE(std::any_of(progress.shown.begin(), progress.shown.end(),
                              [](auto const& shown)
                              { return shown.label == "Registering level 2 of 2..." && shown.fraction == 0.5; }));
    }
}

TEST_F(DemonsRegistration, AFixedMaskKeepsTheFieldSmallOutsideItAndIsDroppedFromTheFieldAfterTheRun)
{
  // The mask covers the left half of the fixed image.
  ImageDescriptor const& d = pair.fixed->get(-1)->descriptor();
  auto maskPixels = TypedImage<unsigned char>::create(d.width, d.height, 1, 1);
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x)
      maskPixels->pointer()[y * d.width + x] = x < d.width / 2 ? 1 : 0;
  auto const meanDisplacementOnTheRight = [&]
  {
    GlDenseDeformation const& field = *registration->deformation();
    double sum = 0.0;
    int count = 0;
    for (int y = 0; y < d.height; ++y)
      for (int x = 3 * d.width / 4; x < d.width; ++x, ++count)
        sum += field.displacement(pair.fixed->get(-1)->pixelToWorld(Eigen::Vector3d(x, y, 0))).norm();
    return sum / count;
  };
  registration->compute();
  ASSERT_EQ(registration->status(), Algorithm::Success);
  double const unmasked = meanDisplacementOnTheRight();
  ASSERT_GT(unmasked, 0.5);

  registration->deformation()->setIdentity();
  pair.fixed->setMask(std::make_shared<ExplicitMask>(std::move(maskPixels)), -1);
  Log::ScopedCapture capture;
  registration->compute();
  ASSERT_EQ(registration->status(), Algorithm::Success);
  EXPECT_FALSE(capture.sink().containsText("Failed to create explicit mask"));
  EXPECT_LT(meanDisplacementOnTheRight(), 0.5 * unmasked);
  EXPECT_EQ(registration->deformation()->displacementField().mask(), nullptr) << "the field's own mask again";
}

TEST_F(DemonsRegistration, MultiImageModeRegistersTheImagesOfBothSetsAsChannels)
{
  // Each set holds the image and its negative.
  auto const withNegative = [](SharedImageSet const& set)
  {
    auto result = std::make_unique<SharedImageSet>(set.getShared(-1));
    std::unique_ptr<SharedImage> negative = set.get(-1)->clone();
    MemImage& pixels = *negative->mem();
    ImageDescriptor const& d = pixels.descriptor();
    for (int y = 0; y < d.height; ++y)
      for (int x = 0; x < d.width; ++x)
        pixels.setValueDouble(100.0 - pixels.valueDouble(x, y, 0, 0), x, y, 0, 0);
    negative->setDirtyMem();
    negative->setDeformation(nullptr);
    result->add(std::shared_ptr<SharedImage>(std::move(negative)));
    return result;
  };
  pair.moving->setDeformation(nullptr, -1);
  auto const fixed = withNegative(*pair.fixed);
  auto const moving = withNegative(*pair.moving);
  RecordingDemons demons(fixed.get(), moving.get(), true);
  demons.initializeTransformationModel();
  auto const deformation = demons.deformation();
  ASSERT_NE(deformation, nullptr);
  demons.p_verbose = false;
  demons.compute();
  ASSERT_EQ(demons.status(), Algorithm::Success);
  EXPECT_TRUE(demons.calls.empty()) << "two pairs: the multi-channel iteration";
  EXPECT_EQ(moving->sharedDeformation(0), deformation);
  EXPECT_EQ(moving->sharedDeformation(1), deformation);
  EXPECT_LT(pair.meanErrorMm(deformation.get()), 0.6 * pair.meanErrorMm(nullptr));
}

TEST_F(DemonsRegistration, ProgramAndCompositionFollowTheDimensionOfTheMovingSet)
{
  EXPECT_EQ(registration->programDimension(), 2);
  EXPECT_EQ(registration->flowAlgorithm().dimension(), 2);
  DemonsPair const volumes(16, 4.0, 5.0);
  registration->setImage1(volumes.fixed.get());
  registration->setImage2(volumes.moving.get());
  EXPECT_EQ(registration->programDimension(), 3);
  EXPECT_EQ(registration->flowAlgorithm().dimension(), 3);
  registration->p_maxLevel = 1;
  registration->p_maxIterations = 5;
  registration->compute();
  ASSERT_EQ(registration->status(), Algorithm::Success);
  EXPECT_LT(volumes.meanErrorMm(registration->deformation().get()), volumes.meanErrorMm(nullptr));
}

TEST_F(DemonsRegistration, AnExceptionInsideALevelLeavesTheDeformationOnTheMovingSet)
{
  class ThrowingDemons final : public DemonsImageRegistration
  {
  public:
    using DemonsImageRegistration::DemonsImageRegistration;
    void runRegistration(SharedImage*, SharedImage*, Progress*, bool) override
    {
      throw std::runtime_error("out of video memory");
    }
  };
  pair.moving->setDeformation(nullptr, -1);
  ThrowingDemons demons(pair.fixed.get(), pair.moving.get(), false);
  demons.initializeTransformationModel();
  auto const deformation = demons.deformation();
  Log::ScopedCapture capture;
  demons.compute();
  EXPECT_EQ(demons.status(), Algorithm::Error);
  EXPECT_TRUE(capture.sink().contains(Log::Error, kCategory, "Registration failed: out of video memory"));
  EXPECT_EQ(pair.moving->sharedDeformation(-1), deformation) << "not the level deformation";
}

TEST_F(DemonsRegistration, ALevelThatFailsOnTheGpuFailsTheRun)
{
  // A level image that no texture holds (five channels) makes the fixed gradient fail.
  class UnloadableLevelDemons final : public DemonsImageRegistration
  {
  public:
    using DemonsImageRegistration::DemonsImageRegistration;
    void runRegistration(SharedImage*, SharedImage* moving, Progress* progress, bool isFinestLevel) override
    {
      SharedImage fiveChannels(ImageDescriptor(PixelType::Float, 8, 8, 1, 5));
      runMultiChannelRegistration({&fiveChannels}, {moving}, progress, isFinestLevel);
    }
  };
  pair.moving->setDeformation(nullptr, -1);
  UnloadableLevelDemons demons(pair.fixed.get(), pair.moving.get(), false);
  demons.initializeTransformationModel();
  Log::ScopedCapture capture;
  demons.compute();
  EXPECT_EQ(demons.status(), Algorithm::Error);
  EXPECT_TRUE(capture.sink().contains(Log::Error, kCategory, "The gradient of the fixed image could not be computed"));
  EXPECT_TRUE(capture.sink().contains(Log::Error, kCategory,
                                      "A pyramid level failed on the GPU; the displacement field is incomplete"));
}

TEST_F(DemonsRegistration, TheResetActionOfAFactoryMadeRegistrationReturnsTheFieldToIdentity)
{
  pair.moving->setDeformation(nullptr, -1);
  RegAlgorithmFactory const factory;
  std::unique_ptr<Algorithm> const demons =
      factory.instantiateAlgorithm("Reg.DemonsImageRegistration", DataList{pair.fixed.get(), pair.moving.get()});
  ASSERT_TRUE(demons);
  auto const& actions = demons->actions();
  auto const reset = std::find_if(actions.begin(), actions.end(), [](auto const& a) { return a.id == "reset"; });
  ASSERT_NE(reset, actions.end());
  EXPECT_EQ(reset->text, "Reset");

  Properties settings;
  settings.setParam("verbose", false);
  settings.setParam("maxIterations", 5);
  demons->configure(&settings);
  demons->compute();
  ASSERT_EQ(demons->status(), Algorithm::Success);
  auto const deformation = std::dynamic_pointer_cast<GlDenseDeformation>(pair.moving->sharedDeformation(-1));
  ASSERT_TRUE(deformation);
  ASSERT_GT(largestDisplacement(*deformation), 0.1) << "the run moved the field";

  // A refused run leaves the field and a failed status, which the action replaces.
  settings.setParam("alpha", -1.0);
  demons->configure(&settings);
  {
    Log::ScopedCapture quiet;
    demons->compute();
  }
  ASSERT_EQ(demons->status(), Algorithm::Error);
  ASSERT_GT(largestDisplacement(*deformation), 0.1);

  ASSERT_TRUE(demons->runAction("reset"));
  EXPECT_EQ(demons->status(), Algorithm::Success);
  EXPECT_EQ(largestDisplacement(*deformation), 0.0);
  EXPECT_TRUE(deformation->isIdentity());
  EXPECT_EQ(pair.moving->sharedDeformation(-1), deformation) << "the same deformation, set back in place";
}
