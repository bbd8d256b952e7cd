// SPDX-License-Identifier: Apache-2.0
// What a user reads of a run without tools: the result summary on standard output and in the output folder, the
// parameters in `run ID --help` and the inputs of every algorithm in `list --verbose`.
#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::shownLines;
using Testing::tarvonix;

namespace ResultSummaryCommandTestFile
{
  namespace
  {
    // 24 voxels of 3 mm give a cube of 72 mm, the size the phantom below is built with.
    Eigen::Vector3i const kSize(24, 24, 24);
    Eigen::Vector3d const kSpacing(3.0, 3.0, 3.0);

    // A file that cannot be opened gives an empty text rather than an error, so callers find out
    // by checking the content.
    std::string fileText(std::string const& file)
    {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }

    /// The numbers of a text, in order.
    std::vector<double> numbersIn(std::string const& text)
    {
      // Takes digits wherever they stand, also inside a word, so callers cut off labels first. "tx
      // -1.5, 2e-3" gives -1.5 and 0.002. Static, so the pattern is compiled once and outlives the
      // iterators that refer to it.
      static std::regex const number(R"([-+]?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?)");
      std::vector<double> numbers;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
        numbers.push_back(std::stod(it->str()));
      return numbers;
    }

    /// The first shown line that starts with `prefix`, without it; empty when none does.
    std::string lineAfter(std::string const& output, std::string const& prefix)
    {
      // `rfind` from position 0 can match only at the start of the line, which makes it a test for
      // a prefix.
      for (std::string const& line : shownLines(output))
        if (line.rfind(prefix, 0) == 0)
          return line.substr(prefix.size());
      return {};
    }

    /// The rows of a CSV text, each split at its commas (a trailing empty field kept).
    std::vector<std::vector<std::string>> csvRows(std::string const& text)
    {
      std::vector<std::vector<std::string>> rows;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
      {
        std::vector<std::string> fields;
        std::istringstream fieldsIn(line);
        for (std::string field; std::getline(fieldsIn, field, ',');)
          fields.push_back(field);
        // `getline` yields no field after a last comma: "0,1," would give two fields. The third,
        // empty one is added here, so that a missing last value does not change the number of
        // columns.
        if (!line.empty() && line.back() == ',')
          fields.emplace_back();
        rows.push_back(std::move(fields));
      }
      return rows;
    }

    /// The summary is printed as it is saved: the file's text is a block of standard output, but for the list of the
    /// run's inputs and files that ends the file.
    void expectPrintedAsSaved(CommandRun const& run, std::string const& file)
    {
      // An ASSERT in here leaves this helper only; the calling test goes on with its next line.
      std::string saved = fileText(file);
      std::size_t const list = saved.find("\nInputs of this run, where they are:\n");
      ASSERT_NE(list, std::string::npos) << saved;
      // Cuts the text just before the line break that starts the list, so that the rest can be
      // searched for as one block.
      saved.resize(list);
      ASSERT_FALSE(saved.empty()) << file;
      EXPECT_EQ(saved.rfind("Result of ", 0), 0u) << saved;
      EXPECT_NE(run.output.find(saved), std::string::npos) << "saved:\n" << saved << "\nprinted:\n" << run.output;
    }

    /// The ids of `list --verbose`, each checked to be followed by a description of its inputs.
    std::vector<std::string> listedAlgorithms()
    {
      CommandRun const list = tarvonix("list --verbose");
      EXPECT_EQ(list.exitCode, 0) << list.output;
      std::vector<std::string> const lines = shownLines(list.output);
      std::vector<std::string> ids;
      // The output is read in pairs of lines, an algorithm and what it takes. A single line left
      // at the end is skipped by the `i + 1` bound.
      for (std::size_t i = 0; i + 1 < lines.size(); i += 2)
      {
        // Up to the first space; without one, `find` gives npos and the whole line is the id.
        std::string const id = lines[i].substr(0, lines[i].find(' '));
        // For a line of blanks `find_first_not_of` gives npos, with which `substr` would throw.
        // The minimum turns that into the line's length and so into an empty text, which fails the
        // check below instead.
        std::string const takes = lines[i + 1].substr(std::min(lines[i + 1].find_first_not_of(' '), lines[i + 1].size()));
        EXPECT_EQ(takes.rfind("takes: ", 0), 0u) << id << ": " << lines[i + 1];
        EXPECT_EQ(takes.find("does not describe its inputs"), std::string::npos) << id << ": " << takes;
        if (!id.empty())
          ids.push_back(id);
      }
      return ids;
    }

    // GoogleTest builds a new fixture for each test, so each has its own folder and names such as
    // "out" do not clash.
    class ResultSummaryCommand : public ::testing::Test
    {
    protected:
      // A fatal failure here keeps the test's body from running without a folder.
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

      // An empty name gives the folder with a slash at its end, which the gating test uses.
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      // The same phantom seen from another pose, so two frames differ only by the pose between
      // them.
      std::shared_ptr<SharedImage> frame(Eigen::Matrix4d const& pose) const
      {
        return std::shared_ptr<SharedImage>(m_phantom.sample<unsigned char>(kSize, kSpacing, pose, 200));
      }

    private:
      Testing::RegistrationPhantom const m_phantom{kSize.cast<double>().cwiseProduct(kSpacing)};
      Filesystem::TemporaryDirectory m_folder{"tarvonix-summary"};
    };
  } // namespace

  TEST_F(ResultSummaryCommand, ARegistrationPrintsAndSavesThePoseItFoundAndItsFinalSimilarity)
  {
    // Used only to make the moving image. The test does not ask how close the registration came to
    // it, but whether the printed numbers match the pose in the written file.
    Eigen::Matrix4d const truth = Pose::eulerToMat(Eigen::Vector3d(-2.0, 3.0, 1.5), Eigen::Vector3d(-3.0, 2.0, 4.0));
    ASSERT_EQ(ImageFiles::write(SharedImageSet(frame(Eigen::Matrix4d::Identity())), path("fixed.nii")), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(frame(truth)), path("moving.nii")), "");
    // Device 0 is the CPU, and this test does not ask for an OpenGL context as the next two do.
    CommandRun const run = tarvonix(
        "run Reg.LinearImageRegistration --set SimilarityMeasureFactory/mode=SSD --set SimilarityMeasureFactory/device=0 " +
        quoted(path("fixed.nii")) + " " + quoted(path("moving.nii")) + " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;

    // The changed input keeps its name in the output folder. Its pose is the reference for the
    // numbers printed.
    ImageFiles::ReadResult moved = ImageFiles::read(path("out/moving.nii"));
    ASSERT_TRUE(moved.data) << moved.error;
    Eigen::Matrix4d const found = moved.data->matrix();

    // The matrix: the four rows after its title.
    std::vector<std::string> const lines = shownLines(run.output);
    auto const title = std::find(lines.begin(), lines.end(), "moving.nii world-to-image matrix:");
    ASSERT_NE(title, lines.end()) << run.output;
    // The title and four rows, checked before the loop steps past the title.
    ASSERT_GE(std::distance(title, lines.end()), 5);
    for (int r = 0; r < 4; ++r)
    {
      std::vector<double> const row = numbersIn(*(title + 1 + r));
      ASSERT_EQ(row.size(), 4u) << *(title + 1 + r);
      // The tolerance leaves room for the rounding of the printed digits.
      for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(row[static_cast<std::size_t>(c)], found(r, c), 1e-4) << "row " << r << " column " << c;
    }
    // The pose: translation and Euler angles of that matrix, in the documented convention.
    EXPECT_NE(run.output.find("Poses map world to image coordinates"), std::string::npos) << run.output;
    // Three translations and three angles. `lineAfter` removes the label first, so only the values
    // are read as numbers.
    std::vector<double> const pose = numbersIn(lineAfter(run.output, "moving.nii pose: "));
    std::vector<double> const expected = Pose::matToEuler(found);
    ASSERT_EQ(pose.size(), 6u) << run.output;
    for (std::size_t k = 0; k < 6; ++k)
      EXPECT_NEAR(pose[k], expected[k], 1e-3) << "pose value " << k;
    std::vector<double> const similarity = numbersIn(lineAfter(run.output, "final similarity: "));
    ASSERT_EQ(similarity.size(), 1u) << run.output;
    EXPECT_TRUE(std::isfinite(similarity[0]));

    EXPECT_NE(run.output.find("wrote " + path("out/summary.txt") + "\n"), std::string::npos) << run.output;
    expectPrintedAsSaved(run, path("out/summary.txt"));
    EXPECT_FALSE(std::filesystem::exists(path("out/summary.csv"))) << "a single pose is no table";
  }

  TEST_F(ResultSummaryCommand, ASequenceRegistrationPrintsAndSavesATableOfFrames)
  {
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    SharedImageSet sequence;
    // The order of adding gives the frame numbers. Frame 0, with the identity pose, is the one the
    // others are registered to.
    sequence.add(frame(Eigen::Matrix4d::Identity()));
    sequence.add(frame(Pose::eulerToMat(Eigen::Vector3d(3.0, 0.0, -1.5), Eigen::Vector3d(0.0, 2.0, 0.0))));
    sequence.add(frame(Pose::eulerToMat(Eigen::Vector3d(-1.5, 2.0, 0.0), Eigen::Vector3d(2.0, 0.0, -1.0))));
    ASSERT_EQ(ImageFiles::write(sequence, path("sequence.tvf")), "");

    CommandRun const run = tarvonix("run Reg.ImageSequenceRegistration --set referenceMode=FixedFrame " +
                                    quoted(path("sequence.tvf")) + " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ImageFiles::ReadResult moved = ImageFiles::read(path("out/sequence.tvf"));
    ASSERT_TRUE(moved.data) << moved.error;
    ASSERT_EQ(moved.data->size(), 3);

    std::vector<std::vector<std::string>> const rows = csvRows(fileText(path("out/summary.csv")));
    // The header and three frames.
    ASSERT_EQ(rows.size(), 4u) << fileText(path("out/summary.csv"));
    EXPECT_EQ(rows[0], (std::vector<std::string>{"frame", "tx (mm)", "ty (mm)", "tz (mm)", "rx (deg)", "ry (deg)",
                                                 "rz (deg)", "final similarity"}));
    std::vector<std::string> const printed = shownLines(run.output);
    // The two spaces tell the header of the printed table, padded into columns, from other lines
    // that begin with "frame".
    auto const header = std::find_if(printed.begin(), printed.end(),
                                     [](std::string const& l) { return l.rfind("frame  ", 0) == 0; });
    ASSERT_NE(header, printed.end()) << run.output;
    ASSERT_GE(std::distance(header, printed.end()), 4);
    for (int i = 0; i < 3; ++i)
    {
      SCOPED_TRACE("frame " + std::to_string(i));
      std::vector<std::string> const& row = rows[static_cast<std::size_t>(i) + 1];
      // Also holds for frame 0, whose last field is empty, because `csvRows` keeps a trailing
      // empty field.
      ASSERT_EQ(row.size(), 8u);
      EXPECT_EQ(row[0], std::to_string(i));
      std::vector<double> const expected = Pose::matToEuler(moved.data->matrix(i));
      std::vector<double> const shown = numbersIn(*(header + 1 + i));
      // The frame number and six pose values. The similarity would be an eighth, but the reference
      // frame has none.
      ASSERT_GE(shown.size(), 7u) << *(header + 1 + i);
      for (std::size_t k = 0; k < 6; ++k)
      {
        // Index 0 is the frame number in both rows, hence k + 1. The saved table is held to a
        // tighter limit than the printed one, which shows fewer digits.
        EXPECT_NEAR(std::stod(row[k + 1]), expected[k], 1e-6) << "column " << k + 1;
        EXPECT_NEAR(shown[k + 1], expected[k], 1e-4) << "printed column " << k + 1;
      }
      // The reference frame is not registered: it has no final value.
      if (i == 0)
        EXPECT_EQ(row[7], "");
      else
        EXPECT_TRUE(std::isfinite(std::stod(row[7]))) << row[7];
    }
    expectPrintedAsSaved(run, path("out/summary.txt"));
  }

  TEST_F(ResultSummaryCommand, GatingPrintsAndSavesThePeriodTheCycleStartsAndEveryFramesPhase)
  {
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    // Runs a separate program that puts breathing.tvf into the test's folder, so its exit code is
    // checked before the file is used.
    std::string const generate = quoted(TARVONIX_MAKE_EXAMPLE_BREATHING) + " " + quoted(path("")) + " 2>&1";
    ASSERT_EQ(std::system(generate.c_str()), 0) << generate;
    CommandRun const run =
        tarvonix("run Reg.ImageBasedGating " + quoted(path("breathing.tvf")) + " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    TarvonixFile::ReadResult written = TarvonixFile::read(path("out/breathing.tvf"));
    ASSERT_TRUE(written.ok()) << written.error;
    // The pointer belongs to the set inside `written`, which has to stay alive for the rest of the
    // test.
    auto const* metadata = written.sets.at(0)->components().get<GatingMetadata>();
    ASSERT_TRUE(metadata);

    std::vector<double> const period = numbersIn(lineAfter(run.output, "period (frames): "));
    ASSERT_EQ(period.size(), 1u) << run.output;
    // A relative limit: for a period of 20 frames it allows 0.002.
    EXPECT_NEAR(period[0], metadata->period, 1e-4 * metadata->period);
    std::vector<double> expectedStarts;
    // One entry for each frame, 1.0 where a cycle starts. Entries 1, 0, 0, 1 give the starts 0 and
    // 3.
    for (std::size_t i = 0; i < metadata->cycleStarts.size(); ++i)
      if (metadata->cycleStarts[i] == 1.0)
        expectedStarts.push_back(static_cast<double>(i));
    ASSERT_FALSE(expectedStarts.empty());
    // Compared exactly, as the starts are whole frame numbers and lose nothing when printed.
    EXPECT_EQ(numbersIn(lineAfter(run.output, "cycle starts (frames): ")), expectedStarts) << run.output;

    std::vector<std::vector<std::string>> const rows = csvRows(fileText(path("out/summary.csv")));
    int const frames = written.sets.at(0)->size();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(frames) + 1);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"frame", "phase"}));
    for (int i = 0; i < frames; ++i)
    {
      std::vector<std::string> const& row = rows[static_cast<std::size_t>(i) + 1];
      ASSERT_EQ(row.size(), 2u) << "frame " << i;
      // A frame without a known phase still has its row, "5," for example, which `csvRows` splits
      // into two fields.
      if (metadata->isPhaseKnown(i))
        EXPECT_NEAR(std::stod(row[1]), metadata->phase(i), 1e-9) << "frame " << i;
      else
        EXPECT_EQ(row[1], "") << "frame " << i;
    }
    expectPrintedAsSaved(run, path("out/summary.txt"));
  }

  TEST_F(ResultSummaryCommand, AlgorithmHelpListsTheParametersWithTheirValuesAndAllowedValues)
  {
    CommandRun const run = tarvonix("run Reg.LinearImageRegistration --help");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("  takes: two single images"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("  parameters (set as --set KEY=VALUE"), std::string::npos) << run.output;
    // A parameter of a block, with its type, starting value and the values it allows.
    std::smatch match;
    // The groups are the type, the starting value and the allowed values. The device name after
    // the value is matched but not captured. `match` points into `run.output`, which must not
    // change while it is used.
    ASSERT_TRUE(std::regex_search(run.output, match,
                                  std::regex(R"(\n    SimilarityMeasureFactory/device \((\w+)\) = (\S+) \((?:CPU|GL)\); allowed: ([^\n]+))")))
        << run.output;
    EXPECT_NE(match[3].str().find("CPU"), std::string::npos) << match[0];
    EXPECT_EQ(run.output.find("Usage:"), std::string::npos) << "the general usage would bury the algorithm's";
    EXPECT_NE(run.output.find("the options of run and the exit codes: tarvonix --help\n"), std::string::npos)
        << run.output;

    // The device shown is the one a run on this machine starts from (the CPU under a software renderer).
    std::string const examples = TARVONIX_EXAMPLES_DIR;
    CommandRun const config = tarvonix("run Reg.LinearImageRegistration " + quoted(examples + "/fixed.nii.gz") + " " +
                                       quoted(examples + "/moving.nii.gz") + " --print-config");
    ASSERT_EQ(config.exitCode, 0) << config.output;
    std::smatch started;
    // The first "device" parameter in the printed configuration is taken. The raw string needs its
    // own delimiter because the pattern itself contains a bracket followed by a quote.
    ASSERT_TRUE(std::regex_search(config.output, started, std::regex(R"re(<param name="device" type="int" value="(\d+)")re")))
        << config.output;
    // Compares the number in the help with the one a run with the example images would start from.
    EXPECT_EQ(match[2].str(), started[1].str()) << match[0];
    EXPECT_NE(run.output.find("  on this machine: similarity measure "), std::string::npos) << run.output;
  }

  TEST_F(ResultSummaryCommand, EveryAlgorithmDescribesItsInputs)
  {
    // A lower bound, so new algorithms do not break the test. The checks on each description are
    // made inside `listedAlgorithms`.
    EXPECT_GE(listedAlgorithms().size(), 20u);
  }

  TEST_F(ResultSummaryCommand, AlgorithmsOfEveryKindOfInputListTheirParametersInTheirHelp)
  {
    // One algorithm of each kind of input (a pair of images, a sequence, meshes, none); each run loads the plugins.
    for (std::string const id : {"Reg.ImageRegistration", "Reg.ImageBasedGating", "Reg.DeformableIcpAlgorithm",
                                 "Reg.LabelOverlap", "Reg.ResetLinkedPose", "IO.ImageFile"})
    {
      SCOPED_TRACE(id);
      CommandRun const help = tarvonix("run " + id + " --help");
      EXPECT_EQ(help.exitCode, 0) << help.output;
      // An algorithm without parameters passes too, if its help says so. The leading line break
      // ties the text to the start of a line.
      bool const listed = help.output.find("\n  parameters (set as --set KEY=VALUE") != std::string::npos ||
                          help.output.find("\n  parameters: none\n") != std::string::npos;
      EXPECT_TRUE(listed) << help.output;
    }
  }
} // namespace ResultSummaryCommandTestFile
