// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/GatedLinear4DImageRegistration.h"

#include "RegistrationTestSupport.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"

#include "Support/BreathingPhantom.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/Pose.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Resource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace GatedLinear4DImageRegistrationTestFile
{
  namespace
  {
    using FramePair = GatedLinear4DImageRegistration::FramePair;

    /// A sequence of `frames` 6 x 6 x 6 float volumes, frame k of value `values[k]` (k when not given) with a gentle
    /// ramp along x (a registration refuses a constant image).
    std::unique_ptr<SharedImageSet> sequence(int frames, std::vector<double> const& values = {})
    {
      auto set = std::make_unique<SharedImageSet>();
      for (int k = 0; k < frames; ++k)
      {
        // A given list is indexed without a check, so it needs at least `frames` entries; an empty
        // one makes frame k hold k.
        double const value = values.empty() ? k : values[static_cast<std::size_t>(k)];
        // The ramp adds 0 to 0.05 over the six voxels of a row, little enough that the frames of
        // the default sequence stay clearly apart.
        set->add(std::shared_ptr<SharedImage>(
            makeImage<float>(6, 6, 6, [value](int x, int, int) { return value + 0.01 * x; })));
      }
      return set;
    }

    /// Gives a set gating metadata with the phases given.
    GatingMetadata& gate(SharedImageSet& set, std::vector<double> phases, double offset = 0.0)
    {
      // The reference returned points at the metadata held by the set, so a test can read the
      // offset again after a run. It must not be used once the set is gone.
      GatingMetadata& metadata = set.components().getOrCreate<GatingMetadata>();
      metadata.phases = std::move(phases);
      // Written even when the caller gives no offset, so a second call on the same set starts
      // again from 0.
      metadata.phaseOffset = offset;
      return metadata;
    }

    /// Evenly spread phases k / n.
    std::vector<double> evenPhases(int n)
    {
      std::vector<double> phases;
      // For n = 4 this gives 0, 0.25, 0.5 and 0.75. The cycle is half open: 1 would be frame 0
      // again. The cast keeps k / n from being an integer division.
      for (int k = 0; k < n; ++k)
        phases.push_back(static_cast<double>(k) / n);
      return phases;
    }

    bool logged(Log::ScopedCapture const& capture, std::string const& text)
    {
      // Looks for a part of the message and ignores level and channel, so a check built on this
      // says nothing about how severe the record was.
      for (auto const& record : capture.sink().records())
        if (record.message.find(text) != std::string::npos)
          return true;
      return false;
    }

    /// A gated registration measuring SSD on the CPU whose optimiser evaluates the given points.
    std::unique_ptr<GatedLinear4DImageRegistration> scriptedRegistration(SharedImageSet& fixed, SharedImageSet& moving,
                                                                         std::vector<std::vector<double>> script)
    {
      registerMeasuresQuietly();
      // The registration is given plain pointers, so the caller's two sets have to outlive it.
      auto registration = std::make_unique<GatedLinear4DImageRegistration>(&fixed, &moving);
      registration->similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
      registration->similarityMeasureFactory().setDevice(Device::CPU);
      // Seven parameters: three translations, three rotations in degrees and the phase, so each
      // point of the script needs seven values. The phase counts in steps of 0.05 cycle.
      registration->setOptimizer(std::make_shared<ScriptedOptimizer>(7, std::move(script)));
      return registration;
    }
  } // namespace

  TEST(GatedLinear4DImageRegistration, NeedsTwoSetsNotBothSingleFramesOneOfThemGated)
  {
    struct Row
    {
      char const* name;
      int frames1, frames2;
      bool gated1, gated2;
      bool compatible;
    };
    // The first row gates both sets, so its refusal can come from the frame counts alone. The last
    // row shows that one single frame is fine as long as the other set is a gated sequence.
    Row const rows[] = {
        {"both single frames", 1, 1, true, true, false},   {"gated first", 8, 8, true, false, true},
        {"gated second", 8, 8, false, true, true},         {"neither gated", 8, 8, false, false, false},
        {"a single fixed frame", 1, 8, false, true, true},
    };
    for (Row const& row : rows)
    {
      SCOPED_TRACE(row.name);
      auto first = sequence(row.frames1);
      auto second = sequence(row.frames2);
      if (row.gated1)
        gate(*first, evenPhases(row.frames1));
      if (row.gated2)
        gate(*second, evenPhases(row.frames2));
      DataList data;
      data.add(first.get());
      data.add(second.get());
      // With a null second argument the call merely answers the question; the call below with a
      // pointer also creates the algorithm. Both have to agree for a row.
      EXPECT_EQ(GatedLinear4DImageRegistration::createCompatible(data, nullptr), row.compatible);
      // Starts as null so that a refused pair, for which nothing may be created, can be told from
      // an accepted one.
      Algorithm* created = nullptr;
      GatedLinear4DImageRegistration::createCompatible(data, &created);
      // Takes ownership before the first assertion, so a failing row does not leak the algorithm.
      std::unique_ptr<Algorithm> owned(created);
      ASSERT_EQ(owned != nullptr, row.compatible);
      if (owned)
      {
        // A cast to a reference throws for another type, which fails the test without a separate
        // check.
        auto const& registration = dynamic_cast<GatedLinear4DImageRegistration const&>(*owned);
        EXPECT_EQ(registration.image1(), first.get());
        EXPECT_EQ(registration.image2(), second.get());
        EXPECT_EQ(registration.optimizer()->dimension(), 7);
      }
    }

    auto a = sequence(4);
    auto b = sequence(4);
    auto c = sequence(4);
    // One gated sequence among three of equal length: the number of sets is the one reason left to
    // refuse them.
    gate(*a, evenPhases(4));
    DataList three;
    three.add(a.get());
    three.add(b.get());
    three.add(c.get());
    EXPECT_FALSE(GatedLinear4DImageRegistration::createCompatible(three, nullptr));
  }

  TEST(GatedLinear4DImageRegistration, PhaseOffsetsWrapByWholeCyclesIntoZeroToOne)
  {
    struct Row
    {
      double x, initial, offset;
    };
    // The offset is initial + 0.05 * x, brought back by whole cycles. For x = -6 and 0.2 that is
    // -0.1, hence 0.9. Both ends of the range occur: coming from above, 1.0 and 2.0 end at 1,
    // while -1.0 coming from below ends at 0.
    Row const rows[] = {{20.0, 0.2, 0.2}, {-6.0, 0.2, 0.9},  {20.0, 0.0, 1.0}, {40.0, 0.0, 1.0},
                        {0.0, 0.3, 0.3},  {-20.0, 0.0, 0.0}, {3.0, 0.5, 0.65}, {-50.0, 0.1, 0.6}};
    for (Row const& row : rows)
    {
      SCOPED_TRACE(testing::Message() << "x " << row.x << ", initial " << row.initial);
      EXPECT_NEAR(GatedLinear4DImageRegistration::phaseOffsetFor(row.x, row.initial), row.offset, 1e-12);
    }
  }

  TEST(GatedLinear4DImageRegistration, PairsAPhaseWithTheFrameOnItOrTheTwoAroundIt)
  {
    struct Row
    {
      double phase;
      int frames;
      std::vector<FramePair> pairs;
    };
    // Frame k of n lies at phase k / n. Phase 0.3 of 8 frames is position 2.4, so frame 2 weighs
    // 0.6 and frame 3 weighs 0.4. An exact hit gives a single pair of weight 1, not a second one
    // of weight 0, and a single frame takes whatever phase it is given.
    Row const rows[] = {
        {0.25, 8, {{2, 1.0}}},
        {0.3, 8, {{2, 0.6}, {3, 0.4}}},
        {0.95, 8, {{7, 0.4}, {0, 0.6}}}, // just before the end of the cycle: the next frame is frame 0
        {0.0, 8, {{0, 1.0}}},
        {0.5, 1, {{0, 1.0}}},
        {-1.0, 8, {}}, // no phase
    };
    for (Row const& row : rows)
    {
      SCOPED_TRACE(testing::Message() << "phase " << row.phase << " of " << row.frames << " frames");
      std::vector<FramePair> const pairs = GatedLinear4DImageRegistration::framesAtPhase(row.phase, row.frames);
      // Has to stop the row on a mismatch, since the loop indexes the expected list with the size
      // of the actual one.
      ASSERT_EQ(pairs.size(), row.pairs.size());
      for (std::size_t i = 0; i < pairs.size(); ++i)
      {
        EXPECT_EQ(pairs[i].frame, row.pairs[i].frame);
        EXPECT_NEAR(pairs[i].weight, row.pairs[i].weight, 1e-12);
      }
    }
  }

  TEST(GatedLinear4DImageRegistration, ShiftsThePhaseOfTheMovingSetWhenBothAreGatedAndResetRestoresAll)
  {
    auto fixed = sequence(4);
    auto moving = sequence(4);
    GatingMetadata& fixedGating = gate(*fixed, evenPhases(4), 0.1);
    GatingMetadata& movingGating = gate(*moving, evenPhases(4), 0.3);
    // A copy taken before the run, as compute() changes the matrix of the moving set.
    Eigen::Matrix4d const start = moving->matrix();
    auto registration = scriptedRegistration(*fixed, *moving, {{1.0, -2.0, 0.5, 3.0, 0.0, 0.0, 4.0}});
    registration->compute();
    ASSERT_EQ(registration->status(), Algorithm::Success);

    // Both sets carry metadata here, so this pins the choice: the moving set is the gated one and
    // the fixed set is the other.
    EXPECT_EQ(registration->gatingMetadata(), &movingGating);
    EXPECT_EQ(registration->gatedSet(), moving.get());
    EXPECT_EQ(registration->otherSet(), fixed.get());
    EXPECT_DOUBLE_EQ(movingGating.phaseOffset, 0.5) << "0.3 + 4 * 0.05";
    // Compared exactly, because the offset of the fixed set must not be written at all.
    EXPECT_EQ(fixedGating.phaseOffset, 0.1);
    Eigen::Matrix4d const moved = Pose::eulerToMat(Eigen::Vector3d(1.0, -2.0, 0.5), Eigen::Vector3d(3.0, 0.0, 0.0));
    // The motion is multiplied from the left, so it acts in world coordinates on top of the
    // starting pose.
    EXPECT_TRUE(moving->matrix().isApprox(moved * start, 1e-12));
    EXPECT_TRUE(moving->matrix(3).isApprox(moved * start, 1e-12)) << "every frame moves";

    registration->reset();
    // reset() has to undo both results of the run, the pose of the frames and the phase offset,
    // which goes back to 0.3 and not to 0.
    EXPECT_EQ(moving->matrix(), start);
    EXPECT_LT((moving->matrix(3) - start).norm(), 1e-12);
    EXPECT_EQ(movingGating.phaseOffset, 0.3);
  }

  TEST(GatedLinear4DImageRegistration, ResetBeforeAnyRunKeepsTheConstructionPose)
  {
    auto fixed = sequence(2);
    auto moving = sequence(2);
    gate(*moving, evenPhases(2));
    // The pose is set before the registration is constructed, since the constructor has to record
    // it: with no run before it, reset() has no other pose to go back to.
    moving->setMatrix(poseMatrix(5.0, Eigen::Vector3d(1.0, 2.0, 3.0)));
    Eigen::Matrix4d const start = moving->matrix();
    GatedLinear4DImageRegistration registration(fixed.get(), moving.get());
    registration.reset();
    EXPECT_EQ(moving->matrix(), start);
  }

  TEST(GatedLinear4DImageRegistration, WithoutUsablePhasesRunsAsAPlainLinearRegistration)
  {
    struct Case
    {
      char const* name;
      std::vector<double> phases; // empty: no metadata
      char const* message;
    };
    // The second case has two phases for four frames, so the metadata exists but cannot be matched
    // to the frames.
    Case const cases[] = {
        {"no metadata", {}, "Cannot optimize phase offset without gating metadata!"},
        {"phases of another frame count", {0.0, 0.5}, "Phase signal not consistent with focus image set."},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto fixed = sequence(4);
      auto moving = sequence(4);
      if (!c.phases.empty())
        gate(*moving, c.phases);
      // A phase parameter of 10 would move the offset by 0.5, so a phase applied by mistake would
      // show up below.
      auto registration = scriptedRegistration(*fixed, *moving, {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 10.0}});
      Log::ScopedCapture capture;
      registration->compute();
      EXPECT_TRUE(logged(capture, c.message));
      EXPECT_EQ(registration->status(), Algorithm::Success);
      // Null in the second case too, although the set does carry metadata: unusable phases count
      // as none.
      EXPECT_EQ(registration->gatingMetadata(), nullptr);
      if (!c.phases.empty())
      {
        EXPECT_EQ(moving->components().get<GatingMetadata>()->phaseOffset, 0.0) << "the phase stays";
      }
    }
  }

  TEST(GatedLinear4DImageRegistration, AveragesThePairsByTheirWeightsBetweenTheFramesCompared)
  {
    registerMeasuresQuietly();
    // The fixed (reference, other) set: four frames of values 0, 1, 2, 3; frame 2 lies far away, so that a pair with
    // it has no overlap when the transformer maps between the frames compared.
    auto fixed = sequence(4);
    // Moves frame 2 alone; the other three frames stay where the moving frames lie.
    fixed->setMatrix(poseMatrix(0.0, Eigen::Vector3d(500.0, 0.0, 0.0)), 2, false);
    // The gated moving set: frame 0 on fixed frame 0, frame 1 halfway between fixed frames 1 and 2, frame 2 at a
    // quarter between frames 3 and 0.
    auto moving = sequence(3, {0.5, 0.25, 1.5});
    // With four fixed frames the phases are positions 0, 1.5 and 3.25. That makes one pair of
    // weight 1, two of 0.5, and two of 0.75 and 0.25, the last wrapping round to frame 0.
    gate(*moving, {0.0, 0.375, 0.8125});

    // Measures one pair apart from the registration, with a transformer built for just these two
    // frames, so the expected value does not depend on the averaging under test.
    auto const pairValue = [&](int a, int i)
    {
      SimilarityMeasureSSD_CPU measure(fixed->get(a), moving->get(i));
      ImageTransformer const transformer(fixed->get(a), moving->get(i));
      return measure.compute(&transformer);
    };
    // Divided by the sum of the weights (3), not by the number of pairs (5).
    double const expected = (pairValue(0, 0) + 0.5 * pairValue(1, 1) + 0.5 * pairValue(2, 1) + 0.75 * pairValue(3, 2) +
                             0.25 * pairValue(0, 2)) /
                            3.0;
    EXPECT_EQ(pairValue(2, 1), 0.0) << "the far frame overlaps nothing";
    // The partner of the far frame does overlap, so the 0 above comes from the distance and not
    // from a measure that gives 0 throughout.
    EXPECT_NE(pairValue(1, 1), 0.0);

    // A script of zeros leaves pose and phase as they are, so the run evaluates the very pairs
    // worked out above.
    auto registration = scriptedRegistration(*fixed, *moving, {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}});
    registration->compute();
    ASSERT_EQ(registration->status(), Algorithm::Success);
    EXPECT_NEAR(registration->bestSimilarityValue(), expected, 1e-9);
    // The far pair adds no overlap but its weight still counts in the divisor: 2.5 / 3, about
    // 0.83.
    EXPECT_NEAR(registration->lastOverlap(), (1.0 + 0.5 + 0.75 + 0.25) / 3.0, 1e-9);

    // Without a selected frame, or with no phase at all, nothing is compared: 0, not 0/0.
    moving->components().get<GatingMetadata>()->phases = std::vector<double>(3, std::nan(""));
    registration->compute();
    EXPECT_EQ(registration->bestSimilarityValue(), 0.0);
    EXPECT_EQ(registration->lastOverlap(), 0.0);
  }

  namespace
  {
    // Empty, as it just gives the suite its name and takes its setup from RegGLTest.
    class GatedLinear4DImageRegistrationGl : public RegGLTest
    {
    };
  } // namespace

  TEST_F(GatedLinear4DImageRegistrationGl, APreApplyBufferLeavesThePhaseAlone)
  {
    auto fixed = sequence(4);
    auto moving = sequence(4);
    GatingMetadata& gating = gate(*moving, evenPhases(4), 0.25);
    // A parameter of 6 would raise the offset from 0.25 to 0.55 if it were applied.
    auto registration = scriptedRegistration(*fixed, *moving, {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 6.0}});
    // Overrides the CPU chosen by scriptedRegistration(), and has to do so before compute().
    registration->similarityMeasureFactory().setDevice(Device::GL);
    registration->setPreApplyTransformation(true);
    registration->compute();
    EXPECT_EQ(registration->status(), Algorithm::Success);
    EXPECT_EQ(gating.phaseOffset, 0.25);
  }

  namespace
  {
    struct EndToEndCase
    {
      // Becomes part of the test's name, so it has to be unique and made of letters, digits or
      // underscores.
      char const* name;
      SimilarityMeasureFactory::Mode mode;
      Device device;
    };

    // GoogleTest finds this through the namespace of the type, so it has to stay beside
    // EndToEndCase; otherwise a failure prints raw bytes.
    void PrintTo(EndToEndCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    /// Two sequences of eight frames of a phantom whose inner structure circles once per cycle: the moving one
    /// sampled under a known pose and a quarter cycle ahead, with phases that do not know it. The front end with the
    /// gated model has to find both.
    class GatedRegistrationEndToEnd : public ::testing::TestWithParam<EndToEndCase>
    {
    protected:
      void SetUp() override
      {
        registerMeasuresQuietly();
        // The CPU case touches neither a context nor the repository and so also runs where there
        // is no GL.
        if (GetParam().device == Device::GL)
        {
          auto& contexts = GL::ContextManager::get();
          if (!contexts.isAvailable())
            return Testing::reportMissingPart(contexts.unavailableReason());
          ASSERT_TRUE(contexts.makeCurrent());
          // addRepository() gets a plain pointer, so the fixture keeps the repository for the
          // length of the test.
          m_repository = std::make_unique<Repository_TarvonixReg>();
          Resource::addRepository(m_repository.get());
        }
        // Done before the test body, which asks the front end for a model by its type.
        RegAlgorithmFactory::registerTransformationModels();
      }

      std::unique_ptr<Repository_TarvonixReg> m_repository;
    };
  } // namespace

  TEST_P(GatedRegistrationEndToEnd, FindsThePoseAndThePhaseOffsetOfTheMovingSequence)
  {
    Eigen::Vector3i const size(32, 32, 32);
    Eigen::Vector3d const spacing(2.5, 2.5, 2.5);
    Eigen::Matrix4d const truth = Pose::eulerToMat(Eigen::Vector3d(2.0, -1.5, 1.0), Eigen::Vector3d(1.0, -1.5, 1.0));
    int const frames = 8;
    // The phantom fills the grid: 32 voxels of 2.5 make 80 along each axis.
    BreathingPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
    auto fixed = phantom.sequence(size, spacing, frames, Eigen::Matrix4d::Identity(), 0.0);
    auto moving = phantom.sequence(size, spacing, frames, truth, 0.25);
    // The gating knows the frames' order but not that the moving cycle starts a quarter earlier.
    GatingMetadata& gating = gate(*moving, evenPhases(frames));

    ImageRegistration front(fixed.get(), moving.get(), ImageRegistration::Gated4D);
    // The model stays owned by the front end; the pointer serves to set the measure and the device
    // before compute().
    ParametricImageRegistration* model = front.parametric();
    ASSERT_NE(dynamic_cast<GatedLinear4DImageRegistration*>(model), nullptr);
    model->similarityMeasureFactory().setMode(GetParam().mode);
    model->similarityMeasureFactory().setDevice(GetParam().device);
    front.compute();
    ASSERT_EQ(front.status(), Algorithm::Success);

    EXPECT_LT(rotationErrorDegrees(moving->matrix(), truth), 0.5) << moving->matrix();
    EXPECT_LT(centreErrorMm(moving->matrix(), truth), 0.5) << moving->matrix();
    EXPECT_TRUE(moving->matrix(5).isApprox(moving->matrix(), 1e-12)) << "all frames share the pose";
    // Frame k shows phase k/8 + 1/4, so phase(k) = k/8 - offset matches for an offset of -1/4, i.e. 3/4.
    double const cycleError = std::abs(std::remainder(gating.phaseOffset - 0.75, 1.0));
    // Half a frame, 0.0625 cycle for eight frames. A result that missed the quarter cycle would be
    // 0.25 off.
    EXPECT_LT(cycleError, 0.5 / frames) << "phase offset " << gating.phaseOffset;
  }

  INSTANTIATE_TEST_SUITE_P(Measures, GatedRegistrationEndToEnd,
                           ::testing::Values(EndToEndCase{"SsdOnTheCpu", SimilarityMeasureFactory::SSD, Device::CPU},
                                             EndToEndCase{"NccOnTheGpu", SimilarityMeasureFactory::NCC, Device::GL}),
                           [](auto const& info) { return std::string(info.param.name); });
} // namespace GatedLinear4DImageRegistrationTestFile
