// SPDX-License-Identifier: Apache-2.0
// Settings reach the algorithm one at a time, in the order given, each on the tree as the algorithm reports it after
// the ones before: a model switch creates the block that the next setting names.
#include "App/settings/AlgorithmSettings.h"
#include "App/settings/CommandLine.h"
#include "App/settings/ExitCode.h"

#include "Support/RegistrationPhantom.h"
#include "Support/TextFiles.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixCore/String.h"

#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace Tarvonix;
using namespace Tarvonix::App;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace
{
  // One run of the command line. The arguments pass through a shell, so a value with blanks needs
  // its own quotes inside them.
  struct SettingsCase
  {
    char const* name;
    std::string arguments;
    int exitCode;
    char const* expected; ///< a line of the printed tree, or of the refusal
  };
} // namespace

// Runs the program itself with --print-config and looks for one line in what it writes. A tree
// printed with exit code 0 shows that the settings were taken; code 2 comes with the refusal.
TEST(AlgorithmSettings, EachSettingSeesTheTreeThatTheSettingsBeforeItMade)
{
  Filesystem::TemporaryDirectory const folder("tarvonix-settings");
  ASSERT_TRUE(folder.isValid());
  Eigen::Vector3i const size(12, 12, 12);
  Eigen::Vector3d const spacing(4.0, 4.0, 4.0);
  // The phantom's extent is voxels times spacing, 12 * 4 = 48 along each axis, so the sampled
  // images cover it.
  Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
  std::string const fixed = folder.directory().string() + "/fixed.nii";
  std::string const moving = folder.directory().string() + "/moving.nii";
  // ImageFiles::write returns an error text, and an empty one means that the file was written.
  for (std::string const& file : {fixed, moving})
    ASSERT_EQ(ImageFiles::write(SharedImageSet(std::shared_ptr<SharedImage>(
                                    phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 100.0))),
                                file),
              "");
  std::string const pair = quoted(fixed) + " " + quoted(moving);

  // Both grid cases fit n + 3 control points along an axis of n cells, with three coordinates
  // each: one cell gives 4 * 4 * 4 * 3 = 192, and "2 1 1" gives 5 * 4 * 4 * 3 = 240. The last two
  // cases turn the order round: a block is unknown before the switch that creates it and again
  // after a switch away from it.
  SettingsCase const cases[] = {
      {"a setting of the block the model switch created",
       "Reg.ImageRegistration --set Mode=FFD --set FFD/smoothness=0.25", 0,
       R"(<param name="smoothness" type="double" value="0.25" default="0" attributes="min: 0" />)"},
      {"a one-cell free-form grid, which sizes the optimiser",
       "Reg.ImageRegistration --set Mode=FFD --set 'FFD/Deformation/subdivisions=1 1 1'", 0,
       R"(<param name="dimension" type="int" value="192" default="0" attributes="min: 0" />)"},
      {"the free-form levels", "Reg.ImageRegistration --set Mode=FFD --set FFD/levels=2", 0,
       R"(<param name="levels" type="int" value="2" default="0")"},
      {"the thin-plate spline's block", "Reg.ImageRegistration --set Mode=TPS --set TPS/useLinearTransform=true", 0,
       R"(<param name="useLinearTransform" type="bool" value="true" default="false" />)"},
      {"the direct free-form model's grid", "Reg.FFDImageRegistration --set 'Deformation/subdivisions=2 1 1'", 0,
       R"(<param name="dimension" type="int" value="240" default="0" attributes="min: 0" />)"},
      {"a model's block before the switch that creates it",
       "Reg.ImageRegistration --set FFD/smoothness=0.25 --set Mode=FFD", 2,
       "Reg.ImageRegistration has no parameter block 'FFD' (in --set FFD/smoothness)"},
      {"the block of the model switched away from", "Reg.ImageRegistration --set Mode=FFD --set Linear/affine=1", 2,
       "Reg.ImageRegistration has no parameter block 'Linear' (in --set Linear/affine)"},
  };
  for (SettingsCase const& c : cases)
  {
    SCOPED_TRACE(c.name);
    CommandRun const run = tarvonix("run " + c.arguments + " --print-config " + pair);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
  }
}

namespace
{
  /// An algorithm with a model choice "Mode" (A or B), a block of settings for the model it selects, and a count.
  class ModelChoosingAlgorithm : public Algorithm
  {
  public:
    // The tests only configure the algorithm and read its settings back, so there is nothing to
    // compute.
    void compute() override {}
    // Mode is read first because it decides which block is looked up next: a tree with Mode B and
    // a block B puts its weight under "B" in the same call. Null leaves everything as it was.
    void configure(Properties const* properties) override
    {
      if (!properties)
        return;
      properties->param("Mode", m_mode);
      properties->param("count", m_count);
      if (Properties const* block = properties->subProperties(m_mode))
        block->param("weight", m_weights[m_mode]);
    }
    // Reports the block of the selected model only, which is what makes the other model's block
    // unknown or unused to AlgorithmSettings. The attributes carry the limits that values are
    // judged by: a count of 0 is refused because of the "min" of 1.
    void configuration(Properties* properties) const override
    {
      properties->setParam("Mode", m_mode);
      properties->setParamAttribute("Mode", "values", "A, B");
      properties->setParam("count", m_count);
      properties->setParamAttribute("count", "min", "1");
      // Weights are kept per model. One that was never set is reported as 1.0, looked up with find
      // because operator[] would insert an entry and cannot be called in a const method.
      auto const weight = m_weights.find(m_mode);
      properties->addSubProperties(m_mode)->setParam("weight", weight == m_weights.end() ? 1.0 : weight->second);
    }

    // The members are public so that a test can compare them after the settings were applied. The
    // values in valid.xml differ from these defaults, so a file that was ignored would be noticed.
    std::string m_mode = "A";
    int m_count = 3;
    std::map<std::string, double> m_weights;
  };
} // namespace

TEST(AlgorithmSettings, AParameterFileIsJudgedAsSettingsAreAndAnUnreadableOneNamesWhy)
{
  Filesystem::TemporaryDirectory const folder("tarvonix-settings-files");
  ASSERT_TRUE(folder.isValid());
  auto const file = [&folder](std::string const& name) { return folder.directory().string() + "/" + name; };
  Testing::writeText(file("valid.xml"), R"(<properties><param name="Mode" value="B"/>
<param name="count" type="int" value="5"/><block name="B"><param name="weight" type="double" value="2"/></block>
</properties>)");
  Testing::writeText(file("misspelt.xml"), R"(<properties><param name="cuont" type="int" value="5"/></properties>)");
  // Block B also holds a misspelt key, yet the file is taken: the block of an unselected model is
  // not judged key by key, only reported with its count of two parameters.
  Testing::writeText(file("unselected.xml"), R"(<properties><param name="Mode" value="A"/>
<block name="B"><param name="weight" type="double" value="2"/><param name="wieght" value="x"/></block></properties>)");
  // C is not among the values of Mode, so this block is refused where the unselected block B above
  // only gives a warning.
  Testing::writeText(file("unknown-block.xml"),
                     R"(<properties><block name="C"><param name="weight" type="double" value="2"/></block></properties>)");
  // The count is valid here, but two unknown keys beside it are enough to refuse the file, and the
  // message names both.
  Testing::writeText(file("foreign.xml"), R"(<properties><param name="alpha" value="1"/><param name="beta" value="2"/>
<param name="count" type="int" value="4"/></properties>)");
  Testing::writeText(file("out-of-range.xml"), R"(<properties><param name="count" type="int" value="0"/></properties>)");
  // A workspace keeps the settings of its algorithms in blocks under "Algorithms". The refusal has
  // to name the block that it read from.
  Testing::writeText(file("workspace.xml"), R"(<properties><block name="Algorithms">
<block name="Other.Algorithm"><param name="gamma" value="1"/></block></block></properties>)");
  // The text breaks off inside the block opened on its second line, and the expected message names
  // that line.
  Testing::writeText(file("truncated.xml"), R"(<properties><param name="count" type="int" value="5"/>
<block name="B">)");
  // A folder with the name of a parameter file exists but cannot be read as one, so it needs a
  // message different from that of the missing file.
  std::filesystem::create_directory(file("folder.xml"));

  struct Case
  {
    char const* name;
    char const* file;
    int code;
    std::string message; ///< a part of the refusal; empty when the file is taken
    std::string warning; ///< a part of a warning
  };
  // The exit code separates the two kinds of failure: ExitUsage for a file that was read but does
  // not fit the algorithm, ExitInput for one that could not be read or parsed.
  Case const cases[] = {
      {"a valid file", "valid.xml", 0, "", ""},
      {"a misspelt key", "misspelt.xml", ExitUsage,
       "Test.Choice has no parameter 'cuont' (in " + file("misspelt.xml") + "); nearest keys: count", ""},
      {"the block of a model the file does not select", "unselected.xml", 0, "",
       "Test.Choice does not use the block B of " + file("unselected.xml") + " (2 parameters): Mode is 'A'"},
      {"a block of no model", "unknown-block.xml", ExitUsage, "Test.Choice has no parameter 'C/weight'", ""},
      {"another algorithm's keys", "foreign.xml", ExitUsage,
       "Test.Choice has no parameters 'alpha', 'beta' (in " + file("foreign.xml") +
           "); nearest keys to 'alpha': ",
       ""},
      {"a value out of range", "out-of-range.xml", ExitUsage, "'0' is not a valid value for count", ""},
      {"a workspace block of another algorithm", "workspace.xml", ExitUsage,
       "(in the block Other.Algorithm of " + file("workspace.xml") + ")", ""},
      {"a truncated file", "truncated.xml", ExitInput,
       "cannot read parameter file " + file("truncated.xml") + ": line 2: ", ""},
      {"a missing file", "missing.xml", ExitInput,
       "cannot read parameter file " + file("missing.xml") + ": the file does not exist", ""},
      {"a folder", "folder.xml", ExitInput, "cannot read parameter file " + file("folder.xml") + ": it is a folder",
       ""},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // A new algorithm for each case, so that a mode or count taken from one file cannot influence
    // how the next is judged.
    ModelChoosingAlgorithm algorithm;
    AlgorithmSettings settings(algorithm, "Test.Choice");
    ParsedCommandLine line;
    // Has the effect of --config on the command line, without starting the program.
    line.add("config", file(c.file));
    CommandError const error = settings.apply(line);
    std::string const warnings = String::join(settings.warnings(), "\n");
    EXPECT_EQ(error.code, c.code) << error.message;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    // Searching for an empty text always succeeds, so the check above proves nothing for a file
    // that should be taken. This one requires the message to be empty exactly when none is
    // expected; the warnings are checked in the same two steps.
    EXPECT_EQ(error.message.empty(), c.message.empty()) << error.message;
    EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    EXPECT_EQ(warnings.empty(), c.warning.empty()) << warnings;
  }

  // The taken file reached the algorithm.
  ModelChoosingAlgorithm algorithm;
  ParsedCommandLine line;
  line.add("config", file("valid.xml"));
  // The settings object is a temporary, gone after this statement; what it applied remains in the
  // algorithm, which is declared outside it.
  ASSERT_EQ(AlgorithmSettings(algorithm, "Test.Choice").apply(line).message, "");
  EXPECT_EQ(algorithm.m_mode, "B");
  EXPECT_EQ(algorithm.m_count, 5);
  EXPECT_EQ(algorithm.m_weights["B"], 2.0);
}

namespace
{
  /// The ids that `tarvonix list` shows.
  std::vector<std::string> listedAlgorithms()
  {
    CommandRun const list = tarvonix("list");
    // A fatal assertion can only be used in a function that returns void, so a failed listing is
    // recorded here and the parsing goes on.
    EXPECT_EQ(list.exitCode, 0) << list.output;
    std::vector<std::string> ids;
    std::istringstream lines(list.output);
    // The id is the first word of a line, and a word counts as an id only if it contains a dot,
    // which leaves headings and other text out. A line without a blank is taken whole.
    for (std::string line; std::getline(lines, line);)
      if (std::string const id = line.substr(0, line.find(' ')); id.find('.') != std::string::npos)
        ids.push_back(id);
    return ids;
  }
} // namespace

// Prints the configuration of an algorithm, feeds it back through --config and expects the same
// text again, for the listed algorithms that accept one of the inputs below.
TEST(AlgorithmSettings, WhatPrintConfigWritesIsTakenBackByConfigOnTheSameInputs)
{
  Filesystem::TemporaryDirectory const folder("tarvonix-print-config");
  ASSERT_TRUE(folder.isValid());
  std::string const dir = folder.directory().string();
  // The two helper programs write the meshes and the sequence used below into the temporary
  // folder, so they have to run before any round trip.
  for (char const* maker : {TARVONIX_MAKE_EXAMPLE_MESH_PAIR, TARVONIX_MAKE_EXAMPLE_SEQUENCE})
    ASSERT_EQ(Testing::runShell(quoted(maker) + " " + quoted(dir)).exitCode, 0) << maker;
  std::string const examples = TARVONIX_EXAMPLES_DIR;
  std::string const fixed = quoted(examples + "/fixed.nii.gz");
  std::string const pair = fixed + " " + quoted(examples + "/moving.nii.gz");
  // The inputs of the existing tests, tried in this order: the first that an algorithm takes is its.
  std::vector<std::string> const inputs = {
      pair,
      fixed,
      quoted(dir + "/mesh_fixed.ply") + " " + quoted(dir + "/mesh_moving.ply"),
      fixed + " " + quoted(dir + "/mesh_fixed.ply"),
      quoted(dir + "/translating.tvf"),
      "",
  };
  std::string const printed = dir + "/printed.xml";
  // Returns false only if the first run fails, which means that the algorithm does not take these
  // arguments and the caller may try others. A difference in the second run is recorded as a test
  // failure but still returns true. The printed file is overwritten each time.
  auto const roundTrip = [&](std::string const& arguments)
  {
    CommandRun const first = tarvonix("run " + arguments + " --print-config");
    if (first.exitCode != 0)
      return false;
    Testing::writeText(printed, first.output);
    CommandRun const again = tarvonix("run " + arguments + " --config " + quoted(printed) + " --print-config");
    EXPECT_EQ(again.exitCode, 0) << arguments << "\n" << again.output;
    // The comparison covers the whole output, so a warning added by the second run would fail it
    // as well.
    EXPECT_EQ(again.output, first.output) << arguments << ": the tree read back is the tree printed, without warning";
    return true;
  };

  std::vector<std::string> covered;
  for (std::string const& id : listedAlgorithms())
    for (std::string const& input : inputs)
      if (roundTrip(id + " " + input))
      {
        // The first accepted input is enough for an algorithm, and the remaining ones are skipped.
        covered.push_back(id);
        break;
      }
  // An algorithm that takes none of the inputs is passed over silently in the loop above. Naming
  // these ids makes the test fail if one of them drops out that way.
  for (char const* id : {"Reg.ImageRegistration", "Reg.LinearImageRegistration", "Reg.FFDImageRegistration",
                         "Reg.TPSImageRegistration", "Reg.DemonsImageRegistration", "Reg.ApplyRegistration",
                         "Reg.DeformableIcpAlgorithm", "Reg.ImageSequenceRegistration"})
    EXPECT_NE(std::find(covered.begin(), covered.end(), id), covered.end()) << id << " was not tried";

  // Every model of the image registration that the command line runs on a pair of images.
  for (char const* model : {"FFD", "TPS", "Demons", "'Greedy Demons'", "'DISA + Demons'"})
  {
    SCOPED_TRACE(model);
    // A false result is a failure here, unlike in the loop over the inputs, because each model
    // must accept the image pair. Names with blanks carry their own quotes for the shell.
    EXPECT_TRUE(roundTrip(std::string("Reg.ImageRegistration --set Mode=") + model + " " + pair));
  }
}
