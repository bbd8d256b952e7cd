// SPDX-License-Identifier: Apache-2.0
#include "RegistrationTestSupport.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/LinkPose.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/deformations/IdentityDeformation.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace ImageRegistrationTestFile
{
  namespace
  {
    using TM = ImageRegistration::TransformationModel;
    // The test values must be free in the registry, and 101 must also be larger than the
    // registered models, because a test expects it at the back of the sorted list.
    constexpr TM kTestModel = static_cast<TM>(101);
    constexpr TM kDeformingModel = static_cast<TM>(102);

    /// Registers the plugin's models and measures once (again: the registries refuse repeats).
    void registerModelsQuietly()
    {
      // The registries are shared by the whole process, so from the second test on each
      // registration is a repeat that logs an error. The capture keeps those out of the output.
      Log::ScopedCapture quiet;
      RegAlgorithmFactory::registerTransformationModels();
      RegAlgorithmFactory::registerSimilarityMeasures();
    }

    // A negative `slices` gives a cube, and 1 gives a 2-D image. The caller owns the set and must
    // keep it alive as long as any registration that was given its raw pointer.
    std::unique_ptr<SharedImageSet> volume(int size, double spacing = 1.0, Data::Modality modality = Data::NoModality,
                                           int slices = -1)
    {
      auto set = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
          makeImage<float>(size, size, slices < 0 ? size : slices, smoothPattern, Eigen::Vector3d::Constant(spacing))));
      set->setModality(modality);
      set->setName("volume " + std::to_string(size));
      return set;
    }

    /// A model that moves nothing but writes a new deformation onto its moving set's current image.
    class DeformingRegistration : public LinearImageRegistration
    {
    public:
      using LinearImageRegistration::LinearImageRegistration;
      bool isDeformable() const override { return true; }
      void compute() override
      {
        // When preprocessing made copies, image2() is the copy and not the input, so the
        // deformation reaches the input only if the outer registration hands it over. A new object
        // per run lets a test recognise it by its pointer.
        image2()->setDeformation(std::make_shared<IdentityDeformation>());
        setStatus(Success);
      }
    };

    /// Model registry entries that a test adds and removes again.
    class ScopedModel
    {
    public:
      // A constructor's template arguments cannot be written out, so the unnamed pointer serves
      // only to deduce T. Callers pass a null pointer cast to the wanted type.
      template <class T>
      ScopedModel(TM model, std::string const& name, T*)
        : m_model(model)
      {
        // The result is dropped: if `model` is already taken, the older entry stays and the
        // destructor removes that one. Use a value that is free.
        ImageRegistration::registerTransformationModel<T>(model, name);
      }
      // Runs also when a failed ASSERT leaves the test early, so the entry does not leak into the
      // next test.
      ~ScopedModel() { ImageRegistration::unregisterTransformationModel(m_model); }

    private:
      TM m_model;
    };

    /// A registration model that measures on the CPU unless told otherwise.
    class CpuLinearRegistration : public LinearImageRegistration
    {
    public:
      CpuLinearRegistration(SharedImageSet* fixed, SharedImageSet* moving)
        : LinearImageRegistration(fixed, moving)
      {
        // The device is set in the constructor because ImageRegistration picks the measure and the
        // pre-application while it is itself being constructed. Setting it later would come too
        // late for that choice.
        similarityMeasureFactory().setDevice(Device::CPU);
      }
    };

    class ImageRegistrationTest : public ::testing::Test
    {
    protected:
      // The info lines are part of what is tested.
      void SetUp() override
      {
        registerModelsQuietly();
        // At a higher threshold the info lines that several tests look for could be dropped. The
        // level is global, so TearDown puts the old one back.
        Log::g_globalLevel = Log::Debug;
      }
      void TearDown() override { Log::g_globalLevel = m_savedLevel; }

    private:
      // Initialised when the fixture is constructed, which is before SetUp changes the level.
      // GoogleTest builds a new fixture for each test, so the value is read afresh each time.
      int const m_savedLevel = Log::g_globalLevel;

    protected:
      /// A registration of two small volumes on the CPU (SSD) whose optimiser visits only `script`.
      std::unique_ptr<ImageRegistration> cpuRegistration(SharedImageSet* a, SharedImageSet* b,
                                                         std::vector<std::vector<double>> script = {})
      {
        // Keeps raw pointers to `a` and `b`, so both must outlive the result.
        auto registration = std::make_unique<ImageRegistration>(a, b);
        registration->setVerbose(false);
        ParametricImageRegistration* inner = registration->parametric();
        inner->similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
        inner->similarityMeasureFactory().setDevice(Device::CPU);
        // Six parameters of a rigid pose. The first three are translations in mm: {1, 0, 0, 0, 0,
        // 0} moves the image by 1 mm along x. With an empty script no point is visited.
        registration->setOptimizer(std::make_shared<ScriptedOptimizer>(6, std::move(script)));
        return registration;
      }
    };
  } // namespace

  TEST_F(ImageRegistrationTest, TheRegistryListsNamesTestsAndRefusesDuplicates)
  {
    EXPECT_EQ(ImageRegistration::transformationModelName(ImageRegistration::Linear), "Linear");
    // An unknown model has an empty name; asking for it is no error.
    EXPECT_EQ(ImageRegistration::transformationModelName(kTestModel), "");
    auto const before = ImageRegistration::registeredTransformationModels();
    ASSERT_FALSE(before.empty());
    // The list is sorted by value, which is why the entry added below can be expected at its end.
    EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));

    {
      // The entry lives until the end of this block, and the checks after the block count on its
      // being gone.
      ScopedModel const model(kTestModel, "Test", static_cast<LinearImageRegistration*>(nullptr));
      EXPECT_EQ(ImageRegistration::transformationModelName(kTestModel), "Test");
      EXPECT_EQ(ImageRegistration::registeredTransformationModels().back(), kTestModel);

      Log::ScopedCapture capture;
      EXPECT_FALSE(ImageRegistration::registerTransformationModel<LinearImageRegistration>(kTestModel, "Other"));
      EXPECT_TRUE(capture.sink().contains(Log::Error, "",
                                          "There is already a registration registered for this TransformationModel!"));
      EXPECT_EQ(ImageRegistration::transformationModelName(kTestModel), "Test") << "the first entry stays";

      auto a = volume(6);
      auto b = volume(6);
      // One slice makes this a 2-D image, which must not be paired with a volume.
      auto flat = volume(6, 1.0, Data::NoModality, 1);
      EXPECT_TRUE(ImageRegistration::isTransformationModelCompatible(kTestModel, a.get(), b.get()));
      EXPECT_FALSE(ImageRegistration::isTransformationModelCompatible(kTestModel, a.get(), flat.get()));
    }
    // The ScopedModel has already removed the entry, so there is nothing left to unregister and
    // the call returns false.
    EXPECT_FALSE(ImageRegistration::unregisterTransformationModel(kTestModel));
    EXPECT_EQ(ImageRegistration::registeredTransformationModels(), before);
    auto a = volume(6);
    EXPECT_FALSE(ImageRegistration::isTransformationModelCompatible(kTestModel, a.get(), a.get()));
  }

  TEST_F(ImageRegistrationTest, UnknownModelsFallBackToLinearAndAMissingLinearThrows)
  {
    auto a = volume(6);
    auto b = volume(6);
    // kTestModel has no entry in this test, so the constructor has to fall back.
    ImageRegistration registration(a.get(), b.get(), kTestModel);
    EXPECT_EQ(registration.transformationModel(), ImageRegistration::Linear);

    {
      Log::ScopedCapture capture;
      Properties tree;
      // The tree names a model by its registered name, not by its number.
      tree.setParam("Mode", std::string("Nonsense"));
      registration.configure(&tree);
      EXPECT_TRUE(
          capture.sink().contains(Log::Error, "", "Invalid transformation model: Nonsense. Using Linear instead."));
      EXPECT_EQ(registration.transformationModel(), ImageRegistration::Linear);
    }

    // Linear is itself the fallback, so without it the constructor has nothing left to build.
    ImageRegistration::unregisterTransformationModel(ImageRegistration::Linear);
    EXPECT_THROW(ImageRegistration(a.get(), b.get(), ImageRegistration::Linear), std::runtime_error);
    // Puts the entry back into the process-wide registry. The check above is an EXPECT and not an
    // ASSERT, so this line is reached even if that check fails.
    ImageRegistration::registerTransformationModel<LinearImageRegistration>(ImageRegistration::Linear, "Linear");
  }

  TEST_F(ImageRegistrationTest, EachModelKeepsItsSettingsAcrossSwitchesAndRoleSwaps)
  {
    ScopedModel const model(kTestModel, "Test", static_cast<LinearImageRegistration*>(nullptr));
    auto a = volume(6);
    auto b = volume(6);
    ImageRegistration registration(a.get(), b.get());

    // The address of the inner object shows whether it was rebuilt.
    AbstractImageRegistration const* first = registration.registrationObject();
    registration.setTransformationModel(ImageRegistration::Linear);
    EXPECT_EQ(registration.registrationObject(), first) << "the same model with the same roles is kept";

    registration.parametric()->similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
    registration.setTransformationModel(kTestModel);
    // A model used for the first time starts from the default of its modality pair, here NCC, and
    // does not inherit the SSD set on Linear.
    EXPECT_EQ(registration.parametric()->similarityMeasure(), SimilarityMeasureFactory::NCC);
    registration.parametric()->similarityMeasureFactory().setMode(SimilarityMeasureFactory::SAD);
    registration.setTransformationModel(ImageRegistration::Linear);
    EXPECT_EQ(registration.parametric()->similarityMeasure(), SimilarityMeasureFactory::SSD);
    registration.setTransformationModel(kTestModel);
    EXPECT_EQ(registration.parametric()->similarityMeasure(), SimilarityMeasureFactory::SAD);

    // Making `a` the moving image turns `b` into the fixed one. The inner object takes the fixed
    // image as image1 and the moving one as image2, so its two inputs change places as well.
    registration.setMoving(a.get());
    EXPECT_EQ(registration.fixed(), b.get());
    EXPECT_EQ(registration.registrationObject()->image1(), b.get());
    EXPECT_EQ(registration.registrationObject()->image2(), a.get());
    EXPECT_EQ(registration.parametric()->similarityMeasure(), SimilarityMeasureFactory::SAD) << "kept over the swap";

    auto stranger = volume(6);
    Log::ScopedCapture capture;
    // A set that is neither input is refused with an error, and the roles stay as they were.
    registration.setFixed(stranger.get());
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Fixed image should be one of the two input images"));
    EXPECT_EQ(registration.fixed(), b.get());
  }

  TEST_F(ImageRegistrationTest, ModalityPairsChooseTheMeasureAndPreApplication)
  {
    struct Case
    {
      Data::Modality modality1;
      Data::Modality modality2;
      // Selects the registration model below; it is not set on the registration itself.
      Device device;
      SimilarityMeasureFactory::Mode mode;
      bool preApply;
    };
    using M = SimilarityMeasureFactory;
    // CT with MRI gives MI and ultrasound with CT or MRI gives LC2, in either order. The same
    // modality twice, or one that is unknown, gives NCC. Pre-application is expected in the row
    // with MI on the CPU and nowhere else.
    Case const cases[] = {
        {Data::CT, Data::MRI, Device::GL, M::MI, false},
        {Data::MRI, Data::CT, Device::CPU, M::MI, true},
        {Data::CT, Data::Ultrasound, Device::GL, M::LC2, false},
        {Data::Ultrasound, Data::MRI, Device::GL, M::LC2, false},
        {Data::CT, Data::CT, Device::GL, M::NCC, false},
        {Data::NoModality, Data::MRI, Device::GL, M::NCC, false},
    };
    ScopedModel const cpuModel(kTestModel, "CpuLinear", static_cast<CpuLinearRegistration*>(nullptr));
    for (Case const& c : cases)
    {
      SCOPED_TRACE(testing::Message() << c.modality1 << " with " << c.modality2);
      auto a = volume(6, 1.0, c.modality1);
      auto b = volume(6, 1.0, c.modality2);
      ImageRegistration registration(a.get(), b.get(),
                                     c.device == Device::CPU ? kTestModel : ImageRegistration::Linear);
      EXPECT_EQ(registration.parametric()->similarityMeasure(), c.mode);
      EXPECT_EQ(registration.parametric()->preApplyTransformation(), c.preApply);
    }
  }

  TEST_F(ImageRegistrationTest, StoredSettingsOverrideTheModalityDefaults)
  {
    ScopedModel const model(kTestModel, "Test", static_cast<LinearImageRegistration*>(nullptr));
    auto a = volume(6, 1.0, Data::CT);
    auto b = volume(6, 1.0, Data::MRI);
    ImageRegistration registration(a.get(), b.get());
    ASSERT_EQ(registration.parametric()->similarityMeasure(), SimilarityMeasureFactory::MI);
    // NCC differs from this pair's default. If the switch back to Linear applied the modality
    // defaults again, the last check would find MI.
    registration.parametric()->similarityMeasureFactory().setMode(SimilarityMeasureFactory::NCC);
    registration.setTransformationModel(kTestModel);
    registration.setTransformationModel(ImageRegistration::Linear);
    EXPECT_EQ(registration.parametric()->similarityMeasure(), SimilarityMeasureFactory::NCC);
  }

  TEST_F(ImageRegistrationTest, LinearSwitchesItsReferenceToAnUltrasoundImage2Only)
  {
    {
      auto a = volume(6, 1.0, Data::CT);
      auto b = volume(6, 1.0, Data::Ultrasound);
      // The capture has to start before the registration is built, because the switch is logged by
      // the constructor.
      Log::ScopedCapture capture;
      ImageRegistration registration(a.get(), b.get());
      EXPECT_EQ(registration.parametric()->reference(), b.get());
      EXPECT_TRUE(capture.sink().contains(Log::Info, "", "Switching reference to Ultrasound"));
    }
    {
      auto a = volume(6, 1.0, Data::Ultrasound);
      auto b = volume(6, 1.0, Data::CT);
      ImageRegistration registration(a.get(), b.get());
      // Image 1 is the reference to begin with, so an ultrasound image 1 needs no switch.
      EXPECT_EQ(registration.parametric()->reference(), a.get());
    }
  }

  TEST_F(ImageRegistrationTest, MemoryBudgetAndItsMinimum)
  {
    struct Case
    {
      long long video;
      long long system;
      int budget;
    };
    // The budget is in MB, and both memories have to be large enough for a step: 8 with 16 gives
    // 2048, but 8 with 15 drops to 1024. Plenty of system memory does not make up for little video
    // memory, as 3 with 64 still gives 768.
    for (Case const c :
         {Case{8, 16, 2048}, Case{8, 15, 1024}, Case{4, 8, 1024}, Case{3, 64, 768}, Case{2, 2, 768}, Case{1, 64, 512}})
      EXPECT_EQ(ImageRegistration::memoryBudgetForDevice(c.video, c.system), c.budget) << c.video << " " << c.system;

    auto a = volume(6);
    auto b = volume(6);
    ImageRegistration registration(a.get(), b.get());
    // The default depends on the machine, so only the smallest budget of the table can be
    // expected.
    EXPECT_GE(registration.maximumMemory(), 512);
    // The setter raises low values to 64, while a configured value is taken as it is. Other tests
    // use the tree for this reason, to get budgets small enough to restrict small images.
    registration.setMaximumMemory(10);
    EXPECT_EQ(registration.maximumMemory(), 64);
    Properties tree;
    tree.setParam("maxVRAM", 10);
    registration.configure(&tree);
    EXPECT_EQ(registration.maximumMemory(), 10);
  }

  TEST_F(ImageRegistrationTest, RestrictionArithmetic)
  {
    using V = Eigen::Vector3i;
    // The budget in voxels is MB · 1048576 / (4 · k). For 512 MB and k = 24 that is 5592405,
    // against 104857600 in the image. The cube root of the ratio is 0.376, so 512 becomes 192.7
    // and 400 becomes 150.6, each rounded to the nearest integer.
    EXPECT_EQ(ImageRegistration::restrictedDimensions(V(512, 512, 400), 512, 24), V(193, 193, 151));
    EXPECT_EQ(ImageRegistration::restrictedDimensions(V(512, 512, 400), 512, 3), V(385, 385, 301));
    EXPECT_EQ(ImageRegistration::restrictedDimensions(V(1000, 800, 1), 512, 24), V(1000, 800, 1)) << "fits already";
    // A single slice shrinks in its plane only, so the factor is a square root: 699050 voxels
    // allowed of 16000000 give 0.209, and 4000 becomes 836.
    EXPECT_EQ(ImageRegistration::restrictedDimensions(V(4000, 4000, 1), 64, 24), V(836, 836, 1));
  }

  TEST_F(ImageRegistrationTest, CreateCompatibleTakesTwoToFourImageSetsOfOneKind)
  {
    auto v1 = volume(6);
    auto v2 = volume(6);
    auto v3 = volume(6);
    auto v4 = volume(6);
    auto v5 = volume(6);
    auto flat = volume(6, 1.0, Data::NoModality, 1);
    // Lives on the stack like the sets above; the lists in the cases hold plain pointers to them.
    Mesh mesh;
    struct Case
    {
      char const* name;
      DataList data;
      bool compatible;
    };
    Case const cases[] = {
        {"one set", DataList{v1.get()}, false},
        {"two volumes", DataList{v1.get(), v2.get()}, true},
        {"four volumes", DataList{v1.get(), v2.get(), v3.get(), v4.get()}, true},
        {"five volumes", DataList{v1.get(), v2.get(), v3.get(), v4.get(), v5.get()}, false},
        {"a mesh among volumes", DataList{v1.get(), v2.get(), &mesh}, false},
        {"a 2-D image with a volume", DataList{v1.get(), flat.get()}, false},
    };
    for (Case const& c : cases)
    {
      // With a null second argument the call only answers the question and creates nothing.
      EXPECT_EQ(ImageRegistration::createCompatible(c.data, nullptr), c.compatible) << c.name;
      // Starts as null so that a refused list, which creates nothing, is told apart from an
      // accepted one.
      Algorithm* created = nullptr;
      EXPECT_EQ(ImageRegistration::createCompatible(c.data, &created), c.compatible) << c.name;
      // The caller owns what was created. The algorithm is deleted at the end of each round, while
      // the sets it points to are still alive.
      std::unique_ptr<Algorithm> owned(created);
      EXPECT_EQ(owned != nullptr, c.compatible) << c.name;
    }
  }

  TEST_F(ImageRegistrationTest, AConfigurationReproducesModelRolesAndInnerSettings)
  {
    ScopedModel const model(kTestModel, "Test", static_cast<LinearImageRegistration*>(nullptr));
    auto a = volume(6);
    auto b = volume(6);
    ImageRegistration source(a.get(), b.get());
    // The model has to be switched first: each model keeps its own settings, so a measure set
    // earlier would have stayed with Linear.
    source.setTransformationModel(kTestModel);
    source.setMoving(a.get());
    source.parametric()->similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
    source.setPreprocessingOptions(ImageRegistration::Normalization);
    source.setTargetRelativeSpacing(0.25);
    Properties tree;
    source.configuration(&tree);
    EXPECT_EQ(tree.paramOr<std::string>("Mode", ""), "Test");
    // The inner object's settings are stored in a subtree that bears the name of the model.
    ASSERT_NE(tree.subProperties("Test"), nullptr);

    // A new registration starts with Linear, image 2 moving and NCC, so the checks on model, roles
    // and measure fail if their entry is not read back. The model must still be registered here,
    // or configure would fall back to Linear.
    ImageRegistration copy(a.get(), b.get());
    copy.configure(&tree);
    EXPECT_EQ(copy.transformationModel(), kTestModel);
    EXPECT_EQ(copy.moving(), a.get());
    EXPECT_EQ(copy.registrationObject()->image2(), a.get());
    EXPECT_EQ(copy.parametric()->similarityMeasure(), SimilarityMeasureFactory::SSD);
    EXPECT_EQ(copy.preprocessingOptions(), ImageRegistration::Normalization);
    EXPECT_EQ(copy.targetRelativeSpacing(), 0.25);
  }

  TEST_F(ImageRegistrationTest, ATreeThatOnlySwapsTheRolesRebuildsTheInnerObject)
  {
    auto a = volume(6);
    auto b = volume(6);
    ImageRegistration registration(a.get(), b.get());
    Properties tree;
    // The tree has no "Mode", so no change of model can trigger the rebuild. If configure changed
    // only the role flag, the inner object would keep its images in the old order.
    tree.setParam("image2IsMoving", false);
    registration.configure(&tree);
    EXPECT_EQ(registration.moving(), a.get());
    EXPECT_EQ(registration.registrationObject()->image1(), b.get());
    EXPECT_EQ(registration.registrationObject()->image2(), a.get());
  }

  TEST_F(ImageRegistrationTest, WithoutPreprocessingTheInnerObjectWorksOnTheInputs)
  {
    auto a = volume(8);
    auto b = volume(8);
    auto registration = cpuRegistration(a.get(), b.get(), {{1, 0, 0, 0, 0, 0}});
    registration->setPreprocessingOptions(0);
    registration->compute();
    EXPECT_EQ(registration->status(), Algorithm::Success);
    // Null means that no copy was made and the input itself was registered.
    EXPECT_EQ(registration->image1Preprocessed(), nullptr);
    EXPECT_EQ(registration->image2Preprocessed(), nullptr);
    // The scripted point moved the moving input itself by 1 mm along x.
    EXPECT_NEAR(centreErrorMm(b->matrix(), Eigen::Matrix4d::Identity()), 1.0, 1e-9);
  }

  TEST_F(ImageRegistrationTest, APoseFoundOnCopiesLandsOnTheInputs)
  {
    auto a = volume(8);
    auto b = volume(8);
    // A start pose other than the identity shows that the result is built on the input's pose and
    // does not replace it.
    Eigen::Matrix4d const start = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 10));
    b->setMatrix(start);
    auto registration = cpuRegistration(a.get(), b.get(), {{0, 0, 2, 0, 0, 0}});
    registration->setPreprocessingOptions(ImageRegistration::Normalization);
    registration->compute();
    ASSERT_EQ(registration->status(), Algorithm::Success);
    ASSERT_NE(registration->image2Preprocessed(), nullptr);
    EXPECT_TRUE(registration->image2Preprocessed()->matrix().isApprox(b->matrix(), 1e-12));
    // The script moves by 2 mm from the start. A change that was lost would give 0 here, and one
    // applied twice would give 4.
    EXPECT_NEAR(centreErrorMm(b->matrix(), start), 2.0, 1e-9);
    // During the run the inner object worked on the copies. Afterwards it must point to the inputs
    // again, so that later calls on it act on those.
    EXPECT_EQ(registration->registrationObject()->image2(), b.get()) << "the inner object holds the inputs again";
    EXPECT_TRUE(a->matrix().isIdentity());
  }

  TEST_F(ImageRegistrationTest, ADeformationSetOnACopyEndsUpOnTheInput)
  {
    ScopedModel const model(kDeformingModel, "Deforming", static_cast<DeformingRegistration*>(nullptr));
    auto a = volume(8);
    auto b = volume(8);
    // Built directly and not by the helper, since this model neither measures nor optimises.
    ImageRegistration registration(a.get(), b.get(), kDeformingModel);
    registration.setVerbose(false);
    registration.setPreprocessingOptions(ImageRegistration::Normalization);
    registration.compute();
    ASSERT_EQ(registration.status(), Algorithm::Success);
    ASSERT_NE(registration.image2Preprocessed(), nullptr);
    ASSERT_NE(b->deformation(), nullptr);
    // The same object is shared by copy and input; it is not cloned.
    EXPECT_EQ(b->sharedDeformation(), registration.image2Preprocessed()->sharedDeformation());
    EXPECT_EQ(a->deformation(), nullptr);
  }

  TEST_F(ImageRegistrationTest, AFailingModelKeepsTheCopiesAndReportsItsStatus)
  {
    auto a = volume(8);
    auto b = volume(8);
    auto registration = cpuRegistration(a.get(), b.get());
    // The test keeps its own pointer to set the result code. This optimiser replaces the one the
    // helper installed.
    auto optimizer = std::make_shared<ScriptedOptimizer>(6, std::vector<std::vector<double>>{});
    optimizer->resultCode = -1; // a generic optimiser failure
    registration->setOptimizer(optimizer);
    registration->setPreprocessingOptions(ImageRegistration::Normalization);
    Log::ScopedCapture quiet;
    registration->compute();
    EXPECT_NE(registration->status(), Algorithm::Success);
    // The copies survive a failed run, so a caller can still look at what the model was given.
    EXPECT_NE(registration->image1Preprocessed(), nullptr);
    EXPECT_NE(registration->image2Preprocessed(), nullptr);
  }

  TEST_F(ImageRegistrationTest, TheCacheIsReusedOnlyWhileNothingItDependsOnChanged)
  {
    auto a = volume(16);
    auto b = volume(16);
    auto registration = cpuRegistration(a.get(), b.get());
    // A cache hit shows only as an info line, so the helper's quiet setting is undone.
    registration->setVerbose(true);
    // Normalization makes a copy of both images. That matters here, because with one copy alone
    // the cache is never hit.
    registration->setPreprocessingOptions(ImageRegistration::Caching | ImageRegistration::Normalization);

    auto cached = [&]
    {
      // A new capture for each call, so that the line of an earlier hit cannot be counted again.
      Log::ScopedCapture capture;
      EXPECT_TRUE(registration->computePreprocessing());
      return capture.sink().contains(Log::Info, "", "Using cached preprocessing");
    };
    EXPECT_FALSE(cached());
    EXPECT_TRUE(cached());

    // Settings of bits that are off do not matter; the others do.
    registration->setMaximumMemory(4000);
    registration->setTargetRelativeSpacing(0.3);
    EXPECT_TRUE(cached());
    // The option bits themselves are part of what the cache depends on. From here on the memory
    // budget counts too.
    registration->setPreprocessingOptions(registration->preprocessingOptions() | ImageRegistration::RestrictMemory);
    EXPECT_FALSE(cached());
    // 16³ voxels fit either budget, so the copies would come out the same. The changed setting
    // alone causes the miss.
    registration->setMaximumMemory(3000);
    EXPECT_FALSE(cached());
    EXPECT_TRUE(cached());

    registration->setMoving(a.get());
    EXPECT_FALSE(cached()) << "swapping the roles";
    EXPECT_TRUE(cached());

    // Marks the pixels as changed without touching them, and the mark alone is enough to make the
    // cache stale.
    a->get(-1)->setDirtyMem();
    EXPECT_FALSE(cached()) << "new pixels in an input";
    // The new image has the same size and pattern as the old one, so the miss comes from its being
    // another object. The call just before had refilled the cache.
    a->replace(0, std::shared_ptr<SharedImage>(makeImage<float>(16, 16, 16, smoothPattern)));
    EXPECT_FALSE(cached()) << "another image in an input";
    EXPECT_TRUE(cached());
  }

  TEST_F(ImageRegistrationTest, OneCopyAloneNeverHitsTheCache)
  {
    auto a = volume(32);
    auto b = volume(8);
    auto registration = cpuRegistration(a.get(), b.get());
    // Replaces the helper's SSD, because the voxel budget depends on the measure.
    registration->parametric()->similarityMeasureFactory().setMode(SimilarityMeasureFactory::LNCC);
    registration->setVerbose(true);
    Properties tree;
    tree.setParam("maxVRAM", 1); // 16384 voxels for LNCC: the 32³ reference is halved, the 8³ image fits
    registration->configure(&tree);
    // The second run is the one that matters: nothing changed since the first, and still no hit
    // may be reported.
    for (int run = 0; run < 2; ++run)
    {
      Log::ScopedCapture capture;
      ASSERT_TRUE(registration->computePreprocessing());
      EXPECT_FALSE(capture.sink().contains(Log::Info, "", "Using cached preprocessing"));
      ASSERT_NE(registration->image1Preprocessed(), nullptr);
      // 32³ is 32768 voxels, twice the budget of 16384. Each side shrinks by the cube root of 1/2,
      // about 0.794, so 32 becomes 25.4, rounded to 25.
      EXPECT_EQ(registration->image1Preprocessed()->get(-1)->descriptor().size(), Eigen::Vector3i(25, 25, 25));
      EXPECT_EQ(registration->image2Preprocessed(), nullptr);
    }
  }

  TEST_F(ImageRegistrationTest, SpacingAdjustmentResamplesTheFinerImageOrWarns)
  {
    struct Case
    {
      double spacing1;
      double spacing2;
      double expected1; // 0: no copy
      double expected2;
    };
    // In the first case the 0.5 mm image is resampled to 1 mm and the 2 mm image gets no copy. The
    // second is the mirror image: 1 mm becomes 2 mm beside 4 mm. With 1 and 1.5 mm neither image
    // is copied.
    for (Case const c : {Case{0.5, 2.0, 1.0, 0.0}, Case{4.0, 1.0, 0.0, 2.0}, Case{1.0, 1.5, 0.0, 0.0}})
    {
      SCOPED_TRACE(testing::Message() << c.spacing1 << " and " << c.spacing2);
      auto a = volume(8, c.spacing1);
      auto b = volume(8, c.spacing2);
      auto registration = cpuRegistration(a.get(), b.get());
      registration->setPreprocessingOptions(ImageRegistration::AdjustSpacing);
      Log::ScopedCapture capture;
      ASSERT_TRUE(registration->computePreprocessing());
      // A missing copy yields 0, which matches the 0 in the table, so one comparison covers both
      // outcomes.
      auto const spacingOf = [](SharedImageSet const* copy)
      { return copy ? copy->get(-1)->descriptor().spacing.x() : 0.0; };
      EXPECT_DOUBLE_EQ(spacingOf(registration->image1Preprocessed()), c.expected1);
      EXPECT_DOUBLE_EQ(spacingOf(registration->image2Preprocessed()), c.expected2);
      bool const warned =
          capture.sink().contains(Log::Warning, "", "undetermined spacing: resampling for a target spacing of: 1");
      // Comparing the two flags checks both directions: the warning must appear when no image was
      // resampled, and must be absent when one was.
      EXPECT_EQ(warned, c.expected1 == 0.0 && c.expected2 == 0.0);
    }
  }
} // namespace ImageRegistrationTestFile
