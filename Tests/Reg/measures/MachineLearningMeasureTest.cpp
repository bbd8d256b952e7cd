// SPDX-License-Identifier: Apache-2.0
#include "MeasureTestSupport.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/measures/SimilarityMeasureML.h"

#include "TarvonixLib/algorithms/AlgorithmControllerFactory.h"
#include "TarvonixLib/algorithms/AlgorithmFactory.h"
#include "TarvonixLib/algorithms/TarvonixLibPlugin.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/Tensor.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginManager.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// What the stand-in models saw.
  struct ModelRecord
  {
    // Counted in the constructor, so asking `createCompatible` without an output pointer adds
    // nothing here.
    int created = 0;
    std::vector<std::string> configuredPaths;
    int runs = 0;
    int inputChannels = 0;
  };
  // Global because the models are made through the plug-in's factory and the tests hold no pointer
  // to them. It must be cleared before each use: `SetUp` does so for every test, and the first
  // test again for every case.
  ModelRecord g_record;

  /// Records its creation, configuration and runs; `Output` makes its answer.
  template <class Output>
  class RecordingModel final : public Algorithm
  {
  public:
    explicit RecordingModel(SharedImageSet* input)
      : m_input(input)
    {
      ++g_record.created;
    }
    // With a null `out` this only answers whether the data fits. Otherwise the new model goes out
    // as a raw pointer that the receiver has to delete.
    static bool createCompatible(DataList const& data, Algorithm** out)
    {
      SharedImageSet* set = data.singleImageSet();
      if (!set)
        return false;
      if (out)
        *out = new RecordingModel(set);
      return true;
    }
    void configure(Properties const* p) override
    {
      std::string path;
      bool print = true;
      // A path is recorded only if "Print on Log" comes with it and is off, so the list of paths
      // checked below also proves that the measure silences the model's logging.
      if (p && p->param("configPath", path) && p->param("Print on Log", print) && !print)
        g_record.configuredPaths.push_back(path);
    }
    void compute() override
    {
      ++g_record.runs;
      g_record.inputChannels = m_input->get(-1)->descriptor().channels;
    }
    // The answer is made here from the input, not in `compute`, so the input set must still be
    // alive when the output is taken.
    OwningDataList takeOutput() override { return Output::make(*m_input); }

  private:
    SharedImageSet* m_input;
  };

  /// A per-voxel answer: the moving feature channel minus the reference one, so that the mean tells whether the
  /// rendered input holds the pair.
  struct DifferenceImage
  {
    static OwningDataList make(SharedImageSet& input)
    {
      MemImage const& features = *input.mem(-1);
      auto out = TypedImage<float>::create(features.width(), features.height(), features.slices(), 1);
      // The two channels lie interleaved: voxel 3 has its reference value at element 6 and its
      // moving value at element 7. The output has one channel, so i counts both its voxels and its
      // elements.
      for (std::size_t i = 0; i < out->descriptor().numberOfPixels(); ++i)
        out->pointer()[i] = static_cast<float>(features.valueDouble(2 * i + 1) - features.valueDouble(2 * i));
      OwningDataList list;
      list.add(std::make_unique<SharedImageSet>(std::move(out)));
      return list;
    }
  };

  /// An image-wise answer of 0.75 after a data item that is not a tensor.
  struct Score
  {
    static OwningDataList make(SharedImageSet&)
    {
      OwningDataList list;
      // The empty set comes first so that a measure which simply took item 0 of the list would not
      // find the score.
      list.add(std::make_unique<SharedImageSet>());
      // The elements differ so that a wrong read shows: element (0, 1) would give 0.5 and the mean
      // 0.625, not 0.75.
      list.add(std::make_unique<Tensor<2>>(Tensor<2>::Shape{1, 2}, std::vector<double>{0.75, 0.5}));
      return list;
    }
  };

  class StandInPlugin final : public TarvonixLibPlugin
  {
  public:
    std::string author() const override { return "test"; }
    std::string description() const override { return "stand-in models"; }
    int init() override
    {
      // The two models give different answers, so the value of the measure tells which of them it
      // ran.
      auto factory = std::make_unique<AlgorithmFactory>("ML");
      factory->registerAlgorithm<RecordingModel<DifferenceImage>>("MachineLearningModel", "ML;Machine Learning Model");
      factory->registerAlgorithm<RecordingModel<Score>>("ImagewiseModel", "ML;Apply Imagewise Model");
      registerFactories(std::move(factory), nullptr, nullptr);
      return 0;
    }
  };

  class MachineLearningMeasure : public RegGLTest
  {
  protected:
    void SetUp() override
    {
      RegGLTest::SetUp();
      g_record = {};
      // A fatal failure here keeps the test body from running without the models.
      ASSERT_TRUE(PluginManager::get().registerStaticPlugin(std::make_unique<StandInPlugin>(), "Tarvonix.ML"));
    }
    void TearDown() override
    {
      // In the test that unloads the plug-ins itself this is a second call, with nothing left to
      // unload.
      PluginManager::get().unloadAll();
      RegGLTest::TearDown();
    }
  };

  /// A pairing function that stacks both images' channels (fills the given image or makes a new one).
  bool stack(SharedImage const* fixed, SharedImage const* moving, SharedImage*& result)
  {
    ImageDescriptor d = fixed->descriptor();
    d.channels = 2;
    auto image = MemImage::create(d);
    for (std::size_t i = 0; i < d.numberOfPixels(); ++i)
    {
      // The running pixel index is passed as x with y and z 0, which counts on rows and slices
      // following one another without gaps: in a 12 × 9 image index 13 is pixel (1, 1). The moving
      // image needs at least as many pixels as the fixed one.
      image->setValueDouble(fixed->mem()->valueDouble(i), static_cast<int>(i), 0, 0, 0);
      image->setValueDouble(moving->mem()->valueDouble(i), static_cast<int>(i), 0, 0, 1);
    }
    // An image passed in keeps its address and its owner. A new one is handed over through the
    // reference, and whoever receives it must delete it.
    if (result)
      result->assign(std::shared_ptr<Image>(std::move(image)));
    else
      result = new SharedImage(std::shared_ptr<Image>(std::move(image)));
    return true;
  }
} // namespace

TEST_F(MachineLearningMeasure, TakesTheImagewisePathOnlyFor2DImagesWithoutTransformer)
{
  struct Case
  {
    char const* name;
    Eigen::Vector3i size;
    bool withTransformer;
    bool imagewise;
  };
  // Each case after the first breaks one condition of the image-wise path: a transformer is given,
  // the height is 1, or there are several slices.
  Case const cases[] = {
      {"2-D without transformer", {12, 9, 1}, false, true},
      {"2-D with a transformer", {12, 9, 1}, true, false},
      {"height 1 without transformer", {12, 1, 1}, false, false},
      {"3-D without transformer", {12, 9, 4}, false, false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    g_record = {};
    // The offset of 0.1 keeps the column x = 0 from being zero. The moving image is 0.2 higher
    // everywhere, which is the mean difference expected on the rendered path.
    auto fixed = makeImage<float>(c.size.x(), c.size.y(), c.size.z(), [](int x, int, int) { return 0.1 * x + 0.1; });
    auto moving = makeImage<float>(c.size.x(), c.size.y(), c.size.z(), [](int x, int, int) { return 0.1 * x + 0.3; });
    ImageTransformer transformer(fixed.get(), moving.get());
    SimilarityMeasureML measure(fixed.get(), moving.get());
    measure.setPairingFunction(stack);
    measure.setPredictionModelConfig("model.xml");
    // The pairing function is set in every case but matters only without a transformer: the next
    // test renders its input and sets none.
    double const value = measure.compute(c.withTransformer ? &transformer : nullptr);
    EXPECT_EQ(g_record.created, 1);
    if (c.imagewise)
    {
      EXPECT_DOUBLE_EQ(value, 0.75) << "element (0, 0) of the first tensor";
      EXPECT_EQ(g_record.inputChannels, 2);
    }
    else
    {
      // The rendered features are (reference, moving) per voxel, so the model's mean is the mean difference
      // (no reference voxel is zero, so none is masked).
      EXPECT_NEAR(value, 0.2, 1e-5);
      EXPECT_EQ(g_record.inputChannels, 2);
    }
  }
}

// The path arrives once through the properties and then through the setter. Setting "a.xml" again
// must not configure the model a second time, while "b.xml" must reach the model that already
// exists: 3 + 1 + 1 runs, one creation, two configurations.
TEST_F(MachineLearningMeasure, InstantiatesOnceAndReconfiguresOnlyForAnotherPath)
{
  auto fixed = makeImage<float>(10, 8, 3, smoothPattern);
  auto moving = makeImage<float>(10, 8, 3, smoothPattern);
  SimilarityMeasureML measure(fixed.get(), moving.get());
  Properties p;
  p.setParam("predictionModel", std::string("a.xml"));
  measure.configure(&p);
  ImageTransformer transformer(fixed.get(), moving.get());
  for (int i = 0; i < 3; ++i)
    measure.compute(&transformer);
  measure.setPredictionModelConfig("a.xml");
  measure.compute(&transformer);
  measure.setPredictionModelConfig("b.xml");
  measure.compute(&transformer);
  EXPECT_EQ(g_record.created, 1);
  EXPECT_EQ(g_record.runs, 5);
  EXPECT_EQ(g_record.configuredPaths, (std::vector<std::string>{"a.xml", "b.xml"}));

  Properties written;
  measure.configuration(&written);
  std::string path;
  EXPECT_TRUE(written.param("predictionModel", path));
  EXPECT_EQ(path, "b.xml");
  EXPECT_FALSE(measure.supportsWeights());
}

TEST_F(MachineLearningMeasure, WithoutPairingFunctionOrPluginTheValueIsZeroAndSaidOnce)
{
  auto fixed = makeImage<float>(6, 5, 1, smoothPattern);
  auto moving = makeImage<float>(6, 5, 1, smoothPattern);
  {
    SimilarityMeasureML measure(fixed.get(), moving.get());
    Log::ScopedCapture capture;
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    EXPECT_EQ(g_record.created, 0) << "no model runs";
    // Two evaluations, one record: the measure remembers that it has already reported the error.
    ASSERT_EQ(capture.sink().records().size(), 1u);
    EXPECT_EQ(capture.sink().records().front().level, Log::Error);
    EXPECT_EQ(capture.sink().records().front().category, "SimilarityMeasureML");
  }
  // The fixture registered the plug-in, so it has to go before the second measure is evaluated.
  // The next test's `SetUp` registers it again.
  PluginManager::get().unloadAll();
  {
    SimilarityMeasureML measure(fixed.get(), moving.get());
    // With the pairing function set, the absent plug-in is the only reason left for a value of 0.
    measure.setPairingFunction(stack);
    Log::ScopedCapture capture;
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    EXPECT_TRUE(capture.sink().containsText("\"Tarvonix.ML\" is not loaded"));
  }
}

TEST_F(MachineLearningMeasure, PairMriUsResizesMapsAndMergesMovingFirst)
{
  // Both images are constant, so resizing cannot change their values and the checks see the
  // intensity mapping alone: 255 becomes 1 in channel 0, and half the fixed image's constant
  // becomes 0.5 in channel 1. One image is enlarged to 64 × 64, the other reduced.
  auto moving = makeImage<unsigned char>(32, 16, 1, [](int, int, int) { return 255.0; });
  auto fixed = makeImage<float>(128, 96, 1, [](int, int, int) { return 0.02288853284504463 / 2.0; });
  SharedImage* result = nullptr;
  ASSERT_TRUE(SimilarityMeasureML::pairMriUs(fixed.get(), moving.get(), result));
  // The call started from a null pointer, so the image it made belongs to the test.
  std::unique_ptr<SharedImage> owned(result);
  ImageDescriptor const& d = owned->descriptor();
  EXPECT_EQ(d.size(), Eigen::Vector3i(64, 64, 1));
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.spacing, Eigen::Vector3d::Ones());
  EXPECT_NEAR(owned->mem()->valueDouble(32, 32, 0, 0), 1.0, 1e-6);
  EXPECT_NEAR(owned->mem()->valueDouble(32, 32, 0, 1), 0.5, 1e-6);

  // A given image is filled in place.
  SharedImage* same = owned.get();
  ASSERT_TRUE(SimilarityMeasureML::pairMriUs(fixed.get(), moving.get(), same));
  // The pointer must not be exchanged, since `owned` still holds the image and deletes it.
  EXPECT_EQ(same, owned.get());

  SharedImage* none = nullptr;
  EXPECT_FALSE(SimilarityMeasureML::pairMriUs(nullptr, moving.get(), none));
  auto volume = makeImage<float>(8, 8, 3, smoothPattern);
  // Capturing starts after the call with the null image, so the error found below can only come
  // from the volume.
  Log::ScopedCapture capture;
  EXPECT_FALSE(SimilarityMeasureML::pairMriUs(fixed.get(), volume.get(), none));
  // Both failed calls leave the pointer null, so there is nothing to delete.
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(capture.sink().contains(Log::Error, "UsMriSimilarityNetworkAlgorithm::Concat2DImages",
                                      "Unable to concatenate images."));
}
