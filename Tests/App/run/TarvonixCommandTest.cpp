// SPDX-License-Identifier: Apache-2.0
// Runs the built `tarvonix` executable as a user would, with the translate test plugin.
#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "../TarvonixRun.h"
#include "Support/TextFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::shownLines;
using Testing::tarvonix;

namespace
{
  // Gives each test a folder holding input.tvf, one image of 4 x 3 x 2 float voxels, and the
  // recurring pieces of the command lines. The tests run the program through a shell and judge it
  // by its exit code, its output and the files it leaves.
  class TarvonixCommand : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
      // folder and input file. ImageFiles::write returns the error's text; an empty text means
      // success.
      ASSERT_TRUE(m_folder.isValid());
      SharedImageSet set(std::make_unique<TypedImage<float>>(4, 3, 2));
      ASSERT_EQ(ImageFiles::write(set, input()), "");
    }

    std::string folder() const { return m_folder.directory().string(); }
    std::string input() const { return folder() + "/input.tvf"; }
    // The default plugins are turned off so that listings and algorithm ids rest on the test
    // plugin and the host's own algorithms. The path is quoted because the whole line goes through
    // a shell.
    std::string plugin() const { return "--no-default-plugins --plugin " + quoted(TARVONIX_TRANSLATE_PLUGIN); }

  private:
    Filesystem::TemporaryDirectory m_folder{"tarvonix-cli"};
  };
} // namespace

TEST_F(TarvonixCommand, ListShowsThePluginsAlgorithms)
{
  CommandRun const run = tarvonix("list " + plugin());
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Ids are padded to the longest one listed, the host's own IO algorithms included.
  EXPECT_NE(run.output.find("Test.Translate  "), std::string::npos) << run.output;
  // The leading blank and the newline tie the title to the end of its line, after the padded id.
  EXPECT_NE(run.output.find(" Test;Translate Image\n"), std::string::npos) << run.output;
}

TEST_F(TarvonixCommand, RunMovesTheInputAndWritesItWithTheOutputs)
{
  // The value of offset holds blanks, hence the single quotes: the shell has to hand KEY=VALUE
  // over as one word. makeOutput asks the algorithm for an image of its own besides the moved
  // input.
  CommandRun const run = tarvonix("run Test.Translate " + plugin() + " --set 'offset=1 2 3' --set makeOutput=true " +
                                  quoted(input()) + " --output " + quoted(folder() + "/out"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Test.Translate finished with status 0"), std::string::npos) << run.output;

  // The moved input keeps its file name in the output folder. The fixture sets no matrix on it, so
  // the last column of matrixToWorld must equal the offset (1, 2, 3).
  ImageFiles::ReadResult moved = ImageFiles::read(folder() + "/out/input.tvf");
  ASSERT_TRUE(moved.data) << moved.error;
  Eigen::Vector3d const translation = moved.data->matrixToWorld().block<3, 1>(0, 3);
  EXPECT_TRUE(translation.isApprox(Eigen::Vector3d(1, 2, 3))) << translation.transpose();
  EXPECT_TRUE(ImageFiles::read(folder() + "/out/marker.tvf").data) << "the algorithm's output is written too";
  // While the files are written nothing else is shown: each is named as it is written, then said to be in place.
  std::string const out = folder() + "/out";
  // If this line were absent, find would give npos, the largest value, and the comparison with the
  // position of "wrote" would fail.
  std::size_t const writing = run.output.find("tarvonix: writing " + out + "/input.tvf\n");
  EXPECT_NE(run.output.find("tarvonix: writing " + out + "/marker.tvf\n"), std::string::npos) << run.output;
  EXPECT_LT(writing, run.output.find("wrote " + out + "/input.tvf\n")) << run.output;
}

TEST_F(TarvonixCommand, VerboseLinesGoToStandardErrorAndLeaveTheResultAloneOnStandardOutput)
{
  // The same command runs twice, each time with one stream discarded, so what is captured comes
  // from the other one.
  std::string const command = quoted(TARVONIX_EXECUTABLE) + " run Test.Translate " + plugin() +
                              " --set 'offset=1 2 3' --verbose " + quoted(input());
  CommandRun const out = Testing::runShell(command + " 2>/dev/null");
  ASSERT_EQ(out.exitCode, 0) << out.output;
  // The result has to open the output: a progress line or a diagnostic ahead of it would end up in
  // the file of a user who redirects standard output.
  EXPECT_TRUE(out.output.starts_with("Result of Test.Translate:\n")) << out.output;
  CommandRun const err = Testing::runShell(command + " >/dev/null");
  // The diagnostics of --verbose, each on standard error alone.
  for (char const* line : {"CPU work runs on", "Test.Translate ran for "})
  {
    EXPECT_EQ(out.output.find(line), std::string::npos) << line << "\n" << out.output;
    EXPECT_NE(err.output.find(line), std::string::npos) << line << "\n" << err.output;
  }
}

TEST_F(TarvonixCommand, UnchangedInputsAreNotWritten)
{
  // No offset is set, so the algorithm leaves the image where it is and there is no changed input
  // to write.
  CommandRun const run =
      tarvonix("run Test.Translate " + plugin() + " " + quoted(input()) + " --output " + quoted(folder() + "/out"));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_FALSE(std::filesystem::exists(folder() + "/out/input.tvf"));
}

TEST_F(TarvonixCommand, PrintConfigShowsTheParameterTreeWithOverrides)
{
  CommandRun const run =
      tarvonix("run Test.Translate " + plugin() + " --set failWith=4 --print-config " + quoted(input()));
  // failWith=4 would make a run fail, as failWith=3 does in the test of errors below. Exit code 0
  // shows that --print-config prints the tree without running the algorithm.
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
    std::string message;
    bool aloneOnItsLine = false; ///< the whole output is "tarvonix: MESSAGE"
  };
  /// A NIfTI file with `bytes` written at `offset` of its header.
  auto const patchedNifti = [this](std::string const& name, std::streamoff offset, auto value)
  {
    std::string const file = folder() + "/" + name;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this lambda has
    // to return a string.
    EXPECT_EQ(ImageFiles::write(SharedImageSet(std::make_unique<TypedImage<float>>(4, 3, 2)), file), "");
    // Opened for reading and writing together, because output alone would truncate the file. The
    // number of bytes written is the size of the argument's type: 4 for 1e12f, 2 for
    // std::int16_t{-5}. A plain 1e12 would be a double and overwrite the 4 bytes after the field
    // too.
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(offset);
    stream.write(reinterpret_cast<char const*>(&value), sizeof(value));
    EXPECT_TRUE(stream.good());
    return file;
  };
  // The pixel data far past the end of the file (vox_offset), and a negative dim[2].
  std::string const farData = patchedNifti("far.nii", 108, 1e12f);
  // dim starts at byte 40 and holds 16-bit numbers, so dim[2] is at 44. For the file above, 1e12
  // has no exact float: the nearest is 999999995904, the number its message shows. The 448 bytes
  // in that message are 352 before the pixels and 4 * 3 * 2 floats of 4 bytes, 96.
  std::string const negativeDimension = patchedNifti("negative.nii", 40 + 2 * 2, std::int16_t{-5});
  // Compressed data under a name that says they are not.
  std::string const packed = folder() + "/packed.nii";
  // The name's ending decides whether the writer compresses, so the file is written as
  // packed.nii.gz and renamed afterwards.
  ASSERT_EQ(ImageFiles::write(SharedImageSet(std::make_unique<TypedImage<float>>(4, 3, 2)), packed + ".gz"), "");
  std::filesystem::rename(packed + ".gz", packed);
  // A mesh, which the algorithm does not take however many there are.
  std::string const mesh = folder() + "/triangle.ply";
  Testing::writeText(mesh, "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty "
                           "float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 "
                           "0\n0 1 0\n3 0 1 2\n");
  // A matrix in a .txt file, as a user might give one, read as a point list of 4 columns (x y z label).
  std::string const matrix = folder() + "/matrix.txt";
  Testing::writeText(matrix, "1 0 0 4.5\n0 1 0 -3\n0 0 1 2.5\n");
  Case const cases[] = {
      {"algorithm status", "run Test.Translate --set failWith=3 " + quoted(input()), 1, "failed with status 3"},
      {"unknown algorithm", "run Test.Nothing " + quoted(input()), 2, "unknown algorithm 'Test.Nothing'"},
      {"unknown option", "run Test.Translate --frobnicate " + quoted(input()), 2, "unknown option --frobnicate"},
      {"bad value", "run Test.Translate --set failWith=many " + quoted(input()), 2, "'many' is not a valid value"},
      {"missing block", "run Test.Translate --set nope/key=1 " + quoted(input()), 2, "no parameter block 'nope'"},
      {"missing file", "run Test.Translate " + quoted(folder() + "/absent.nii"), 3, "absent.nii"},
      {"pixel data past the end", "run Test.Translate " + quoted(farData), 3,
       farData + ": vox_offset 999999995904 lies past the end of the file (448 bytes)", true},
      {"a negative dimension", "run Test.Translate " + quoted(negativeDimension), 3,
       negativeDimension + ": dim[2] = -5 is out of range (1 to 2147483647)", true},
      {"compressed data named .nii", "run Test.Translate " + quoted(packed), 3,
       packed + ": the data are gzip-compressed, but the name ends in .nii (a compressed NIfTI file is named .nii.gz)",
       true},
      {"too few inputs", "run Test.Translate", 2, "cannot run on the given inputs (no inputs); it takes"},
      {"inputs of a kind the algorithm does not take", "run Test.Translate " + quoted(mesh), 3,
       "cannot run on the given inputs (triangle.ply (a mesh of 3 vertices)); it takes one or more image "
       "sets"},
      {"a result name without a results file", "run Test.Translate --result-name first " + quoted(input()), 2,
       "--result-name names the result that --record-results records; add --record-results FILE.vqr, or leave "
       "--result-name out",
       true},
      {"a settlement without a place to settle", "run Test.Translate --settle-killed keep " + quoted(input()), 2,
       "--settle-killed decides what killed runs left in --output or beside --record-results: give either"},
      {"an empty output folder", "run Test.Translate " + quoted(input()) + " --output ''", 2,
       "option --output expects a value (DIR), not an empty one"},
      {"missing config", "run Test.Translate --config " + quoted(folder() + "/no.xml") + " " + quoted(input()), 3,
       "cannot read parameter file"},
      {"a .txt file that is no point list", "run Test.Translate " + quoted(input()) + " " + quoted(matrix), 3,
       matrix + ": line 1: '4.5' is not an integer: the last of 4 columns (x y z label) is a point's label; input 2 "
                "was read as a point list (one point per line: x y z, then normals or a label) because its name ends "
                "in .txt",
       true},
  };
  // The exit code tells the kind of error: 1 when the algorithm itself failed, 2 when the command
  // line is at fault, 3 when a given file cannot be used. Giving no input is thus a 2, while a
  // mesh given to an algorithm for images is a 3.
  for (Case const& c : cases)
  {
    // Puts the plugin's options after the command: "run Test.Translate ..." becomes "run
    // --no-default-plugins --plugin ... Test.Translate ...". The cut at 4 is the length of "run ",
    // so each case has to begin with that word.
    CommandRun const run = tarvonix(c.arguments.substr(0, 4) + plugin() + " " + c.arguments.substr(4));
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
    // Here the output is compared whole, so a second line, a progress bar or a log line would fail
    // the case. The other cases need the message just somewhere in the output.
    if (c.aloneOnItsLine)
    {
      EXPECT_EQ(run.output, "tarvonix: " + c.message + "\n") << c.name;
    }
  }
  EXPECT_EQ(std::filesystem::exists(folder() + "/out"), false) << "no output folder for an empty name";
  // A plugin that cannot be loaded has an exit code of its own, 5, even for list, which takes no
  // inputs.
  CommandRun const badPlugin = tarvonix("list --plugin " + quoted(folder() + "/none.so"));
  EXPECT_EQ(badPlugin.exitCode, 5) << badPlugin.output;
}

namespace
{
  /// Whether every log line ("[info] …", "[warning] …") starts a line of the output, never glued to a bar.
  bool logLinesStartTheirLines(std::string const& output)
  {
    // The search goes on one character past each hit, so later occurrences are tested too. A hit
    // at 0 starts the output; elsewhere the character before it has to be a newline. A carriage
    // return does not count, since it stays on the line of the bar.
    for (char const* level : {"[info]", "[warning]", "[error]"})
      for (std::size_t at = output.find(level); at != std::string::npos; at = output.find(level, at + 1))
        if (at != 0 && output[at - 1] != '\n')
          return false;
    return true;
  }
} // namespace

TEST_F(TarvonixCommand, TheBarEndsAtHundredPercentWithItsDetailAndLogLinesKeepToTheirOwnLines)
{
  CommandRun const run = tarvonix("run Test.Translate " + plugin() + " --set warnWhileRunning=true " + quoted(input()));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(logLinesStartTheirLines(run.output)) << run.output;
  std::vector<std::string> const lines = shownLines(run.output);
  // 30 marks are the bar's full width. The line is matched by its beginning, so text after the
  // detail is accepted.
  std::string const bar = "Translating [" + std::string(30, '#') + "] 100%  moved 1 of 1 sets";
  auto const warning =
      std::find(lines.begin(), lines.end(), "[warning] Test.Translate: a warning while the bar is drawn");
  auto const finalBar =
      std::find_if(lines.begin(), lines.end(), [&](std::string const& l) { return l.starts_with(bar); });
  // Both have to be found before their order is compared: a missing final bar would be the end
  // iterator, which also lies after the warning.
  ASSERT_NE(warning, lines.end()) << run.output;
  ASSERT_NE(finalBar, lines.end()) << "one step of ten was made, and still the ended run shows 100 %\n" << run.output;
  EXPECT_LT(warning, finalBar) << "the bar comes back below the warning";
}

TEST_F(TarvonixCommand, RedirectedProgressIsALinePerTenthWithoutCarriageReturns)
{
  // The test reads the output through a pipe, as a user's `tarvonix run … | tee log` does.
  CommandRun const run = tarvonix("run Test.Translate " + plugin() + " " + quoted(input()));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.find('\r'), std::string::npos) << run.output;
  std::vector<std::string> bars;
  // Gathers the lines that show this bar. The whole list is compared below, so a line too many
  // fails just as a missing one does.
  for (std::string const& line : shownLines(run.output))
    if (line.starts_with("Translating ["))
      bars.push_back(line);
  // Its task counts ten steps and makes one: the start, the first tenth, the end.
  std::vector<std::string> const expected = {
      "Translating [" + std::string(30, ' ') + "]   0%",
      "Translating [###" + std::string(27, ' ') + "]  10%",
      "Translating [" + std::string(30, '#') + "] 100%  moved 1 of 1 sets",
  };
  // A tenth of the 30 cells is 3 marks. The percentage is padded to three digits, which keeps 0,
  // 10 and 100 in one column.
  EXPECT_EQ(bars, expected) << run.output;
}

TEST_F(TarvonixCommand, VersionNamesTheProgramAndTheHostInterfaceOfItsPlugins)
{
  CommandRun const run = tarvonix("--version");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // regex_match needs the whole output to fit, so nothing may surround the line. The program's own
  // version is left open, while the plugin interface is fixed at 4.5.0: when that number changes,
  // this line has to change with it.
  EXPECT_TRUE(
      std::regex_match(run.output, std::regex(R"(tarvonix \d+\.\d+\.\d+ \(plugin interface of host 4\.5\.0\)\n)")))
      << run.output;
  EXPECT_NE(tarvonix("--help").output.find("tarvonix --version"), std::string::npos) << "the usage mentions it";
}

TEST_F(TarvonixCommand, HelpOfAnAlgorithmIsItsRunHelp)
{
  // plugin() is left out, since its --no-default-plugins would turn off what tarvonix loads by
  // default, and the algorithm asked for is not one of the test plugin's.
  CommandRun const help = tarvonix("help Reg.LinearImageRegistration");
  CommandRun const runHelp = tarvonix("run Reg.LinearImageRegistration --help");
  EXPECT_EQ(help.exitCode, 0) << help.output;
  EXPECT_EQ(help.output, runHelp.output);
  EXPECT_NE(help.output.find("SimilarityMeasureFactory"), std::string::npos) << help.output;
  CommandRun const unknown = tarvonix("help Reg.NoSuchAlgorithm");
  // The exit code is compared with that of run --help instead of a number, which holds the two
  // commands together; the next line rules out that both are 0.
  EXPECT_EQ(unknown.exitCode, tarvonix("run Reg.NoSuchAlgorithm --help").exitCode) << unknown.output;
  EXPECT_NE(unknown.exitCode, 0) << unknown.output;
  // The words after the algorithm are those of its run: a setting is judged as the run judges it.
  CommandRun const set = tarvonix("help Reg.LinearImageRegistration --set noSuchKey=1");
  CommandRun const runSet = tarvonix("run Reg.LinearImageRegistration --help --set noSuchKey=1");
  EXPECT_EQ(set.exitCode, 2) << set.output;
  EXPECT_EQ(set.output, runSet.output);
}

TEST_F(TarvonixCommand, InputsOfOneFileNameAndAnOutputOfThatNameAreWrittenToDistinctFiles)
{
  std::filesystem::create_directories(folder() + "/a");
  std::filesystem::create_directories(folder() + "/b");
  // The two inputs share a file name but differ in size, and the algorithm's own output is called
  // marker as well. The sizes tell afterwards which image landed in which file.
  ASSERT_EQ(ImageFiles::write(SharedImageSet(std::make_unique<TypedImage<float>>(4, 3, 2)), folder() + "/a/marker.tvf"),
            "");
  ASSERT_EQ(ImageFiles::write(SharedImageSet(std::make_unique<TypedImage<float>>(5, 4, 3)), folder() + "/b/marker.tvf"),
            "");
  CommandRun const run = tarvonix("run Test.Translate " + plugin() + " --set 'offset=1 2 3' --set makeOutput=true " +
                                  quoted(folder() + "/a/marker.tvf") + " " + quoted(folder() + "/b/marker.tvf") +
                                  " --output " + quoted(folder() + "/out"));
  ASSERT_EQ(run.exitCode, 0) << run.output;

  struct Written
  {
    char const* file;
    Eigen::Vector3i size;
  };
  // The first image keeps the name and the later ones get _2 and _3, inputs before outputs: 4 x 3
  // x 2 comes from folder a, 5 x 4 x 3 from folder b, and 2 x 2 x 1 is the image the algorithm
  // made.
  for (Written const& w :
       {Written{"marker.tvf", {4, 3, 2}}, Written{"marker_2.tvf", {5, 4, 3}}, Written{"marker_3.tvf", {2, 2, 1}}})
  {
    ImageFiles::ReadResult read = ImageFiles::read(folder() + "/out/" + w.file);
    ASSERT_TRUE(read.data) << w.file << ": " << read.error << "\n" << run.output;
    EXPECT_EQ(read.data->get(0)->descriptor().size(), w.size) << w.file;
  }
  // The summary names each input as its file is written, with the path given, printed and saved alike.
  std::string const summary = Testing::readText(folder() + "/out/summary.txt");
  // The searches put a newline before the name, so it has to start a line; a mention of the path
  // inside another message does not count.
  for (std::string const& name :
       {"marker.tvf (" + folder() + "/a/marker.tvf) pose: ", "marker_2.tvf (" + folder() + "/b/marker.tvf) pose: "})
  {
    EXPECT_NE(run.output.find("\n" + name), std::string::npos) << name << "\n" << run.output;
    EXPECT_NE(summary.find("\n" + name), std::string::npos) << name << "\n" << summary;
  }
}

TEST_F(TarvonixCommand, RefusalsAndFailuresSayWhatIsWrongInWords)
{
  struct Case
  {
    char const* name;
    // Kept apart from the arguments so that the plugin's options can go right after it. It may be
    // an option itself, as in the case of -h alone.
    char const* command;
    std::string arguments;
    int exitCode;
    // Each has to occur in the output; their order and what stands between them are left open.
    std::vector<char const*> messages;
  };
  // failWith=-2 is below what the algorithm accepts, so its settings are refused and the exit code
  // is 2. The values -1 and 2 are accepted, the algorithm ends with that status, and tarvonix
  // exits with 1 for both. A status of 2 is therefore not an exit code of 2, and the message names
  // both numbers.
  Case const cases[] = {
      {"a setting the algorithm logs as an error",
       "run",
       "Test.Translate --set failWith=-2 " + quoted(input()),
       2,
       {"Test.Translate refused its settings: failWith must be -1 or more, got -2"}},
      {"status -1",
       "run",
       "Test.Translate --set failWith=-1 " + quoted(input()),
       1,
       {"failed with status -1 (not finished: the algorithm ended without a result)"}},
      {"status 2",
       "run",
       "Test.Translate --set failWith=2 " + quoted(input()),
       1,
       {"tarvonix: Test.Translate failed with status 2 (invalid input), so tarvonix exits with 1 (algorithm "
        "failed)"}},
      {"no inputs",
       "run",
       "Test.Translate",
       2,
       {"Test.Translate (Test;Translate Image) cannot run on the given inputs (no inputs); it takes one or more image "
        "sets"}},
      {"inputs in listings", "list", "--verbose", 0, {" Test;Translate Image\n", "takes: one or more image sets"}},
      {"inputs in the algorithm's help, and where the general usage is",
       "run",
       "Test.Translate --help",
       0,
       {"Test.Translate (Test;Translate Image)\n  takes: one or more image sets\n",
        "Run it as: tarvonix run Test.Translate [options] INPUT...; the options of run and the exit codes: tarvonix "
        "--help\n"}},
      {"-h after the algorithm", "run", "Test.Translate -h", 0, {"Test.Translate (Test;Translate Image)\n  takes:"}},
      {"-h of run", "run", "-h", 0, {"Usage:", "    -h, --help "}},
      {"-h of list", "list", "-h", 0, {"Usage:"}},
      {"-h alone", "-h", "", 0, {"Usage:", "tarvonix --help (or -h)"}},
  };
  for (Case const& c : cases)
  {
    // "run" and "Test.Translate -h" give "run --no-default-plugins --plugin ... Test.Translate
    // -h". For -h alone the plugin's options follow it, and the usage is shown all the same.
    CommandRun const run = tarvonix(std::string(c.command) + " " + plugin() + " " + c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.output;
    for (char const* message : c.messages)
      EXPECT_NE(run.output.find(message), std::string::npos) << c.name << ": " << run.output;
  }
}

TEST_F(TarvonixCommand, UsageErrorsSayTheirReasonAndWhereTheUsageIs)
{
  struct Case
  {
    char const* name;
    std::string arguments;
    std::string reason;
  };
  Case const cases[] = {
      {"an unknown option of run", "run Test.Translate --frobnicate " + quoted(input()), "unknown option --frobnicate"},
      {"an option without its value", "run Test.Translate " + quoted(input()) + " --output",
       "option --output expects a value (DIR)"},
      {"run without an algorithm", "run", "run expects an algorithm id"},
      {"an unknown option of list", "list --frobnicate", "unknown option --frobnicate"},
      {"an argument of list", "list extra", "list takes no arguments, got 'extra'"},
      {"an unknown command", "frobnicate", "unknown command 'frobnicate'"},
  };
  for (Case const& c : cases)
  {
    // No plugin() is added, so the test plugin is not asked for. The reasons still speak of the
    // options, because the words of the command line are judged before the algorithm is looked up.
    CommandRun const run = tarvonix(c.arguments);
    EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.output;
    // The whole output is compared: one reason and one hint, without the full usage text.
    EXPECT_EQ(run.output, "tarvonix: " + c.reason + "\nTry 'tarvonix --help' for more information.\n") << c.name;
  }
  // Without arguments tarvonix shows how it is used.
  CommandRun const bare = tarvonix("");
  // The same usage text comes with exit code 0 when -h asks for it; here no command was given, so
  // it counts as a usage error.
  EXPECT_EQ(bare.exitCode, 2) << bare.output;
  EXPECT_TRUE(bare.output.starts_with("Usage:\n")) << bare.output;
}

TEST_F(TarvonixCommand, CommonSlipsSayWhatWasProbablyMeant)
{
  std::string const out = folder() + "/out";
  // The folder has to exist for the case that gives it as an input, and the end of the test checks
  // that it is still empty.
  std::filesystem::create_directories(out);
  struct Case
  {
    char const* name;
    std::string arguments; ///< the plugin's options are put after the first word
    int exitCode;
    std::string message;
  };
  // The suggestions repeat the user's own words in corrected form, quoted where a value holds
  // blanks: 'offset=1 2 3'. "failWith= 3" gets another message than its neighbours because it is
  // well formed, an empty value and an input called 3, so that reading is explained first.
  Case const cases[] = {
      {"a setting's key and value given apart", "run Test.Translate --set failWith 3 " + quoted(input()), 2,
       "--set expects KEY=VALUE, got 'failWith'; did you mean --set failWith=3?"},
      {"a value with a blank given apart", "run Test.Translate --set offset '1 2 3' " + quoted(input()), 2,
       "--set expects KEY=VALUE, got 'offset'; did you mean --set 'offset=1 2 3'?"},
      {"an equals sign given apart", "run Test.Translate --set failWith = 3 " + quoted(input()), 2,
       "--set expects KEY=VALUE, got 'failWith'; did you mean --set failWith=3?"},
      {"a value given apart from its equals sign", "run Test.Translate --set failWith =3 " + quoted(input()), 2,
       "--set expects KEY=VALUE, got 'failWith'; did you mean --set failWith=3?"},
      {"a value given apart after its equals sign", "run Test.Translate --set failWith= 3 " + quoted(input()), 2,
       "--set failWith= gives failWith an empty value and takes '3' for an input; did you mean --set failWith=3?"},
      {"a short option for the output folder", "run Test.Translate " + quoted(input()) + " -o " + quoted(out), 2,
       "unknown option -o; did you mean --output " + out + "?"},
      {"a long option with one dash", "run Test.Translate -verbose " + quoted(input()), 2,
       "unknown option -verbose; did you mean --verbose?"},
      {"a folder as an input", "run Test.Translate " + quoted(out), 3,
       out +
           " is a folder, not an input file: name the image, mesh or point set files in it; to write the run's "
           "files into it, give --output " +
           out},
      {"the folder of the inputs as an input", "run Test.Translate " + quoted(folder()) + " " + quoted(input()), 3,
       folder() + " is a folder, not an input file: name the image, mesh or point set files in it; it holds the "
                  "inputs, so give --output a folder of the run's own"},
      {"an algorithm id without run", "Test.Translate " + quoted(input()), 2,
       "unknown command 'Test.Translate'; did you mean tarvonix run Test.Translate?"},
      {"a misspelt command", "rnu Test.Translate " + quoted(input()), 2,
       "unknown command 'rnu'; did you mean tarvonix run?"},
      {"an algorithm id in lower case", "run test.translate " + quoted(input()), 2,
       "unknown algorithm 'test.translate' (see tarvonix list); did you mean Test.Translate?"},
      {"an algorithm id without its prefix", "run Translate " + quoted(input()), 2,
       "unknown algorithm 'Translate' (see tarvonix list); did you mean Test.Translate?"},
      {"a misspelt algorithm id", "run Test.Tranlsate " + quoted(input()), 2,
       "unknown algorithm 'Test.Tranlsate' (see tarvonix list); did you mean Test.Translate?"},
  };
  for (Case const& c : cases)
  {
    // "rnu Test.Translate FILE" is cut into "rnu" and " Test.Translate FILE", whose leading blank
    // parts it from the plugin's options. Each case needs a second word: without a blank, find
    // gives npos and the second substr throws.
    std::size_t const firstWord = c.arguments.find(' ');
    CommandRun const run = tarvonix(c.arguments.substr(0, firstWord) + " " + plugin() + c.arguments.substr(firstWord));
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.output;
    // One reason, at most followed by where the usage is; nothing of a run.
    std::string const reason = "tarvonix: " + c.message + "\n";
    EXPECT_TRUE(run.output == reason || run.output == reason + "Try 'tarvonix --help' for more information.\n")
        << c.name << ": " << run.output;
  }
  EXPECT_TRUE(std::filesystem::is_empty(out)) << "no slip wrote anything";

  // A file named like a short option is still an input.
  std::filesystem::copy_file(input(), folder() + "/-o");
  // Run from inside the folder, so that the argument is the bare name with its dash in front; with
  // the folder's path before it, it would not look like an option.
  CommandRun const dashedFile = Testing::runShell("cd " + quoted(folder()) + " && " + quoted(TARVONIX_EXECUTABLE) +
                                                  " run Test.Translate " + plugin() + " -o");
  // The test asks just that the name is not judged a usage error; how the run on this file ends is
  // left open.
  EXPECT_NE(dashedFile.exitCode, 2) << dashedFile.output;
  EXPECT_EQ(dashedFile.output.find("unknown option"), std::string::npos) << dashedFile.output;
}

// The data-file writer takes its target from its "location" setting and writes there itself: run on inputs it would
// replace any file outside the checks and the staging of --output, so the command line runs it only to read.
TEST_F(TarvonixCommand, TheFileWriterIsNotRunOnInputsSinceItWritesPastTheOutputChecks)
{
  std::string const notes = folder() + "/notes.txt";
  Testing::writeText(notes, "a user's own file\n");
  std::string const out = folder() + "/out";
  // No --plugin is needed, since IO.TarvonixFile is there without one. The location is a file that
  // already exists, and --output is given as well to show that it does not make the run
  // acceptable.
  CommandRun const write = tarvonix("run IO.TarvonixFile --no-default-plugins " + quoted(input()) +
                                    " --set location=" + quoted(notes) + " --output " + quoted(out));
  EXPECT_EQ(write.exitCode, 2) << write.output;
  EXPECT_NE(write.output.find("IO.TarvonixFile writes its inputs to its location itself"), std::string::npos)
      << write.output;
  // The content is compared, not the mere presence of the file, which would also hold after it had
  // been replaced.
  EXPECT_EQ(Testing::readText(notes), "a user's own file\n");
  EXPECT_FALSE(std::filesystem::exists(out)) << "the refused run made its output folder";

  // Reading a data file into --output stays.
  CommandRun const read = tarvonix("run IO.TarvonixFile --no-default-plugins --set location=" + quoted(input()) +
                                   " --output " + quoted(out));
  EXPECT_EQ(read.exitCode, 0) << read.output;
  // The name of the written file is left open, but the pattern allows no further folder between
  // out and the file.
  EXPECT_TRUE(std::regex_search(read.output, std::regex("wrote .*/out/[^/\n]+\\.tvf\n"))) << read.output;
}

TEST_F(TarvonixCommand, ARunEndedByASignalWritesNothingAndExitsWithTheSignalsCode)
{
  struct Case
  {
    int signal;
    int exitCode;
    char const* name;
  };
  // The exit code is 128 plus the signal's number, as shells report it: SIGINT is 2 and gives 130,
  // SIGTERM is 15 and gives 143.
  for (Case const& c : {Case{SIGINT, 130, "SIGINT"}, Case{SIGTERM, 143, "SIGTERM"}})
  {
    SCOPED_TRACE(c.name);
    // With a null pointer for the new action, sigaction changes nothing and reports the current
    // one. An ignored signal stays ignored across exec, so what this process finds is what
    // tarvonix inherits. The word struct is needed because a function has the same name.
    struct sigaction inherited = {};
    ::sigaction(c.signal, nullptr, &inherited);
    if (inherited.sa_handler == SIG_IGN)
    {
      // A test run started in the background hands tarvonix an ignored SIGINT, which it leaves ignored.
      std::printf("skipping %s: ignored in this test run\n", c.name);
      continue;
    }
    // A folder per signal keeps the check for its absence independent of the other pass.
    std::string const out = folder() + "/out-" + c.name;
    // The algorithm moves the input and makes an output, then the signal comes before tarvonix writes them.
    CommandRun const run =
        tarvonix("run Test.Translate " + plugin() + " --set 'offset=1 2 3' --set makeOutput=true " +
                 "--set raiseSignal=" + std::to_string(c.signal) + " " + quoted(input()) + " --output " + quoted(out));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find("the signal cancelled the run's progress"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(std::string("tarvonix: interrupted by ") + c.name + "; no output was written"),
              std::string::npos)
        << run.output;
    // An interrupted run has no status to report, so the closing line of a normal run must be
    // missing.
    EXPECT_EQ(run.output.find("finished with status"), std::string::npos) << run.output;
    // The work stopped at its first of ten steps: the progress says so and does not claim it finished.
    EXPECT_EQ(run.output.find("100%"), std::string::npos) << run.output;
    // Three of the 30 marks stand for the one step of ten that was made.
    EXPECT_NE(run.output.find("Translating [###"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("stopped\n"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(out));
    // Lists the folder that holds both the input and the place for the output, where leftovers of
    // the run would appear. With a single entry expected, the unspecified order of
    // directory_iterator does not matter.
    std::vector<std::string> entries;
    for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(folder()))
      entries.push_back(entry.path().filename().string());
    // Both passes look at the same folder, so the second also shows that the first left nothing
    // behind.
    EXPECT_EQ(entries, std::vector<std::string>{"input.tvf"}) << "no staging folder is left either";
  }
}
