// SPDX-License-Identifier: Apache-2.0
// Coded settings (the optimiser's type, a measure's device, the preprocessing flags, booleans) are given by name as
// well as by number; a refusal and the algorithm's --help list the valid values; a misspelt or shortened long option
// is answered with the option meant.
#include "Support/RegistrationPhantom.h"
#include "Support/TextFiles.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace CodedValuesCommandTestFile
{
  namespace
  {
    // Gives each test its own temporary folder with two small images, runs the program on them
    // through the command line, and offers the resulting configuration as a parsed tree. The
    // folder also takes the printed file and would hold the output of a run that was wrongly
    // started.
    class CodedValuesCommand : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test works
        // with a missing folder or image.
        ASSERT_TRUE(m_folder.isValid());
        for (char const* name : {"fixed.nii", "moving.nii"})
        {
          // 12 voxels at a spacing of 4 make a box of 48 per axis, which is the extent handed to
          // the phantom below. Both files receive the same content, because these tests look at
          // settings and messages and not at the result of a registration.
          Eigen::Vector3i const size(12, 12, 12);
          Eigen::Vector3d const spacing(4.0, 4.0, 4.0);
          Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
          SharedImageSet set(std::shared_ptr<SharedImage>(
              phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 100.0)));
          ASSERT_EQ(ImageFiles::write(set, path(name)), "");
        }
      }

      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }
      // Each path is quoted by itself, so that the pair reaches the program as two arguments.
      std::string pair() const { return quoted(path("fixed.nii")) + " " + quoted(path("moving.nii")); }

      /// The tree that `settings` make, as --print-config writes it.
      std::unique_ptr<Properties> printedTree(std::string const& settings)
      {
        // The same file serves each call; the redirection replaces its content before it is read
        // again.
        std::string const file = path("printed.xml");
        CommandRun const run =
            tarvonix("run Reg.ImageRegistration " + settings + " " + pair() + " --print-config > " + quoted(file));
        // A fatal ASSERT needs a function that returns void, so the exit code is checked with
        // EXPECT and the caller has to test the returned pointer.
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return std::move(PropertiesIO::readXMLFile(file).properties);
      }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-coded-values"};
    };

    // Follows all parts of the path but the last through the blocks and reads the last as an int.
    // A missing block or parameter is recorded as a failure, so the returned number counts only
    // when none was added.
    int intParam(Properties const& tree, std::string const& path)
    {
      std::vector<std::string> parts;
      // After the last part slash is npos and the increment wraps start to 0, but the condition
      // ends the loop before start is used. "Greedy Demons/device" gives the parts "Greedy Demons"
      // and "device".
      for (std::size_t start = 0, slash = 0; slash != std::string::npos; start = slash + 1)
      {
        slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      }
      Properties const* block = &tree;
      // The last part names the parameter, so the walk stops one short of it. A null block ends
      // the walk early and is reported below instead of being dereferenced.
      for (std::size_t i = 0; block && i + 1 < parts.size(); ++i)
        block = block->subProperties(parts[i]);
      int value = -1;
      if (!block || !block->param(parts.back(), value))
        ADD_FAILURE() << "no int " << path;
      return value;
    }
  } // namespace

  // Each row sets one value, prints the configuration and reads the number back, so a name has to
  // be turned into its code before the tree is written.
  TEST_F(CodedValuesCommand, CodedSettingsTakeTheirNamesAndTheirNumbers)
  {
    struct Row
    {
      std::string setting;
      std::string key;
      int expected;
      // Placed ahead of the row's own --set; empty where the default configuration already holds
      // the key.
      std::string before = {}; ///< settings that select the block of the key
    };
    // The family prefix, the case and a hyphen may differ from the full name: L-BFGS finds
    // LD_LBFGS, which is 11. Flags joined by a bar add up, so restrict memory (1) and
    // normalization (32) give 33, and none gives 0.
    std::vector<Row> const rows = {
        {"Linear/Optimizer/type=BOBYQA", "Linear/Optimizer/type", 34},
        {"Linear/Optimizer/type=LN_BOBYQA", "Linear/Optimizer/type", 34},
        {"Linear/Optimizer/type=L-BFGS", "Linear/Optimizer/type", 11},
        {"Linear/Optimizer/type=xnes", "Linear/Optimizer/type", 45},
        {"Linear/Optimizer/type=44", "Linear/Optimizer/type", 44},
        {"Linear/SimilarityMeasureFactory/device=GPU", "Linear/SimilarityMeasureFactory/device", 1},
        {"Linear/SimilarityMeasureFactory/device=gl", "Linear/SimilarityMeasureFactory/device", 1},
        {"Linear/SimilarityMeasureFactory/device=CPU", "Linear/SimilarityMeasureFactory/device", 0},
        {"Greedy Demons/device=GPU", "Greedy Demons/device", 1, "--set 'Mode=Greedy Demons'"},
        {"Demons/device=gpu", "Demons/device", 1, "--set Mode=Demons"},
        {"preprocessingOptions=caching", "preprocessingOptions", 16},
        {"preprocessingOptions=restrict memory|normalization", "preprocessingOptions", 33},
        {"preprocessingOptions=none", "preprocessingOptions", 0},
        {"preprocessingOptions=18", "preprocessingOptions", 18},
    };
    for (Row const& row : rows)
    {
      SCOPED_TRACE(row.setting);
      std::unique_ptr<Properties> const tree = printedTree(row.before + " --set " + quoted(row.setting));
      // Stops the whole test on a tree that could not be read, because the next line dereferences
      // it; a wrong number only marks its own row.
      ASSERT_TRUE(tree);
      EXPECT_EQ(intParam(*tree, row.key), row.expected);
    }
  }

  // A refused value must end the command with exit code 2, explain itself in the output and leave
  // no output folder behind.
  TEST_F(CodedValuesCommand, ARefusalListsTheValidValues)
  {
    struct Row
    {
      std::string setting;
      // Pieces that must each occur somewhere in the output; their order is not checked.
      std::vector<std::string> fragments;
    };
    // The answer depends on why a value fails: an unknown text gets the list of valid values, a
    // name shared by several codes gets its candidates, and a known code that cannot be used gets
    // the reason. Numbers are judged as well: 8 is refused for the flags, while 18 is accepted in
    // the test above.
    std::vector<Row> const rows = {
        {"Linear/Optimizer/type=simplex",
         {"'simplex' is not a valid value for Linear/Optimizer/type", "34 (LN_BOBYQA)", "11 (LD_LBFGS)", "45 (XNES)"}},
        // MLSL names optimisers of different families: no guess among them, but the names to choose from.
        {"Linear/Optimizer/type=MLSL",
         {"'MLSL' is ambiguous for Linear/Optimizer/type of Reg.ImageRegistration: it may stand for GN_MLSL (20), GD_MLSL (21), G_MLSL (38); "
          "give one of them"}},
        // An optimiser that the NLopt library was built without is no valid value, by name or by number.
        {"Linear/Optimizer/type=LD_LBFGS_NOCEDAL",
         {"'LD_LBFGS_NOCEDAL' (LD_LBFGS_NOCEDAL = 10) cannot be given for Linear/Optimizer/type of "
          "Reg.ImageRegistration: it is not built into the NLopt library installed here",
          "11 (LD_LBFGS)"}},
        {"Linear/Optimizer/type=10",
         {"'10' (LD_LBFGS_NOCEDAL = 10) cannot be given", "7 (GN_ORIG_DIRECT_L), 11 (LD_LBFGS)"}},
        {"Linear/Optimizer/type=stogo", {"'stogo' (GD_STOGO = 8) cannot be given"}},
        {"Linear/SimilarityMeasureFactory/device=TPU", {"valid values: 0 (CPU), 1 (GL); GPU stands for GL"}},
        {"preprocessingOptions=cache", {"'cache' is not a valid value", "caching (16)", "restrict memory (1)"}},
        {"preprocessingOptions=8", {"'8' is not a valid value", "normalization (32)"}},
        {"verbose=maybe", {"'maybe' is not a valid value for verbose", "valid values: true, false, 1, 0"}},
    };
    for (Row const& row : rows)
    {
      SCOPED_TRACE(row.setting);
      CommandRun const run = tarvonix("run Reg.ImageRegistration --set " + quoted(row.setting) + " " + pair() +
                                      " --output " + quoted(path("out")));
      EXPECT_EQ(run.exitCode, 2) << run.output;
      for (std::string const& fragment : row.fragments)
        EXPECT_NE(run.output.find(fragment), std::string::npos) << "missing: " << fragment << "\n" << run.output;
      // The rows share this path, so a folder created by one of them would make the later rows
      // fail too.
      EXPECT_FALSE(std::filesystem::exists(path("out")));
    }
  }

  // --set accepts BOBYQA and stores 34, but a parameter file has to contain the 34 itself. The
  // message therefore points to --print-config, which writes the numbers.
  TEST_F(CodedValuesCommand, AParameterFileThatNamesACodeIsToldToGiveItsNumber)
  {
    std::string const file = path("named.xml");
    // The parameter is declared int while its value is a name, which is the conflict under test.
    // The two raw strings are joined into one text without a line break.
    Testing::writeText(file, R"(<properties><block name="Linear"><block name="Optimizer">)"
                             R"(<param name="type" type="int" value="BOBYQA"/></block></block></properties>)");
    CommandRun const run = tarvonix("run Reg.ImageRegistration --config " + quoted(file) + " " + pair() +
                                    " --output " + quoted(path("out")));
    // A value refused in a parameter file ends with 3, where one refused in --set ends with 2.
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("a parameter file holds coded values by their numbers, as --print-config writes them"),
              std::string::npos)
        << run.output;
  }

  // No images are given: the help has to succeed without them.
  TEST_F(CodedValuesCommand, TheAlgorithmsHelpListsTheNamesOfCodedSettings)
  {
    CommandRun const run = tarvonix("run Reg.ImageRegistration --help");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The default 17 is 1 + 16 and is shown with the names of both flags. The list for flags
    // begins with "any of", as they can be combined. The fragment for device stops after the
    // equals sign, which leaves its default open.
    for (std::string const fragment :
         {"Linear/Optimizer/type (int) = 34 (LN_BOBYQA: BOBYQA bound-constrained", "34 (LN_BOBYQA)", "44 (BFGS), 45 (XNES)",
          "Linear/SimilarityMeasureFactory/device (int) = ", "0 (CPU), 1 (GL); GPU stands for GL",
          "preprocessingOptions (int) = 17 (restrict memory (1), caching (16)); allowed: any of restrict memory (1)",
          "verbose (bool) = true; allowed: true, false, 1, 0"})
      EXPECT_NE(run.output.find(fragment), std::string::npos) << "missing: " << fragment << "\n" << run.output;
  }

  // An unknown option always ends with exit code 2, and the suggestion repeats the value the user
  // gave, so that it can be typed as it stands. A flag such as --verbose is suggested without a
  // value.
  TEST_F(CodedValuesCommand, AMisspeltOrShortenedLongOptionGetsTheOptionMeant)
  {
    struct Row
    {
      std::string arguments;
      std::string expected;
    };
    // The names cover a missing letter (ouput), swapped letters (verbsoe), a shortened name (out),
    // an added ending (output-dir, config_file) and a single dash (-s). A value attached with an
    // equals sign, as in --out=OUT, gets the same answer as one after a blank.
    std::vector<Row> const rows = {
        {"run Reg.ImageRegistration --ouput OUT", "unknown option --ouput; did you mean --output OUT?"},
        {"run Reg.ImageRegistration --out OUT", "unknown option --out; did you mean --output OUT?"},
        {"run Reg.ImageRegistration --out=OUT", "unknown option --out; did you mean --output OUT?"},
        {"run Reg.ImageRegistration --verbos", "unknown option --verbos; did you mean --verbose?"},
        {"run Reg.ImageRegistration --output-dir OUT", "unknown option --output-dir; did you mean --output OUT?"},
        {"run Reg.ImageRegistration --config_file F", "unknown option --config_file; did you mean --config F?"},
        {"list --verbsoe", "unknown option --verbsoe; did you mean --verbose?"},
        // The value decides among the options a name may stand for: only --set takes KEY=VALUE.
        {"run Reg.ImageRegistration --sett Mode=FFD", "unknown option --sett; did you mean --set Mode=FFD?"},
        {"run Reg.ImageRegistration --se Mode=FFD", "unknown option --se; did you mean --set Mode=FFD?"},
        {"run Reg.ImageRegistration -s Mode=FFD", "unknown option -s; did you mean --set Mode=FFD?"},
        // An option of named choices that cannot take the value given is shown with what it takes.
        {"run Reg.ImageRegistration --settle put",
         "unknown option --settle; did you mean --settle-killed keep|put-back?"},
        // A path or a name may hold '=' (and a new output folder does not exist yet): the name decides.
        {"run Reg.ImageRegistration --conf Mode=FFD", "unknown option --conf; did you mean --config Mode=FFD?"},
        {"run Reg.ImageRegistration --out lr=0.2", "unknown option --out; did you mean --output lr=0.2?"},
        {"run Reg.ImageRegistration --rec Mode=FFD", "unknown option --rec; did you mean --record-results Mode=FFD?"},
        {"run Reg.ImageRegistration --record a=b.vqr",
         "unknown option --record; did you mean --record-results a=b.vqr?"},
    };
    for (Row const& row : rows)
    {
      SCOPED_TRACE(row.arguments);
      CommandRun const run = tarvonix(row.arguments);
      EXPECT_EQ(run.exitCode, 2) << run.output;
      EXPECT_NE(run.output.find(row.expected), std::string::npos) << run.output;
    }
  }
} // namespace CodedValuesCommandTestFile
