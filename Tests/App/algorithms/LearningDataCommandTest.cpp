// SPDX-License-Identifier: Apache-2.0
// Generates learning data from the bundled phantom pair through `tarvonix run`, as a user would: the test plugin
// publishes the generator with its seed as a key, the command writes the samples.
#include "Support/RequiredParts.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include "TarvonixGL/ContextManager.h"

#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace
{
  // GoogleTest builds a fresh fixture for each TEST_F, so a test starts with its own temporary
  // folder. The folders that one test writes stay together in it, which lets a test compare the
  // output of several runs.
  class LearningDataCommand : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      if (!GL::ContextManager::get().isAvailable())
        return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
      // A fatal failure in SetUp keeps the test body from running, so no run is started with an
      // output path in a folder that could not be made.
      ASSERT_TRUE(m_folder.isValid());
    }

    std::string path(std::string const& name) const { return (m_folder.directory().stdPath() / name).string(); }

    /// Two motions per frame on a turned 4 mm grid, with displacement labels, into `output`.
    CommandRun generate(int seed, std::string const& output) const
    {
      std::string const examples = TARVONIX_EXAMPLES_DIR;
      // The single quotes keep the setting name with its spaces one argument. Only the seed and
      // the output folder vary between calls, so a difference between two results can come from
      // nothing else on this command line.
      return tarvonix("run --plugin " + quoted(TARVONIX_LEARNING_DATA_PLUGIN) + " Test.GenerateLearningData " +
                      quoted(examples + "/fixed.nii.gz") + " " + quoted(examples + "/moving.nii.gz") +
                      " --set numberOfPoses=2 --set resampleSpacing=4 --set perturbReference=true" +
                      " --set 'Use displacement as label=true' --set seed=" + std::to_string(seed) + " --output " +
                      quoted(path(output)));
    }

    static std::string contents(std::string const& file)
    {
      // Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
      // cannot be opened gives an empty string.
      std::ifstream in(file, std::ios::binary);
      return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  private:
    Filesystem::TemporaryDirectory m_folder{"tarvonix-learning-data"};
  };
} // namespace

TEST_F(LearningDataCommand, WritesValuesLabelsAndMotionsAndRepeatsThemForTheSameSeed)
{
  CommandRun const run = generate(7, "first");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Test.GenerateLearningData finished with status 0"), std::string::npos) << run.output;

  TarvonixFile::ReadResult values = TarvonixFile::read(path("first/Values.tvf"));
  ASSERT_TRUE(values.ok()) << values.error << "\n" << run.output;
  TarvonixFile::ReadResult labels = TarvonixFile::read(path("first/Labels.tvf"));
  ASSERT_TRUE(labels.ok()) << labels.error << "\n" << run.output;
  // The assertions above must come first: the set is taken from a result only once its read is
  // known to have succeeded.
  SharedImageSet const& valueSet = *values.sets.at(0);
  SharedImageSet const& labelSet = *labels.sets.at(0);
  ASSERT_EQ(valueSet.size(), 2) << "one frame, two motions";
  ASSERT_EQ(labelSet.size(), 2);
  for (int i = 0; i < 2; ++i)
  {
    EXPECT_EQ(valueSet.get(i)->descriptor().channels, 2);
    // A displacement label is a vector, so it takes one channel for each of x, y and z.
    EXPECT_EQ(labelSet.get(i)->descriptor().channels, 3);
    EXPECT_EQ(valueSet.get(i)->descriptor().spacing, Eigen::Vector3d::Constant(4.0));
    EXPECT_GT(valueSet.get(i)->mem()->minMax(0).second, 0.1) << "the phantom was sampled";
  }
  // The first motion's grid covers the fixed volume (64 × 64 × 48 voxels of 2.5 × 2.5 × 3 mm) at 4 mm.
  EXPECT_EQ(valueSet.get(0)->descriptor().size(), Eigen::Vector3i(40, 40, 36));

  // The drawn motions travel with the labels.
  auto const samples = labelSet.properties().subPropertiesAll("Sample");
  ASSERT_EQ(samples.size(), 2u);
  // The start values cannot pass for drawn ones: 99 lies far outside the bound of 3 checked below,
  // and a zero rotation has the norm 0 instead of 1.
  Eigen::Vector3d translation = Eigen::Vector3d::Constant(99.0);
  Eigen::Vector4d gridRotation = Eigen::Vector4d::Zero();
  EXPECT_TRUE(samples[0]->param("translation", translation));
  EXPECT_FALSE(samples[0]->hasParam("gridRotation")) << "the first grid is not turned";
  EXPECT_TRUE(samples[1]->param("gridRotation", gridRotation));
  EXPECT_NEAR(gridRotation.norm(), 1.0, 1e-9);
  // The largest absolute component is compared, so the bound holds for each axis by itself and not
  // for the length: (3, 3, 3) would still pass.
  EXPECT_LE(translation.cwiseAbs().maxCoeff(), 3.0);

  // The second run repeats the seed in a folder of its own, so both sets of files exist for the
  // comparison. It is byte by byte: anything that changes from run to run, such as a time or the
  // output path, would break it if written to the files.
  CommandRun const again = generate(7, "second");
  ASSERT_EQ(again.exitCode, 0) << again.output;
  for (char const* file : {"Values.tvf", "Labels.tvf"})
    EXPECT_TRUE(contents(path(std::string("first/") + file)) == contents(path(std::string("second/") + file)))
        << file << " differs for the same seed";

  CommandRun const other = generate(8, "other");
  ASSERT_EQ(other.exitCode, 0) << other.output;
  // Comparing inside EXPECT_FALSE, rather than with EXPECT_NE, keeps the binary contents out of
  // the failure message.
  EXPECT_FALSE(contents(path("first/Labels.tvf")) == contents(path("other/Labels.tvf"))) << "another seed";
}
