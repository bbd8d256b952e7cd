// SPDX-License-Identifier: Apache-2.0
// Runs the motion analysis and the image-set auto-correlation through `tarvonix run` on the example sequences, as a
// user would: the generator writes the files, the command measures them.
#include "Support/RequiredParts.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include "TarvonixGL/ContextManager.h"

#include "EditedSequence.h"
#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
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
    // A file that cannot be opened gives no lines and so an empty map. Callers notice it when they
    // check the size of a column.
    std::ifstream in(file);
    std::string line;
    std::vector<std::string> names;
    std::map<std::string, std::vector<double>> columns;
    // Splits one line and keeps empty cells, because the position of a cell decides which column
    // it belongs to.
    auto const cells = [](std::string const& text)
    {
      std::vector<std::string> result;
      std::stringstream stream(text);
      std::string cell;
      while (std::getline(stream, cell, ';'))
        result.push_back(cell);
      // std::getline reports no cell after a final separator, so it is added here: "a;;b;" gives
      // "a", "", "b" from the loop and a last "" from this step, four cells in all.
      if (!text.empty() && text.back() == ';')
        result.emplace_back();
      return result;
    };
    if (std::getline(in, line))
      names = cells(line);
    while (std::getline(in, line))
    {
      std::vector<std::string> const row = cells(line);
      // Cells beyond the last header name are dropped, and a short row simply ends early. As empty
      // cells are skipped, an index into a column counts its filled cells and need not be the row
      // number.
      for (std::size_t c = 0; c < row.size() && c < names.size(); ++c)
        if (!row[c].empty())
          columns[names[c]].push_back(std::strtod(row[c].c_str(), nullptr));
    }
    return columns;
  }

  // Each test gets its own folder with newly generated sequences, so a test can add files to it
  // without affecting the others.
  class MotionAnalysisCommand : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      if (!GL::ContextManager::get().isAvailable())
        return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
      ASSERT_TRUE(m_folder.isValid());
      // Joining an empty name to the folder yields the folder itself with a trailing separator,
      // which tells the generator where to write.
      std::string const generate = quoted(TARVONIX_MAKE_EXAMPLE_SEQUENCE) + " " + quoted(path("")) + " 2>&1";
      ASSERT_EQ(std::system(generate.c_str()), 0) << generate;
    }

    std::string path(std::string const& name) const { return (m_folder.directory().stdPath() / name).string(); }

    CommandRun analyzeMotion(std::string const& input, std::string const& settings) const
    {
      // The table goes to a path given by its own setting, inside the output folder. The tests
      // create that folder before they call this.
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
  // The table is not const because operator[] adds an empty column for an unknown name. A column
  // missing from the file therefore shows up as a wrong size and not as an exception.
  auto table = readTable(path("out/motion.csv"));
  // The size has to be asserted before the loop, which would pass without checking anything on an
  // empty column.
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
  // The line break is part of the search: the name may appear elsewhere in the output, but not at
  // the end of a line, as it would in a list of written files.
  EXPECT_EQ(run.output.find("translating.tvf\n"), std::string::npos) << "the input did not change";
}

TEST_F(MotionAnalysisCommand, RegistrationFindsTheRigidStepOfEveryPair)
{
  std::filesystem::create_directory(path("out"));
  CommandRun const run = analyzeMotion("rigid.tvf", "--set mode=3 --set poseType=1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::ifstream truthFile(path("rigid.txt"));
  std::string comment;
  // The first two lines of the truth file are skipped; the numbers follow as x, y and angle.
  std::getline(truthFile, comment);
  std::getline(truthFile, comment);
  double tx = 0, ty = 0, angle = 0;
  truthFile >> tx >> ty >> angle;
  auto table = readTable(path("out/motion.csv"));
  ASSERT_EQ(table["Translation X"].size(), 5u) << run.output;
  // The sequence repeats one rigid step, so every pair is held against the same three numbers.
  for (std::size_t i = 0; i < 5; ++i)
  {
    EXPECT_NEAR(table["Translation X"][i], tx, 0.1) << "pair " << i;
    EXPECT_NEAR(table["Translation Y"][i], ty, 0.1) << "pair " << i;
    EXPECT_NEAR(table["Rotation"][i], angle, 0.2) << "pair " << i;
  }
}

TEST_F(MotionAnalysisCommand, AutoCorrelationFindsOnePeakPerCycleAndSelectsThem)
{
  CommandRun const run = tarvonix("run Reg.ImageSetAutoCorrelation " + quoted(path("periodic.tvf")) +
                                  " --set bandSize=25 --set kernelImageFile=" + quoted(path("kernel.tvf")) +
                                  " --output " + quoted(path("out")));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  TarvonixFile::ReadResult band = TarvonixFile::read(path("out/Similarity.tvf"));
  ASSERT_TRUE(band.ok()) << band.error << "\n" << run.output;
  // The band has a row for each of the 25 offsets of bandSize and a column for each of the 80
  // frames, not the full 80 × 80 matrix.
  EXPECT_EQ(band.sets.at(0)->get(0)->descriptor().height, 25);
  EXPECT_EQ(band.sets.at(0)->get(0)->descriptor().width, 80);

  TarvonixFile::ReadResult written = TarvonixFile::read(path("out/periodic.tvf"));
  ASSERT_TRUE(written.ok()) << written.error << "\n" << run.output;
  SharedImageSet const& sequence = *written.sets.at(0);
  std::vector<int> peaks;
  ASSERT_TRUE(sequence.properties().param("peaks", peaks)) << run.output;
  // At least two peaks are needed, or the loop below would have no distance to check.
  ASSERT_GE(peaks.size(), 2u);
  for (std::size_t p = 1; p < peaks.size(); ++p)
    EXPECT_NEAR(peaks[p] - peaks[p - 1], 20, 1) << "peaks " << ::testing::PrintToString(peaks);
  // With EmptyIfNone a sequence without a selection gives an empty list, which the size check then
  // catches.
  std::vector<int> const selected = sequence.selectedIndices(Selection::EmptyIfNone);
  ASSERT_GE(selected.size(), 2u);
  EXPECT_EQ(selected.front(), peaks.front());
  // The steps must be exactly 20 although the peaks may be one frame off: the selection starts at
  // the first peak and goes on by a fixed period. Peaks at 20, 41 and 60 would go with the
  // selection 20, 40, 60.
  for (std::size_t s = 1; s < selected.size(); ++s)
    EXPECT_EQ(selected[s] - selected[s - 1], 20) << "the selection skips 19 frames";

  // The summary names the period and the peaks without the data file.
  EXPECT_NE(run.output.find("period (frames): 20\n"), std::string::npos) << run.output;
  std::string peaksText;
  // Joins the peaks with single spaces, as in "20 40 60". The line break in the search below makes
  // sure that the summary lists no further peak after them.
  for (int p : peaks)
    peaksText += (peaksText.empty() ? "" : " ") + std::to_string(p);
  EXPECT_NE(run.output.find("peaks (frames): " + peaksText + "\n"), std::string::npos) << run.output;
}

TEST_F(MotionAnalysisCommand, AutoCorrelationWithoutAPeriodFailsAndSaysWhy)
{
  // The first 30 frames of the periodic sequence (a cycle and a half), changed as a user might.
  auto const everyFrame = [](std::function<void(TypedImage<unsigned char>&)> change)
  {
    // The change is captured by copy, since the returned function runs after everyFrame has ended
    // and its parameter is gone.
    return [change](SharedImageSet& set)
    {
      // The cast to a reference throws std::bad_cast if a frame does not hold unsigned char
      // pixels, so a wrong type cannot pass unnoticed.
      for (int i = 0; i < set.size(); ++i)
        change(dynamic_cast<TypedImage<unsigned char>&>(*set.mem(i)));
    };
  };
  auto const noise = [](TypedImage<unsigned char>& frame)
  {
    // The generator is static so that each frame continues the random sequence. Seeding it anew
    // per frame would make all frames identical, and so not noise against each other. The fixed
    // seed makes the frames repeatable.
    static std::mt19937 generator(7);
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x < frame.width(); ++x)
        frame.setValue(static_cast<unsigned char>(generator() % 256), x, y);
  };
  std::string const kernel = " --set bandSize=25 --set kernelImageFile=" + quoted(path("kernel.tvf"));
  struct Case
  {
    char const* name;
    int frames;
    // Left empty where the case only shortens the sequence.
    std::function<void(SharedImageSet&)> edit;
    // Appended to the command as it is, so it has to begin with a space unless it is empty.
    std::string settings;
    // 1 stands for a run that failed, 3 for input the algorithm refuses to run on, and 0 for
    // success, which the case without a kernel expects.
    int exitCode;
    // A part of the expected output. The noise case stops after "0." so that the digits of the
    // correlation are left open.
    std::string reason;
  };
  // The 425 pairs follow from the band: each frame is paired with up to 25 earlier ones, so 30
  // frames give 29 + 28 + ... + 5 = 425.
  Case const cases[] = {
      {"zero", 30, everyFrame([](auto& frame) { frame.fill(0); }), kernel, 1,
       "Auto-correlation: 425 of 425 frame pairs have no similarity (frames 1 and 0: the frame 1 image is constant"},
      {"constant", 30, everyFrame([](auto& frame) { frame.fill(100); }), kernel, 1,
       "425 of 425 frame pairs have no similarity"},
      {"noise", 30, everyFrame(noise), kernel, 1,
       "no period found: the correlation of the band with the kernel reaches 0."},
      {"two frames",
       2,
       {},
       kernel,
       1,
       "the sequence of 2 frames is too short for the kernel of 20 frames: a peak needs at least 23 frames"},
      {"five frames", 5, {}, kernel, 1, "the sequence of 5 frames is too short for the kernel of 20 frames"},
      {"a frame of another size", 30,
       [](SharedImageSet& set)
       { set.replace(7, std::make_shared<SharedImage>(TypedImage<unsigned char>::create(100, 96, 1, 1))); },
       kernel, 3,
       "cannot run on a_frame_of_another_size.tvf (a sequence of 30 2-D images): frame 7 is 100 × 96 pixels, frame 0 "
       "96 × 96"},
      {"no kernel",
       30,
       {},
       "",
       0,
       "the similarity of every pair of the 30 frames (30 × 30 matrix); no period is sought without a kernel image"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    // The file is named after the case, with underscores for spaces. The expected text for the
    // frame of another size contains "a_frame_of_another_size.tvf", so renaming that case means
    // changing its text too.
    std::replace(name.begin(), name.end(), ' ', '_');
    ASSERT_EQ(Testing::writeEditedSequence(path("periodic.tvf"), path(name + ".tvf"), 0, c.frames, c.edit), "");
    CommandRun const run = tarvonix("run Reg.ImageSetAutoCorrelation " + quoted(path(name + ".tvf")) + c.settings);
    // These checks do not end the test, so one failing case still lets the remaining ones run; the
    // trace above names the case in the message.
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
  }
}
