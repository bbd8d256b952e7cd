// SPDX-License-Identifier: Apache-2.0
// How often the image-based gating finds the period of breathing sequences of real anatomy, over a sweep of
// sequences (Tests/Support/BrainBreathingSequence.h, BrainRaisedCosineBreathing: an axial or coronal slice of the T1
// template moved by a raised cosine). A quality sweep, not a timing: Google Benchmark only runs it, once.
//
// For every case the offline gating (ImageBasedGatingAlgorithm, as the command line runs it) and the live gating
// (LiveImageBasedGating initialised on the first two thirds of the frames, then updated frame by frame, as the live
// gating test algorithm does) run on the same frames. A line per case gives the sequence, the true and the reported
// period, the offline status (with its error line when it failed), how far the cycle starts lie from the motion's
// turns at its largest displacement, the live initialisation's period, the live frames left without a phase and
// whether the live gating logged an error. A table closes the run:
// - right: success with a period within 10 % of the true cycle length L (where the cycles shorten from some frame on,
//   within 10 % of a length between L and the shorter one: the mean period lies between them);
// - failed: the gating's status is not success;
// - wrong with success: a period off by more than 10 % that the gating reports as a success (the worst outcome);
// - live runs with frames without a phase (an initialisation that failed leaves every frame without one).
//
// The first cases are fixed ones that went wrong once; the others are drawn from a seed printed at the start.
// TARVONIX_GATING_SWEEP_SEED sets the seed, TARVONIX_GATING_SWEEP_CASES the number of drawn cases (34 by default).
// Needs the brain templates (scripts/setup installs them) and an OpenGL context.
#include "Unavailable.h"

#include "Support/BrainBreathingSequence.h"

#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/motion/ImageBasedGatingAlgorithm.h"
#include "Reg/motion/LiveImageBasedGating.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/Resource.h"
#include "TarvonixCore/Timer.h"
#include "TarvonixGL/ContextManager.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::BrainPlane;

namespace
{
  constexpr int kDrawnCases = 34;
  constexpr unsigned long kSeed = 20261217;
  constexpr double kTolerance = 0.1;

  /// A sequence of the sweep and the frames its live gating is initialised on.
  struct Case
  {
    Testing::BrainRaisedCosineBreathing motion;
    int initFrames = 0; ///< 0: two thirds of the frames
  };

  /// A case on `plane` (its slice: axial 80, coronal 118) with noise of 2 grey values and the maker's other defaults.
  Case caseOn(BrainPlane plane)
  {
    Case c;
    c.motion.plane = plane;
    c.motion.slice = plane == BrainPlane::Axial ? 80 : 118;
    c.motion.noise = 2.0;
    return c;
  }

  Case fixedCase(BrainPlane plane, double cycleFrames, int frames, double startPhase)
  {
    Case c = caseOn(plane);
    c.motion.cycleFrames = cycleFrames;
    c.motion.frames = frames;
    c.motion.startPhase = startPhase;
    return c;
  }

  /// Sequences whose period the gating got wrong or failed to find, at 8 frames a second with noise of 2 grey values
  /// unless said otherwise. Whether a noisy case goes wrong depends on the noise drawn: seed 2 is one under which
  /// each did as the sequences first seen going wrong (only the first gives another wrong period: half the cycle).
  std::vector<Case> fixedCases()
  {
    constexpr unsigned int kNoiseSeed = 2;
    std::vector<Case> cases;
    cases.push_back(fixedCase(BrainPlane::Axial, 14.0, 60, 0.1));
    cases.push_back(fixedCase(BrainPlane::Coronal, 4.0, 40, 0.3));
    cases.back().motion.frameRateHz = 6.0;
    cases.push_back(fixedCase(BrainPlane::Coronal, 6.0, 42, 0.3));
    cases.push_back(fixedCase(BrainPlane::Coronal, 5.0, 42, 0.3));
    cases.push_back(fixedCase(BrainPlane::Coronal, 14.0, 60, 0.4));
    cases.back().motion.noise = 0.0;
    cases.push_back(fixedCase(BrainPlane::Axial, 7.0, 42, 0.37));
    cases.back().initFrames = 30;
    for (Case& c : cases)
      c.motion.seed = kNoiseSeed;
    return cases;
  }

  /// `count` cases drawn from `seed`: both planes, 4 to 20 frames a cycle, 4 to 16 frames a second, 40 to 80
  /// frames, noise up to 3 grey values; half of them with a pause of up to 0.4 of the cycle, half with hysteresis of
  /// up to 4 mm, a quarter with a drifting amplitude, a fifth with cycles 20 % shorter from some frame on.
  std::vector<Case> drawnCases(unsigned long seed, int count)
  {
    std::mt19937_64 generator(seed);
    auto const uniform = [&](double low, double high)
    { return std::uniform_real_distribution<double>(low, high)(generator); };
    auto const integer = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(generator); };
    auto const chance = [&](double p) { return uniform(0.0, 1.0) < p; };
    auto const tenths = [](double v) { return std::round(v * 10.0) / 10.0; };
    std::vector<Case> cases;
    for (int k = 0; k < count; ++k)
    {
      Case c = caseOn(chance(0.5) ? BrainPlane::Axial : BrainPlane::Coronal);
      c.motion.cycleFrames = tenths(uniform(4.0, 20.0));
      c.motion.frameRateHz = integer(4, 16);
      c.motion.frames = integer(40, 80);
      c.motion.noise = tenths(uniform(0.0, 3.0));
      c.motion.startPhase = std::round(uniform(0.0, 1.0) * 100.0) / 100.0;
      c.motion.pause = chance(0.5) ? std::round(uniform(0.05, 0.4) * 100.0) / 100.0 : 0.0;
      c.motion.hysteresisMm = chance(0.5) ? tenths(uniform(0.5, 4.0)) : 0.0;
      c.motion.lastAmplitudeMm =
          chance(0.25) ? (chance(0.5) ? tenths(uniform(4.0, 6.5)) : tenths(uniform(9.5, 12.0))) : 0.0;
      c.motion.shortenAfter = chance(0.2) ? integer(c.motion.frames / 3, 2 * c.motion.frames / 3) : -1;
      c.motion.seed = static_cast<unsigned int>(generator() & 0xffffffffu);
      cases.push_back(c);
    }
    return cases;
  }

  std::optional<unsigned long> environmentNumber(char const* name)
  {
    char const* text = std::getenv(name);
    if (!text || !*text)
      return std::nullopt;
    char* end = nullptr;
    unsigned long const value = std::strtoul(text, &end, 10);
    if (*end != '\0')
      return std::nullopt;
    return value;
  }

  /// The first error line of `records`; empty without one.
  std::string firstError(std::vector<Log::Record> const& records)
  {
    auto const error =
        std::find_if(records.begin(), records.end(), [](Log::Record const& r) { return r.level >= Log::Error; });
    return error != records.end() ? error->message : std::string();
  }

  /// The first error line of `records`, else the last warning; empty without either.
  std::string reason(std::vector<Log::Record> const& records)
  {
    if (std::string error = firstError(records); !error.empty())
      return "error: " + error;
    auto const warning =
        std::find_if(records.rbegin(), records.rend(), [](Log::Record const& r) { return r.level == Log::Warning; });
    return warning != records.rend() ? "warning: " + warning->message : std::string();
  }

  struct Outcome
  {
    bool success = false;
    bool right = false;
    bool liveWithoutPhase = false;
    bool liveError = false;
  };

  /// The motion rates a case's gating may report: `range`, widened to hold the case's own rate with a quarter to
  /// spare, as one who knows the motion sets it (the sweep draws rates from 12 to 240 a minute; the gating fails a
  /// period outside the range).
  Eigen::Vector2d rateRange(Case const& c, Eigen::Vector2d const& range)
  {
    double const rate = 60.0 * c.motion.frameRateHz / c.motion.cycleFrames;
    return {std::min(range.x(), rate / 1.25), std::max(range.y(), rate * 1.25)};
  }

  /// The signed distance of each cycle start from the nearest turn: count, mean and largest magnitude.
  std::string startDistances(std::vector<double> const& cycleStarts, std::vector<double> const& peaks)
  {
    std::vector<double> distances;
    for (std::size_t s = 0; s < cycleStarts.size(); ++s)
    {
      if (cycleStarts[s] < 0.5 || peaks.empty())
        continue;
      double nearest = std::numeric_limits<double>::infinity();
      for (double peak : peaks)
        if (std::abs(static_cast<double>(s) - peak) < std::abs(nearest))
          nearest = static_cast<double>(s) - peak;
      distances.push_back(nearest);
    }
    if (distances.empty())
      return "starts 0";
    double sum = 0.0, largest = 0.0;
    for (double d : distances)
    {
      sum += d;
      largest = std::max(largest, std::abs(d));
    }
    return fmt::format("starts {} from turns mean {:+.1f} max |{:.1f}|", distances.size(),
                       sum / static_cast<double>(distances.size()), largest);
  }

  Outcome runCase(int number, Case const& c, Testing::BrainVolumes const& volumes)
  {
    Outcome outcome;
    Testing::BrainRaisedCosineBreathing::Sequence const sequence = c.motion.make(volumes);
    std::string const change = c.motion.shortenAfter >= 0 ? fmt::format("-20%@{}", c.motion.shortenAfter) : "-";
    std::string const drift = c.motion.lastAmplitudeMm > 0.0 ? fmt::format("8->{:.1f}", c.motion.lastAmplitudeMm) : "-";
    fmt::print("#{:<2} {:<7} L {:4.1f} fps {:2.0f} n {:2} noise {:.1f} pause {:.2f} hyst {:.1f} drift {:<7} "
               "change {:<8} phase0 {:.2f}\n",
               number, Testing::kBrainPlaneNames[static_cast<std::size_t>(c.motion.plane)], c.motion.cycleFrames,
               c.motion.frameRateHz, c.motion.frames, c.motion.noise, c.motion.pause, c.motion.hysteresisMm, drift,
               change, c.motion.startPhase);
    if (!sequence.set)
    {
      fmt::print("    no sequence: {}\n", sequence.error);
      std::fflush(stdout);
      return outcome;
    }

    // The offline gating, with the command line's defaults but for the rates it may report.
    std::string offline;
    {
      std::unique_ptr<SharedImageSet> const set = sequence.set->clone();
      Log::ScopedCapture const capture;
      ImageBasedGatingAlgorithm gating(set.get());
      Properties settings;
      settings.setParam("cyclesPerMinRange", rateRange(c, {20.0, 120.0}));
      gating.configure(&settings);
      gating.compute();
      outcome.success = gating.status() == Algorithm::Success;
      GatingMetadata const* metadata = set->components().get<GatingMetadata>();
      double const period = outcome.success && metadata ? metadata->period : std::numeric_limits<double>::quiet_NaN();
      // Where the cycles change, the mean period lies between the two lengths, by how many frames each covers.
      double const shortest =
          c.motion.shortenAfter >= 0 ? (1.0 - c.motion.shortening) * c.motion.cycleFrames : c.motion.cycleFrames;
      outcome.right = outcome.success && period >= (1.0 - kTolerance) * shortest &&
                      period <= (1.0 + kTolerance) * c.motion.cycleFrames;
      std::string const truth = c.motion.shortenAfter >= 0
                                    ? fmt::format("{:.1f} (then {:.1f})", c.motion.cycleFrames, shortest)
                                    : fmt::format("{:.1f}", c.motion.cycleFrames);
      offline = fmt::format("    offline: true period {} reported {:.2f}: {} (status {}{})", truth, period,
                            outcome.right     ? "right"
                            : outcome.success ? "WRONG"
                                              : "FAILED",
                            gating.status(), outcome.success ? "" : ", " + reason(capture.sink().records()));
      if (outcome.success && metadata)
        offline += "; " + startDistances(metadata->cycleStarts, sequence.peaks);
    }

    // The live gating: initialised on the first frames, then one update per frame.
    std::string live;
    {
      int const initFrames =
          c.initFrames > 0 ? c.initFrames : static_cast<int>(std::lround(2.0 * c.motion.frames / 3.0));
      Log::ScopedCapture const capture;
      LiveImageBasedGating gating;
      Properties settings;
      settings.setParam("cyclesPerMinRange", rateRange(c, {20.0, 90.0}));
      gating.configure(&settings);
      SharedImageSet initialization;
      for (int i = 0; i < initFrames; ++i)
      {
        initialization.add(sequence.set->getShared(i));
        initialization.setTimestamp(sequence.set->timestamp(i), i);
      }
      GatingMetadata& metadata = initialization.components().getOrCreate<GatingMetadata>();
      bool const initialised = !gating.initialize(initialization, &metadata).empty();
      int withoutPhase = 0;
      for (int i = initFrames; i < c.motion.frames; ++i)
        if (!std::isfinite(gating.update(sequence.set->getShared(i), sequence.set->timestamp(i))))
          ++withoutPhase;
      outcome.liveWithoutPhase = withoutPhase > 0;
      std::string const error = firstError(capture.sink().records());
      outcome.liveError = !error.empty();
      live =
          fmt::format("    live: init frames 0-{} period {}; {}/{} live frames without phase; error logged: {}",
                      initFrames - 1, initialised ? fmt::format("{:.2f}", metadata.period) : "none (failed)",
                      withoutPhase, c.motion.frames - initFrames, error.empty() ? "no" : "yes (first: " + error + ")");
    }
    fmt::print("{}\n{}\n", offline, live);
    std::fflush(stdout);
    return outcome;
  }

  void gatingSweep(benchmark::State& state)
  {
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable() || !contexts.makeCurrent())
    {
      Bench::skipUnavailable(state, "no OpenGL context");
      return;
    }
    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
    if (!volumes.error.empty())
    {
      Bench::skipUnavailable(state, volumes.error);
      return;
    }
    Repository_TarvonixReg const repository;
    Resource::addRepository(&repository);
    {
      Log::ScopedCapture const quiet;
      RegAlgorithmFactory::registerSimilarityMeasures();
    }

    unsigned long const seed = environmentNumber("TARVONIX_GATING_SWEEP_SEED").value_or(kSeed);
    int const drawn = static_cast<int>(environmentNumber("TARVONIX_GATING_SWEEP_CASES").value_or(kDrawnCases));
    std::vector<Case> cases = fixedCases();
    int const fixed = static_cast<int>(cases.size());
    for (Case const& c : drawnCases(seed, drawn))
      cases.push_back(c);
    fmt::print("gating sweep: seed {} (TARVONIX_GATING_SWEEP_SEED), {} fixed and {} drawn cases "
               "(TARVONIX_GATING_SWEEP_CASES)\n",
               seed, fixed, drawn);
    std::fflush(stdout);

    // Counts per plane (axial, coronal) and in all.
    struct Counts
    {
      int cases = 0, right = 0, failed = 0, wrong = 0, liveWithoutPhase = 0, liveError = 0;
    };
    std::array<Counts, 3> counts{};
    for (auto _ : state)
    {
      counts = {};
      Timer timer;
      for (std::size_t k = 0; k < cases.size(); ++k)
      {
        Outcome const o = runCase(static_cast<int>(k) + 1, cases[k], volumes);
        for (Counts* count : {&counts[static_cast<std::size_t>(cases[k].motion.plane)], &counts[2]})
        {
          ++count->cases;
          count->right += o.right ? 1 : 0;
          count->failed += o.success ? 0 : 1;
          count->wrong += o.success && !o.right ? 1 : 0;
          count->liveWithoutPhase += o.liveWithoutPhase ? 1 : 0;
          count->liveError += o.liveError ? 1 : 0;
        }
      }
      fmt::print("\n{:<48} {:>6} {:>8} {:>6}\n", "outcome (seed " + std::to_string(seed) + ")", "axial", "coronal",
                 "all");
      auto const row = [&](char const* name, int Counts::*member)
      { fmt::print("{:<48} {:>6} {:>8} {:>6}\n", name, counts[0].*member, counts[1].*member, counts[2].*member); };
      row("cases", &Counts::cases);
      row("right (success, period within 10 % of L)", &Counts::right);
      row("failed (status not success)", &Counts::failed);
      row("wrong with success", &Counts::wrong);
      row("live: runs with frames without phase", &Counts::liveWithoutPhase);
      row("live: runs that logged an error", &Counts::liveError);
      fmt::print("({:.0f} s)\n", timer.getPassedMs() / 1000.0);
      std::fflush(stdout);
    }
    state.counters["right"] = counts[2].right;
    state.counters["failed"] = counts[2].failed;
    state.counters["wrong"] = counts[2].wrong;
    state.counters["live_without_phase"] = counts[2].liveWithoutPhase;
  }
} // namespace

BENCHMARK(gatingSweep)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
