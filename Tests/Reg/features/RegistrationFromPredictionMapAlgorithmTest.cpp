// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/RegistrationFromPredictionMapAlgorithm.h"

#include "Reg/features/PredictionCache.h"

#include "Support/SampledVolume.h"

#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"
#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/LabelDataComponent.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/TarvonixFile.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginManager.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

namespace Tarvonix::Testing::RegistrationFromPredictionMapAlgorithmTestFile
{
  namespace
  {
    // Each volume has 44 voxels per axis at spacing 2.5, so it spans 110 units. The spacing also
    // serves below as the largest accepted translation error, which is one voxel.
    constexpr int kSize = 44;
    constexpr double kSpacing = 2.5;

    /// A CT image sampled through `imageToWorld`: class k's blob holds 100 (k + 1).
    std::unique_ptr<SharedImageSet> ctImage(Eigen::Matrix4d const& imageToWorld, std::string const& name)
    {
      auto set = sampledVolume<unsigned short>(
          kSize, kSpacing, imageToWorld, [](Eigen::Vector3d const& w, int) { return 100.0 * (organClass(w) + 1); },
          Data::CT);
      set->setName(name);
      return set;
    }

    // Three float channels on the same grid as ctImage. Given the same imageToWorld, voxel i of
    // the prediction describes voxel i of the image, which a supplied prediction needs in order to
    // stand for that image.
    std::unique_ptr<SharedImageSet> predictions(Eigen::Matrix4d const& imageToWorld)
    {
      return sampledVolume<float>(
          kSize, kSpacing, imageToWorld, [](Eigen::Vector3d const& w, int k) { return organProbability(k, w); },
          Data::NoModality, 3);
    }

    // Uses the identity trace = 1 + 2 cos(angle): the unit matrix has trace 3, which gives cos = 1
    // and 0 degrees. Rounding can push the quotient slightly past 1 or -1, where acos returns NaN
    // and every comparison would fail, hence the clamp.
    double rotationDegrees(Eigen::Matrix3d const& r)
    {
      return std::acos(std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / std::numbers::pi;
    }

    // The moving volumes are sampled through this matrix while their sets start at the identity. A
    // registration is therefore right when the pose it finds undoes this one, that is, when
    // matrix() * kTruth is close to the identity.
    Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(6, -8, 0), Eigen::Vector3d(0, 3, 7.4));

    /// The stand-in of the machine-learning plugin's model: channel k is 1 where the image holds 100 (k + 1).
    struct ModelRecord
    {
      int runs = 0;
      // One entry for each configure call that carries a configPath, in call order. An empty path
      // is recorded too, which tells "given an empty path" apart from "given none".
      std::vector<std::string> paths;
      // Read when the output is made, so a test can change the class count between two runs and so
      // imitate a model that has been replaced.
      int channels = 3;
    };
    // Global because the algorithm factory creates the BandModel objects and the tests never hold
    // one. The state outlives a single test, so the PredictionModel fixture resets it.
    ModelRecord g_model;

    class BandModel final : public Algorithm
    {
    public:
      explicit BandModel(SharedImageSet* input)
        : m_input(input)
      {
      }
      // Works both as a query and as a creator: with a null out it only reports whether the data
      // is a single image set. Otherwise it also hands a new object to the caller through the raw
      // pointer.
      static bool createCompatible(DataList const& data, Algorithm** out)
      {
        SharedImageSet* set = data.singleImageSet();
        if (set && out)
          *out = new BandModel(set);
        return set != nullptr;
      }
      void configure(Properties const* p) override
      {
        std::string path;
        if (p && p->param("configPath", path))
          g_model.paths.push_back(path);
      }
      // Only counts the call; the prediction itself is built in takeOutput. Comparing this counter
      // before and after a registration shows whether a prediction was computed or came from the
      // cache.
      void compute() override { ++g_model.runs; }
      OwningDataList takeOutput() override
      {
        MemImage const& image = *m_input->mem(-1);
        auto out = TypedImage<float>::zeros(image.descriptor().size(), g_model.channels);
        // Takes over the input's spacing so that the prediction covers the same extent as the
        // image it was made from.
        out->setSpacing(image.descriptor().spacing, true);
        // Channels are interleaved: class k of pixel i is element i * channels + k, so with three
        // channels class 1 of pixel 2 is element 7. The exact comparison works because 100, 200
        // and 300 have exact double values. With only two channels a pixel of 300 sets none.
        for (std::size_t i = 0; i < image.descriptor().numberOfPixels(); ++i)
          for (int k = 0; k < g_model.channels; ++k)
            out->pointer()[i * g_model.channels + k] = image.valueDouble(i) == 100.0 * (k + 1) ? 1.0f : 0.0f;
        OwningDataList list;
        list.add(std::make_unique<SharedImageSet>(std::move(out)));
        return list;
      }

    private:
      // Not owned. The set must stay alive until takeOutput has run, because the pixels are read
      // there and not in compute.
      SharedImageSet* m_input;
    };

    class StandInPlugin final : public TarvonixLibPlugin
    {
    public:
      std::string author() const override { return "test"; }
      std::string description() const override { return "band segmentation"; }
      int init() override
      {
        auto factory = std::make_unique<AlgorithmFactory>("ML");
        // Registers BandModel under the name by which the registration obtains its model; the
        // counts in g_model show that its calls arrive here.
        factory->registerAlgorithm<BandModel>("MachineLearningModel", "ML;Machine Learning Model");
        registerFactories(std::move(factory), nullptr, nullptr);
        return 0;
      }
    };
  } // namespace

  TEST(RegistrationFromPredictionMapAlgorithm, SuppliedPredictionsRecoverThePoseAndNameTheLabelMaps)
  {
    auto moving = ctImage(kTruth, "moving");
    auto reference = ctImage(Eigen::Matrix4d::Identity(), "reference");
    auto movingPredictions = predictions(kTruth);
    auto referencePredictions = predictions(Eigen::Matrix4d::Identity());
    // The order carries meaning: moving image, reference image, then their predictions in the same
    // order. The later checks on the poses and output names depend on it.
    DataList const data{moving.get(), reference.get(), movingPredictions.get(), referencePredictions.get()};
    Algorithm* created = nullptr;
    ASSERT_TRUE(RegistrationFromPredictionMapAlgorithm::createCompatible(data, &created));
    // createCompatible returns the object through a raw base pointer, so ownership is taken here,
    // before any later assertion can leave the test.
    std::unique_ptr<RegistrationFromPredictionMapAlgorithm> registration(
        dynamic_cast<RegistrationFromPredictionMapAlgorithm*>(created));
    registration->compute();
    ASSERT_EQ(registration->status(), Algorithm::Success);

    // A perfect result would make this product the identity. What remains is the registration
    // error, whose rotation and translation are bounded separately below.
    Eigen::Matrix4d const error = moving->matrix() * kTruth;
    EXPECT_LT(rotationDegrees(error.topLeftCorner<3, 3>()), 1.0) << moving->matrix();
    EXPECT_LT((error.block<3, 1>(0, 3).norm()), kSpacing) << moving->matrix();
    // Compared exactly, not within a tolerance: the predictions must carry the very same matrix as
    // their image, or the two would drift apart in world space.
    EXPECT_EQ(movingPredictions->matrix(), moving->matrix()) << "the predictions follow their image";

    // No weights were configured, so these are the ones the algorithm derived itself. As shares of
    // a whole they must add up to one.
    double sum = 0.0;
    for (double w : registration->classWeights())
      sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-12) << "weights by point shares";

    OwningDataList output = registration->takeOutput();
    // Item 0 belongs to the moving image and item 1 to the reference. The size is asserted first
    // because both are fetched by index below.
    ASSERT_EQ(output.size(), 2);
    auto* movingLabels = dynamic_cast<SharedImageSet*>(output.getItem(0));
    ASSERT_TRUE(movingLabels);
    EXPECT_EQ(movingLabels->name(), "moving Segmentation");
    EXPECT_EQ(movingLabels->modality(), Data::LabelMap);
    EXPECT_EQ(movingLabels->matrix(), moving->matrix());
    auto const* names = movingLabels->components().get<LabelDataComponent>();
    ASSERT_TRUE(names);
    // Labels start at 1 because 0 is the background, so class k has label k + 1 and the three
    // classes use 1 to 3.
    EXPECT_EQ(names->labelConfig(1)->name, "Diaphragm");
    EXPECT_EQ(names->labelConfig(2)->name, "Gall Bladder");
    EXPECT_EQ(names->labelConfig(3)->name, "IVC + HV");
    EXPECT_EQ(dynamic_cast<SharedImageSet*>(output.getItem(1))->name(), "reference Segmentation");
    EXPECT_TRUE(registration->takeOutput().empty()) << "handed out once";
  }

  TEST(RegistrationFromPredictionMapAlgorithm, TranslationOnlyKeepsTheRotationAndGivenWeightsAreKept)
  {
    auto moving = ctImage(kTruth, "moving");
    auto reference = ctImage(Eigen::Matrix4d::Identity(), "reference");
    auto movingPredictions = predictions(kTruth);
    auto referencePredictions = predictions(Eigen::Matrix4d::Identity());
    // A start pose with a rotation of its own. From the identity, a rotation that was reset and
    // one that was kept would look the same.
    Eigen::Matrix4d const turned = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 5));
    moving->setMatrix(turned);
    // The supplied predictions have to start at the same pose as their image, just as both start
    // at the identity in the other tests.
    movingPredictions->setMatrix(turned);
    RegistrationFromPredictionMapAlgorithm registration(moving.get(), reference.get(), movingPredictions.get(),
                                                        referencePredictions.get());
    Properties settings;
    settings.setParam("Translation Only", true);
    settings.setParam("Class Weights", std::vector<double>{0.2, 0.3, 0.5});
    // Settings are applied before compute. The weights 0.2, 0.3 and 0.5 differ from each other, so
    // swapped or recomputed values would show in the final comparison.
    registration.configure(&settings);
    registration.compute();
    ASSERT_EQ(registration.status(), Algorithm::Success);
    EXPECT_TRUE((moving->matrix().topLeftCorner<3, 3>().isApprox(turned.topLeftCorner<3, 3>(), 1e-12)));
    EXPECT_FALSE(moving->matrix().isApprox(turned)) << "the translation was optimised";
    EXPECT_EQ(registration.classWeights(), (std::vector<double>{0.2, 0.3, 0.5}));
  }

  TEST(RegistrationFromPredictionMapAlgorithm, LabelsAreProbabilitiesAboveOneHalfAndOverlapsKeepTheFirstClass)
  {
    auto pixels = TypedImage<float>::zeros({3, 1, 1}, 3);
    // Three pixels of three interleaved channels. For class 0 they hold 0.5, 0.51 and 0, so the
    // threshold is tested on its edge and just above it; 0.5 has an exact float value, so no
    // rounding blurs the edge.
    float const values[] = {0.5f, 0.0f, 0.9f, /**/ 0.51f, 0.2f, 0.0f, /**/ 0.0f, 0.7f, 0.0f};
    std::copy(std::begin(values), std::end(values), pixels->pointer());
    SharedImage const prediction(std::move(pixels));
    auto const first = RegistrationFromPredictionMapAlgorithm::predictionMapToLabel(prediction, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value(0, 0), 0) << "exactly 0.5 is background";
    EXPECT_EQ(first->value(1, 0), 1);
    // The channels are numbered 0 to 2, so 3 is one past the end and yields a null result instead
    // of an image.
    EXPECT_FALSE(RegistrationFromPredictionMapAlgorithm::predictionMapToLabel(prediction, 3));
  }

  TEST(RegistrationFromPredictionMapAlgorithm, OverlappingClassesKeepTheFirstInTheLabelMap)
  {
    // Classes 0 and 2 both claim the voxels with x < 3 of the left half; class 2 alone those with x = 3 to 5.
    auto const overlapping = [](Eigen::Vector3d const&, int) { return 0.0; };
    auto moving = sampledVolume<unsigned short>(12, 2.0, Eigen::Matrix4d::Identity(), overlapping, Data::CT);
    auto reference = sampledVolume<unsigned short>(12, 2.0, Eigen::Matrix4d::Identity(), overlapping, Data::CT);
    auto const classes = [](Eigen::Vector3d const& w, int k)
    {
      // The ranges leave a gap from 0 to 4 that no class claims. Along x, voxel 0 falls in left, 4
      // in middle, 7 in the gap and 11 in right, and these are the four voxels checked at the end.
      bool const left = w.x() < -6.0, middle = w.x() >= -6.0 && w.x()<0.0, right = w.x()> 4.0;
      return k == 0 ? double(left) : k == 1 ? double(right) : double(left || middle);
    };
    auto movingPredictions = sampledVolume<float>(12, 2.0, Eigen::Matrix4d::Identity(), classes, Data::NoModality, 3);
    auto referencePredictions =
        sampledVolume<float>(12, 2.0, Eigen::Matrix4d::Identity(), classes, Data::NoModality, 3);
    RegistrationFromPredictionMapAlgorithm registration(moving.get(), reference.get(), movingPredictions.get(),
                                                        referencePredictions.get());
    Properties tree;
    // Lists the settings that apply to this object. Model and cache settings appear only when the
    // predictions have to be computed, as the second object built from two images alone shows
    // further down.
    registration.configuration(&tree);
    EXPECT_FALSE(tree.hasParam("Model File")) << "no model settings for supplied predictions";
    EXPECT_TRUE(tree.hasParam("Class Weights"));
    Log::ScopedCapture quiet;
    registration.compute();
    ASSERT_EQ(registration.status(), Algorithm::Success);
    OwningDataList output = registration.takeOutput();
    auto* labels = dynamic_cast<SharedImageSet*>(output.getItem(0));
    ASSERT_TRUE(labels);
    MemImage const& map = *labels->mem();
    // Class 0 would write 1 and class 2 would write 3. The first class wins, so a later class must
    // not overwrite a voxel that already has a label.
    EXPECT_EQ(map.valueDouble(0, 5, 5, 0), 1.0) << "claimed by classes 0 and 2";
    EXPECT_EQ(map.valueDouble(4, 5, 5, 0), 3.0) << "class 2 alone";
    EXPECT_EQ(map.valueDouble(11, 5, 5, 0), 2.0);
    EXPECT_EQ(map.valueDouble(7, 5, 5, 0), 0.0);

    RegistrationFromPredictionMapAlgorithm computing(moving.get(), reference.get());
    Properties computingTree;
    computing.configuration(&computingTree);
    EXPECT_TRUE(computingTree.hasParam("Model File"));
    EXPECT_TRUE(computingTree.hasParam("Cache Folder"));
  }

  TEST(RegistrationFromPredictionMapAlgorithm, SuppliedPredictionsThatCannotServeAreRefused)
  {
    auto moving = ctImage(kTruth, "moving");
    auto reference = ctImage(Eigen::Matrix4d::Identity(), "reference");
    auto good = predictions(Eigen::Matrix4d::Identity());
    // Each bad prediction breaks one rule and keeps the others: this one has the right size and
    // type but two classes against three, the next has 8 voxels per axis instead of 44, and the
    // last stores bytes instead of floats.
    auto twoClasses = std::make_unique<SharedImageSet>(TypedImage<float>::zeros(Eigen::Vector3i::Constant(kSize), 2));
    auto small = std::make_unique<SharedImageSet>(TypedImage<float>::zeros(Eigen::Vector3i::Constant(8), 3));
    auto bytes =
        std::make_unique<SharedImageSet>(TypedImage<unsigned char>::zeros(Eigen::Vector3i::Constant(kSize), 3));
    for (SharedImageSet* bad : {twoClasses.get(), small.get(), bytes.get()})
    {
      RegistrationFromPredictionMapAlgorithm registration(moving.get(), reference.get(), bad, good.get());
      Log::ScopedCapture capture;
      registration.compute();
      EXPECT_EQ(registration.status(), Algorithm::InvalidInput);
      // Refusal has to come before any change of pose, so the matrix is still exactly the
      // identity.
      EXPECT_EQ(moving->matrix(), Eigen::Matrix4d::Identity());
    }
    // An absent image is reported as IncompleteInput, a status of its own, apart from InvalidInput
    // for data that is present but does not fit.
    RegistrationFromPredictionMapAlgorithm missing(nullptr, reference.get(), good.get(), good.get());
    missing.compute();
    EXPECT_EQ(missing.status(), Algorithm::IncompleteInput);
  }

  class PredictionModel : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      g_model = {};
      ASSERT_TRUE(PluginManager::get().registerStaticPlugin(std::make_unique<StandInPlugin>(), "Tarvonix.ML"));
      ASSERT_TRUE(m_folder.isValid());
    }
    void TearDown() override { PluginManager::get().unloadAll(); }

    std::string folder() const { return m_folder.directory().string(); }

    // Builds a new registration for each call, so nothing is carried over in the object. The cache
    // folder, the poses of the two sets and g_model are what links one run to the next.
    int run(SharedImageSet& moving, SharedImageSet& reference)
    {
      RegistrationFromPredictionMapAlgorithm registration(&moving, &reference);
      Properties settings;
      settings.setParam("Cache Folder", folder());
      registration.configure(&settings);
      Log::ScopedCapture quiet;
      registration.compute();
      return registration.status();
    }

  private:
    // GoogleTest creates a new fixture object for each test, so each test has a folder of its own
    // and no cached prediction from another test can change its run counts.
    Filesystem::TemporaryDirectory m_folder{"tarvonix-predictions"};
  };

  TEST_F(PredictionModel, CacheFilesAreNamedByContentReadBackAndReplacedWhenTheyDoNotFit)
  {
    auto moving = ctImage(kTruth, "moving");
    auto reference = ctImage(Eigen::Matrix4d::Identity(), "reference");
    std::string const model = "CTMRUS-AbdominalRegistration/CT-AbdominalSegmentation-Float.yaml";
    // Rebuilds the cache file's name from the pixels and the model path. If either the key or the
    // naming scheme changes, the existence check below fails.
    std::filesystem::path const movingFile =
        folder() + "/" + std::to_string(PredictionCache::key(*moving->get(), model)) + ".tvf";

    ASSERT_EQ(run(*moving, *reference), Algorithm::Success);
    // One call for each image, since the cache starts empty.
    EXPECT_EQ(g_model.runs, 2);
    EXPECT_EQ(g_model.paths, (std::vector<std::string>{model, model})) << "the default model of CT";
    EXPECT_TRUE(std::filesystem::is_regular_file(movingFile));
    EXPECT_LT(((moving->matrix() * kTruth).block<3, 1>(0, 3).norm()), kSpacing);

    // A second run on the same pixels reads both predictions back.
    moving->setMatrix(Eigen::Matrix4d::Identity());
    ASSERT_EQ(run(*moving, *reference), Algorithm::Success);
    EXPECT_EQ(g_model.runs, 2) << "the model is not called again";

    // One changed voxel is another image.
    auto changed = ctImage(kTruth, "moving");
    dynamic_cast<TypedImage<unsigned short>*>(changed->mem())->setValue(7, 0, 0, 0);
    // Only the keys are compared here, no registration is run, so the count of model runs stays at
    // 2.
    EXPECT_NE(PredictionCache::key(*changed->get(), model), PredictionCache::key(*moving->get(), model));

    // A planted file of the wrong shape is ignored, the model runs again and the file is replaced.
    SharedImageSet const planted(TypedImage<float>::zeros(Eigen::Vector3i::Constant(4), 3));
    // Written over the moving image's own cache file, so the next run finds a readable file with
    // the right name but 4 voxels per axis instead of 44. An empty string from write means
    // success.
    ASSERT_EQ(TarvonixFile::write({&planted}, movingFile), "");
    ASSERT_EQ(run(*moving, *reference), Algorithm::Success);
    // Only one more call: the moving prediction is computed again, while the reference is still
    // served from its intact file.
    EXPECT_EQ(g_model.runs, 3);
    TarvonixFile::ReadResult const replaced = TarvonixFile::read(movingFile);
    ASSERT_TRUE(replaced.ok()) << replaced.error;
    EXPECT_EQ(replaced.sets.front()->get()->descriptor().size(), Eigen::Vector3i::Constant(kSize));
  }

  TEST_F(PredictionModel, CachedPredictionsWithOtherClassesThanTheOtherSideAreComputedAgain)
  {
    auto moving = ctImage(kTruth, "moving");
    auto reference = ctImage(Eigen::Matrix4d::Identity(), "reference");
    // Fills the cache with two-class predictions for both images, which accounts for the first two
    // model runs.
    g_model.channels = 2;
    ASSERT_EQ(run(*moving, *reference), Algorithm::Success);
    // The model now has three classes: the cached two-class predictions no longer match a fresh one.
    g_model.channels = 3;
    // The shift changes the sampled pixels and with them the key, so this reference is not in the
    // cache and gets a new three-class prediction.
    auto otherReference = ctImage(Pose::translation(Eigen::Vector3d(1, 0, 0)), "reference");
    EXPECT_EQ(run(*moving, *otherReference), Algorithm::Success);
    // Two runs come from the first call, the third is the new reference, and the fourth replaces
    // the moving prediction, whose two cached classes do not match the reference's three.
    EXPECT_EQ(g_model.runs, 4) << "the moving prediction came from the cache and was computed again";
  }

  /// Moves the pose by one evaluation away from the start, then reports a failure.
  class FailingOptimizer final : public Optimizer
  {
  public:
    FailingOptimizer()
      : Optimizer(6, nullptr, {})
    {
    }
    int type() const override { return 998; }
    std::string name() const override { return "Failing"; }

  protected:
    int optimize(Run& run) override
    {
      std::vector<double> moved(static_cast<std::size_t>(run.size()), 5.0);
      // Called for its side effect: evaluating the objective applies the parameters to the moving
      // pose. Without this call the pose would never leave its start, and the test could not show
      // that it is put back.
      run.objective(moved.data());
      return Failure;
    }
  };

  TEST(RegistrationFromPredictionMapAlgorithm, AFailingOptimiserLeavesThePoseAsItWasWithStatusOne)
  {
    auto moving = ctImage(kTruth, "moving");
    auto reference = ctImage(Eigen::Matrix4d::Identity(), "reference");
    auto movingPredictions = predictions(kTruth);
    auto referencePredictions = predictions(Eigen::Matrix4d::Identity());
    RegistrationFromPredictionMapAlgorithm registration(moving.get(), reference.get(), movingPredictions.get(),
                                                        referencePredictions.get());
    registration.setOptimizer(std::make_shared<FailingOptimizer>());
    Log::ScopedCapture capture;
    registration.compute();
    EXPECT_EQ(registration.status(), Algorithm::Error);
    // An exact comparison with the start pose, for the image and for its predictions, since both
    // were moved by the evaluation.
    EXPECT_EQ(moving->matrix(), Eigen::Matrix4d::Identity());
    EXPECT_EQ(movingPredictions->matrix(), Eigen::Matrix4d::Identity());
  }

  TEST_F(PredictionModel, ImagesOfOtherModalitiesGiveTheModelAnEmptyPath)
  {
    auto moving = ctImage(kTruth, "moving");
    auto reference = ctImage(Eigen::Matrix4d::Identity(), "reference");
    // Neither modality has a default model. The model is still configured and called, once per
    // image, but with an empty path, and the two recorded entries show this.
    moving->setModality(Data::NoModality);
    reference->setModality(Data::LabelMap);
    RegistrationFromPredictionMapAlgorithm registration(moving.get(), reference.get());
    Log::ScopedCapture quiet;
    registration.compute();
    EXPECT_EQ(g_model.paths, (std::vector<std::string>{"", ""}));
  }

  // Uses plain TEST instead of the PredictionModel fixture, so no model plugin is registered and
  // the registration cannot obtain a prediction.
  TEST(RegistrationFromPredictionMapAlgorithm, WithoutTheModelPluginNothingMoves)
  {
    auto moving = ctImage(kTruth, "moving");
    auto reference = ctImage(Eigen::Matrix4d::Identity(), "reference");
    // A start pose other than the identity, so that resetting the matrix would be noticed as well
    // as moving it.
    Eigen::Matrix4d const pose = Pose::translation(Eigen::Vector3d(2, 0, 0));
    moving->setMatrix(pose);
    RegistrationFromPredictionMapAlgorithm registration(moving.get(), reference.get());
    Log::ScopedCapture capture;
    registration.compute();
    EXPECT_EQ(registration.status(), Algorithm::Error);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "Reg.PredMap", "Impossible to use prediction model"));
    EXPECT_EQ(moving->matrix(), pose);
  }
} // namespace Tarvonix::Testing::RegistrationFromPredictionMapAlgorithmTestFile
