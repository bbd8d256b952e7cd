// SPDX-License-Identifier: Apache-2.0
#include "TarvonixML/ModelLocator.h"
#include "TarvonixML/DenseNetwork.h"
#include "TarvonixML/PixelwiseModel.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using namespace Tarvonix;
using namespace Tarvonix::ML;

namespace
{
  /// A folder of its own under the system's temporary folder, removed afterwards.
  class ScratchFolder
  {
  public:
    // The random number in the name keeps test processes that run at the same time out of each
    // other's folders.
    ScratchFolder()
      : m_path(fs::temp_directory_path() / ("tarvonix-ml-" + std::to_string(std::random_device{}())))
    {
      fs::create_directories(m_path);
    }
    // Runs also when a failed ASSERT leaves the test early. remove_all deletes a symbolic link
    // itself and does not follow it to its target.
    ~ScratchFolder() { fs::remove_all(m_path); }
    fs::path const& path() const { return m_path; }

  private:
    fs::path m_path;
  };

  // Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes as
  // given, and the temporary stream closes at the end of its statement, so the file is complete on
  // return.
  void write(fs::path const& file, std::string const& text)
  {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  // One input and one layer with a single weight. It sets neither bias nor activation, and the
  // accepted cases below parse it, so both may be left out.
  std::string const g_model = R"(<?xml version="1.0" encoding="UTF-8"?>
<properties formatVersion="1">
  <param name="format" type="string" value="Tarvonix.ML.PixelwiseModel" />
  <param name="inputs" type="int" value="1" />
  <block name="Layer">
    <param name="outputs" type="int" value="1" />
    <param name="weights" type="doubleList" value="2" />
  </block>
</properties>
)";
} // namespace

TEST(ModelLocator, AcceptsModelsInsideTheTrustedFoldersAndRefusesEverythingElse)
{
  ScratchFolder scratch;
  fs::path const trusted = scratch.path() / "models";
  // A sibling of the trusted folder that holds a valid model, so a refusal there can only come
  // from the location.
  fs::path const elsewhere = scratch.path() / "elsewhere";
  write(trusted / "sub" / "model.yaml", g_model);
  write(elsewhere / "model.xml", g_model);
  // The explicit length of 22 is needed because the text contains zero bytes, at which the
  // constructor without a length would stop.
  write(trusted / "network.pth", std::string("PK\x03\x04\x00\x00 pickled tensors", 22));
  write(trusted / "script.xml", "import os\nos.system('rm -rf /')\n");
  // Changes a copy, so g_model stays intact; 14 is the length of "PixelwiseModel".
  write(trusted / "other.xml", std::string(g_model).replace(g_model.find("PixelwiseModel"), 14, "ImagewiseModel"));
  // The path link/model.xml looks as if it lay inside the trusted folder, so it is refused only if
  // links are resolved before the check.
  fs::create_directory_symlink(elsewhere, trusted / "link");
  std::vector<fs::path> const folders{trusted};

  struct Case
  {
    char const* name;
    std::string path;
    char const* expectedError; ///< null: the model loads
  };
  // The expected errors are fragments of the message. "../elsewhere/model.xml" names an existing
  // file, so its refusal is about the place and not about a missing file.
  Case const cases[] = {
      {"relative path in a sub-folder, any extension", "sub/model.yaml", nullptr},
      {"absolute path inside the folder", (trusted / "sub" / "model.yaml").string(), nullptr},
      {"inner .. that stays inside", "sub/../sub/model.yaml", nullptr},
      {"empty path", "", "No model file is configured"},
      {"absolute path outside", (elsewhere / "model.xml").string(), "outside the trusted model folders"},
      {".. escape", "../elsewhere/model.xml", "outside the trusted model folders"},
      {"symbolic link out of the folder", "link/model.xml", "outside the trusted model folders"},
      {"missing file", "sub/none.xml", "was not found"},
      {"binary network", "network.pth", "binary networks such as .pth files cannot be used"},
      {"script", "script.xml", "is not a model description"},
      {"another kind of model", "other.xml", "holds a model of format 'Tarvonix.ML.ImagewiseModel'"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string error;
    std::unique_ptr<Properties> model = ModelLocator::load(c.path, PixelwiseModel::format, folders, error);
    if (!c.expectedError)
    {
      ASSERT_TRUE(model) << error;
      // Loading only yields the properties; parsing them as well shows that the content arrived
      // intact.
      std::optional<PixelwiseModel> parsed = PixelwiseModel::fromProperties(*model, error);
      ASSERT_TRUE(parsed) << error;
      EXPECT_EQ(parsed->inputs(), 1);
    }
    else
    {
      EXPECT_FALSE(model);
      EXPECT_NE(error.find(c.expectedError), std::string::npos) << error;
    }
  }
}

TEST(PixelwiseModel, MalformedNetworksAreRefusedWithTheirDefect)
{
  struct Case
  {
    char const* name;
    int outputs;
    std::vector<double> weights;
    std::vector<double> bias;
    std::string activation;
    char const* expectedError;
  };
  // Each row has one defect. Weights must number outputs times inputs: 2 outputs and 1 input need
  // 2, but 3 are given. Bias needs one value per output.
  Case const cases[] = {
      {"weights of the wrong size", 2, {1, 2, 3}, {}, "identity", "needs 2 x 1 weights"},
      {"unknown activation", 1, {1}, {}, "tanh", "unknown activation 'tanh'"},
      {"bias of the wrong size", 1, {1}, {1, 2}, "relu", "needs 1 bias values"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    Properties model;
    model.setParam("inputs", 1);
    Properties* layer = model.addSubProperties("Layer");
    layer->setParam("outputs", c.outputs);
    layer->setParam("weights", c.weights);
    layer->setParam("bias", c.bias);
    layer->setParam("activation", c.activation);
    std::string error;
    EXPECT_FALSE(PixelwiseModel::fromProperties(model, error));
    EXPECT_NE(error.find(c.expectedError), std::string::npos) << error;
  }
  // Without a layer there is nothing to evaluate, so an input count alone is refused.
  Properties noLayer;
  noLayer.setParam("inputs", 2);
  std::string error;
  EXPECT_FALSE(PixelwiseModel::fromProperties(noLayer, error));
  EXPECT_EQ(error, "the model has no layer");
}

TEST(DenseNetwork, ActivationsComputeTheirFunctions)
{
  Properties model;
  Properties* first = model.addSubProperties("Layer");
  first->setParam("outputs", 3);
  first->setParam("weights", std::vector<double>{1, -1, 0.5});
  first->setParam("bias", std::vector<double>{0, 0, 1});
  first->setParam("activation", std::string("relu"));
  Properties* second = model.addSubProperties("Layer");
  second->setParam("outputs", 2);
  // Weights are listed row by row, one row per output: (1, 0, 0) and (0, 1, 1). Read by columns, x
  // = 2 would give 4 and 2 before the softmax instead of 2 and 2, and the checks below would fail.
  second->setParam("weights", std::vector<double>{1, 0, 0, 0, 1, 1});
  second->setParam("activation", std::string("softmax"));
  std::string error;
  // The input count is passed in as 1 here, not read from the properties as PixelwiseModel does.
  std::optional<DenseNetwork> network = DenseNetwork::fromProperties(model, 1, error);
  ASSERT_TRUE(network) << error;
  // x = 2: relu(2, -2, 2) = (2, 0, 2); softmax(2, 2) = (0.5, 0.5).
  Eigen::VectorXd const y = network->apply(Eigen::VectorXd::Constant(1, 2.0));
  EXPECT_NEAR(y[0], 0.5, 1e-12);
  EXPECT_NEAR(y[1], 0.5, 1e-12);
  // x = -4: relu(-4, 4, -1) = (0, 4, 0); softmax(0, 4).
  Eigen::VectorXd const z = network->apply(Eigen::VectorXd::Constant(1, -4.0));
  // The hidden values (0, 4, 0) give 0 and 0 + 4 = 4, so the second output is about 0.982. Without
  // the relu the hidden -4 and -1 would get through and change it.
  EXPECT_NEAR(z[1], std::exp(4.0) / (1.0 + std::exp(4.0)), 1e-12);
  EXPECT_EQ(network->summary(), "1 → 3 relu → 2 softmax");
}
