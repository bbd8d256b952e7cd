// SPDX-License-Identifier: Apache-2.0
#include "PolyRigidTestSupport.h"
#include "RegistrationTestSupport.h"

#include "../RegTestSupport.h"

#include "Reg/core/PolyRigidImageRegistration.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

namespace Tarvonix::Testing
{
  namespace
  {
    // One phantom serves every test here, so images and label maps sampled from it agree on where
    // the body and the two structures lie.
    SegmentPhantom const g_phantom;

    // The one-argument `intensityAt` puts both structures at their undeformed positions, so two
    // calls with the same size and spacing give equal pixels in separate sets. A test can
    // therefore put a deformation on one set and leave the other as it was, or sample a fresh copy
    // as a reference.
    std::unique_ptr<SharedImageSet> phantomImage(Eigen::Vector3i const& size, double spacing)
    {
      return sampledSet<float>(size, spacing, [](Eigen::Vector3d const& p) { return g_phantom.intensityAt(p); });
    }
  } // namespace

  // The cases share one moving set and depend on their order: the first needs it without a
  // deformation, the second puts one on it, and the later two start with that one in place.
  TEST(PolyRigidImageRegistration, FindsBuildsOrMissesTheDeformation)
  {
    auto fixed = phantomImage({20, 16, 12}, 4.0);
    auto moving = phantomImage({20, 16, 12}, 4.0);
    auto labels = labelMapOf(g_phantom, {20, 16, 12}, 4.0);
    Log::ScopedCapture capture;

    PolyRigidImageRegistration without(fixed.get(), moving.get());
    without.initializeTransformationModel();
    EXPECT_EQ(without.status(), 1);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Missing polyrigid deformation"));

    PolyRigidImageRegistration withLabels(fixed.get(), moving.get(), labels.get());
    withLabels.initializeTransformationModel();
    EXPECT_EQ(withLabels.status(), 0);
    auto* created = dynamic_cast<GlPolyRigidDeformation*>(moving->deformation(-1));
    ASSERT_TRUE(created);
    // One distance volume for each label in the map: 1 for the body shell, 2 and 3 for the
    // structures. The background, label 0, gets none.
    EXPECT_EQ(created->distanceVolumes()->size(), 3);

    // A deformation on the moving set is kept (a label set is then ignored).
    PolyRigidImageRegistration keeping(fixed.get(), moving.get(), labels.get());
    keeping.initializeTransformationModel();
    EXPECT_EQ(keeping.status(), 0);
    // Comparing pointers shows that the same object stayed in place; an equal deformation rebuilt
    // from the labels would fail here.
    EXPECT_EQ(moving->deformation(-1), created);

    // The moving set still has its polyrigid deformation and labels are given, so the deformation
    // on the fixed set alone accounts for status 2.
    fixed->setDeformation(std::make_shared<GlTPSDeformation>(), -1);
    PolyRigidImageRegistration fixedDeformed(fixed.get(), moving.get(), labels.get());
    fixedDeformed.initializeTransformationModel();
    EXPECT_EQ(fixedDeformed.status(), 2);
    fixedDeformed.compute(); // refused before it starts
    EXPECT_EQ(fixedDeformed.status(), 2);
  }

  TEST(PolyRigidImageRegistration, CompatibleWithoutDeformationOrWithAPolyRigidOne)
  {
    auto fixed = phantomImage({8, 8, 8}, 4.0);
    auto moving = phantomImage({8, 8, 8}, 4.0);
    DataList const pair({fixed.get(), moving.get()});
    EXPECT_TRUE(PolyRigidImageRegistration::createCompatible(pair, nullptr));
    // `pair` was built from pointers to the sets, so the second query sees this change without a
    // new list.
    moving->setDeformation(std::make_shared<GlTPSDeformation>(), -1);
    EXPECT_FALSE(PolyRigidImageRegistration::createCompatible(pair, nullptr));
  }

  TEST(PolyRigidImageRegistration, ATwoDimensionalPairOptimisesInPlaneMotionsOnly)
  {
    // The grid is centred at the origin, so its single slice lies at z = 0, a plane that cuts the
    // body and both structures.
    auto fixed = phantomImage({24, 20, 1}, 3.0);
    auto moving = phantomImage({24, 20, 1}, 3.0);
    auto labels = labelMapOf(g_phantom, {24, 20, 1}, 3.0);
    Log::ScopedCapture quiet;
    auto deformation = std::make_shared<GlPolyRigidDeformation>(*labels, *moving);
    // One matrix per segment. Equal initial and current matrices mean that no segment has moved
    // yet.
    std::vector<Eigen::Matrix4d> initial(static_cast<std::size_t>(deformation->labelSet()->size()),
                                         Eigen::Matrix4d::Identity());
    deformation->setInitialSegmentMatrices(initial);
    deformation->currentSegmentMatrices = initial;
    // `initializeTransformationModel` is not called in this test, so the registration built next
    // has to find its deformation already on the moving set.
    moving->setDeformation(deformation, -1);

    PolyRigidImageRegistration registration(fixed.get(), moving.get());
    GlPolyRigidDeformation::RigidSegmentParameters const inPlane{false, false, false, true};
    EXPECT_EQ(deformation->defaultSegmentParameters(), inPlane);
    // Three parameters remain per segment, so three segments give 9 where free motion in space
    // would need 18.
    EXPECT_EQ(registration.numberOfParameters(), 3 * static_cast<int>(initial.size()));
    EXPECT_EQ(registration.optimizer()->dimension(), registration.numberOfParameters());
  }

  TEST(PolyRigidImageRegistration, DownsamplingLayersRoundTripThroughTheConfiguration)
  {
    auto fixed = phantomImage({8, 8, 8}, 4.0);
    auto moving = phantomImage({8, 8, 8}, 4.0);
    PolyRigidImageRegistration registration(fixed.get(), moving.get());
    registration.setDownsamplingLayers(2);
    Properties stored;
    registration.configuration(&stored);
    // A fresh registration, so the value 2 can reach it through `stored` alone.
    PolyRigidImageRegistration other(fixed.get(), moving.get());
    other.configure(&stored);
    EXPECT_EQ(other.downsamplingLayers(), 2);
  }

  /// A scripted search that notes the size of the moving image at every run.
  class SizeRecordingOptimizer : public ScriptedOptimizer
  {
  public:
    // The script is a single all-zero point, so each run evaluates once and proposes no change.
    // `moving` is kept by reference and must outlive the optimiser.
    SizeRecordingOptimizer(int dimension, SharedImageSet const& moving)
      : ScriptedOptimizer(dimension, {std::vector<double>(static_cast<std::size_t>(dimension), 0.0)})
      , m_moving(moving)
    {
    }
    std::vector<Eigen::Vector3i> sizes;

  protected:
    int optimize(Run& run) override
    {
      // Noted before the base class runs, because that call may throw and the size of a failing
      // run is wanted too. The image is fetched anew each time since the registration exchanges it
      // between layers.
      sizes.push_back(m_moving.get(-1)->descriptor().size());
      return ScriptedOptimizer::optimize(run);
    }

  private:
    SharedImageSet const& m_moving;
  };

  /// Evaluates a script of full parameter vectors and keeps the values.
  class RecordingScript : public Optimizer
  {
  public:
    // Each point needs one entry per parameter, as `optimize` hands its data to the objective
    // unchanged.
    RecordingScript(int dimension, std::vector<std::vector<double>> script)
      : Optimizer(dimension, nullptr, {})
      , m_script(std::move(script))
    {
    }
    int type() const override { return 998; }
    std::string name() const override { return "Recording"; }
    std::vector<double> values;

  protected:
    int optimize(Run& run) override
    {
      // Unlike `ScriptedOptimizer`, this does not reduce the points to `run.selected()`, so it
      // fits runs in which all parameters are selected.
      for (std::vector<double> const& point : m_script)
        values.push_back(run.objective(point.data()));
      return Success;
    }

  private:
    std::vector<std::vector<double>> m_script;
  };

  class PolyRigidImageRegistrationGL : public RegGLTest
  {
  protected:
    void SetUp() override
    {
      RegGLTest::SetUp();
      registerMeasuresQuietly();
    }
  };

  TEST_F(PolyRigidImageRegistrationGL, TwoPyramidLayersRunFactorsFourTwoOneAndGiveThePixelsBack)
  {
    // Both rounds build their images, labels and registration afresh, so the failing one inherits
    // nothing from the normal one.
    for (bool failing : {false, true})
    {
      SCOPED_TRACE(failing ? "a failing search" : "a normal run");
      auto fixed = phantomImage({32, 24, 16}, 2.5);
      auto moving = phantomImage({32, 24, 16}, 2.5);
      auto labels = labelMapOf(g_phantom, {32, 24, 16}, 2.5);
      Log::ScopedCapture quiet;
      PolyRigidImageRegistration registration(fixed.get(), moving.get(), labels.get());
      registration.initializeTransformationModel();
      ASSERT_EQ(registration.status(), 0);
      auto* deformation = dynamic_cast<GlPolyRigidDeformation*>(moving->deformation(-1));
      std::vector<Eigen::Matrix4d> initial;
      for (int i = 0; i < deformation->labelSet()->size(); ++i)
        initial.push_back(deformation->labelSet()->matrixToWorld(i));
      deformation->setInitialSegmentMatrices(initial);
      deformation->currentSegmentMatrices = initial;

      // The search can be made only now: the parameter count depends on the segments that
      // `initializeTransformationModel` found.
      auto search = std::make_shared<SizeRecordingOptimizer>(registration.numberOfParameters(), *moving);
      // Run 1 is the middle layer; it throws after its evaluation.
      if (failing)
        search->throwInRun = 1;
      registration.setOptimizer(search);
      registration.setDownsamplingLayers(2);
      // Kept from before the run, to tell the set's own image from a resampled copy put back in
      // its place.
      SharedImage const* const movingImage = moving->get(0);
      registration.compute();

      // Three runs are expected in both rounds: a failure in the middle layer must not keep the
      // full-size layer from running.
      ASSERT_EQ(search->sizes.size(), 3u);
      // Factor 4 on 32 x 24 x 16 gives 8 x 6 x 4; factors 2 and 1 follow.
      EXPECT_EQ(search->sizes[0], Eigen::Vector3i(8, 6, 4));
      EXPECT_EQ(search->sizes[1], Eigen::Vector3i(16, 12, 8));
      EXPECT_EQ(search->sizes[2], Eigen::Vector3i(32, 24, 16));
      // The sets hold their own images again, with their pixels and the deformation.
      EXPECT_EQ(moving->get(0), movingImage);
      EXPECT_EQ(moving->get(0)->descriptor().size(), Eigen::Vector3i(32, 24, 16));
      EXPECT_EQ(fixed->get(0)->descriptor().size(), Eigen::Vector3i(32, 24, 16));
      EXPECT_EQ(moving->deformation(-1), deformation);
      // Exact equality is right here, since pixels given back untouched match a new sampling bit
      // for bit. One probe lies near the centre of the body, the other in its blurred edge.
      auto reference = phantomImage({32, 24, 16}, 2.5);
      EXPECT_EQ(moving->mem(0)->valueDouble(15, 12, 8), reference->mem(0)->valueDouble(15, 12, 8));
      EXPECT_EQ(fixed->mem(0)->valueDouble(3, 20, 9), reference->mem(0)->valueDouble(3, 20, 9));
    }
  }

  TEST_F(PolyRigidImageRegistrationGL, ACpuMeasureIsGivenTheGpuWarpForTheRun)
  {
    auto fixed = phantomImage({24, 20, 16}, 3.0);
    auto moving = phantomImage({24, 20, 16}, 3.0);
    auto labels = labelMapOf(g_phantom, {24, 20, 16}, 3.0);
    Log::ScopedCapture capture;
    PolyRigidImageRegistration registration(fixed.get(), moving.get(), labels.get());
    registration.initializeTransformationModel();
    auto* deformation = dynamic_cast<GlPolyRigidDeformation*>(moving->deformation(-1));
    std::vector<Eigen::Matrix4d> initial;
    for (int i = 0; i < deformation->labelSet()->size(); ++i)
      initial.push_back(deformation->labelSet()->matrixToWorld(i));
    deformation->setInitialSegmentMatrices(initial);
    deformation->currentSegmentMatrices = initial;

    registration.setSimilarityMeasure(SimilarityMeasureFactory::SSD);
    ASSERT_TRUE(registration.similarityMeasureFactory().setDevice(Device::CPU));
    // Two candidates: the identity and segment 1 moved by 3 mm. Through the warp the CPU measure sees them differ.
    std::vector<double> moved(static_cast<std::size_t>(registration.numberOfParameters()), 0.0);
    // Each segment has six parameters in a row, so index 6 is the first one of segment 1.
    moved[6] = 3.0;
    auto search = std::make_shared<RecordingScript>(
        registration.numberOfParameters(),
        std::vector<std::vector<double>>{std::vector<double>(moved.size(), 0.0), moved});
    registration.setOptimizer(search);
    registration.compute();
    EXPECT_EQ(registration.status(), 0);
    // The test never sets this flag; `compute` has to switch it on for the CPU measure and restore
    // it afterwards.
    EXPECT_FALSE(registration.preApplyTransformation()) << "switched on for the run only";
    std::vector<Log::Record> const records = capture.sink().records();
    // Two points are evaluated but one message is expected, so the notice belongs to the run and
    // not to each evaluation.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](Log::Record const& r)
                            { return r.message.find("warped on the GPU") != std::string::npos; }),
              1);
    EXPECT_FALSE(capture.sink().containsText("Unsupported CPU displacement called"));
    ASSERT_EQ(search->values.size(), 2u);
    // The candidates differ in the deformation alone, so a measure that ignored it would return
    // the same value twice.
    EXPECT_NE(search->values[0], search->values[1]);
  }
} // namespace Tarvonix::Testing
