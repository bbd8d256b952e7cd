// SPDX-License-Identifier: Apache-2.0
// Free-form registrations that go coarse to fine: the phantom against its copy sampled through a known smooth warp T,
// registered with SSD on the CPU (the pyramids are made on the GPU, so the tests need a GL context), once in a single
// level and once over a pyramid. The deformation d found must bring the moving image back: |T(p + d(p)) − p| averaged
// over the body (see `meanWarpErrorMm`). The pair is that of the CPU end-to-end tests (24³ voxels of 4 mm, a 5 mm
// warp) under a grid of two intervals per axis, which the coarse level (12³ voxels) halves; every level gets the same
// budget of 1000 evaluations of the default optimiser, which keeps each run within seconds.
#include "DeformableTestSupport.h"
#include "WarpedPhantomPair.h"

#include "Support/RegistrationPhantom.h"
#include "Support/SmoothWarp.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/FreeFormCoarseToFine.h"
#include "Reg/measures/SimilarityMeasureFactory.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace FreeFormCoarseToFineTestFile
{
  namespace
  {
    class FreeFormCoarseToFineTest : public CoarseToFineTest
    {
    protected:
      /// A registration of the pair with SSD on the CPU over `levels` levels.
      static std::unique_ptr<FFDImageRegistration> registrationOf(WarpedPhantomPair const& pair, int levels)
      {
        return ssdRegistrationOf<FFDImageRegistration>(pair, levels);
      }

      /// The NCC of the pair as the moving grid now deforms it: one evaluation of an unweighted run that keeps
      /// the grid.
      static double correlationOf(WarpedPhantomPair const& pair)
      {
        std::unique_ptr<FFDImageRegistration> const probe = registrationOf(pair, 1);
        probe->similarityMeasureFactory().setMode(SimilarityMeasureFactory::NCC);
        int const n = probe->numberOfParameters();
        probe->setOptimizer(std::make_shared<ScriptedOptimizer>(
            n, std::vector<std::vector<double>>{std::vector<double>(static_cast<std::size_t>(n), 0.0)}));
        probe->compute();
        EXPECT_EQ(probe->status(), Algorithm::Success);
        return probe->bestSimilarityValue();
      }
    };
  } // namespace

  TEST_F(FreeFormCoarseToFineTest, TwoLevelsRegisterAWarpedPhantomPairAtLeastAsWellAsOne)
  {
    double errors[2] = {};
    int const levelCounts[2] = {1, 2};
    for (int run = 0; run < 2; ++run)
    {
      SCOPED_TRACE(levelCounts[run]);
      WarpedPhantomPair const pair;
      pair.layGrid(2);
      std::unique_ptr<FFDImageRegistration> const registration = registrationOf(pair, levelCounts[run]);
      registration->optimizer()->setMaxEvaluations(1000);
      registration->optimizer()->setMaxIterations(1000);
      ScopedDebugLines const lines;
      Log::ScopedCapture capture;
      registration->compute();
      ASSERT_EQ(registration->status(), Algorithm::Success);
      errors[run] = pair.errorMm();
      auto const* grid = dynamic_cast<FreeFormDeformation const*>(pair.moving->deformation(-1));
      ASSERT_NE(grid, nullptr);
      EXPECT_EQ(grid->subdivisions(), Eigen::Vector3i::Constant(2)) << "the user's grid at the end";
      if (levelCounts[run] == 2)
      {
        // 12 voxels cannot tell two intervals apart (under 8 voxels each).
        EXPECT_TRUE(capture.sink().contains(Log::Info, "",
                                            "Free-form level 1 of 2: 12 x 12 x 12 voxels, grid of 1 x 1 x 1 intervals"));
        EXPECT_TRUE(capture.sink().contains(Log::Info, "",
                                            "Free-form level 2 of 2: 24 x 24 x 24 voxels, grid of 2 x 2 x 2 intervals"));
      }
    }
    WarpedPhantomPair const start;
    double const before = start.errorMm();
    EXPECT_LT(errors[1], 0.75 * before);
    EXPECT_LE(errors[1], 1.05 * errors[0]) << "one level reached " << errors[0] << " mm";
  }

  TEST_F(FreeFormCoarseToFineTest, NonFiniteVoxelsAreSaidOnceForAllLevels)
  {
    WarpedPhantomPair const pair;
    pair.layGrid(2);
    pair.moving->get(-1)->mem()->setValueDouble(std::numeric_limits<double>::quiet_NaN(), 12, 11, 10);
    pair.moving->get(-1)->setDirtyMem();
    std::unique_ptr<FFDImageRegistration> const registration = registrationOf(pair, 2);
    registration->optimizer()->setMaxEvaluations(30);
    registration->optimizer()->setMaxIterations(30);
    ScopedDebugLines const lines;
    Log::ScopedCapture capture;
    registration->compute();
    EXPECT_EQ(registration->status(), Algorithm::Success);
    EXPECT_TRUE(capture.sink().contains(Log::Info, "", "Free-form level 2 of 2: 24 x 24 x 24 voxels, grid of 2 x 2 x 2 "
                                                       "intervals"));
    auto const records = capture.sink().records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](Log::Record const& r) { return r.message.starts_with("left out "); }),
              1);
    EXPECT_TRUE(capture.sink().contains(Log::Info, "", "left out 1 non-finite voxel of the moving image"));
  }

  namespace
  {
    /// Remembers, at every change of its tasks, the label a front end shows (the innermost description that is not
    /// empty) and the fraction done.
    class RecordingProgress final : public Progress
    {
    public:
      std::vector<std::pair<std::string, double>> shown;

    protected:
      void onTasksChanged() override
      {
        std::string label;
        for (TaskState const& task : tasks())
          if (!task.description.empty())
            label = task.description;
        if (!label.empty())
          shown.emplace_back(label, fraction());
      }
    };
  } // namespace

  TEST_F(FreeFormCoarseToFineTest, TheProgressNamesEachLevelAndMovesWithinIt)
  {
    WarpedPhantomPair const pair;
    pair.layGrid(2);
    std::unique_ptr<FFDImageRegistration> const registration = registrationOf(pair, 2);
    registration->optimizer()->setMaxEvaluations(30);
    registration->optimizer()->setMaxIterations(30);
    RecordingProgress progress;
    registration->setProgress(&progress);
    Log::ScopedCapture const capture;
    registration->compute();
    ASSERT_EQ(registration->status(), Algorithm::Success);

    std::vector<std::string> labels;
    std::map<std::string, std::set<double>> fractions;
    for (auto const& [label, fraction] : progress.shown)
    {
      if (labels.empty() || labels.back() != label)
        labels.push_back(label);
      fractions[label].insert(fraction);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Registering level 1 of 2...", "Registering level 2 of 2..."}));
    for (auto const& [label, seen] : fractions)
    {
      // More than the start and the end: the bar follows the evaluations within the level.
      auto const between = std::count_if(seen.begin(), seen.end(), [](double f) { return f > 0.0 && f < 1.0; });
      EXPECT_GE(between, 5) << label;
    }
    EXPECT_EQ(registration->progressText(), "Registering...") << "a later run of one level says no level";
  }

  TEST_F(FreeFormCoarseToFineTest, AGridThatStartsDisplacedRegistersAtFullResolutionOnly)
  {
    WarpedPhantomPair const pair;
    pair.layGrid(1);
    auto* grid = dynamic_cast<FreeFormDeformation*>(pair.moving->deformation(-1));
    ASSERT_NE(grid, nullptr);
    grid->setControlPointDisplacement({1, 1, 1}, Eigen::Vector3d(1.0, 0.0, 0.0));
    std::unique_ptr<FFDImageRegistration> const registration = registrationOf(pair, 2);
    FreeFormCoarseToFine coarseToFine(*registration);
    EXPECT_EQ(coarseToFine.schedule(2).size(), 2u);
    ScopedDebugLines const lines;
    Log::ScopedCapture capture;
    EXPECT_EQ(coarseToFine.runCoarseLevels(2), 1);
    EXPECT_TRUE(capture.sink().contains(
        Log::Info, "", "The free-form grid starts from its displacements: one level at full resolution"));
    EXPECT_EQ(grid->controlPointDisplacement({1, 1, 1}), Eigen::Vector3d(1.0, 0.0, 0.0));
    EXPECT_EQ(grid->controlPointDisplacement({2, 1, 1}), Eigen::Vector3d::Zero());
  }

  TEST_F(FreeFormCoarseToFineTest, ASmallPairLeftToTheAutomaticCountRunsOneLevel)
  {
    WarpedPhantomPair const pair;
    pair.layGrid(2);
    std::unique_ptr<FFDImageRegistration> const registration = registrationOf(pair, FreeFormLevelSchedule::automatic);
    FreeFormCoarseToFine coarseToFine(*registration);
    EXPECT_EQ(coarseToFine.schedule(FreeFormLevelSchedule::automatic).size(), 1u) << "12 voxels would be too few";
    EXPECT_EQ(coarseToFine.runCoarseLevels(FreeFormLevelSchedule::automatic), 1);
    EXPECT_TRUE(pair.moving->deformation(-1)->isIdentity());
  }

  // At the identity start every term of the bending penalty is zero, where its norms have no slope: any step
  // raises the penalty in proportion to its length, and the line search of the analytic gradient once failed
  // there for weights of 0.03 and more (and moved nothing at 0.01). Over a pyramid, as a user runs it.
  TEST_F(FreeFormCoarseToFineTest, EverySmoothnessWeightFromZeroToOneRegistersAndAHeavierOneNeverCorrelatesBetter)
  {
    double previous = 1.0;
    for (double const weight : {0.0, 0.001, 0.01, 0.03, 0.1, 0.3, 1.0})
    {
      SCOPED_TRACE(weight);
      WarpedPhantomPair const pair;
      pair.layGrid(2);
      std::unique_ptr<FFDImageRegistration> const registration = registrationOf(pair, 2);
      registration->similarityMeasureFactory().setMode(SimilarityMeasureFactory::NCC);
      registration->setSmoothness(weight);
      registration->optimizer()->setMaxEvaluations(300);
      registration->optimizer()->setMaxIterations(300);
      {
        ScopedDebugLines const lines;
        Log::ScopedCapture capture;
        registration->compute();
        ASSERT_EQ(registration->status(), Algorithm::Success);
        EXPECT_FALSE(capture.sink().containsText("failed")) << "no level fails for a weight";
        if (weight == 1.0)
        {
          EXPECT_TRUE(capture.sink().containsText("the registration keeps its start"));
          EXPECT_TRUE(pair.moving->deformation(-1)->isIdentity()) << "no bending pays at this weight";
        }
      }
      double const reported = registration->bestSimilarityValue();
      ResultValues const values = registration->resultValues();
      double const penalty = registration->evaluateRegularization(registration->deformation()->displacements());
      double const correlation = correlationOf(pair);
      // The run reports the measure's value of the pair it leaves, not the cost it optimised; the penalty and the
      // cost beside it.
      EXPECT_NEAR(reported, correlation, 1e-12);
      ASSERT_FALSE(values.values.empty());
      EXPECT_EQ(values.values[0].name, "final similarity");
      EXPECT_EQ(values.values[0].value, reported);
      if (weight == 0.0)
        EXPECT_EQ(values.values.size(), 1U);
      else
      {
        ASSERT_EQ(values.values.size(), 3U);
        EXPECT_EQ(values.values[1].name, "bending penalty (mm)");
        EXPECT_EQ(values.values[1].value, penalty);
        EXPECT_EQ(values.values[2].name, "cost (similarity - smoothness x bending penalty)");
        EXPECT_DOUBLE_EQ(values.values[2].value, correlation - weight * penalty);
      }
      EXPECT_LE(correlation, previous + 1e-4);
      if (weight <= 0.01)
      {
        EXPECT_FALSE(pair.moving->deformation(-1)->isIdentity()) << "the grid moved";
      }
      previous = correlation;
    }
  }
} // namespace FreeFormCoarseToFineTestFile
