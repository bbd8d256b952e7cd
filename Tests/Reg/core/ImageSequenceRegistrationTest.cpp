// SPDX-License-Identifier: Apache-2.0
#include "RegistrationTestSupport.h"

#include "Support/MotionSequencePhantom.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ImageSequenceRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/deformations/IdentityDeformation.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace ImageSequenceRegistrationTestFile
{
  namespace
  {
    using TM = ImageRegistration::TransformationModel;
    // The model numbers 111 to 114 are registered in SetUp and removed in TearDown. A test hands
    // one to registration(), which turns it into the registered name that the settings tree needs.
    constexpr TM kRecordingModel = static_cast<TM>(111);
    constexpr TM kDeformableModel = static_cast<TM>(112);
    constexpr TM kCorrectingModel = static_cast<TM>(113);

    /// What one pair registration saw when it started.
    struct Pair
    {
      // Both pointers are compared by address only. The fixed image need not be a frame of the
      // sequence, as the deformation test shows, so don't dereference it after the run.
      SharedImage const* fixed;
      SharedImage const* moving;
      // Held by value, so it keeps the start pose even when the model moves the frame afterwards.
      Eigen::Matrix4d movingMatrix;
    };
    // Global because the sequence registration creates its pair models itself, which leaves a test
    // no object to ask. Entries are appended in processing order and outlive a run, so a test that
    // runs several cases clears the list before each one.
    std::vector<Pair> g_pairs;

    /// A model that registers nothing and records its pair.
    class RecordingModel : public LinearImageRegistration
    {
    public:
      using LinearImageRegistration::LinearImageRegistration;
      // image1 is the fixed side and image2 the moving side. The moving matrix is left alone, so
      // whatever pose a frame has after a run with this model was put there by the sequence
      // registration.
      void compute() override
      {
        g_pairs.push_back({image1()->get(-1), image2()->get(-1), image2()->matrix()});
        setStatus(Success);
      }
    };

    /// The world motion that `CorrectingModel` finds in every frame: a turn and a shift, so that a correction
    /// taken on the wrong side of a turned pose shows.
    Eigen::Matrix4d const kWorldCorrection =
        Pose::eulerToMat(Eigen::Vector3d(0.5, -1.0, 0.25), Eigen::Vector3d(2.0, 0.0, -1.0));

    /// A model that records its pair and moves the moving frame by `kWorldCorrection` from where it started.
    class CorrectingModel : public RecordingModel
    {
    public:
      using RecordingModel::RecordingModel;
      // The base call comes first because it records the start pose; after setMatrix it would
      // record the end pose instead. The correction is multiplied on the right, and the tests
      // build their expected poses in the same order.
      void compute() override
      {
        RecordingModel::compute();
        image2()->setMatrix(image2()->matrix() * kWorldCorrection);
      }
    };

    class DeformableRecordingModel : public RecordingModel
    {
    public:
      using RecordingModel::RecordingModel;
      // This answer is the only difference from the recording model. With it a run demands that
      // some frame carries a deformation, and reset() leaves the registered frames with identity
      // deformations.
      bool isDeformable() const override { return true; }
    };

    constexpr TM kFailingModel = static_cast<TM>(114);
    /// The moving frames whose registration fails.
    std::vector<SharedImage const*> g_failing;

    /// A model that records its pair and fails for the frames of `g_failing`, saying why as a registration does.
    class FailingModel : public RecordingModel
    {
    public:
      using RecordingModel::RecordingModel;
      // The base class has already set Success, so returning early means the pair registered.
      // Error has to be set after that call, or Success would overwrite it. With an empty
      // g_failing the search always ends in the early return, so front() is never called on an
      // empty list.
      void compute() override
      {
        RecordingModel::compute();
        SharedImage const* moving = image2()->get(-1);
        if (std::find(g_failing.begin(), g_failing.end(), moving) == g_failing.end())
          return;
        Log::write(Log::Error, "", "Optimization Failed");
        // The first failing frame gives one reason and all others share a second one. With frames
        // 1, 3 and 4 failing, frame 1 says "one" while 3 and 4 both say "two", which lets a test
        // check that frames with equal reasons are grouped.
        Log::write(Log::Error, "", "Reason: frame {} has nothing to compare",
                   moving == g_failing.front() ? "one" : "two");
        setStatus(Error);
      }
    };

    // Provides a five-frame sequence and the four test models. The models' records live in
    // globals, so SetUp empties them to keep one test's pairs out of the next.
    class ImageSequenceRegistrationTest : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        {
          // The inner block ends the capture right after the factory calls, so only their log
          // output is held back.
          Log::ScopedCapture quiet;
          RegAlgorithmFactory::registerTransformationModels();
          RegAlgorithmFactory::registerSimilarityMeasures();
        }
        ImageRegistration::registerTransformationModel<RecordingModel>(kRecordingModel, "Recording");
        ImageRegistration::registerTransformationModel<DeformableRecordingModel>(kDeformableModel, "Deformable");
        ImageRegistration::registerTransformationModel<FailingModel>(kFailingModel, "Failing");
        g_failing.clear();
        ImageRegistration::registerTransformationModel<CorrectingModel>(kCorrectingModel, "Correcting");
        g_pairs.clear();
        // Frame i is shifted by i along x and not turned, so the poses run from 0 to 4 and differ
        // from each other. A frame that took over another frame's pose can be told from one that
        // kept its own.
        for (int i = 0; i < 5; ++i)
        {
          auto frame = std::shared_ptr<SharedImage>(makeImage<float>(6, 6, 4, smoothPattern));
          frame->setMatrix(Pose::eulerToMat(Eigen::Vector3d(i, 0, 0), Eigen::Vector3d::Zero()));
          sequence.add(frame);
        }
      }
      // The registrations are made through static calls and belong to no fixture object, so they
      // would outlast the test if they were not taken out here.
      void TearDown() override
      {
        ImageRegistration::unregisterTransformationModel(kRecordingModel);
        ImageRegistration::unregisterTransformationModel(kDeformableModel);
        ImageRegistration::unregisterTransformationModel(kFailingModel);
        ImageRegistration::unregisterTransformationModel(kCorrectingModel);
      }

      // Builds a configured algorithm on the fixture's sequence. Test-specific settings come in
      // through the tree, and the model choice is added in the nested "ImageRegistration"
      // properties. The algorithm works on the fixture's own sequence, so its results are read
      // from there and it must not outlive the fixture.
      std::unique_ptr<ImageSequenceRegistration> registration(TM model, Properties tree = Properties())
      {
        Log::ScopedCapture quiet;
        auto algorithm = std::make_unique<ImageSequenceRegistration>(&sequence);
        tree.setParam("verbose", false);
        tree.addSubProperties("ImageRegistration")->setParam("Mode", ImageRegistration::transformationModelName(model));
        algorithm->configure(&tree);
        return algorithm;
      }

      /// The registered (moving, fixed) frame indices, in order.
      std::vector<std::pair<int, int>> registeredFrames() const
      {
        std::vector<std::pair<int, int>> frames;
        // Finds a frame by address. An image that is not in the sequence gives -1, which is how a
        // reference that was baked into a new image shows up in the result.
        auto const index = [this](SharedImage const* image)
        {
          for (int i = 0; i < sequence.size(); ++i)
            if (sequence.get(i) == image)
              return i;
          return -1;
        };
        for (Pair const& pair : g_pairs)
          frames.emplace_back(index(pair.moving), index(pair.fixed));
        return frames;
      }

      SharedImageSet sequence;
    };

    using Frames = std::vector<std::pair<int, int>>;
  } // namespace

  TEST_F(ImageSequenceRegistrationTest, ReferenceModesVisitTheFramesInOrder)
  {
    struct Case
    {
      char const* mode;
      int reference;
      bool backwards;
      Frames frames;
    };
    // A fixed reference is skipped and the remaining frames run in one direction across it.
    // Following the previous frame, the first frame of the pass is only a target: backwards that
    // is frame 4, so frame 3 is registered to it first and frame 0 last, although the reference is
    // given as 0.
    Case const cases[] = {
        {"FixedFrame", 2, false, {{0, 2}, {1, 2}, {3, 2}, {4, 2}}},
        {"FixedFrame", 2, true, {{4, 2}, {3, 2}, {1, 2}, {0, 2}}},
        {"PreviousFrame", 0, false, {{1, 0}, {2, 1}, {3, 2}, {4, 3}}},
        {"PreviousFrame", 0, true, {{3, 4}, {2, 3}, {1, 2}, {0, 1}}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(testing::Message() << c.mode << (c.backwards ? " backwards" : " forwards"));
      g_pairs.clear();
      Properties tree;
      tree.setParam("referenceMode", std::string(c.mode));
      tree.setParam("referenceFrame", c.reference);
      tree.setParam("backwards", c.backwards);
      auto algorithm = registration(kRecordingModel, tree);
      // Taken before compute(), so that the comparison afterwards shows whether the run left the
      // selection as it was.
      Selection const before = sequence.selection();
      algorithm->compute();
      EXPECT_EQ(registeredFrames(), c.frames);
      EXPECT_EQ(sequence.selection(), before) << "the selection is restored";
    }
  }

  TEST_F(ImageSequenceRegistrationTest, PreviousFrameStartsFromThePredecessorsPoseAndDeformation)
  {
    // Only frame 0 gets a deformation. Any that frames 1 to 4 have after the run must have been
    // handed on from frame to frame.
    sequence.setDeformation(std::make_shared<IdentityDeformation>(), 0);
    Properties tree;
    tree.setParam("referenceMode", std::string("PreviousFrame"));
    auto algorithm = registration(kRecordingModel, tree);
    algorithm->compute();
    ASSERT_EQ(g_pairs.size(), 4u);
    // The recording model moves nothing, so the pose of frame 0 travels unchanged down the chain:
    // frame 1 takes it from 0, frame 2 from 1, and so on. Had frame 3 kept its own shift of 3, it
    // would fail here.
    for (Pair const& pair : g_pairs)
      EXPECT_TRUE(pair.movingMatrix.isApprox(sequence.matrix(0))) << "every frame took its predecessor's matrix";
    for (int i = 1; i < 5; ++i)
    {
      ASSERT_NE(sequence.deformation(i), nullptr) << i;
      EXPECT_NE(sequence.deformation(i), sequence.deformation(i - 1)) << "a clone, not the same object";
    }
    // Every reference carried a deformation: it was baked into a new image, not registered to as it is.
    for (auto const& [moving, fixed] : registeredFrames())
      EXPECT_EQ(fixed, -1) << "frame " << moving;
  }

  // A sequence's motion grows from frame to frame: each frame starts from its own (tracked) pose corrected as the
  // frame processed before it was, which the correcting model makes a known chain: the k-th frame after the first
  // of a pass or after the reference starts k corrections away from its own pose.
  TEST_F(ImageSequenceRegistrationTest, FixedFrameStartsEachFrameFromTheCorrectionOfTheFrameBeforeItNearerTheReference)
  {
    // Each pose after the first has its own turn as well as a shift. For turned poses the order of
    // a matrix product matters, so a correction applied on the wrong side gives a visibly
    // different start.
    std::vector<Eigen::Matrix4d> ownPoses;
    for (int i = 0; i < sequence.size(); ++i)
    {
      ownPoses.push_back(Pose::eulerToMat(Eigen::Vector3d(i, 0.5 * i, 0.0), Eigen::Vector3d(0.0, 3.0 * i, 5.0 * i)));
      sequence.setMatrix(ownPoses.back(), i, false);
    }
    struct Case
    {
      int reference;
      bool backwards;
      std::vector<int> corrections; ///< per registered frame, in processing order: how many it starts from
    };
    // A frame takes over a correction only if the frame processed just before it lies between it
    // and the reference. With reference 2 forwards, frame 1 follows frame 0, which is farther out,
    // so it starts uncorrected; frame 3 is the first beyond the reference and does too; frame 4
    // follows frame 3 and starts one correction on.
    Case const cases[] = {
        {0, false, {0, 1, 2, 3}}, // frames 1, 2, 3, 4: each from the one before, nearer the reference
        {0, true, {0, 0, 0, 0}},  // frames 4, 3, 2, 1: the one before lies farther out
        {2, false, {0, 0, 0, 1}}, // frames 0, 1 towards the reference, then 3 and 4 from 3
        {2, true, {0, 0, 0, 1}},  // frames 4, 3 towards the reference, then 1 and 0 from 1
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(testing::Message() << "reference " << c.reference << (c.backwards ? " backwards" : " forwards"));
      // The previous case left its registered poses in the sequence, so each case has to put the
      // own poses back before it starts.
      for (int i = 0; i < sequence.size(); ++i)
        sequence.setMatrix(ownPoses[static_cast<std::size_t>(i)], i, false);
      g_pairs.clear();
      Properties tree;
      tree.setParam("referenceMode", std::string("FixedFrame"));
      tree.setParam("referenceFrame", c.reference);
      tree.setParam("backwards", c.backwards);
      auto algorithm = registration(kCorrectingModel, tree);
      algorithm->compute();
      std::vector<std::pair<int, int>> const frames = registeredFrames();
      ASSERT_EQ(frames.size(), c.corrections.size());
      for (std::size_t k = 0; k < frames.size(); ++k)
      {
        int const frame = frames[k].first;
        // Rebuilds the start pose from the frame's own pose. With reference 0 forwards, frame 4 is
        // the fourth pair and its entry is 3, so three corrections are multiplied on.
        Eigen::Matrix4d expected = ownPoses[static_cast<std::size_t>(frame)];
        for (int n = 0; n < c.corrections[k]; ++n)
          expected = expected * kWorldCorrection;
        EXPECT_TRUE(g_pairs[k].movingMatrix.isApprox(expected, 1e-12)) << "frame " << frame << " started at\n"
                                                                       << g_pairs[k].movingMatrix << "\ninstead of\n"
                                                                       << expected;
        // The model adds one correction of its own, so the end pose is one step beyond the start:
        // frame 4 in the first case starts at three and ends at four.
        EXPECT_TRUE(sequence.matrix(frame).isApprox(expected * kWorldCorrection, 1e-12)) << "frame " << frame;
      }
      // The reference is the target of the run, so its pose must stay as it was.
      EXPECT_TRUE(sequence.matrix(c.reference).isApprox(ownPoses[static_cast<std::size_t>(c.reference)]));
    }

    // Outside a pass a frame starts from its own pose.
    g_pairs.clear();
    Properties tree;
    tree.setParam("referenceMode", std::string("FixedFrame"));
    // The last case moved frame 3, so its own pose is restored first. Its neighbour, frame 4,
    // still carries a correction, and the start pose shows that it was not taken over.
    sequence.setMatrix(ownPoses[3], 3, false);
    registration(kCorrectingModel, tree)->compute(3);
    ASSERT_EQ(g_pairs.size(), 1u);
    EXPECT_TRUE(g_pairs[0].movingMatrix.isApprox(ownPoses[3], 1e-12));
  }

  // A selection of one frame does not narrow the run: all frames except the reference are
  // registered. No reference frame is set, so the expected pairs also pin its default, frame 0.
  TEST_F(ImageSequenceRegistrationTest, ASingleSelectedFrameRunsAllFramesAndIsKept)
  {
    Selection single;
    single.setSingle(3);
    sequence.setSelection(single);
    Properties tree;
    tree.setParam("referenceMode", std::string("FixedFrame"));
    auto algorithm = registration(kRecordingModel, tree);
    algorithm->compute();
    EXPECT_EQ(registeredFrames(), (Frames{{1, 0}, {2, 0}, {3, 0}, {4, 0}}));
    EXPECT_EQ(sequence.selection(), single);
  }

  TEST_F(ImageSequenceRegistrationTest, TheReferenceModeTextMustMatchExactly)
  {
    // The lower-case text shows that the match is case-sensitive and that a text that does not
    // match gives PreviousFrame instead of an error.
    for (auto const& [text, mode] : {std::pair{"FixedFrame", ImageSequenceRegistration::FixedFrame},
                                     std::pair{"fixedframe", ImageSequenceRegistration::PreviousFrame},
                                     std::pair{"", ImageSequenceRegistration::PreviousFrame}})
    {
      Log::ScopedCapture quiet;
      ImageSequenceRegistration algorithm(&sequence);
      Properties tree;
      if (*text)
        tree.setParam("referenceMode", std::string(text));
      algorithm.configure(&tree);
      EXPECT_EQ(algorithm.referenceMode(), mode) << text;
    }
  }

  TEST_F(ImageSequenceRegistrationTest, AReferenceFrameOutsideTheSequenceRegistersNothing)
  {
    Properties tree;
    tree.setParam("referenceMode", std::string("FixedFrame"));
    // The valid indices are 0 to 4, so 5 is the first value past the end and catches a bound that
    // is off by one.
    tree.setParam("referenceFrame", 5);
    auto algorithm = registration(kRecordingModel, tree);
    // Opened after registration(), which has a capture of its own, and before compute(), whose
    // message is checked.
    Log::ScopedCapture capture;
    algorithm->compute();
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "The reference frame 5 is not a frame of the sequence."));
    EXPECT_TRUE(g_pairs.empty());
    EXPECT_EQ(algorithm->status(), Algorithm::InvalidInput);
  }

  // SetUp gives no frame a deformation. The run must stop before the first pair, and it reports
  // IncompleteInput, not the InvalidInput of a wrong reference frame.
  TEST_F(ImageSequenceRegistrationTest, ADeformableRunNeedsAFrameWithADeformation)
  {
    Properties tree;
    tree.setParam("referenceMode", std::string("FixedFrame"));
    auto algorithm = registration(kDeformableModel, tree);
    Log::ScopedCapture capture;
    algorithm->compute();
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "The sequence does not contain an image with a deformation."));
    EXPECT_TRUE(g_pairs.empty());
    EXPECT_EQ(algorithm->status(), Algorithm::IncompleteInput);
  }

  TEST_F(ImageSequenceRegistrationTest, AFrameWhoseRegistrationFailedIsNamedWithItsReasonAndTheRunFails)
  {
    for (char const* mode : {"FixedFrame", "PreviousFrame"})
    {
      SCOPED_TRACE(mode);
      g_pairs.clear();
      // The order matters: frame 1 is at the front and so gets the first reason, while 3 and 4
      // share the second. Frame 2 succeeds between them, which shows that a failure neither stops
      // the run nor spreads to the next frame's reason.
      g_failing = {sequence.get(1), sequence.get(3), sequence.get(4)};
      Properties tree;
      tree.setParam("referenceMode", std::string(mode));
      auto algorithm = registration(kFailingModel, tree);
      Log::ScopedCapture capture;
      algorithm->compute();
      EXPECT_EQ(g_pairs.size(), 4u) << "the frames after a failed one are registered still";
      EXPECT_EQ(algorithm->status(), Algorithm::Error);
      // The total is 4, not 5, because the reference or first frame is not registered. The summary
      // keeps the text that follows "Reason: " and drops the general "Optimization Failed" line.
      EXPECT_TRUE(capture.sink().contains(Log::Error, "",
                                          "The registration of 3 of 4 frames failed: frame #1: frame one has nothing "
                                          "to compare; frames #3, #4: frame two has nothing to compare"));
      // Indexed by frame number, not by processing order. NaN marks a frame that has no valid
      // result.
      std::vector<double> const& similarities = algorithm->finalSimilarities();
      for (int frame : {1, 3, 4})
        EXPECT_TRUE(std::isnan(similarities[static_cast<std::size_t>(frame)])) << frame;

      // A run where every pair registers succeeds again.
      g_failing.clear();
      // The same algorithm object runs again, so neither the Error status nor the list of failed
      // frames may carry over from the first run.
      algorithm->compute();
      EXPECT_EQ(algorithm->status(), Algorithm::Success);
    }
  }

  TEST_F(ImageSequenceRegistrationTest, ResetRestoresPosesAndDeformations)
  {
    auto initial = std::make_shared<IdentityDeformation>();
    // One deformation is enough for a deformable run to start. It sits on frame 3, in the middle
    // of the chain, so frames 1 and 2 have none at first and must be given one.
    sequence.setDeformation(initial, 3);
    // Copied before the run, because in this mode each registered frame takes over its
    // predecessor's pose and its own is lost from the sequence.
    std::vector<Eigen::Matrix4d> matrices;
    for (int i = 0; i < 5; ++i)
      matrices.push_back(sequence.matrix(i));
    Properties tree;
    tree.setParam("referenceMode", std::string("PreviousFrame"));
    auto algorithm = registration(kDeformableModel, tree);
    algorithm->compute();
    ASSERT_EQ(g_pairs.size(), 4u);
    for (int i = 1; i < 5; ++i)
      ASSERT_NE(sequence.deformation(i), nullptr) << "every registered frame got a clone: " << i;

    algorithm->reset();
    EXPECT_EQ(sequence.deformation(0), nullptr) << "the untouched first frame had none and has none";
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(sequence.matrix(i).isApprox(matrices[i])) << i;
    for (int i = 1; i < 5; ++i)
    {
      ASSERT_NE(sequence.deformation(i), nullptr) << "a deformable run resets to the identity: " << i;
      EXPECT_TRUE(sequence.deformation(i)->isIdentity()) << i;
    }
    // The local pointer keeps the initial deformation alive, so a new object cannot happen to get
    // the same address and the comparison is reliable.
    EXPECT_NE(sequence.sharedDeformation(3), initial) << "frame 3 got a fresh clone of its initial deformation";
  }

  // A set with a single image is refused, and so are two entries in the list, even when both are
  // the same valid sequence.
  TEST_F(ImageSequenceRegistrationTest, CreateCompatibleWantsOneSequence)
  {
    SharedImageSet single(std::shared_ptr<SharedImage>(makeImage<float>(4, 4, 4, smoothPattern)));
    EXPECT_TRUE(ImageSequenceRegistration::createCompatible(DataList{&sequence}, nullptr));
    EXPECT_FALSE(ImageSequenceRegistration::createCompatible(DataList{&single}, nullptr));
    EXPECT_FALSE(ImageSequenceRegistration::createCompatible(DataList{&sequence, &sequence}, nullptr));
  }

  // The example's translating sequence (2 mm per frame along x), registered with NCC on the CPU. Forwards every
  // step from the frame before is small and every frame is found, against frame 0 as against the previous frame.
  // Backwards against frame 0 the first frame processed (10 mm away) lies beyond the capture range of a start from
  // its own pose, and a frame not found must show it by its final similarity.
  TEST_F(ImageSequenceRegistrationTest, EveryFramesFinalSimilarityIsKeptAndShowsAFrameThatWasNotFound)
  {
    MotionSequencePhantom const phantom;
    std::unique_ptr<SharedImageSet> const moving = phantom.translating(6, 64, 2.0);
    struct Case
    {
      char const* mode;
      bool backwards;
      bool everyFrameFound;
    };
    for (Case const& c :
         {Case{"FixedFrame", false, true}, Case{"PreviousFrame", false, true}, Case{"FixedFrame", true, false}})
    {
      SCOPED_TRACE(testing::Message() << c.mode << (c.backwards ? " backwards" : ""));
      // Starts each case without any knowledge of the motion and wipes the poses that the previous
      // case found.
      for (int i = 0; i < moving->size(); ++i)
        moving->setMatrix(Eigen::Matrix4d::Identity(), i, false);
      Properties tree;
      tree.setParam("referenceMode", std::string(c.mode));
      tree.setParam("backwards", c.backwards);
      tree.setParam("verbose", false);
      Properties* model = tree.addSubProperties("ImageRegistration");
      model->setParam("Mode", std::string("Linear"));
      model->addSubProperties("Linear")->addSubProperties("SimilarityMeasureFactory")->setParam("device", 0);
      Log::ScopedCapture quiet;
      ImageSequenceRegistration algorithm(moving.get());
      algorithm.configure(&tree);
      algorithm.compute();

      std::vector<double> const& values = algorithm.finalSimilarities();
      ASSERT_EQ(values.size(), 6u);
      // Both modes use frame 0 as the start here, so it has no similarity. NaN keeps it apart from
      // a poor but real value.
      EXPECT_TRUE(std::isnan(values[0])) << "the reference frame is not registered";
      int lost = 0;
      for (int k = 1; k < 6; ++k)
      {
        // The translation column of the found pose. Frame k should have moved 2k mm along x, so
        // frame 3 is compared with (6, 0, 0).
        Eigen::Vector3d const shift = moving->matrix(k).block<3, 1>(0, 3);
        double const errorMm = (shift - Eigen::Vector3d(2.0 * k, 0.0, 0.0)).norm();
        // Holds for a lost frame too: its registration finished, only in the wrong place, so it
        // must report a low number and not NaN.
        ASSERT_FALSE(std::isnan(values[k])) << "frame " << k;
        if (c.everyFrameFound)
        {
          EXPECT_LT(errorMm, 0.2) << "frame " << k << ": " << shift.transpose();
        }
        // A found frame correlates almost perfectly, a lost one clearly less.
        if (errorMm < 0.2)
        {
          EXPECT_GT(values[k], 0.99) << "frame " << k;
        }
        else
        {
          ++lost;
          // The limits leave a gap from 0.9 to 0.99 that neither kind of frame may fall into, so a
          // threshold in between separates found from lost.
          EXPECT_LT(values[k], 0.9) << "frame " << k << " is " << errorMm << " mm off";
        }
      }
      // Checks both directions. The forward cases must lose no frame, and the backward case must
      // lose at least one, or the low-similarity check above would never have run.
      EXPECT_EQ(lost > 0, !c.everyFrameFound);
    }
  }
} // namespace ImageSequenceRegistrationTestFile
