// SPDX-License-Identifier: Apache-2.0
// The README's chain, linear then free-form, against the same free-form run on the unaligned moving image, run as the
// command line runs it (`Reg.ImageRegistration --set Mode=FFD --set 'FFD/Deformation/subdivisions=12 14 12'`,
// through HostRun.h).
//
// Pair: the brain volume pair of Tests/Support/BrainSlicePair.h (181 × 217 × 181 voxels of 1 mm, the moving volume
// turned 8° about z and shifted by (7, −4, 3) mm), written as NIfTI and read back as the command line reads it.
// Rows:
// - freeForm/unaligned: the free-form run on the moving volume as read, as the first run of the chain finds it.
// - freeForm/chained: a default linear run first, then the free-form run on the moving volume carrying its pose, so
//   that the free-form grid, laid over the moving volume, lies turned against the fixed voxels.
// Time is the free-form run's wall time. Counters: "evaluations" (those of its last level), "perEvaluation_s" the
// seconds per evaluation of that level, "ratio" (the chained row) its seconds per evaluation over the unaligned
// row's, when both ran in this process.
//
// Not part of the smoke runs under ctest (see Bench/CMakeLists.txt): a row takes seconds to minutes and needs the
// templates.
#include "HostRun.h"
#include "Unavailable.h"

#include "../Tests/Support/BrainSlicePair.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"

#include "TarvonixGL/ContextManager.h"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

using namespace Tarvonix;

namespace
{
  constexpr double kSecondsLimit = 600.0;

  Testing::BrainVolumes const& volumes()
  {
    static Testing::BrainVolumes const read = Testing::BrainVolumes::read();
    return read;
  }

  /// Seconds per evaluation of the unaligned row, for the chained row's ratio.
  std::optional<double> g_unalignedPerEvaluation;

  void freeForm(benchmark::State& state, bool chained)
  {
    if (!volumes().error.empty())
    {
      Bench::skipUnavailable(state, volumes().error);
      return;
    }
    if (!Benchmarks::PluginSession::shared().error().empty())
    {
      state.SkipWithError(Benchmarks::PluginSession::shared().error().c_str());
      return;
    }
    if (!GL::ContextManager::get().isAvailable())
    {
      Bench::skipUnavailable(state, "no OpenGL context");
      return;
    }
    std::vector<std::string> const settings = {"Mode=FFD", "FFD/Deformation/subdivisions=12 14 12"};
    for (auto _ : state)
    {
      Testing::BrainPair const pair = Testing::brainVolumePair(volumes());
      if (!pair)
      {
        state.SkipWithError(pair.error.c_str());
        return;
      }
      // The command line's images: the pair as NIfTI files read back.
      Filesystem::TemporaryDirectory const folder{"tarvonix-free-form-chain"};
      std::string const fixedFile = folder.directory().string() + "/fixed.nii";
      std::string const movingFile = folder.directory().string() + "/moving.nii";
      if (!folder.isValid() || !ImageFiles::write(SharedImageSet(pair.fixed), fixedFile).empty() ||
          !ImageFiles::write(SharedImageSet(pair.moving), movingFile).empty())
      {
        state.SkipWithError("could not write the pair into a temporary folder");
        return;
      }
      ImageFiles::ReadResult fixed = ImageFiles::read(fixedFile);
      ImageFiles::ReadResult moving = ImageFiles::read(movingFile);
      if (!fixed.data || !moving.data)
      {
        state.SkipWithError((fixed.error + moving.error).c_str());
        return;
      }
      if (chained)
      {
        Benchmarks::RunOutcome const linear =
            Benchmarks::runAlgorithm("Reg.ImageRegistration", *fixed.data, *moving.data, {}, kSecondsLimit);
        if (!linear.error.empty())
        {
          state.SkipWithError(("the linear run: " + linear.error).c_str());
          return;
        }
      }
      Benchmarks::RunOutcome const outcome =
          Benchmarks::runAlgorithm("Reg.ImageRegistration", *fixed.data, *moving.data, settings, kSecondsLimit);
      if (!outcome.error.empty())
      {
        state.SkipWithError(outcome.error.c_str());
        return;
      }
      state.SetIterationTime(outcome.seconds);
      double const perEvaluation = outcome.evaluations > 0 ? outcome.lastRunSeconds / outcome.evaluations : 0.0;
      state.counters["evaluations"] = outcome.evaluations;
      state.counters["perEvaluation_s"] = perEvaluation;
      if (!chained)
        g_unalignedPerEvaluation = perEvaluation;
      else if (g_unalignedPerEvaluation && *g_unalignedPerEvaluation > 0.0)
        state.counters["ratio"] = perEvaluation / *g_unalignedPerEvaluation;
    }
  }

  [[maybe_unused]] bool const registered = []
  {
    benchmark::RegisterBenchmark("freeForm/unaligned", freeForm, false)
        ->Unit(benchmark::kSecond)
        ->UseManualTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("freeForm/chained", freeForm, true)
        ->Unit(benchmark::kSecond)
        ->UseManualTime()
        ->Iterations(1);
    return true;
  }();
} // namespace
