// SPDX-License-Identifier: Apache-2.0
// How far from the truth each similarity measure's default rigid registration still finds it, and how long it takes,
// run as the command line runs it (`Reg.ImageRegistration` with `Linear/SimilarityMeasureFactory/mode=MEASURE` and
// `.../device=DEVICE`, through HostRun.h).
//
// Pairs: slices of the T1 template ch2 (Tests/Support/BrainSlicePair.h; the moving one in another contrast or storage
// with TARVONIX_REACH_VARIANT) in the three planes, the moving slice turned about its centre pixel and shifted, both
// at the identity pose, so the run must find the pose from the pixels. Each start draws, from a 64-bit Mersenne
// twister seeded by the seed, the plane and the start's number (so every measure meets the same starts): the slice
// index (axial z 70..110, coronal y 80..140, sagittal x 60..120), a turn of 2..20° of either sign and a shift of
// 2..20 mm in any direction of the slice.
//
// Rows:
// - slices/MEASURE/DEVICE: every start of every plane. Counters: "runs"; "in_lt5", "in_5_10", "in_10_15",
//   "in_15_20", "in_ge20": the share of the runs whose start lay that far from the truth (mean distance over the brain mask,
//   mm; see meanMaskDistanceMm) that ended within 0.5 mm of it (NaN where no start lay that far); "reached" the share
//   of all runs; "failed" the runs that ended with a status other than 0 (they count as not reached); "medianEnd_mm"
//   the median end error; Time the median wall time of one run. Before the benchmark line the row prints its part of
//   the table: per plane and all planes together, "reached / runs" by start distance, and the median time.
// - volume/MEASURE: the whole brain volume pair (8° about z, (7, −4, 3) mm), its moving volume under a smooth bias
//   field of ±20 % (a gain of 1 + 0.2 x / (half the width) along x), on the device the command line chooses (on a
//   software renderer the CPU twin where it takes the images). Time is the run's wall time; "end_mm" its error;
//   "capped" 1 when the time limit stopped it.
//
// Options (environment variables, read per row):
// - TARVONIX_REACH_SEED (default 20261216): the seed of the starts.
// - TARVONIX_REACH_STARTS (default 8): starts per plane.
// - TARVONIX_REACH_PLANES (default "axial,coronal,sagittal"): the planes, comma-separated.
// - TARVONIX_REACH_VARIANT (default "x1"): the storage of the slice pairs, by the name that
//   `tarvonix-make-example-brain-pair --variant` takes; "t2" gives the moving slice a T2-like contrast, a pair of two
//   contrasts.
// - TARVONIX_REACH_NOISE (default 0): Rician noise on both slices of a pair, its deviation this share of each slice's
//   largest value (0.02 for 2 %), drawn per image from the seed and the start (`Testing::addRicianNoise`); the x1
//   variant only.
// - TARVONIX_REACH_VOLUME_SECONDS (default 60): the wall-time limit of a volume run.
// - TARVONIX_REACH_LIST=1: also print one line per run (its start's slice, turn and shift, where it began and ended),
//   to find the starts on which two rows part.
// Measures and devices are picked with --benchmark_filter, e.g. '^slices/(NCC|LNCC)/CPU/' or '^volume/'.
//
// Not part of the smoke runs under ctest (see Bench/CMakeLists.txt): a row takes a minute, and needs the templates.
#include "HostRun.h"
#include "Unavailable.h"

#include "../Tests/Support/BrainSlicePair.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace Tarvonix;

namespace
{
  using Testing::BrainPlane;

  constexpr std::uint64_t kDefaultSeed = 20261216;
  constexpr int kDefaultStartsPerPlane = 8;
  constexpr double kDefaultVolumeSeconds = 60.0;
  constexpr double kReachedMm = 0.5;
  /// The start distances the table tells apart: below 5 mm, 5 to 10, 10 to 15, 15 to 20, 20 and more.
  constexpr std::array<double, 4> kBandEdgesMm = {5.0, 10.0, 15.0, 20.0};
  constexpr std::array<char const*, 5> kBandNames = {"<5", "5-10", "10-15", "15-20", ">=20"};
  constexpr std::array<char const*, 5> kBandCounters = {"in_lt5", "in_5_10", "in_10_15", "in_15_20", "in_ge20"};

  std::optional<std::string> environment(char const* name)
  {
    char const* value = std::getenv(name);
    return value && *value ? std::optional<std::string>(value) : std::nullopt;
  }

  double environmentNumber(char const* name, double fallback)
  {
    std::optional<std::string> const text = environment(name);
    return text ? std::strtod(text->c_str(), nullptr) : fallback;
  }

  std::vector<BrainPlane> planesFromEnvironment()
  {
    std::string const text = environment("TARVONIX_REACH_PLANES").value_or("axial,coronal,sagittal");
    std::vector<BrainPlane> planes;
    std::size_t start = 0;
    while (start <= text.size())
    {
      std::size_t const end = std::min(text.find(',', start), text.size());
      if (std::optional<BrainPlane> const plane = Testing::brainPlaneNamed(text.substr(start, end - start)))
        planes.push_back(*plane);
      start = end + 1;
    }
    return planes;
  }

  /// The storage of the slice pairs (TARVONIX_REACH_VARIANT); empty when the name is none of the variants.
  std::optional<Testing::BrainVariant> variantFromEnvironment()
  {
    return Testing::brainVariantNamed(environment("TARVONIX_REACH_VARIANT").value_or("x1"));
  }

  /// The templates, read once for the whole process.
  Testing::BrainVolumes const& volumes()
  {
    static Testing::BrainVolumes const read = Testing::BrainVolumes::read();
    return read;
  }

  /// A number uniform in [0, 1) from the generator's raw 64 bits (53 of them), the same on every library.
  double unit(std::mt19937_64& generator)
  {
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
  }

  /// Start `number` of `plane` under `seed`: the same for every measure and device.
  Testing::BrainSliceGeometry drawStart(std::uint64_t seed, BrainPlane plane, int number)
  {
    std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                           static_cast<std::uint32_t>(plane), static_cast<std::uint32_t>(number)};
    std::mt19937_64 generator(sequence);
    constexpr std::array<std::array<int, 2>, 3> kSlices = {{{70, 110}, {80, 140}, {60, 120}}};
    std::array<int, 2> const range = kSlices[static_cast<std::size_t>(plane)];
    Testing::BrainSliceGeometry geometry;
    geometry.plane = plane;
    geometry.index = range[0] + static_cast<int>(unit(generator) * (range[1] - range[0] + 1));
    double const turn = 2.0 + 18.0 * unit(generator);
    geometry.turnDeg = unit(generator) < 0.5 ? -turn : turn;
    double const shift = 2.0 + 18.0 * unit(generator);
    double const direction = 2.0 * std::numbers::pi * unit(generator);
    geometry.shiftMm = {shift * std::cos(direction), shift * std::sin(direction)};
    return geometry;
  }

  /// One registration of a pair and how far from its truth it began and ended.
  struct Attempt
  {
    Testing::BrainSliceGeometry start;
    double startMm = NAN;
    double endMm = NAN;
    double seconds = 0.0;
    bool failed = false;
    bool capped = false;
  };

  std::vector<std::string> measureSettings(std::string const& measure, std::string const& device)
  {
    std::vector<std::string> settings = {"Linear/SimilarityMeasureFactory/mode=" + measure};
    if (!device.empty())
      settings.push_back("Linear/SimilarityMeasureFactory/device=" + device);
    return settings;
  }

  /// Registers `pair` from the identity pose.
  Attempt registerPair(Testing::BrainPair const& pair, std::vector<std::string> const& settings, double secondsLimit)
  {
    Attempt attempt;
    pair.moving->setMatrix(Eigen::Matrix4d::Identity());
    attempt.startMm = pair.meanMaskDistanceMm(Eigen::Matrix4d::Identity(), pair.truth);
    SharedImageSet fixed(pair.fixed);
    SharedImageSet moving(pair.moving);
    Benchmarks::RunOutcome const outcome = Benchmarks::runAlgorithm(
        "Reg.ImageRegistration", fixed, moving, settings, secondsLimit, Benchmarks::DeviceNotes::Quiet);
    attempt.seconds = outcome.seconds;
    attempt.failed = !outcome.error.empty();
    attempt.capped = outcome.capped;
    attempt.endMm = pair.meanMaskDistanceMm(moving.get(0)->matrix(), pair.truth);
    return attempt;
  }

  double median(std::vector<double> values)
  {
    if (values.empty())
      return NAN;
    auto const middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
  }

  std::size_t bandOf(double startMm)
  {
    return static_cast<std::size_t>(std::upper_bound(kBandEdgesMm.begin(), kBandEdgesMm.end(), startMm) -
                                    kBandEdgesMm.begin());
  }

  bool reached(Attempt const& a)
  {
    return !a.failed && a.endMm < kReachedMm;
  }

  /// Reached and all runs per start-distance band.
  struct Tally
  {
    std::array<int, kBandNames.size()> reached{};
    std::array<int, kBandNames.size()> runs{};

    explicit Tally(std::vector<Attempt const*> const& attempts)
    {
      for (Attempt const* a : attempts)
      {
        std::size_t const band = bandOf(a->startMm);
        ++runs[band];
        reached[band] += ::reached(*a) ? 1 : 0;
      }
    }
  };

  /// One line of the table: the row's name, what it covers, "reached/runs" per band, the median time.
  std::string tableLine(std::string const& row, std::string const& what, std::vector<Attempt const*> const& attempts)
  {
    Tally const tally(attempts);
    std::string line = fmt::format("{:<18} {:<9}", row, what);
    int reachedAll = 0, runsAll = 0;
    for (std::size_t b = 0; b < kBandNames.size(); ++b)
    {
      line += tally.runs[b] > 0 ? fmt::format(" {:>7}", fmt::format("{}/{}", tally.reached[b], tally.runs[b]))
                                : fmt::format(" {:>7}", "-");
      reachedAll += tally.reached[b];
      runsAll += tally.runs[b];
    }
    std::vector<double> seconds;
    for (Attempt const* a : attempts)
      seconds.push_back(a->seconds);
    return line + fmt::format(" {:>7} {:>8.2f}", fmt::format("{}/{}", reachedAll, runsAll), median(seconds));
  }

  void printTableHeading()
  {
    static bool printed = false;
    if (printed)
      return;
    printed = true;
    std::string heading = fmt::format("{:<18} {:<9}", "measure/device", "plane");
    for (char const* name : kBandNames)
      heading += fmt::format(" {:>7}", name);
    std::printf("Runs ending within %.1f mm of the truth, by start distance (mm, mean over the brain), and the median "
                "seconds of a run:\n%s %7s %8s\n",
                kReachedMm, heading.c_str(), "all", "median_s");
  }

  bool available(benchmark::State& state, bool needsGl)
  {
    if (!volumes().error.empty())
    {
      Bench::skipUnavailable(state, volumes().error);
      return false;
    }
    if (!Benchmarks::PluginSession::shared().error().empty())
    {
      state.SkipWithError(Benchmarks::PluginSession::shared().error().c_str());
      return false;
    }
    if (needsGl && !GL::ContextManager::get().isAvailable())
    {
      Bench::skipUnavailable(state, "no OpenGL context");
      return false;
    }
    return true;
  }

  void slices(benchmark::State& state, std::string const& measure, std::string const& device)
  {
    // Every measure warps or evaluates through OpenGL on some step (the CPU patch measures compare a warped copy).
    if (!available(state, true))
      return;
    auto const seed = static_cast<std::uint64_t>(environmentNumber("TARVONIX_REACH_SEED", kDefaultSeed));
    int const starts = static_cast<int>(environmentNumber("TARVONIX_REACH_STARTS", kDefaultStartsPerPlane));
    std::vector<BrainPlane> const planes = planesFromEnvironment();
    std::optional<Testing::BrainVariant> const variant = variantFromEnvironment();
    if (!variant)
    {
      state.SkipWithError("TARVONIX_REACH_VARIANT names no variant of tarvonix-make-example-brain-pair");
      return;
    }
    double const noise = environmentNumber("TARVONIX_REACH_NOISE", 0.0);
    std::vector<Attempt> attempts;
    for (auto _ : state)
    {
      attempts.clear();
      for (BrainPlane plane : planes)
        for (int k = 0; k < starts; ++k)
        {
          Testing::BrainPair pair = Testing::brainSlicePair(volumes(), drawStart(seed, plane, k), *variant);
          if (!pair)
          {
            state.SkipWithError(pair.error.c_str());
            return;
          }
          if (noise > 0.0 &&
              !Testing::addRicianNoise(pair, noise, seed ^ (static_cast<std::uint64_t>(plane) << 32 | unsigned(k))))
          {
            state.SkipWithError("TARVONIX_REACH_NOISE takes the x1 variant alone");
            return;
          }
          Attempt attempt = registerPair(pair, measureSettings(measure, device), 0.0);
          attempt.start = drawStart(seed, plane, k);
          attempts.push_back(attempt);
        }
      std::vector<double> seconds;
      for (Attempt const& a : attempts)
        seconds.push_back(a.seconds);
      state.SetIterationTime(median(seconds));
    }
    if (attempts.empty())
    {
      state.SkipWithError("no start: TARVONIX_REACH_STARTS and TARVONIX_REACH_PLANES leave none");
      return;
    }

    std::string const row = measure + "/" + device;
    printTableHeading();
    std::vector<Attempt const*> all;
    for (Attempt const& a : attempts)
      all.push_back(&a);
    for (BrainPlane plane : planes)
    {
      std::vector<Attempt const*> ofPlane;
      for (Attempt const& a : attempts)
        if (a.start.plane == plane)
          ofPlane.push_back(&a);
      std::printf("%s\n", tableLine(row, Testing::kBrainPlaneNames[static_cast<std::size_t>(plane)], ofPlane).c_str());
    }
    std::printf("%s\n", tableLine(row, "all", all).c_str());
    if (environment("TARVONIX_REACH_LIST"))
      for (Attempt const& a : attempts)
        std::printf("  %s %-8s slice %3d turn %.6f shift %.6f %.6f: %5.1f mm -> %7.3f mm%s\n", row.c_str(),
                    Testing::kBrainPlaneNames[static_cast<std::size_t>(a.start.plane)], a.start.index,
                    a.start.turnDeg, a.start.shiftMm[0], a.start.shiftMm[1], a.startMm, a.endMm,
                    a.failed ? " (failed)" : "");
    std::fflush(stdout);

    Tally const tally(all);
    for (std::size_t b = 0; b < kBandNames.size(); ++b)
      state.counters[kBandCounters[b]] =
          tally.runs[b] > 0 ? static_cast<double>(tally.reached[b]) / tally.runs[b] : NAN;
    std::vector<double> ends;
    int failed = 0, reachedAll = 0;
    for (Attempt const& a : attempts)
    {
      ends.push_back(a.endMm);
      failed += a.failed ? 1 : 0;
      reachedAll += reached(a) ? 1 : 0;
    }
    state.counters["runs"] = static_cast<double>(attempts.size());
    state.counters["reached"] = static_cast<double>(reachedAll) / static_cast<double>(attempts.size());
    state.counters["failed"] = failed;
    state.counters["medianEnd_mm"] = median(ends);
  }

  /// The moving volume of `pair` (float) times a gain that runs linearly from 0.8 to 1.2 across its width.
  void putBiasField(Testing::BrainPair& pair)
  {
    auto* const image = dynamic_cast<TypedImage<float>*>(pair.moving->mem());
    float* values = image->pointer();
    double const halfWidth = 0.5 * (image->width() - 1);
    for (int z = 0; z < image->slices(); ++z)
      for (int y = 0; y < image->height(); ++y)
        for (int x = 0; x < image->width(); ++x, ++values)
          *values = static_cast<float>(*values * (1.0 + 0.2 * (x - halfWidth) / halfWidth));
    pair.moving->setDirtyMem();
  }

  void volume(benchmark::State& state, std::string const& measure)
  {
    if (!available(state, true))
      return;
    double const limit = environmentNumber("TARVONIX_REACH_VOLUME_SECONDS", kDefaultVolumeSeconds);
    for (auto _ : state)
    {
      Testing::BrainPair pair = Testing::brainVolumePair(volumes());
      if (!pair)
      {
        state.SkipWithError(pair.error.c_str());
        return;
      }
      putBiasField(pair);
      Attempt const attempt = registerPair(pair, measureSettings(measure, ""), limit);
      state.SetIterationTime(attempt.seconds);
      state.counters["start_mm"] = attempt.startMm;
      state.counters["end_mm"] = attempt.endMm;
      state.counters["capped"] = attempt.capped ? 1.0 : 0.0;
      state.counters["failed"] = attempt.failed && !attempt.capped ? 1.0 : 0.0;
      state.SetLabel(attempt.capped ? fmt::format("stopped at the limit of {:g} s", limit) : "");
    }
  }

  /// The measures a rigid registration of one-channel images takes, and their devices.
  struct MeasureDevices
  {
    char const* measure;
    std::vector<char const*> devices;
  };

  [[maybe_unused]] bool const registered = []
  {
    std::vector<MeasureDevices> const measures = {
        {"NCC", {"CPU", "GL"}},  {"SAD", {"CPU", "GL"}},  {"SSD", {"CPU", "GL"}}, {"MI", {"CPU", "GL"}},
        {"NGF", {"GL"}},         {"LNCC", {"CPU", "GL"}}, {"SSIM", {"CPU", "GL"}}, {"LC2", {"CPU", "GL"}},
    };
    for (MeasureDevices const& m : measures)
      for (char const* device : m.devices)
        benchmark::RegisterBenchmark(fmt::format("slices/{}/{}", m.measure, device).c_str(), slices,
                                     std::string(m.measure), std::string(device))
            ->Unit(benchmark::kSecond)
            ->UseManualTime()
            ->Iterations(1);
    for (MeasureDevices const& m : measures)
      benchmark::RegisterBenchmark(fmt::format("volume/{}", m.measure).c_str(), volume, std::string(m.measure))
          ->Unit(benchmark::kSecond)
          ->UseManualTime()
          ->Iterations(1);
    return true;
  }();
} // namespace
