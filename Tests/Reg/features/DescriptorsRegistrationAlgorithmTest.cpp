// SPDX-License-Identifier: Apache-2.0
// Parameters, configuration, the descriptor cache and its failures.
#include "DescriptorsTestSupport.h"

#include "Reg/features/FeatureMapsRegistrationAlgorithm.h"
#include "Reg/features/MINDDescriptorAlgorithm.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixLib/data/ExplicitMask.h"

#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Properties.h"

#include <functional>
#include <thread>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace DescriptorsRegistrationAlgorithmTestFile
{
  namespace
  {
    // Builds a set holding one float image with a smooth pattern. A depth of 1 gives a planar set,
    // which the compatibility test uses as an unsuitable input.
    std::unique_ptr<SharedImageSet> volume(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing)
    {
      return std::make_unique<SharedImageSet>(makeImage<float>(size.x(), size.y(), size.z(), smoothPattern, spacing));
    }

    /// Records the step count of every "Descriptors Extraction" task opened on it.
    class StepRecorder final : public Progress
    {
    public:
      std::vector<int> steps;

    protected:
      // Records a task by watching the stack of open tasks grow. The innermost task counts when
      // the stack is larger than at the previous call, so one extraction adds one entry however
      // often its progress changes.
      void onTasksChanged() override
      {
        std::vector<TaskState> const open = tasks();
        // The size check comes last, after the emptiness check that back() depends on. Without it,
        // further notifications during the same extraction would add its step count again.
        if (!open.empty() && open.back().description == "Descriptors Extraction" && open.size() > m_open)
          steps.push_back(open.back().numSteps);
        // Updated on shrinking as well as on growth. If it kept the largest size seen, the
        // extraction task of a second compute would no longer look new.
        m_open = open.size();
      }

    private:
      std::size_t m_open = 0;
    };

    /// MIND descriptors on a small phantom pair, quick to recompute.
    class DescriptorCache : public DescriptorsTest
    {
    protected:
      // A skip or fatal failure in the base SetUp leaves just that function, so it has to be
      // queried here before the phantoms are built. GoogleTest then leaves out the test body, and
      // the empty m_pair is not dereferenced.
      void SetUp() override
      {
        DescriptorsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
          return;
        m_pair =
            phantomPair({32, 32, 32}, 3.0, Pose::eulerToMat(Eigen::Vector3d(2.0, 1.0, 0.0), Eigen::Vector3d(0, 0, 5)));
      }
      // Returns a fresh algorithm on the fixture's pair that has not computed anything, so its
      // first compute has to extract both sides. The type is set explicitly because a new
      // algorithm starts with DISA.
      std::unique_ptr<DescriptorsRegistrationAlgorithm> mindRegistration()
      {
        // The algorithm works on these very sets, not on copies: tests change the matrices in
        // m_pair afterwards and expect the next compute to react.
        auto algorithm = std::make_unique<DescriptorsRegistrationAlgorithm>(*m_pair.fixed, *m_pair.moving);
        algorithm->p_descriptorType = DescriptorsRegistrationAlgorithm::MIND;
        algorithm->mindExtractor().p_downsampling = 2;
        return algorithm;
      }
      // Owns both volumes. As a fixture member it outlives the algorithms that test bodies create
      // on it.
      PhantomPair m_pair;
    };
  } // namespace

  // The table rules out a plain minimum or maximum of the two finest spacings: 0.5 and 1.0 give
  // 1.0, the larger, while 1.2 and 2.0 give 1.2, the smaller. Keep both kinds of case when
  // changing the rule.
  TEST(DescriptorsRegistration, RecommendsTheSpacingOfItsInputs)
  {
    struct Case
    {
      Eigen::Vector3d fixed, moving;
      double spacing;
    };
    Case const cases[] = {
        {{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, 0.5}, {{0.5, 0.5, 2.0}, {1.0, 1.0, 1.0}, 1.0},
        {{1.2, 1.5, 1.5}, {2.0, 2.0, 2.0}, 1.2}, {{3.0, 3.0, 3.0}, {3.0, 3.0, 3.0}, 3.0},
        {{0.8, 1.0, 1.0}, {1.0, 1.0, 1.0}, 1.0},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(testing::Message() << c.fixed.transpose() << " / " << c.moving.transpose());
      // The voxel counts are equal and tiny, so spacing is the one property that differs between
      // the cases.
      auto fixed = volume({4, 4, 4}, c.fixed);
      auto moving = volume({4, 4, 4}, c.moving);
      EXPECT_DOUBLE_EQ(DescriptorsRegistrationAlgorithm::recommendedSpacing(*fixed, *moving), c.spacing);
    }
  }

  // A GL context is current per thread, so a new thread has none, whatever other tests set up on
  // the main one. Joining at once keeps the checks inside this test and is required before the
  // temporary thread object is destroyed.
  TEST(DescriptorsRegistration, ConstructionWithoutGlContextReportsInsteadOfCrashing)
  {
    // On a thread of its own, where no GL context is current.
    std::thread(
        []
        {
          // Checks the precondition first. The assertion returns from the lambda alone, so the
          // thread still ends normally and can be joined.
          ASSERT_FALSE(GL::ContextManager::hasCurrentContext());
          auto fixed = volume({4, 4, 4}, {2.0, 2.0, 2.0});
          auto moving = volume({4, 4, 4}, {2.0, 2.0, 2.0});
          // Has to exist before the algorithm, because the expected message is logged during
          // construction.
          Log::ScopedCapture capture;
          DescriptorsRegistrationAlgorithm algorithm(*fixed, *moving);
          EXPECT_EQ(algorithm.status(), Algorithm::Error);
          EXPECT_TRUE(capture.sink().containsText("OpenGL context"));
          // Even a failed construction fills in the parameters: two inputs with a spacing of 2.0
          // still yield the recommended 2.0.
          EXPECT_DOUBLE_EQ(algorithm.p_spacing.value(), 2.0);
          EXPECT_FALSE(algorithm.disaExtractor()) << "no machine-learning plugin is loaded";
        })
        .join();
  }

  TEST_F(DescriptorsTest, ModelPathsAndCompatibility)
  {
    auto fixed = volume({8, 8, 8}, Eigen::Vector3d::Ones());
    auto moving = volume({8, 8, 8}, Eigen::Vector3d::Ones());
    DescriptorsRegistrationAlgorithm algorithm(*fixed, *moving);
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    EXPECT_TRUE(algorithm.disaExtractor());
    struct Case
    {
      char const* fixed;
      char const* moving;
      char const* expectedMoving;
    };
    // An empty moving path falls back to the fixed one, so "a.xml" and "" give "a.xml" twice. The
    // same algorithm is reused, so the last case also proves that empty paths replace the "b.xml"
    // set just before.
    for (Case const c : {Case{"a.xml", "", "a.xml"}, Case{"a.xml", "b.xml", "b.xml"}, Case{"", "", ""}})
    {
      algorithm.setModelPaths(c.fixed, c.moving);
      EXPECT_EQ(algorithm.fixedModelPath(), c.fixed);
      EXPECT_EQ(algorithm.movingModelPath(), c.expectedMoving);
    }

    auto planar = volume({8, 8, 1}, Eigen::Vector3d::Ones());
    // createCompatible has two uses: with a pointer it also creates the algorithm, with nullptr it
    // merely answers whether the inputs fit.
    Algorithm* created = nullptr;
    EXPECT_TRUE(DescriptorsRegistrationAlgorithm::createCompatible({fixed.get(), moving.get()}, &created));
    // The caller owns the created object, so it is wrapped right away and released even if a later
    // check fails.
    std::unique_ptr<Algorithm> owned(created);
    EXPECT_TRUE(dynamic_cast<DescriptorsRegistrationAlgorithm*>(owned.get()));
    EXPECT_FALSE(DescriptorsRegistrationAlgorithm::createCompatible({fixed.get()}, nullptr));
    // One planar input is enough for a refusal, on top of the requirement of exactly two sets.
    EXPECT_FALSE(DescriptorsRegistrationAlgorithm::createCompatible({fixed.get(), planar.get()}, nullptr));
    EXPECT_FALSE(DescriptorsRegistrationAlgorithm::createCompatible({planar.get(), planar.get()}, nullptr));
    EXPECT_FALSE(
        DescriptorsRegistrationAlgorithm::createCompatible({fixed.get(), moving.get(), moving.get()}, nullptr));
  }

  // configHasChanged compares the present configuration with the stored one and stores the present
  // one. Asking therefore has a side effect: a second call without a change in between returns
  // false.
  TEST_F(DescriptorsTest, ConfigurationChangesThatCountAndThoseThatDoNot)
  {
    auto fixed = volume({8, 8, 8}, Eigen::Vector3d::Ones());
    auto moving = volume({8, 8, 8}, Eigen::Vector3d::Ones());
    struct Case
    {
      char const* name;
      std::function<void(DescriptorsRegistrationAlgorithm&)> change;
      bool counts;
    };
    // Global-search settings, the feature-map block and simplified mode must not count, or
    // touching them would discard descriptors that are still valid. Settings of both extractors
    // count, whichever descriptor type is selected.
    Case const cases[] = {
        {"nothing", [](auto&) {}, false},
        {"rotation range", [](auto& a) { a.p_globalRegistration->p_rotationRange = 12.0; }, false},
        {"search trials", [](auto& a) { a.p_globalRegistration->p_searchTrials = 3; }, false},
        {"a feature-map setting",
         [](auto& a)
         {
           // No feature-map registration exists before the first compute, so its setting can only
           // arrive through a saved configuration block.
           Properties p;
           p.addSubProperties("Feature Maps Registration")->setParam("searchTrials", 7);
           a.configure(&p);
         },
         false},
        {"simplified mode", [](auto& a) { a.setSimplifiedMode(true); }, false},
        {"descriptor type", [](auto& a) { a.p_descriptorType = DescriptorsRegistrationAlgorithm::MIND; }, true},
        {"weight type", [](auto& a) { a.p_weightType = DescriptorsRegistrationAlgorithm::None; }, true},
        {"transformation", [](auto& a) { a.p_transformation = DescriptorsRegistrationAlgorithm::Affine; }, true},
        {"custom weight premultiplied", [](auto& a) { a.p_customWeightPremultiplied = false; }, true},
        {"a MIND setting", [](auto& a) { a.mindExtractor().p_radius = 2; }, true},
        {"a DISA setting",
         [](auto& a) { static_cast<ML::DisaFeaturesAlgorithm*>(a.disaExtractor())->p_fineScaleMm = 3.0; }, true},
        {"spacing", [](auto& a) { a.p_spacing = 2.0; }, true},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // A new algorithm per case keeps one change from leaking into the next comparison.
      DescriptorsRegistrationAlgorithm algorithm(*fixed, *moving);
      // Nothing has been stored yet, so the first call reports a change. It also sets the baseline
      // that the case is measured against.
      EXPECT_TRUE(algorithm.configHasChanged()) << "the first call";
      EXPECT_FALSE(algorithm.configHasChanged());
      c.change(algorithm);
      EXPECT_EQ(algorithm.configHasChanged(), c.counts);
      EXPECT_FALSE(algorithm.configHasChanged()) << "the change was stored";
    }
  }

  TEST_F(DescriptorsTest, ConfigurationHidesWhatSimplifiedModeAndTheDescriptorTypeHide)
  {
    auto fixed = volume({8, 8, 8}, Eigen::Vector3d::Ones());
    auto moving = volume({8, 8, 8}, Eigen::Vector3d::Ones());
    DescriptorsRegistrationAlgorithm algorithm(*fixed, *moving);
    struct Case
    {
      bool simplified;
      DescriptorsRegistrationAlgorithm::DescriptorType type;
      char const* parametersHidden;
      char const* mindHidden;
    };
    // All four combinations of mode and type. The MIND block shows in one of them, normal mode
    // with MIND selected; the DISA block stays hidden even when DISA is selected.
    Case const cases[] = {
        {false, DescriptorsRegistrationAlgorithm::DISA, "false", "true"},
        {false, DescriptorsRegistrationAlgorithm::MIND, "false", "false"},
        {true, DescriptorsRegistrationAlgorithm::MIND, "true", "true"},
        {true, DescriptorsRegistrationAlgorithm::DISA, "true", "true"},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(testing::Message() << c.simplified << " " << c.type);
      // The algorithm is shared by the cases, so each one sets both mode and type instead of
      // relying on the previous case.
      algorithm.setSimplifiedMode(c.simplified);
      algorithm.p_descriptorType = c.type;
      // Starts empty each time, so an attribute written for an earlier case cannot satisfy this
      // one.
      Properties p;
      algorithm.configuration(&p);
      // A missing attribute reads as an empty string and fails either way: visible parameters must
      // carry an explicit "false".
      for (char const* key : {"spacing", "descriptorType", "weightType"})
        EXPECT_EQ(p.paramAttribute(key, "hidden").value_or(""), c.parametersHidden) << key;
      EXPECT_EQ(p.paramAttribute("customWeightPremultiplied", "hidden").value_or(""), "true");
      ASSERT_TRUE(p.subProperties("MIND"));
      EXPECT_EQ(p.subProperties("MIND")->attribute("hidden").value_or(""), c.mindHidden);
      ASSERT_TRUE(p.subProperties("DISA"));
      EXPECT_EQ(p.subProperties("DISA")->attribute("hidden").value_or(""), "true");
      // The block appears once a compute has built the registration, as
      // BuildsTheRegistrationForItsDescriptorType checks.
      EXPECT_FALSE(p.subProperties("Feature Maps Registration")) << "no registration yet";
      ASSERT_TRUE(p.subProperties("globalRegistration"));
      EXPECT_EQ(p.subProperties("globalRegistration")->paramAttribute("rotationRange", "suffix").value_or(""), "°");
    }
  }

  // Step counts reveal which side was extracted: the moving side costs 1 step and the fixed side
  // 2, so 3 means both and 0 means the cache served everything. The steps build on each other, so
  // their order matters.
  TEST_F(DescriptorCache, RecomputesOnlyWhatChanged)
  {
    auto algorithm = mindRegistration();
    StepRecorder progress;
    algorithm->setProgress(&progress);
    struct Step
    {
      char const* name;
      std::function<void()> change;
      int steps;
      // Whether the registration object of the previous step must survive. In the table it is
      // replaced exactly when some descriptors were extracted again.
      bool sameRegistration;
    };
    SharedImageSet& moving = *m_pair.moving;
    // Multiplying from the left adds the turn to the current pose, so successive turns accumulate.
    auto const turnMoving = [&moving](double degrees) {
      moving.setMatrix(Pose::eulerToMat({0, 0, 0}, {0.0, 0.0, degrees}) * moving.matrix());
    };
    auto const shiftMoving = [&moving](Eigen::Vector3d const& t)
    { moving.setMatrix(Pose::translation(t) * moving.matrix()); };
    // Translations leave descriptors valid, rotations do so up to a tolerance. The turn of 0.8
    // degrees is tolerated; the 3 degrees after it bring the total since the first run to 3.8 and
    // force the moving side to be redone.
    Step const steps[] = {
        {"first run", [] {}, 3, false},
        {"nothing changed", [] {}, 0, true},
        {"a translation of 40 mm",
         [&] {
           shiftMoving({40.0, 0.0, -10.0});
         },
         0, true},
        {"a turn of 0.8 degrees", [&] { turnMoving(0.8); }, 0, true},
        {"a turn of 3 degrees", [&] { turnMoving(3.0); }, 1, false},
        {"the global-search block", [&] { algorithm->p_globalRegistration->p_translationRange = 5.0; }, 0, true},
        {"the fixed input translated",
         [&] {
           m_pair.fixed->setMatrix(Pose::translation({0, 7, 0}));
         },
         0, true},
        {"the fixed input turned",
         [&] {
           m_pair.fixed->setMatrix(Pose::eulerToMat({0, 0, 0}, {4, 0, 0}));
         },
         2, false},
        {"a MIND setting", [&] { algorithm->mindExtractor().p_step = 2; }, 3, false},
    };
    // Starts as null, so the registration of the first run counts as a new one.
    FeatureMapsRegistrationAlgorithm const* previous = nullptr;
    for (Step const& step : steps)
    {
      SCOPED_TRACE(step.name);
      step.change();
      // The recorder lives through the whole loop; without clearing, counts of earlier steps would
      // remain in the comparison.
      progress.steps.clear();
      // Taken after the step's own change, so the later comparison sees only what compute does to
      // the pose.
      Eigen::Matrix4d const movingBefore = moving.matrix();
      algorithm->compute();
      ASSERT_EQ(algorithm->status(), Algorithm::Success);
      // Demands exactly one extraction task per compute. A run with nothing to extract must still
      // open one, with zero steps, so the expected list is {0} and not empty.
      EXPECT_EQ(progress.steps, std::vector<int>{step.steps});
      ASSERT_TRUE(algorithm->registration());
      EXPECT_EQ(algorithm->registration().get() == previous, step.sameRegistration);
      previous = algorithm->registration().get();
      EXPECT_TRUE(moving.matrix().isApprox(movingBefore)) << "compute never moves the moving input";
    }
    // Both descriptor sets follow their inputs.
    Eigen::Matrix4d const movingRelative = algorithm->movingDescriptors()->matrix() * moving.matrixToWorld();
    shiftMoving({0.0, -6.0, 2.0});
    EXPECT_TRUE((algorithm->movingDescriptors()->matrix() * moving.matrixToWorld()).isApprox(movingRelative));
    Eigen::Matrix4d const fixedRelative = algorithm->fixedDescriptors()->matrix() * m_pair.fixed->matrixToWorld();
    m_pair.fixed->setMatrix(Pose::translation({5, 0, 0}) * m_pair.fixed->matrix());
    EXPECT_TRUE((algorithm->fixedDescriptors()->matrix() * m_pair.fixed->matrixToWorld()).isApprox(fixedRelative));
  }

  TEST_F(DescriptorCache, SpacingChangeDropsTheDescriptors)
  {
    auto algorithm = mindRegistration();
    algorithm->compute();
    // Ensures that both sets exist; otherwise the checks for their absence below would pass
    // without proving anything.
    ASSERT_TRUE(algorithm->fixedDescriptors() && algorithm->movingDescriptors());
    // Assigning the spacing discards both sets at once, before any compute. Code holding a pointer
    // from fixedDescriptors or movingDescriptors must fetch it again after such a change.
    algorithm->p_spacing = 4.0;
    EXPECT_FALSE(algorithm->fixedDescriptors());
    EXPECT_FALSE(algorithm->movingDescriptors());
    algorithm->compute();
    EXPECT_EQ(algorithm->status(), Algorithm::Success);
    EXPECT_DOUBLE_EQ(algorithm->preprocessedFixed()->get(-1)->descriptor().spacing.x(), 4.0);
  }

  TEST_F(DescriptorCache, BuildsTheRegistrationForItsDescriptorType)
  {
    struct Case
    {
      DescriptorsRegistrationAlgorithm::DescriptorType type;
      DescriptorsRegistrationAlgorithm::Transformation transformation;
      int channels;
      FeatureMapsRegistrationAlgorithm::Similarity similarity;
      bool relativeWeight, quantize;
    };
    // The descriptor type decides how features are compared: MIND gives 12 channels with squared
    // distance and relative weighting, DISA gives 8 channels with a quantized dot product. The
    // transformation is passed through from the algorithm's own parameter.
    Case const cases[] = {
        {DescriptorsRegistrationAlgorithm::MIND, DescriptorsRegistrationAlgorithm::Rigid, 12,
         FeatureMapsRegistrationAlgorithm::SquaredDistance, true, false},
        {DescriptorsRegistrationAlgorithm::DISA, DescriptorsRegistrationAlgorithm::Affine, 8,
         FeatureMapsRegistrationAlgorithm::DotProduct, false, true},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.type);
      auto algorithm = mindRegistration();
      algorithm->p_descriptorType = c.type;
      algorithm->p_transformation = c.transformation;
      algorithm->compute();
      ASSERT_EQ(algorithm->status(), Algorithm::Success);
      EXPECT_EQ(algorithm->movingDescriptors()->get(-1)->descriptor().channels, c.channels);
      auto registration = algorithm->registration();
      EXPECT_EQ(registration->p_similarity.value(), c.similarity);
      EXPECT_EQ(registration->p_relativeWeight.value(), c.relativeWeight);
      EXPECT_EQ(registration->p_quantize.value(), c.quantize);
      // The two algorithms declare separate enums, so the values are compared as integers. Their
      // numbering has to stay in step.
      EXPECT_EQ(static_cast<int>(registration->p_transformation.value()), static_cast<int>(c.transformation));
      Properties p;
      algorithm->configuration(&p);
      ASSERT_TRUE(p.subProperties("Feature Maps Registration"));
      EXPECT_EQ(p.subProperties("Feature Maps Registration")->attribute("hidden").value_or(""), "true");
    }

    // A saved feature-map block wins over the defaults of the descriptor type.
    auto algorithm = mindRegistration();
    // Configured before any registration exists, so the block has to be kept until compute builds
    // one. MIND alone would choose SquaredDistance; finding DotProduct, stored as 0, shows that
    // the block was applied last.
    Properties p;
    p.addSubProperties("Feature Maps Registration")->setParam("similarity", 0);
    algorithm->configure(&p);
    algorithm->compute();
    EXPECT_EQ(algorithm->registration()->p_similarity.value(), FeatureMapsRegistrationAlgorithm::DotProduct);
  }

  TEST_F(DescriptorCache, FailuresReportAndKeepTheMovingPose)
  {
    // Baseline for the check that a failed registration leaves the moving input where it was.
    Eigen::Matrix4d const pose = m_pair.moving->matrix();
    {
      SCOPED_TRACE("no machine-learning plugin");
      // Must precede construction: the algorithm under test has to start without a DISA extractor.
      PluginManager::get().unloadAll();
      DescriptorsRegistrationAlgorithm algorithm(*m_pair.fixed, *m_pair.moving);
      Log::ScopedCapture capture;
      // One missing extractor is reported at three levels, from the extractor lookup through
      // extraction to feature computation, and the checks below expect all three messages.
      algorithm.localRegistration();
      EXPECT_EQ(algorithm.status(), Algorithm::Error);
      EXPECT_TRUE(
          capture.sink().contains(Log::Error, DescriptorsRegistrationAlgorithm::kCategory,
                                  "DISA Algorithm not found. You probably don't have the ML plugin installed."));
      EXPECT_TRUE(capture.sink().contains(Log::Error, DescriptorsRegistrationAlgorithm::kCategory,
                                          "Error in extracting descriptors"));
      EXPECT_TRUE(capture.sink().contains(Log::Error, DescriptorsRegistrationAlgorithm::kCategory,
                                          "Error in computing features"));
      EXPECT_TRUE(m_pair.moving->matrix().isApprox(pose));
      // The single entry is the starting pose; a failed registration adds none.
      EXPECT_EQ(algorithm.poseHistory().poses().size(), 1u);
      // MIND keeps working.
      algorithm.p_descriptorType = DescriptorsRegistrationAlgorithm::MIND;
      algorithm.mindExtractor().p_downsampling = 2;
      algorithm.compute();
      EXPECT_EQ(algorithm.status(), Algorithm::Success);
      // Restores the plugin, because the last block of this test extracts DISA descriptors.
      loadDisa();
    }
    {
      SCOPED_TRACE("a failed side is redone by the next compute");
      auto algorithm = mindRegistration();
      // A downsampling of 0 makes the MIND extraction fail, which serves here as a failure that
      // can be switched on and off.
      algorithm->mindExtractor().p_downsampling = 0;
      Log::ScopedCapture capture;
      algorithm->compute();
      EXPECT_EQ(algorithm->status(), Algorithm::Error);
      EXPECT_TRUE(
          capture.sink().contains(Log::Error, DescriptorsRegistrationAlgorithm::kCategory, "MIND Algorithm failed."));
      algorithm->mindExtractor().p_downsampling = 2;
      algorithm->compute();
      EXPECT_EQ(algorithm->status(), Algorithm::Success);
      // After a failure of the fixed side with another setting, going back redoes the side that has no descriptors
      // (the failed configuration was never stored, so the moving descriptors still count).
      algorithm->mindExtractor().p_downsampling = 0;
      algorithm->compute();
      EXPECT_EQ(algorithm->status(), Algorithm::Error);
      EXPECT_FALSE(algorithm->fixedDescriptors());
      algorithm->mindExtractor().p_downsampling = 2;
      // Attached only now, so it records the repair run alone. Its 2 steps are the fixed side; a 3
      // would mean that the moving descriptors had been thrown away too.
      StepRecorder progress;
      algorithm->setProgress(&progress);
      algorithm->compute();
      EXPECT_EQ(algorithm->status(), Algorithm::Success);
      EXPECT_EQ(progress.steps, std::vector<int>{2});
    }
    {
      SCOPED_TRACE("descriptors of unequal channel counts");
      auto algorithm = mindRegistration();
      algorithm->compute();
      ASSERT_EQ(algorithm->status(), Algorithm::Success);
      // Extracting just the moving side after the switch leaves 12 MIND channels on the fixed side
      // against 8 DISA channels on the moving one. A full compute would redo both and hide the
      // mismatch.
      algorithm->p_descriptorType = DescriptorsRegistrationAlgorithm::DISA;
      ASSERT_TRUE(algorithm->computeMovingDescriptors());
      Log::ScopedCapture capture;
      EXPECT_FALSE(algorithm->instantiateRegistrationAlgorithm());
      EXPECT_TRUE(capture.sink().contains(Log::Error, DescriptorsRegistrationAlgorithm::kCategory,
                                          "Moving and fixed descriptors have different numbers of channels: 8 and 12"));
      EXPECT_FALSE(algorithm->heatmap(Eigen::Vector3d::Zero())) << "unequal channel counts";
    }
  }

  TEST_F(DescriptorCache, AnotherMovingVolumeStartsItsOwnHistory)
  {
    auto algorithm = mindRegistration();
    algorithm->compute();
    ASSERT_EQ(algorithm->status(), Algorithm::Success);
    // Moves the set and stores the pose, so the history holds two entries and a restart becomes
    // visible as a drop to one.
    m_pair.moving->setMatrix(Pose::translation({2.0, 0.0, 0.0}));
    algorithm->poseHistory().addCurrentPose();
    ASSERT_EQ(algorithm->poseHistory().poses().size(), 2u);

    // The clone has the same content but is a different object, which is what makes the algorithm
    // treat it as another volume.
    std::unique_ptr<SharedImageSet> other = m_pair.moving->clone();
    other->setMatrix(Pose::translation({0.0, 3.0, 0.0}));
    SharedImageSet const* previousDescriptors = algorithm->movingDescriptors();
    // Switching extracts descriptors for the new set right away; the checks below use them without
    // calling compute.
    EXPECT_TRUE(algorithm->setMovingVolume(*other, nullptr));
    EXPECT_EQ(&algorithm->moving(), other.get());
    EXPECT_EQ(algorithm->poseHistory().poses().size(), 1u);
    // The new history begins with the pose the new set has at the switch, not with one taken over
    // from the old set.
    EXPECT_TRUE(algorithm->poseHistory().poses().front().isApprox(other->matrix()));
    EXPECT_NE(algorithm->movingDescriptors(), previousDescriptors);
    // The new descriptors follow the new moving set.
    Eigen::Matrix4d const relative = algorithm->movingDescriptors()->matrix() * other->matrixToWorld();
    other->setMatrix(Pose::translation({0.0, 0.0, 4.0}) * other->matrix());
    EXPECT_TRUE((algorithm->movingDescriptors()->matrix() * other->matrixToWorld()).isApprox(relative));

    // The same set again keeps its history.
    other->setMatrix(Pose::translation({1.0, 0.0, 0.0}));
    algorithm->poseHistory().addCurrentPose();
    EXPECT_TRUE(algorithm->setMovingVolume(*other, nullptr));
    EXPECT_EQ(algorithm->poseHistory().poses().size(), 2u);
  }
} // namespace DescriptorsRegistrationAlgorithmTestFile
