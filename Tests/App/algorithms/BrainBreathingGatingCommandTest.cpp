// SPDX-License-Identifier: Apache-2.0
// Gates breathing sequences of real anatomy through `tarvonix` (Support/BrainBreathingSequence.h: the brain slice
// moved by a cos⁴ pulse, whose frames repeat within a cycle: the way in passes the frames of the way out). The period
// reported is the motion's own, not a half of it (frames half a cycle apart are not alike at every phase), and the
// cycles start where the motion turns. Cycles of 10 frames once gave a period of 5.
#include "Support/BrainBreathingSequence.h"
#include "Support/RequiredParts.h"

#include "TarvonixCore/Filesystem.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/TarvonixFile.h"

#include "TarvonixGL/ContextManager.h"

#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::BrainBreathingSequence;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace BrainBreathingGatingCommandTestFile
{
  struct Case
  {
    char const* name;
    std::vector<int> cycles; ///< frames per cycle
    double frameRateHz = 8.0;
    double noise = 0.0;
    double amplitudeMm = 7.0;
    double lastAmplitudeMm = 0.0;
    double hysteresisMm = 0.0;
    /// The sagittal slice moved along its superior–inferior axis, the hysteresis sideways while it moves (none at
    /// rest): the way in and the way out differ, the rest does not.
    bool sideways = false;
  };

  std::vector<int> repeated(int cycles, int frames)
  {
    return std::vector<int>(static_cast<std::size_t>(cycles), frames);
  }

  /// Sagittal slice 70 moved 10 mm head to foot and up to 2 mm sideways on the way in and out, with noise.
  Case sidewaysHysteresis(char const* name, int cycles, int frames, double frameRateHz)
  {
    return {name, repeated(cycles, frames), frameRateHz, 2.0, 10.0, 0.0, 2.0, true};
  }

  /// Each test gates sequences made from the brain template in a folder of its own.
  class BrainBreathingGatingCommand : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      if (!GL::ContextManager::get().isAvailable())
        return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
      ASSERT_TRUE(volumes.error.empty()) << volumes.error;
      ASSERT_TRUE(m_folder.isValid());
    }

    /// A path in the test's folder.
    std::filesystem::path path(std::string const& name) const { return m_folder.directory().stdPath() / name; }

    /// Writes the sequence as STEM.tvf and gates it through `tarvonix` into the folder STEM-gated; a sequence that
    /// cannot be written gives exit code -1 and why.
    CommandRun gate(SharedImageSet const& sequence, std::string const& stem) const
    {
      std::string const input = path(stem + ".tvf").string();
      if (std::string const error = TarvonixFile::write({&sequence}, input); !error.empty())
        return {-1, "cannot write " + input + ": " + error};
      return tarvonix("run Reg.ImageBasedGating " + quoted(input) + " --output " +
                      quoted(path(stem + "-gated").string()));
    }

    /// What the gating of STEM wrote: the file and the gating metadata of its sequence, or why there is none.
    struct Gated
    {
      TarvonixFile::ReadResult file;
      GatingMetadata const* metadata = nullptr;
      std::string problem;
    };
    Gated gated(std::string const& stem) const
    {
      Gated result{TarvonixFile::read((path(stem + "-gated") / (stem + ".tvf")).string()), nullptr, {}};
      if (!result.file.ok())
        result.problem = result.file.error;
      else if (!(result.metadata = result.file.sets.at(0)->components().get<GatingMetadata>()))
        result.problem = "the gated sequence holds no gating metadata";
      return result;
    }

    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();

  private:
    Filesystem::TemporaryDirectory m_folder{"tarvonix-brain-gating"};
  };

  TEST_F(BrainBreathingGatingCommand, ReportsTheFundamentalPeriodAndStartsTheCyclesWhereTheMotionTurns)
  {
    Case const cases[] = {
        {"10 frames at 8 per second", repeated(4, 10)},
        {"10 frames at 4 per second", repeated(4, 10), 4.0},
        {"10 frames, noise and an amplitude drifting from 6 to 9 mm", repeated(4, 10), 8.0, 4.0, 6.0, 9.0},
        {"cycles of 9, 11, 8, 12 and 10 frames", {9, 11, 8, 12, 10}},
        {"hysteresis of 1.5 mm and noise", repeated(4, 10), 8.0, 4.0, 7.0, 0.0, 1.5},
        {"12 frames", repeated(4, 12)},
        {"16 frames", repeated(4, 16)},
        {"20 frames", repeated(4, 20)},
        // The mean similarity to the band peaks twice a cycle here, the similarity pattern of a frame once: matched
        // with two maxima per cycle the frames paired two cycles apart (periods of 20 and 24 frames).
        sidewaysHysteresis("sideways hysteresis, 10 frames at 8 per second", 8, 10, 8.0),
        sidewaysHysteresis("sideways hysteresis, 10 frames at 4 per second", 8, 10, 4.0),
        sidewaysHysteresis("sideways hysteresis, 12 frames at 8 per second", 8, 12, 8.0),
        sidewaysHysteresis("sideways hysteresis, 12 frames at 4 per second", 8, 12, 4.0),
    };
    int index = 0;
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::string const stem = "sequence-" + std::to_string(index++);
      BrainBreathingSequence maker;
      maker.frameRateHz = c.frameRateHz;
      maker.noise = c.noise;
      maker.amplitudeMm = c.amplitudeMm;
      maker.lastAmplitudeMm = c.lastAmplitudeMm;
      maker.hysteresisMm = c.hysteresisMm;
      if (c.sideways)
      {
        maker.plane = Testing::BrainPlane::Sagittal;
        maker.slice = 70;
        maker.motionDirection = {0.0, 1.0};
        maker.hysteresisDirection = {1.0, 0.0};
        maker.hysteresisWhileMoving = true;
      }
      BrainBreathingSequence::Sequence const sequence = maker.make(volumes, c.cycles);
      ASSERT_TRUE(sequence.error.empty()) << sequence.error;
      CommandRun const run = gate(*sequence.set, stem);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      Gated const written = gated(stem);
      ASSERT_TRUE(written.metadata) << written.problem << "\n" << run.output;
      GatingMetadata const* metadata = written.metadata;

      double const meanCycle =
          std::accumulate(c.cycles.begin(), c.cycles.end(), 0.0) / static_cast<double>(c.cycles.size());
      EXPECT_NEAR(metadata->period, meanCycle, 0.1 * meanCycle) << run.output;

      // Every cycle start lies within 2 frames of a turn of the motion (at its peak or at rest), and every cycle but
      // the first or the last has one.
      std::vector<int> starts;
      for (std::size_t i = 0; i < metadata->cycleStarts.size(); ++i)
        if (metadata->cycleStarts[i] == 1.0)
          starts.push_back(static_cast<int>(i));
      EXPECT_GE(starts.size() + 1, c.cycles.size()) << run.output;
      std::vector<double> turns = sequence.peaks;
      turns.insert(turns.end(), sequence.troughs.begin(), sequence.troughs.end());
      // The turn at rest before the first cycle.
      turns.push_back(sequence.troughs.front() - c.cycles.front());
      for (int start : starts)
      {
        double nearest = 1e9;
        for (double turn : turns)
          nearest = std::min(nearest, std::abs(start - turn));
        EXPECT_LE(nearest, 2.0) << "cycle start " << start << "\n" << run.output;
      }
    }
  }
} // namespace BrainBreathingGatingCommandTestFile

namespace BrainBreathingGatingCommandTestFile
{
  using Testing::BrainRaisedCosineBreathing;

  BrainRaisedCosineBreathing raisedCosine(Testing::BrainPlane plane, double cycleFrames, int frames, double startPhase,
                                          double frameRateHz = 8.0, double noise = 2.0)
  {
    BrainRaisedCosineBreathing maker;
    maker.plane = plane;
    maker.slice = plane == Testing::BrainPlane::Axial ? 80 : 118;
    maker.cycleFrames = cycleFrames;
    maker.frames = frames;
    maker.startPhase = startPhase;
    maker.frameRateHz = frameRateHz;
    maker.noise = noise;
    return maker;
  }

  BrainRaisedCosineBreathing smallMotion(Testing::BrainPlane plane, double amplitudeMm)
  {
    BrainRaisedCosineBreathing maker = raisedCosine(plane, 10.0, 60, 0.0);
    maker.amplitudeMm = amplitudeMm;
    return maker;
  }

  // Sequences on which the frame matching chained look-alike frames of other phases (the way in of a raised cosine
  // passes the places of its way out) into periods of 1.5, 2 or ½ of the motion's, or found none in four clear
  // cycles: the gating reports the motion's own period with the cycles starting at its turns (at the largest
  // displacement or at rest, both turns of a raised cosine).
  TEST_F(BrainBreathingGatingCommand, ReportsTheMotionsOwnPeriodWhereFramesOfOtherPhasesLookAlike)
  {
    using Testing::BrainPlane;
    struct MirrorCase
    {
      char const* name;
      BrainRaisedCosineBreathing maker;
    };
    MirrorCase const cases[] = {
        {"axial, 14 frames (was 21)", raisedCosine(BrainPlane::Axial, 14.0, 60, 0.1)},
        {"coronal, 4 frames at 6 per second (was 6)", raisedCosine(BrainPlane::Coronal, 4.0, 40, 0.3, 6.0)},
        {"coronal, 6 frames (was 3)", raisedCosine(BrainPlane::Coronal, 6.0, 42, 0.3)},
        {"coronal, 5 frames (was 7.14)", raisedCosine(BrainPlane::Coronal, 5.0, 42, 0.3)},
        {"coronal, 14 frames without noise (none found)", raisedCosine(BrainPlane::Coronal, 14.0, 60, 0.4, 8.0, 0.0)},
        {"coronal, 14 frames, 84 of them (was 21)", raisedCosine(BrainPlane::Coronal, 14.0, 84, 0.4)},
        {"coronal, 5.5 frames at 4 per second (was 11)", raisedCosine(BrainPlane::Coronal, 5.5, 66, 0.4, 4.0)},
        {"axial, 10 frames moving 2 mm (was 5)", smallMotion(BrainPlane::Axial, 2.0)},
    };
    int index = 0;
    for (MirrorCase const& c : cases)
    {
      SCOPED_TRACE(c.name);
      BrainRaisedCosineBreathing::Sequence const sequence = c.maker.make(volumes);
      ASSERT_TRUE(sequence.error.empty()) << sequence.error;
      std::string const stem = "mirrors-" + std::to_string(index++);
      CommandRun const run = gate(*sequence.set, stem);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(run.output.find("[error]"), std::string::npos) << run.output;
      Gated const written = gated(stem);
      ASSERT_TRUE(written.metadata) << written.problem << "\n" << run.output;
      GatingMetadata const* metadata = written.metadata;
      EXPECT_NEAR(metadata->period, c.maker.cycleFrames, 0.1 * c.maker.cycleFrames) << run.output;
      int starts = 0;
      for (std::size_t i = 0; i < metadata->cycleStarts.size(); ++i)
        if (metadata->cycleStarts[i] == 1.0)
        {
          ++starts;
          double nearest = 1e9;
          for (double peak : sequence.peaks) // the turns at the largest displacement and at rest, half a cycle on
            for (double turn : {peak, peak + 0.5 * c.maker.cycleFrames})
              nearest = std::min(nearest, std::abs(static_cast<double>(i) - turn));
          EXPECT_LE(nearest, 2.0) << "cycle start " << i << "\n" << run.output;
        }
      EXPECT_GE(starts + 1, static_cast<int>(c.maker.frames / c.maker.cycleFrames)) << run.output;
    }
  }

  BrainRaisedCosineBreathing withPause(BrainRaisedCosineBreathing maker, double pause)
  {
    maker.pause = pause;
    return maker;
  }

  // Cycles that shorten along the sequence: no spacing is alike all along. By a fifth (14 frames, then 11.2 from
  // frame 30), the period reported lies between the two lengths. By three tenths (10, then 7 from frame 50), lag 21
  // is about a multiple of both and the gating reports it: a known limit, as the true cycles are of 10 and 7 frames,
  // so the period is not checked; the gating tells it, saying once (not once per band it tries) that frames about
  // 7 apart, the second part's cycle, are alike too. A sharp motion with a long rest in cycles of 6.5 frames (read as
  // 13) is told the same way, once, at warning level and of the period reported: it printed the matching's doubt as
  // two error lines besides, in a run that succeeded.
  TEST_F(BrainBreathingGatingCommand, CyclesThatChangeLengthGetAPeriodBetweenThemOrAMultipleWithAWarning)
  {
    struct ChangedCase
    {
      char const* name;
      BrainRaisedCosineBreathing maker;
      int shortenAfter;
      double shortening;
      bool multiple; ///< a common multiple of both lengths, with the warning
    };
    ChangedCase const cases[] = {
        {"axial, 14 frames, a fifth shorter from frame 30", raisedCosine(Testing::BrainPlane::Axial, 14.0, 60, 0.6), 30,
         0.2, false},
        {"coronal, 10 frames, 7 from frame 50", raisedCosine(Testing::BrainPlane::Coronal, 10.0, 120, 0.0), 50, 0.3,
         true},
        {"axial, 6.5 frames resting 0.6 of each, 91 of them",
         withPause(raisedCosine(Testing::BrainPlane::Axial, 6.5, 91, 0.0, 8.0, 1.0), 0.6), -1, 0.0, true},
    };
    int index = 0;
    for (ChangedCase const& c : cases)
    {
      SCOPED_TRACE(c.name);
      BrainRaisedCosineBreathing maker = c.maker;
      maker.shortenAfter = c.shortenAfter;
      maker.shortening = c.shortening;
      BrainRaisedCosineBreathing::Sequence const sequence = maker.make(volumes);
      ASSERT_TRUE(sequence.error.empty()) << sequence.error;
      std::string const stem = "changed-" + std::to_string(index++);
      CommandRun const run = gate(*sequence.set, stem);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(run.output.find("[error]"), std::string::npos) << run.output;
      Gated const written = gated(stem);
      ASSERT_TRUE(written.metadata) << written.problem << "\n" << run.output;
      GatingMetadata const* metadata = written.metadata;
      double const longer = maker.cycleFrames, shorter = maker.cycleFrames * (1.0 - maker.shortening);
      std::string const warning = "apart are alike too, though less than frames";
      std::size_t const first = run.output.find(warning);
      if (c.multiple)
      {
        ASSERT_NE(first, std::string::npos) << "period " << metadata->period << "\n" << run.output;
        EXPECT_EQ(run.output.find(warning, first + 1), std::string::npos) << run.output;
        // "Frames S frames apart are alike too, …": S is the shorter spacing the warning names.
        std::size_t const named = run.output.rfind("Frames ", first);
        ASSERT_NE(named, std::string::npos) << run.output;
        double const spacing = std::strtod(run.output.c_str() + named + 7, nullptr);
        EXPECT_NEAR(spacing, shorter, 0.1 * shorter) << run.output;
        // "… though less than frames P apart, the period found": P is the period reported.
        EXPECT_NE(
            run.output.find(fmt::format("though less than frames {:.3g} apart, the period found", metadata->period)),
            std::string::npos)
            << "period " << metadata->period << "\n"
            << run.output;
      }
      else
      {
        EXPECT_GE(metadata->period, 0.9 * shorter) << run.output;
        EXPECT_LE(metadata->period, 1.1 * longer) << run.output;
      }
    }
  }

  // Frames of a slice that does not move, with noise, hold no period: the frame matching pairs them anyway, the run
  // fails saying so.
  TEST_F(BrainBreathingGatingCommand, AStillSliceWithNoiseHasNoPeriod)
  {
    BrainRaisedCosineBreathing::Sequence const sequence = smallMotion(Testing::BrainPlane::Coronal, 0.0).make(volumes);
    ASSERT_TRUE(sequence.error.empty()) << sequence.error;
    CommandRun const run = gate(*sequence.set, "still");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("No motion period found"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("period (frames)"), std::string::npos) << run.output;
  }

  // Initialised on about two thirds of a sequence of four to six cycles, the live replay gives every later frame
  // the phase the offline gating of the whole sequence gives it, up to the turn each starts its cycles at: the
  // period estimate places each frame one cycle back where the band, holding under two cycles after its first rows,
  // shows no maxima to step back along. Every later frame was "nan" with an "[error]" in runs that exited 0.
  // The offline phases come from the code under test too, so the live ones are also held against the maker's true
  // positions in the cycle: the initialisation starts its cycles at a turn of the motion (at rest, u = 0, or at the
  // largest displacement, u = 0.5), and each replayed frame keeps the offset its initialisation took.
  TEST_F(BrainBreathingGatingCommand, TheLiveReplayPhasesEveryFrameAsTheOfflineGatingDoes)
  {
    struct LiveCase
    {
      char const* name;
      BrainRaisedCosineBreathing maker;
      unsigned int seed;
      int lastInitFrame;
    };
    LiveCase const cases[] = {
        {"axial, 14 frames, 60 of them, initialised on 0 … 39", raisedCosine(Testing::BrainPlane::Axial, 14.0, 60, 0.1),
         4, 39},
        {"axial, 7 frames, 42 of them, initialised on 0 … 29", raisedCosine(Testing::BrainPlane::Axial, 7.0, 42, 0.37),
         1, 29},
    };
    int index = 0;
    for (LiveCase const& c : cases)
    {
      SCOPED_TRACE(c.name);
      BrainRaisedCosineBreathing maker = c.maker;
      maker.seed = c.seed;
      BrainRaisedCosineBreathing::Sequence const sequence = maker.make(volumes);
      ASSERT_TRUE(sequence.error.empty()) << sequence.error;
      std::string const stem = "live-" + std::to_string(index++);
      std::filesystem::path const input = path(stem + ".tvf");
      std::filesystem::path const output = path(stem);
      ASSERT_EQ(TarvonixFile::write({sequence.set.get()}, input.string()), "");

      CommandRun const run =
          tarvonix("run --plugin " + quoted(TARVONIX_MOTION_PLUGIN) + " Test.LiveImageBasedGatingTest " +
                   quoted(input.string()) + fmt::format(" --set \"initRange=0 {}\" --output ", c.lastInitFrame) +
                   quoted(output.string()));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(run.output.find("[error]"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("The live gating gave no phase"), std::string::npos) << run.output;
      auto const readPhases = [&](char const* name)
      {
        std::vector<double> phases;
        std::ifstream in(output / name);
        for (std::string word; in >> word;)
          phases.push_back(std::strtod(word.c_str(), nullptr));
        return phases;
      };
      std::vector<double> const estimated = readPhases("estimated_phase.txt");
      std::vector<double> const reference = readPhases("ref_phase.txt");
      std::size_t const n = static_cast<std::size_t>(maker.frames);
      ASSERT_EQ(estimated.size(), n) << run.output;
      ASSERT_EQ(reference.size(), n) << run.output;
      // The two may start their cycles at different turns of the motion: the offset between them is one for every
      // replayed frame, and the run names it.
      double x = 0.0, y = 0.0;
      for (std::size_t g = static_cast<std::size_t>(c.lastInitFrame) + 1; g < n; ++g)
      {
        double const angle = 2.0 * std::numbers::pi * (estimated[g] - reference[g]);
        x += std::cos(angle), y += std::sin(angle);
      }
      double const offset = std::atan2(y, x) / (2.0 * std::numbers::pi) + (y < 0.0 ? 1.0 : 0.0);
      for (std::size_t g = static_cast<std::size_t>(c.lastInitFrame) + 1; g < n; ++g)
      {
        double const e = estimated[g], r = reference[g];
        ASSERT_TRUE(std::isfinite(e)) << "frame " << g << "\n" << run.output;
        double const apart = std::abs(e - r - offset - std::round(e - r - offset));
        EXPECT_LE(apart, 1.5 / maker.cycleFrames) << "frame " << g << "\n" << run.output;
      }

      // Against the true positions: the offset, in cycles, of the initialisation's phases from them lies within a
      // tenth of a cycle of a turn (a cycle start falls on a whole frame, up to half a frame off the turn), and
      // every replayed frame keeps it within 1.5 frames.
      auto const wrapped = [](double turns) { return turns - std::round(turns); }; // into [−0.5, 0.5]
      double tx = 0.0, ty = 0.0;
      for (std::size_t g = 0; g <= static_cast<std::size_t>(c.lastInitFrame); ++g)
        if (std::isfinite(estimated[g]))
        {
          double const angle = 2.0 * std::numbers::pi * (estimated[g] - sequence.positions[g]);
          tx += std::cos(angle), ty += std::sin(angle);
        }
      ASSERT_GT(std::hypot(tx, ty), 0.0) << "no initialisation frame has a live phase\n" << run.output;
      double const fromTruth = std::atan2(ty, tx) / (2.0 * std::numbers::pi);
      double const offTurn = std::min(std::abs(wrapped(fromTruth)), std::abs(wrapped(fromTruth - 0.5)));
      EXPECT_LE(offTurn, 0.1) << "the live phases lie " << fromTruth << " of a cycle after the true positions\n"
                              << run.output;
      for (std::size_t g = static_cast<std::size_t>(c.lastInitFrame) + 1; g < n; ++g)
        EXPECT_LE(std::abs(wrapped(estimated[g] - sequence.positions[g] - fromTruth)), 1.5 / maker.cycleFrames)
            << "frame " << g << ": live phase " << estimated[g] << ", true position " << sequence.positions[g]
            << ", the initialisation's offset " << fromTruth << "\n"
            << run.output;
      if (std::min(offset, 1.0 - offset) > 0.05)
      {
        EXPECT_NE(run.output.find(fmt::format("The live phases of the replayed frames lie {:.2f} of a cycle after "
                                              "the offline phases",
                                              offset)),
                  std::string::npos)
            << run.output;
      }
    }
  }

  // Where the live and the offline phases drift apart, either gating may be the one off the motion: on cycles of 5
  // frames at 4 a second resting 0.4 of each, the offline cycles read 4 and 6 frames. The warning named the live
  // period estimate as "not the offline gating's period"; it names both and blames neither.
  TEST_F(BrainBreathingGatingCommand, TheLiveReplayTellsWhereTheTwoGatingsDisagreeBlamingNeither)
  {
    BrainRaisedCosineBreathing const maker =
        withPause(raisedCosine(Testing::BrainPlane::Axial, 5.0, 60, 0.0, 4.0, 1.0), 0.4);
    BrainRaisedCosineBreathing::Sequence const sequence = maker.make(volumes);
    ASSERT_TRUE(sequence.error.empty()) << sequence.error;
    std::filesystem::path const input = path("drift.tvf");
    ASSERT_EQ(TarvonixFile::write({sequence.set.get()}, input.string()), "");
    CommandRun const run =
        tarvonix("run --plugin " + quoted(TARVONIX_MOTION_PLUGIN) + " Test.LiveImageBasedGatingTest " +
                 quoted(input.string()) + " --set \"initRange=0 40\" --output " + quoted(path("drift").string()));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("The live phases of the replayed frames (estimated_phase.txt) and the offline phases "
                              "(ref_phase.txt) do not keep one offset, they drift apart: the two gatings disagree on "
                              "the period (live estimate "),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("is not the offline gating's period"), std::string::npos) << run.output;
  }
} // namespace BrainBreathingGatingCommandTestFile
