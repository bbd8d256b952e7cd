// SPDX-License-Identifier: Apache-2.0
// Runs the motion analysis and the image-set auto-correlation through `tarvonix run` on the example sequences, as a
// user would: the generator writes the files, the command measures them.
#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace
{
  /// The ";"-separated table written by the motion analysis, column by column; empty cells are left out.
  std::map<std::string, std::vector<double>> readTable(std::filesystem::path const& file)
  {
    // A file that cannot be opened gives an empty map, because the first getline already fails.
    // The size checks in the tests then report it.
    std::ifstream in(file);
    std::string line;
    std::vector<std::string> names;
    std::map<std::string, std::vector<double>> columns;
    auto const cells = [](std::string const& text)
    {
      std::vector<std::string> result;
      std::stringstream stream(text);
      std::string cell;
      // getline yields no cell after a final separator, so "a;b;" would give two cells. The check
      // after the loop adds the empty third one, which keeps the cell count in step with the
      // headings.
      while (std::getline(stream, cell, ';'))
        result.push_back(cell);
      if (!text.empty() && text.back() == ';')
        result.emplace_back();
      return result;
    };
    if (std::getline(in, line))
      names = cells(line);
    while (std::getline(in, line))
    {
      std::vector<std::string> const row = cells(line);
      // Cells beyond the headings are ignored and short rows are accepted. Because empty cells are
      // dropped, an index into a column is not a row number: the cells "", 2, 3 become {2, 3}.
      // Text that is no number counts as 0.
      for (std::size_t c = 0; c < row.size() && c < names.size(); ++c)
        if (!row[c].empty())
          columns[names[c]].push_back(std::strtod(row[c].c_str(), nullptr));
    }
    return columns;
  }

  // Each test generates the example sequences afresh in its own temporary folder, so what one run
  // writes cannot reach another test.
  class MotionAnalysisCommand : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      if (!GL::ContextManager::get().isAvailable())
        GTEST_SKIP() << GL::ContextManager::get().unavailableReason();
      ASSERT_TRUE(m_folder.isValid());
      // path("") is the folder with a trailing separator. The generator's error output is joined
      // to its standard output so that both show up in the test log.
      std::string const generate = quoted(TARVONIX_MAKE_EXAMPLE_SEQUENCE) + " " + quoted(path("")) + " 2>&1";
      ASSERT_EQ(std::system(generate.c_str()), 0) << generate;
    }

    std::string path(std::string const& name) const { return (m_folder.directory().stdPath() / name).string(); }

    // Runs the analysis of the motion plugin on a generated sequence. The table and the image sets
    // both go to "out", which the two callers create beforehand because the CSV path points into
    // it.
    CommandRun analyzeMotion(std::string const& input, std::string const& settings) const
    {
      return tarvonix("run --plugin " + quoted(TARVONIX_MOTION_PLUGIN) + " Test.AnalyzeMotion " + quoted(path(input)) +
                      " " + settings + " --set csvOutputFile=" + quoted(path("out/motion.csv")) + " --output " +
                      quoted(path("out")));
    }

  private:
    Filesystem::TemporaryDirectory m_folder{"tarvonix-motion"};
  };
} // namespace

TEST_F(MotionAnalysisCommand, OpticalFlowFollowsATranslationOfTwoPixelsPerFrame)
{
  std::filesystem::create_directory(path("out"));
  CommandRun const run = analyzeMotion("translating.tvf", "--set mode=2");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The table is not const because operator[] adds an empty column for an unknown heading. A
  // heading that is absent thus shows up as size 0 in the next check instead of as an exception.
  auto table = readTable(path("out/motion.csv"));
  // The size is asserted before the loops, which would pass without checking anything on an empty
  // column.
  ASSERT_EQ(table["Motion X Mean"].size(), 5u) << run.output;
  for (double x : table["Motion X Mean"])
    EXPECT_NEAR(x, 2.0, 0.1);
  for (double y : table["Motion Y Mean"])
    EXPECT_NEAR(y, 0.0, 0.1);
  ASSERT_EQ(table["Timestamp Diff"].size(), 5u);
  for (double t : table["Timestamp Diff"])
    EXPECT_NEAR(t, 100.0, 1e-6);
  EXPECT_EQ(table["Difference"].size(), 5u);
  for (char const* set : {"Difference.tvf", "Mean", "Optical"})
    EXPECT_NE(run.output.find(set), std::string::npos) << set << " not written:\n" << run.output;
  // The line break belongs to the search: only a line that ends in the input's name counts, so the
  // name may still appear elsewhere in the output.
  EXPECT_EQ(run.output.find("translating.tvf\n"), std::string::npos) << "the input did not change";
}

TEST_F(MotionAnalysisCommand, RegistrationFindsTheRigidStepOfEveryPair)
{
  std::filesystem::create_directory(path("out"));
  CommandRun const run = analyzeMotion("rigid.tvf", "--set mode=3 --set poseType=1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The generator leaves the true step beside the sequence: two lines that are skipped, then x, y
  // and the angle. One step holds for the whole sequence, so the five rows are compared with the
  // same three numbers.
  std::ifstream truthFile(path("rigid.txt"));
  std::string comment;
  std::getline(truthFile, comment);
  std::getline(truthFile, comment);
  double tx = 0, ty = 0, angle = 0;
  truthFile >> tx >> ty >> angle;
  auto table = readTable(path("out/motion.csv"));
  ASSERT_EQ(table["Translation X"].size(), 5u) << run.output;
  for (std::size_t i = 0; i < 5; ++i)
  {
    EXPECT_NEAR(table["Translation X"][i], tx, 0.1) << "pair " << i;
    EXPECT_NEAR(table["Translation Y"][i], ty, 0.1) << "pair " << i;
    EXPECT_NEAR(table["Rotation"][i], angle, 0.2) << "pair " << i;
  }
}

TEST_F(MotionAnalysisCommand, AutoCorrelationFindsOnePeakPerCycleAndSelectsThem)
{
  // Unlike the two tests above, this one does not create "out" first; the run has to make its
  // output folder itself.
  CommandRun const run = tarvonix("run Reg.ImageSetAutoCorrelation " + quoted(path("periodic.tvf")) +
                                  " --set bandSize=25 --set kernelImageFile=" + quoted(path("kernel.tvf")) +
                                  " --output " + quoted(path("out")));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  TarvonixFile::ReadResult band = TarvonixFile::read(path("out/Similarity.tvf"));
  ASSERT_TRUE(band.ok()) << band.error << "\n" << run.output;
  // The height of the band image is the bandSize given on the command line.
  EXPECT_EQ(band.sets.at(0)->get(0)->descriptor().height, 25);
  EXPECT_EQ(band.sets.at(0)->get(0)->descriptor().width, 80);

  TarvonixFile::ReadResult written = TarvonixFile::read(path("out/periodic.tvf"));
  ASSERT_TRUE(written.ok()) << written.error << "\n" << run.output;
  SharedImageSet const& sequence = *written.sets.at(0);
  std::vector<int> peaks;
  ASSERT_TRUE(sequence.properties().param("peaks", peaks)) << run.output;
  ASSERT_GE(peaks.size(), 2u);
  // Neighbouring peaks may lie 19 to 21 frames apart, whereas the selection below must step by
  // exactly 20 from the first peak. Peaks 3, 23, 44 with the selection 3, 23, 43 would pass.
  for (std::size_t p = 1; p < peaks.size(); ++p)
    EXPECT_NEAR(peaks[p] - peaks[p - 1], 20, 1) << "peaks " << ::testing::PrintToString(peaks);
  std::vector<int> const selected = sequence.selectedIndices(Selection::EmptyIfNone);
  ASSERT_GE(selected.size(), 2u);
  EXPECT_EQ(selected.front(), peaks.front());
  for (std::size_t s = 1; s < selected.size(); ++s)
    EXPECT_EQ(selected[s] - selected[s - 1], 20) << "the selection skips 19 frames";

  // The summary names the period and the peaks without the data file.
  EXPECT_NE(run.output.find("period (frames): 20\n"), std::string::npos) << run.output;
  // Builds the list as the summary prints it, for example "3 23 43". The line break in the search
  // makes sure that no further peak follows.
  std::string peaksText;
  for (int p : peaks)
    peaksText += (peaksText.empty() ? "" : " ") + std::to_string(p);
  EXPECT_NE(run.output.find("peaks (frames): " + peaksText + "\n"), std::string::npos) << run.output;
}
