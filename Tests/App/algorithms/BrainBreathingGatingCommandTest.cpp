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

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

  TEST(BrainBreathingGatingCommand, ReportsTheFundamentalPeriodAndStartsTheCyclesWhereTheMotionTurns)
  {
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
    ASSERT_TRUE(volumes.error.empty()) << volumes.error;
    Filesystem::TemporaryDirectory const folder{"tarvonix-brain-gating"};
    ASSERT_TRUE(folder.isValid());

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
      std::string const input = (folder.directory().stdPath() / (stem + ".tvf")).string();
      std::string const output = (folder.directory().stdPath() / (stem + "-gated")).string();
      ASSERT_EQ(TarvonixFile::write({sequence.set.get()}, input), "");

      CommandRun const run = tarvonix("run Reg.ImageBasedGating " + quoted(input) + " --output " + quoted(output));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      TarvonixFile::ReadResult const written = TarvonixFile::read(output + "/" + stem + ".tvf");
      ASSERT_TRUE(written.ok()) << written.error << "\n" << run.output;
      auto const* metadata = written.sets.at(0)->components().get<GatingMetadata>();
      ASSERT_TRUE(metadata) << run.output;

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
  // A live frame that gets no phase is the live gating's answer for that frame, not an error of the run: the replay
  // names every such frame in one warning with their count, and a run that exits 0 logs no error. An axial slice in
  // cycles of 14 frames with noise, initialised on two thirds of the frames: most replayed frames find no frame one
  // cycle back among those with a phase.
  TEST(BrainBreathingGatingCommand, TheLiveReplayNamesItsFramesWithoutPhaseInAWarning)
  {
    if (!GL::ContextManager::get().isAvailable())
      return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
    ASSERT_TRUE(volumes.error.empty()) << volumes.error;
    Filesystem::TemporaryDirectory const folder{"tarvonix-brain-live-gating"};
    ASSERT_TRUE(folder.isValid());

    Testing::BrainRaisedCosineBreathing maker;
    maker.cycleFrames = 14.0;
    maker.frames = 60;
    maker.startPhase = 0.1;
    maker.noise = 2.0;
    maker.seed = 4;
    Testing::BrainRaisedCosineBreathing::Sequence const sequence = maker.make(volumes);
    ASSERT_TRUE(sequence.error.empty()) << sequence.error;
    std::filesystem::path const input = folder.directory().stdPath() / "sequence.tvf";
    std::filesystem::path const output = folder.directory().stdPath() / "live";
    ASSERT_EQ(TarvonixFile::write({sequence.set.get()}, input.string()), "");

    CommandRun const run =
        tarvonix("run --plugin " + quoted(TARVONIX_MOTION_PLUGIN) + " Test.LiveImageBasedGatingTest " +
                 quoted(input.string()) + " --set \"initRange=0 39\" --output " + quoted(output.string()));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("[error]"), std::string::npos) << run.output;
    std::vector<double> phases;
    {
      std::ifstream in(output / "estimated_phase.txt");
      for (std::string word; in >> word;)
        phases.push_back(std::strtod(word.c_str(), nullptr));
    }
    ASSERT_EQ(phases.size(), 60u) << run.output;
    std::vector<int> unphased;
    for (int g = 40; g < 60; ++g)
      if (!std::isfinite(phases[static_cast<std::size_t>(g)]))
        unphased.push_back(g);
    ASSERT_FALSE(unphased.empty()) << "every replayed frame has a phase now: this sequence no longer shows frames "
                                      "without one; take one that does\n"
                                   << run.output;
    std::string frames;
    for (int g : unphased)
      frames += (frames.empty() ? "" : ", ") + std::to_string(g);
    EXPECT_NE(run.output.find("The live gating gave no phase to " + std::to_string(unphased.size()) +
                              " of the 20 replayed frames (frames " + frames + ")"),
              std::string::npos)
        << run.output;
  }
} // namespace BrainBreathingGatingCommandTestFile
