// SPDX-License-Identifier: Apache-2.0
// Runs the built `tarvonix` executable as a user would, with the translate test plugin.
#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixRun.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace
{
  // Gives each test its own folder with a small float image in it, and the pieces of the command
  // line that the tests share. GoogleTest builds a new fixture object for each test, so no output
  // of one test is seen by another.
  class TarvonixCommand : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // A fatal failure in SetUp keeps the test body from running, so no command starts without
      // its input file.
      ASSERT_TRUE(m_folder.isValid());
      SharedImageSet set(std::make_unique<TypedImage<float>>(4, 3, 2));
      ASSERT_EQ(ImageFiles::write(set, input()), "");
    }

    std::string folder() const { return m_folder.directory().string(); }
    std::string input() const { return folder() + "/input.tvf"; }
    // Goes after the subcommand, for "list" and "run" alike. The plugin's path is quoted because
    // the whole line passes through a shell.
    std::string plugin() const { return "--no-default-plugins --plugin " + quoted(TARVONIX_TRANSLATE_PLUGIN); }

  private:
    Filesystem::TemporaryDirectory m_folder{"tarvonix-cli"};
  };
} // namespace

TEST_F(TarvonixCommand, ListShowsThePluginsAlgorithms)
{
  CommandRun const run = tarvonix("list " + plugin());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Output holds standard output and error together, so the tests search for a piece of text and
  // do not compare the whole.
  EXPECT_NE(run.output.find("Test.Translate  Test;Translate Image"), std::string::npos) << run.output;
}

TEST_F(TarvonixCommand, RunMovesTheInputAndWritesItWithTheOutputs)
{
  // The single quotes keep "offset=1 2 3" one argument; without them the shell would pass 2 and 3
  // on as separate arguments.
  CommandRun const run = tarvonix("run Test.Translate " + plugin() + " --set 'offset=1 2 3' --set makeOutput=true " +
                                  quoted(input()) + " --output " + quoted(folder() + "/out"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Test.Translate finished with status 0"), std::string::npos) << run.output;

  // The moved image keeps its input's file name inside the output folder.
  ImageFiles::ReadResult moved = ImageFiles::read(folder() + "/out/input.tvf");
  ASSERT_TRUE(moved.data) << moved.error;
  // Takes rows 0 to 2 of column 3, the translation part of the 4x4 matrix; an offset of 1 2 3 must
  // come back as (1, 2, 3).
  Eigen::Vector3d const translation = moved.data->matrixToWorld().block<3, 1>(0, 3);
  EXPECT_TRUE(translation.isApprox(Eigen::Vector3d(1, 2, 3))) << translation.transpose();
  EXPECT_TRUE(ImageFiles::read(folder() + "/out/marker.tvf").data) << "the algorithm's output is written too";
}

TEST_F(TarvonixCommand, UnchangedInputsAreNotWritten)
{
  // The same run without an offset, so the image keeps its pose and there is nothing new to write
  // for it.
  CommandRun const run =
      tarvonix("run Test.Translate " + plugin() + " " + quoted(input()) + " --output " + quoted(folder() + "/out"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_FALSE(std::filesystem::exists(folder() + "/out/input.tvf"));
}

TEST_F(TarvonixCommand, PrintConfigShowsTheParameterTreeWithOverrides)
{
  // failWith=4 would make a real run fail, as failWith=3 does in the error cases below. Exit code
  // 0 therefore also shows that the configuration is printed in place of running the algorithm.
  CommandRun const run =
      tarvonix("run Test.Translate " + plugin() + " --set failWith=4 --print-config " + quoted(input()));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("failWith"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(R"(name="failWith" type="int" value="4")"), std::string::npos) << run.output;
}

TEST_F(TarvonixCommand, ErrorsGiveOneLineAndTheirExitCode)
{
  struct Case
  {
    char const* name;
    std::string arguments;
    int exitCode;
    char const* message;
  };
  // The codes group the causes: 1 for a status the algorithm itself reports, 2 for a command line
  // that names something unknown or invalid, 3 for files or data that cannot be used.
  Case const cases[] = {
      {"algorithm status", "run Test.Translate --set failWith=3 " + quoted(input()), 1, "failed with status 3"},
      {"unknown algorithm", "run Test.Nothing " + quoted(input()), 2, "unknown algorithm 'Test.Nothing'"},
      {"unknown option", "run Test.Translate --frobnicate " + quoted(input()), 2, "unknown option --frobnicate"},
      {"bad value", "run Test.Translate --set failWith=many " + quoted(input()), 2, "'many' is not a valid value"},
      {"missing block", "run Test.Translate --set nope/key=1 " + quoted(input()), 2, "no parameter block 'nope'"},
      {"missing file", "run Test.Translate " + quoted(folder() + "/absent.nii"), 3, "absent.nii"},
      {"unsuitable data", "run Test.Translate", 3, "cannot run on the given inputs"},
      {"missing config", "run Test.Translate --config " + quoted(folder() + "/no.xml") + " " + quoted(input()), 3,
       "cannot read parameter file"},
  };
  for (Case const& c : cases)
  {
    // Inserts the plugin options after the first four characters, so each row must begin with "run
    // ". For example, "run Test.Nothing '...'" becomes "run --no-default-plugins --plugin '...'
    // Test.Nothing '...'".
    CommandRun const run = tarvonix(c.arguments.substr(0, 4) + plugin() + " " + c.arguments.substr(4));
    // EXPECT and not ASSERT, so that a failing row does not hide the rows after it; the row's name
    // in the message tells them apart.
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
  }
  // Stands outside the table because it must not get the working plugin's options: the plugin file
  // that does not exist is itself the error, with its own exit code 5.
  CommandRun const badPlugin = tarvonix("list --plugin " + quoted(folder() + "/none.so"));
  EXPECT_EQ(badPlugin.exitCode, 5) << badPlugin.output;
}
