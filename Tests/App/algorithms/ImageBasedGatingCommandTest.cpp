// SPDX-License-Identifier: Apache-2.0
// Runs the image-based gating and the replay of its live variant through `tarvonix run` on the example breathing
// sequences, as a user would: the generator writes the sequences and their true phases, the commands gate them.
#include "Support/RequiredParts.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include "TarvonixGL/ContextManager.h"

#include "EditedSequence.h"
#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace
{
  /// The true phases of an example sequence, the frames where its cycles start and where the organ turns at its peak.
  struct Truth
  {
    std::vector<int> starts;
    std::vector<double> peaks;
    std::vector<double> phases;
  };

  Truth readTruth(std::filesystem::path const& file)
  {
    Truth truth;
    std::ifstream in(file);
    std::string line;
    auto const listAfterColon = [](std::string const& text)
    {
      std::vector<double> values;
      std::istringstream list(text.substr(text.find(':') + 1));
      for (double value; list >> value;)
        values.push_back(value);
      return values;
    };
    std::getline(in, line);
    for (double start : listAfterColon(line))
      truth.starts.push_back(static_cast<int>(start));
    std::getline(in, line);
    truth.peaks = listAfterColon(line);
    for (double phase; in >> phase;)
      truth.phases.push_back(phase);
    return truth;
  }

  std::vector<double> readValues(std::filesystem::path const& file)
  {
    std::vector<double> values;
    std::ifstream in(file);
    for (std::string word; in >> word;)
      values.push_back(std::strtod(word.c_str(), nullptr));
    return values;
  }

  /// Circular distances between estimated and true phases of the frames first … last − 1, after removing the one
  /// constant offset that fits best (the circular mean difference); 1 for a frame without phase.
  std::vector<double> phaseErrors(std::vector<double> const& estimated, std::vector<double> const& truth,
                                  std::size_t first, std::size_t last, double* fittedOffset = nullptr)
  {
    double s = 0.0, c = 0.0;
    for (std::size_t i = first; i < last; ++i)
      if (std::isfinite(estimated[i]))
      {
        double const angle = 2.0 * std::numbers::pi * (estimated[i] - truth[i]);
        s += std::sin(angle), c += std::cos(angle);
      }
    double const offset = std::atan2(s, c) / (2.0 * std::numbers::pi);
    if (fittedOffset)
      *fittedOffset = offset;
    std::vector<double> errors;
    for (std::size_t i = first; i < last; ++i)
    {
      double d = estimated[i] - truth[i] - offset;
      errors.push_back(std::isfinite(d) ? std::abs(d - std::round(d)) : 1.0);
    }
    return errors;
  }

  class ImageBasedGatingCommand : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      if (!GL::ContextManager::get().isAvailable())
        return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
      ASSERT_TRUE(m_folder.isValid());
      std::string const generate = quoted(TARVONIX_MAKE_EXAMPLE_BREATHING) + " " + quoted(path("")) + " 2>&1";
      ASSERT_EQ(std::system(generate.c_str()), 0) << generate;
    }

    std::string path(std::string const& name) const { return (m_folder.directory().stdPath() / name).string(); }

  private:
    Filesystem::TemporaryDirectory m_folder{"tarvonix-gating"};
  };
} // namespace

TEST_F(ImageBasedGatingCommand, GatesRegularAndVaryingBreathingAndKeepsThePhasesInTheOutput)
{
  for (std::string const stem : {"breathing", "breathing-varying"})
  {
    SCOPED_TRACE(stem);
    bool const debug = stem == "breathing";
    CommandRun const run = tarvonix("run Reg.ImageBasedGating " + quoted(path(stem + ".tvf")) + " --output " +
                                    quoted(path(stem + "-out")) + (debug ? " --set createDebugData=true" : ""));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    TarvonixFile::ReadResult written = TarvonixFile::read(path(stem + "-out/" + stem + ".tvf"));
    ASSERT_TRUE(written.ok()) << written.error << "\n" << run.output;
    auto const* metadata = written.sets.at(0)->components().get<GatingMetadata>();
    ASSERT_TRUE(metadata) << "the gating metadata is kept in the data file";
    EXPECT_NEAR(metadata->period, 20.0, 0.5);

    Truth const truth = readTruth(path(stem + "-truth.txt"));
    ASSERT_EQ(metadata->phases.size(), truth.phases.size());
    // Consecutive cycle starts lie one cycle apart: from a start at some phase of its true cycle to the same phase
    // of the next true cycle.
    std::vector<int> starts;
    for (std::size_t i = 0; i < metadata->cycleStarts.size(); ++i)
      if (metadata->cycleStarts[i] == 1.0)
        starts.push_back(static_cast<int>(i));
    ASSERT_GE(starts.size(), 6u);
    std::vector<int> trueStarts = truth.starts;
    trueStarts.push_back(static_cast<int>(truth.phases.size()));
    for (std::size_t k = 0; k + 1 < starts.size(); ++k)
    {
      std::size_t const cycle = static_cast<std::size_t>(
          std::upper_bound(trueStarts.begin(), trueStarts.end(), starts[k]) - trueStarts.begin() - 1);
      if (cycle + 2 >= trueStarts.size())
        break;
      double const phase = truth.phases[static_cast<std::size_t>(starts[k])];
      double const samePhaseNext = trueStarts[cycle + 1] + phase * (trueStarts[cycle + 2] - trueStarts[cycle + 1]);
      EXPECT_NEAR(starts[k + 1] - starts[k], samePhaseNext - starts[k], 1.0) << "start " << starts[k];
    }
    // The phases as the data give them: 0 at every cycle start, rising linearly to the next one.
    std::vector<double> phases;
    for (int i = 0; i < static_cast<int>(truth.phases.size()); ++i)
      phases.push_back(metadata->phase(i));
    for (std::size_t k = 0; k + 1 < starts.size(); ++k)
      for (int i = starts[k]; i < starts[k + 1]; ++i)
        EXPECT_NEAR(phases[static_cast<std::size_t>(i)],
                    static_cast<double>(i - starts[k]) / (starts[k + 1] - starts[k]), 1e-9)
            << "frame " << i;
    // The cycles start where the organ turns at its peak, the frames least like those before and after them: one
    // start per true cycle, each within 2 frames of its peak (not at the truth's start of inhaling, 0.3 cycles
    // earlier).
    ASSERT_EQ(starts.size(), truth.peaks.size());
    for (std::size_t k = 0; k < starts.size(); ++k)
      EXPECT_NEAR(starts[k], truth.peaks[k], 2.0) << "cycle " << k;
    // Against the truth the phases differ by one constant: the true phase at which the gating starts its cycles.
    double offset = 0.0;
    auto const first = static_cast<std::size_t>(starts.front());
    for (double error : phaseErrors(phases, truth.phases, first, truth.phases.size(), &offset))
      EXPECT_LE(error, 0.075);
    double const startOffset = -truth.phases[first] - offset;
    EXPECT_LE(std::abs(startOffset - std::round(startOffset)), 0.05) << "offset " << offset;
    EXPECT_NE(run.output.find("phase 0 = start of a cycle: "), std::string::npos) << run.output;

    if (debug)
    {
      // The band, the pairing images and the named signals, in the order in which the steps ran.
      std::vector<std::string> const expected = {"frame_times.txt",
                                                 "simSignal.txt",
                                                 "spectrum.txt",
                                                 "f.txt",
                                                 "Similarity.tvf",
                                                 "simsum.txt",
                                                 "frame_pairings.tvf",
                                                 "matching_frames.tvf",
                                                 "backwards_raw.txt",
                                                 "forwards_raw.txt",
                                                 "backwards.txt",
                                                 "forwards.txt",
                                                 "forwards_shifted.txt",
                                                 "matching_minima.txt",
                                                 "cleaned_minima.txt",
                                                 "max_similarity.txt",
                                                 "max_similarity_de-trend.txt",
                                                 "sim_diff_avg.txt",
                                                 "summary.csv",
                                                 "summary.txt"};
      std::vector<std::string> wrote;
      std::regex const line("wrote .*/([^/]+)");
      for (std::string const& shown : Testing::shownLines(run.output))
        if (std::smatch match; std::regex_match(shown, match, line) && match[1] != stem + ".tvf")
          wrote.push_back(match[1]);
      EXPECT_EQ(wrote, expected) << run.output;
      EXPECT_EQ(readValues(path(stem + "-out/frame_times.txt")).size(), truth.phases.size() - 1);
    }
  }
}

TEST_F(ImageBasedGatingCommand, RefusesSequencesItCannotGateAndFailsWithTheReasonOnFramesWithoutSimilarity)
{
  auto const timestamps = [](double seconds)
  {
    return [seconds](SharedImageSet& set)
    {
      for (int i = 0; i < set.size(); ++i)
        set.setTimestamp(seconds, i);
    };
  };
  struct Case
  {
    char const* name;
    int frames;
    std::function<void(SharedImageSet&)> edit;
    std::string settings;
    int exitCode;
    std::vector<std::string> reason;
  };
  Case const cases[] = {
      {"two frames",
       2,
       {},
       "",
       3,
       {"two_frames.tvf (a sequence of 2 2-D images): the sequence has 2 frames; ", "needs at least 15"}},
      {"five frames", 5, {}, "", 3, {"the sequence has 5 frames; the image-based gating needs at least 15"}},
      {"no timestamps", 60, timestamps(std::nan("")), "", 3, {"no timestamps", "set simBandWidth"}},
      {"one timestamp",
       60,
       timestamps(2.0),
       "",
       3,
       {"the timestamps do not increase from frame to frame: frame 1 is at 2 s, the same time as frame 0 at 2 s"}},
      {"no timestamps and a band width", 60, timestamps(std::nan("")), "--set simBandWidth=20", 0, {}},
      {"a frame of another size",
       60,
       [](SharedImageSet& set)
       { set.replace(7, std::make_shared<SharedImage>(TypedImage<unsigned char>::create(68, 64, 1, 1))); },
       "",
       3,
       {"frame 7 is 68 × 64 pixels, frame 0 64 × 64: ", "must all have one size"}},
      {"all frames 0",
       16,
       [](SharedImageSet& set)
       {
         for (int i = 0; i < set.size(); ++i)
           dynamic_cast<TypedImage<unsigned char>&>(*set.mem(i)).fill(0);
       },
       "--set simBandWidth=8",
       1,
       {"Auto-correlation: 92 of 92 frame pairs have no similarity", "is constant",
        "Image-based gating: no similarity band"}},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    ASSERT_EQ(Testing::writeEditedSequence(path("breathing.tvf"), path(name + ".tvf"), 0, c.frames, c.edit), "");
    CommandRun const run = tarvonix("run Reg.ImageBasedGating " + quoted(path(name + ".tvf")) + " " + c.settings);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    for (std::string const& part : c.reason)
      EXPECT_NE(run.output.find(part), std::string::npos) << part << "\n" << run.output;
    if (c.exitCode == 0)
    {
      EXPECT_NE(run.output.find("cycle starts (frames): "), std::string::npos) << run.output;
    }
    else if (c.settings.empty())
    {
      // The live replay gates the whole sequence offline first: what that refuses, the replay fails with (given a
      // range it can replay, which the default 0 79 is not on these sequences). A sequence too short for the
      // fewest frames the live gating sets up on has no such range: the range is refused first.
      CommandRun const live =
          tarvonix("run --plugin " + quoted(TARVONIX_MOTION_PLUGIN) + " Test.LiveImageBasedGatingTest " +
                   quoted(path(name + ".tvf")) + " --set \"initRange=0 14\"");
      EXPECT_NE(live.exitCode, 0) << live.output;
      EXPECT_NE(live.output.find(c.frames > 15 ? "The live gating test stops: the offline gating of the whole "
                                                 "sequence failed"
                                               : "initRange is 0 14"),
                std::string::npos)
          << live.output;
    }
  }
}

TEST_F(ImageBasedGatingCommand, LiveReplayFollowsTheOfflinePhases)
{
  CommandRun const run =
      tarvonix("run --verbose --plugin " + quoted(TARVONIX_MOTION_PLUGIN) + " Test.LiveImageBasedGatingTest " +
               quoted(path("breathing.tvf")) + " --set \"initRange=0 79\" --output " + quoted(path("live")));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::vector<double> const reference = readValues(path("live/ref_phase.txt"));
  std::vector<double> const estimated = readValues(path("live/estimated_phase.txt"));
  ASSERT_EQ(reference.size(), 160u) << run.output;
  ASSERT_EQ(estimated.size(), 160u) << "80 from the initialisation, 80 replayed";

  double offset = 0.0;
  std::vector<double> const errors = phaseErrors(estimated, reference, 80, 160, &offset);
  auto const close = std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 0.1; });
  EXPECT_GE(close, 72) << "at least 90 % of the replayed frames";
  // Both files count phases from the cycle starts: the replayed phases need no offset to match the reference.
  EXPECT_LE(std::abs(offset), 0.05);

  std::smatch match;
  ASSERT_TRUE(std::regex_search(run.output, match, std::regex("Periods mismatch total (-?\\d+), absolute (\\d+)")))
      << run.output;
  EXPECT_LE(std::stoi(match[2]), 4) << "one frame per replayed cycle at most";
  EXPECT_NE(run.output.find("Average processing time: "), std::string::npos);
}

// The replay's rate range is the user's, for both gatings: the example's 24 cycles a minute lie outside 40 … 120.
TEST_F(ImageBasedGatingCommand, LiveReplayRefusesARateOutsideTheRangeItIsGiven)
{
  CommandRun const run =
      tarvonix("run --plugin " + quoted(TARVONIX_MOTION_PLUGIN) + " Test.LiveImageBasedGatingTest " +
               quoted(path("breathing.tvf")) + " --set \"cyclesPerMinRange=40 120\" --output " + quoted(path("live")));
  EXPECT_NE(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("lies outside cyclesPerMinRange (40 - 120)"), std::string::npos) << run.output;
}
