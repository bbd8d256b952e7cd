// SPDX-License-Identifier: Apache-2.0
// Speed of the image-based gating:
// - candidateSearch: the frame-matching candidate search over one similarity band (400 frames, width 40: one
//   kernel correlation of every frame's block with the whole band), on one thread and on all; its baseline is a
//   plain loop of the same window correlations on as many OpenMP threads (see BaselineComparison.h; ns_per_voxel is
//   per pixel pair, ratio the search's time over the loop's; the search returns votes, not the correlations, so the
//   values are not compared);
// - offlineGating: the gating of 400 breathing frames of 64 × 64, with the time of its band (GPU auto-correlation
//   and band width estimate), of the frame matching and of the cycle starts (band_ms, matching_ms,
//   cycle_starts_ms);
// - liveUpdate: the mean time of one live update with a band of 200 rows (update_ms).
#include "BaselineComparison.h"
#include "Unavailable.h"

#include "../Tests/Support/BreathingSequencePhantom.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/motion/FrameMatching.h"
#include "Reg/motion/ImageBasedGatingAlgorithm.h"
#include "Reg/motion/LiveImageBasedGating.h"
#include "Reg/motion/SimilarityBand.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"
#include "TarvonixCore/Timer.h"
#include "TarvonixGL/ContextManager.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

using namespace Tarvonix;

namespace
{
  constexpr int kFrames = 400;
  constexpr int kWidth = 40;

  /// A band of a motion of 20 frames a cycle: similarity falling with the phase distance, a little texture.
  TypedImage<float> const& band()
  {
    static auto const image = []
    {
      auto b = TypedImage<float>::create(kFrames, kWidth, 1, 1);
      for (int j = 0; j < kWidth; ++j)
        for (int i = 0; i < kFrames; ++i)
        {
          double const lag = 2.0 * std::numbers::pi * (j + 1) / 20.0;
          double const own = 0.1 * std::sin(2.0 * std::numbers::pi * i / 20.0 + 0.3 * j);
          b->setValue(i - j - 1 < 0 ? 0.0f : static_cast<float>(0.55 + 0.35 * std::cos(lag) + own), i, j);
        }
      return b;
    }();
    return *image;
  }

  /// The window correlations of the candidate search, written out: every frame's centred block against the
  /// centred block of every frame, over the positive band pixels of the first w − 1 rows; OpenMP over the frames.
  double plainCandidateCorrelations()
  {
    TypedImage<float> const& b = band();
    float const* v = b.pointer();
    int const h = kWidth / 2, rows = kWidth - 1;
    double sum = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sum)
    for (int c = 0; c < kFrames; ++c)
      for (int x = 0; x < kFrames; ++x)
      {
        double n = 0, sv = 0, su = 0, svv = 0, suu = 0, suv = 0;
        for (int j = 0; j < rows; ++j)
          for (int i = 0; i < kWidth; ++i)
          {
            int const kx = c - h + i, ix = x - h + i;
            if (ix < 0 || ix >= kFrames)
              continue;
            double const value = v[j * kFrames + ix];
            if (!(value > 0.0))
              continue;
            double const u = kx >= 0 && kx < kFrames ? v[j * kFrames + kx] : 0.0;
            n += 1, sv += value, su += u, svv += value * value, suu += u * u, suv += u * value;
          }
        double const varV = svv - sv * sv / n, varU = suu - su * su / n;
        if (n > 0 && varV > 0 && varU > 0)
          sum += (suv - su * sv / n) / std::sqrt(varU * varV);
      }
    return sum;
  }

  void candidateSearch(benchmark::State& state)
  {
    Bench::ThreadCount const threads(state.range(0));
    ImageBasedGatingAlgorithm gating(nullptr);
    gating.setMinimalPhases(1);
    std::int64_t const pairs = std::int64_t{kFrames} * kFrames * kWidth * (kWidth - 1);
    Bench::compareWithBaseline(
        state, pairs, threads.threads(),
        [&]
        {
          FrameVotes votes;
          gating.findMatchingFrameCandidates(band(), kWidth, 3, votes, true, gating.minimalPhases());
          return static_cast<double>(votes.size());
        },
        [] { return plainCandidateCorrelations(); }, Bench::Agreement::notCompared());
  }

  /// Makes the GL context current and registers the plugin's shaders and measures; false (with the error set)
  /// without a context.
  bool prepareGl(benchmark::State& state, Repository_TarvonixReg const& repository)
  {
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable() || !contexts.makeCurrent())
    {
      Bench::skipUnavailable(state, "no OpenGL context");
      return false;
    }
    Resource::addRepository(&repository);
    Log::ScopedCapture quiet;
    RegAlgorithmFactory::registerSimilarityMeasures();
    return true;
  }

  void offlineGating(benchmark::State& state)
  {
    Repository_TarvonixReg const repository;
    if (!prepareGl(state, repository))
      return;
    auto const sequence = Testing::BreathingSequencePhantom{}.regular(kFrames / 20, 20);
    Log::ScopedCapture const quiet;
    double bandMs = 0.0, matchingMs = 0.0, startsMs = 0.0;
    for (auto _ : state)
    {
      ImageBasedGatingAlgorithm gating(sequence.set.get());
      Timer timer;
      gating.estimateSimilarityBandWidth();
      std::unique_ptr<SharedImageSet> const bandSet = gating.computeBackwardsSimilarity();
      auto* backward = bandSet ? dynamic_cast<TypedImage<float>*>(bandSet->mem(-1)) : nullptr;
      if (!backward)
      {
        state.SkipWithError("no band");
        return;
      }
      std::unique_ptr<TypedImage<float>> const forward = computeInverseSimilarityBand(backward);
      bandMs += timer.getPassedMsAndReset();
      FrameMatches const matches = gating.findMatchingFrames(backward, forward.get());
      matchingMs += timer.getPassedMsAndReset();
      GatingMetadata metadata;
      metadata.period = matchedPeriods(matches).mean;
      gating.findJointSimilarityMinima(*backward, *forward, metadata);
      startsMs += timer.getPassedMsAndReset();
      benchmark::DoNotOptimize(metadata.phaseOffset);
    }
    double const runs = static_cast<double>(state.iterations());
    state.counters["band_ms"] = bandMs / runs;
    state.counters["matching_ms"] = matchingMs / runs;
    state.counters["cycle_starts_ms"] = startsMs / runs;
  }

  void liveUpdate(benchmark::State& state)
  {
    Repository_TarvonixReg const repository;
    if (!prepareGl(state, repository))
      return;
    int const rows = 200;
    auto const sequence = Testing::BreathingSequencePhantom{}.regular(20, 20);
    SharedImageSet sweep;
    for (int i = 0; i < rows; ++i)
    {
      sweep.add(sequence.set->getShared(i));
      sweep.setTimestamp(sequence.set->timestamp(i), i);
    }
    Log::ScopedCapture const quiet;
    LiveImageBasedGating live;
    if (live.initialize(sweep, nullptr).empty())
    {
      state.SkipWithError("initialisation failed");
      return;
    }
    int next = rows;
    double milliseconds = 0.0;
    Timer timer;
    for (auto _ : state)
    {
      timer.reset();
      benchmark::DoNotOptimize(live.update(sequence.set->getShared(next), sequence.set->timestamp(next)));
      milliseconds += timer.getPassedMsAndReset();
      next = next + 1 < sequence.set->size() ? next + 1 : rows;
    }
    state.counters["update_ms"] = milliseconds / static_cast<double>(state.iterations());
    state.counters["band_rows"] = live.simBand()->height();
    state.counters["band_width"] = live.simBand()->width();
  }
} // namespace

BENCHMARK(candidateSearch)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(offlineGating)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(liveUpdate)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
