// SPDX-License-Identifier: Apache-2.0
// The built plugin as the host loads it: its algorithms are created by name through the factory registry.
#include "Support/RegistrationPhantom.h"

#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/Tensor.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginManager.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Tarvonix;

namespace
{
  // Fixture that loads the plugin before each test and unloads it afterwards, as gtest builds a
  // fresh fixture object per test. A test reaches the plugin's algorithms only through m_plugin
  // and the factory registry, mostly by way of run(). The algorithms and outputs a test holds as
  // locals are destroyed when its body ends, which is before TearDown unloads the plugin; keeping
  // one in a static or a fixture member would break that order.
  class MLPlugin : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      m_plugin = PluginManager::get().loadPlugin(TARVONIX_ML_PLUGIN_PATH);
      // A fatal failure here makes gtest skip the test body, so no test runs with a null m_plugin.
      ASSERT_TRUE(m_plugin);
    }
    void TearDown() override { PluginManager::get().unloadAll(); }

    /// Creates the plugin's algorithm `name` on the set, configures it with `settings` and runs it.
    std::unique_ptr<Algorithm> run(std::string const& name, SharedImageSet& set, Properties const& settings)
    {
      // Null means that the registry could not create the algorithm. A failed compute still
      // returns the object, so callers check both the pointer and status().
      std::unique_ptr<Algorithm> algorithm = FactoryRegistry::get().instantiateAlgorithm(m_plugin, name, {&set});
      if (!algorithm)
        return nullptr;
      // Several callers pass a temporary as `settings`, so this pointer is good only until the
      // caller's statement ends.
      algorithm->configure(&settings);
      algorithm->compute();
      return algorithm;
    }

    // Stores the value as text: settings("model", "7") holds the string 7, not a number.
    static Properties settings(std::string const& key, std::string const& value)
    {
      Properties p;
      p.setParam(key, value);
      return p;
    }

    PluginBase* m_plugin = nullptr;
  };

  Eigen::Vector3i const g_size(64, 64, 48);
  Eigen::Vector3d const g_spacing(2.5, 2.5, 3.0);

  // Built on the first call and then shared by the tests. Its extent is voxels times spacing, 160
  // x 160 x 144, so the sampled grid and the phantom cover the same size.
  Testing::RegistrationPhantom const& phantom()
  {
    static Testing::RegistrationPhantom const p(g_size.cast<double>().cwiseProduct(g_spacing));
    return p;
  }

  /// The phantom as the shipped examples store it: 8-bit, 200 for the full intensity.
  std::unique_ptr<SharedImageSet> phantomSet()
  {
    auto image = phantom().sample<unsigned char>(g_size, g_spacing, Eigen::Matrix4d::Identity(), 200.0);
    auto set = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::move(image)));
    // The DISA test expects this name with a suffix, "phantom_DISA".
    set->setName("phantom");
    return set;
  }

  // Compares sizes first, so that memcmp stays within both buffers. Bytes are stricter than float
  // equality: 0.0 and -0.0 differ, while NaNs with the same bits match. Shape and pixel type are
  // not compared.
  bool bitEqual(MemImage const& a, MemImage const& b)
  {
    return a.descriptor().byteSize() == b.descriptor().byteSize() &&
           std::memcmp(a.data(), b.data(), a.descriptor().byteSize()) == 0;
  }
} // namespace

TEST_F(MLPlugin, SegmentationModelsFindThePhantomsIntensityClasses)
{
  auto set = phantomSet();
  // The classes by the phantom's true intensity at the voxel centres: tissue, bright structures, brightest one.
  double const bands[3][2] = {{0.25, 0.5}, {0.5, 0.825}, {0.825, 10.0}};
  // Takes voxel indices to the coordinates in which the phantom is evaluated, so truth and
  // prediction are compared at the same points.
  Eigen::Matrix4d const pixelToImage = set->get()->descriptor().pixelToImageMatrix();
  for (char const* model : {"CTMRUS-AbdominalRegistration/CT-AbdominalSegmentation-Float.yaml",
                            "CTMRUS-AbdominalRegistration/MR-AbdominalSegmentation-Float-NoKidney.yaml",
                            "CTMRUS-AbdominalRegistration/3DUS-AbdominalSegmentation-Float.yaml"})
  {
    SCOPED_TRACE(model);
    auto algorithm = run("ML.MachineLearningModel", *set, settings("configPath", model));
    ASSERT_TRUE(algorithm);
    ASSERT_EQ(algorithm->status(), Algorithm::Success);
    std::unique_ptr<SharedImageSet> prediction = algorithm->takeOutput().extractFirstImage();
    ASSERT_TRUE(prediction);
    MemImage const& p = *prediction->mem();
    // Fatal because the loop below reads channels 0 to 2, one per class.
    ASSERT_EQ(p.channels(), 3);
    EXPECT_EQ(p.type(), PixelType::Float);
    EXPECT_TRUE(prediction->get()->matrix().isApprox(set->get()->matrix()));
    for (int k = 0; k < 3; ++k)
    {
      long long both = 0, truth = 0, predicted = 0;
      for (int z = 0; z < g_size.z(); ++z)
        for (int y = 0; y < g_size.y(); ++y)
          for (int x = 0; x < g_size.x(); ++x)
          {
            double const value = phantom()((pixelToImage * Eigen::Vector4d(x, y, z, 1)).head<3>());
            // The bands are half open, so a value belongs to one class at most: 0.5 falls into the
            // second, and 0.2 into none.
            bool const inClass = value >= bands[k][0] && value < bands[k][1];
            bool const found = p.valueDouble(x, y, z, k) > 0.5;
            both += inClass && found;
            truth += inClass;
            predicted += found;
          }
      // A class with hardly any voxels would make the overlap meaningless; this also keeps the
      // divisor below above zero.
      ASSERT_GT(truth, 50) << "class " << k;
      // Dice overlap, twice the shared voxels over the sum of both counts. With 100 true and 100
      // predicted voxels, 95 shared give 190 / 200 = 0.95 and pass, while 90 give exactly 0.9 and
      // fail.
      EXPECT_GT(2.0 * both / static_cast<double>(truth + predicted), 0.9) << "class " << k;
    }
  }
}

TEST_F(MLPlugin, TwoRunsGiveBitEqualOutputs)
{
  auto set = phantomSet();
  struct Case
  {
    char const* algorithm;
    Properties settings;
  };
  Case const cases[] = {
      {"ML.MachineLearningModel",
       settings("configPath", "CTMRUS-AbdominalRegistration/3DUS-AbdominalSegmentation-Float.yaml")},
      {"ML.DISAFeatures", Properties()},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.algorithm);
    // Each run creates its own algorithm object on the same input set, so the second cannot reuse
    // members of the first. Only the first output image is compared, which for DISA is the
    // descriptors.
    auto first = run(c.algorithm, *set, c.settings);
    auto second = run(c.algorithm, *set, c.settings);
    ASSERT_TRUE(first && second);
    auto a = first->takeOutput().extractFirstImage();
    auto b = second->takeOutput().extractFirstImage();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(bitEqual(*a->mem(), *b->mem()));
  }
}

TEST_F(MLPlugin, TheCorrelationModelGivesOneForIdenticalChannels)
{
  auto image = TypedImage<float>::create(17, 13, 1, 2);
  // Channels are interleaved, so pixel i sits at 2i and 2i + 1 and both get the same value. The
  // values must vary, since the correlation of a constant channel is undefined (zero variance).
  for (int i = 0; i < 17 * 13; ++i)
    image->pointer()[2 * i] = image->pointer()[2 * i + 1] = static_cast<float>(std::sin(0.3 * i) + 0.01 * i);
  SharedImageSet set(std::shared_ptr<SharedImage>(std::make_shared<SharedImage>(std::move(image))));
  auto algorithm = run("Apply Imagewise Model", set, settings("configPath", "ImagewiseCorrelation.xml"));
  ASSERT_TRUE(algorithm);
  ASSERT_EQ(algorithm->status(), Algorithm::Success);
  OwningDataList output = algorithm->takeOutput();
  ASSERT_EQ(output.size(), 1);
  // The cast gives null for an item of another type or rank, which the next assertion catches.
  auto const* tensor = dynamic_cast<Tensor<2>*>(output.getItem(0));
  ASSERT_TRUE(tensor);
  EXPECT_EQ(tensor->shape(), (Tensor<2>::Shape{1, 1}));
  EXPECT_NEAR((*tensor)(0, 0), 1.0, 1e-9);
}

TEST_F(MLPlugin, RefusedModelPathsFailAtComputeWithAnErrorLine)
{
  auto set = phantomSet();
  struct Case
  {
    char const* algorithm;
    char const* key;
    std::string path;
    char const* category;
  };
  // Mixes paths outside the model folders, a missing file, an empty path and a model of the wrong
  // kind. The log category is listed separately because it can differ from the algorithm's name,
  // as in the imagewise case.
  Case const cases[] = {
      {"ML.MachineLearningModel", "configPath", "/etc/passwd", "ML.MachineLearningModel"},
      {"ML.MachineLearningModel", "configPath", "../../../../etc/hostname", "ML.MachineLearningModel"},
      {"ML.MachineLearningModel", "configPath", "missing.xml", "ML.MachineLearningModel"},
      {"ML.MachineLearningModel", "configPath", "", "ML.MachineLearningModel"},
      {"Apply Imagewise Model", "configPath", "PixelwiseAbsoluteDifference.xml", "ML.ImagewiseModel"},
      {"ML.DISAFeatures", "modelPath", "/etc/passwd", "ML.DISAFeatures"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.path);
    // Created by hand instead of through run(), because the log has to be checked between
    // configure and compute.
    std::unique_ptr<Algorithm> algorithm =
        FactoryRegistry::get().instantiateAlgorithm(m_plugin, c.algorithm, {set.get()});
    ASSERT_TRUE(algorithm);
    Properties p = settings(c.key, c.path);
    // Needed by the DISA case, where this number goes together with modelPath; the other
    // algorithms get it too and must still fail with their one error line.
    p.setParam("model", std::string("9999"));
    // Starts after the creation, so lines logged while instantiating are not counted.
    Log::ScopedCapture capture;
    algorithm->configure(&p);
    EXPECT_TRUE(capture.sink().records().empty()) << "nothing is read before compute";
    algorithm->compute();
    EXPECT_NE(algorithm->status(), Algorithm::Success);
    // Fatal because front() below needs a record. One refusal must give exactly one line, not a
    // chain of follow-up errors.
    ASSERT_EQ(capture.sink().records().size(), 1u);
    EXPECT_EQ(capture.sink().records().front().level, Log::Error);
    EXPECT_EQ(capture.sink().records().front().category, c.category);
    EXPECT_TRUE(algorithm->takeOutput().empty());
  }
}

TEST_F(MLPlugin, DisaGivesDescriptorsAndTheCompanionAndTakesAModelMap)
{
  auto set = phantomSet();
  auto plain = run("ML.DISAFeatures", *set, Properties());
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status(), Algorithm::Success);
  OwningDataList output = plain->takeOutput();
  // Each call takes an image out of the list, so the second call returns the next one. The order
  // matters: descriptors first, then the companion, which equals the input byte for byte.
  auto descriptors = output.extractFirstImage();
  auto companion = output.extractFirstImage();
  ASSERT_TRUE(descriptors && companion);
  EXPECT_EQ(descriptors->name(), "phantom_DISA");
  EXPECT_EQ(descriptors->get()->descriptor().channels, 8);
  EXPECT_EQ(descriptors->get()->descriptor().size(), g_size);
  EXPECT_TRUE(bitEqual(*companion->mem(), *set->mem()));

  Properties withModel;
  withModel.setParam("model", std::string("9999"));
  withModel.setParam("modelPath", std::string("CTMRUS-AbdominalRegistration/CT-AbdominalSegmentation-Float.yaml"));
  auto mapped = run("ML.DISAFeatures", *set, withModel);
  ASSERT_EQ(mapped->status(), Algorithm::Success);
  // The model's three class channels are added to the 8 descriptor channels, giving 11.
  EXPECT_EQ(mapped->takeOutput().extractFirstImage()->get()->descriptor().channels, 8 + 3);

  Log::ScopedCapture capture;
  // No model path goes with this number, and the message must name the number that was refused.
  auto unknown = run("ML.DISAFeatures", *set, settings("model", "7"));
  EXPECT_NE(unknown->status(), Algorithm::Success);
  EXPECT_TRUE(capture.sink().containsText("Unknown model '7'"));
}
