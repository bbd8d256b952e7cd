// SPDX-License-Identifier: Apache-2.0
// Timing a CPU measure against a hand-written loop of the same work, and the pieces such loops share.
//
// Each benchmark iteration runs the measure (the timed part) and then, with the benchmark's clock paused, the
// baseline on the same images and thread count; both are timed with one steady clock, so that a busy machine slows
// both alike. Counters:
//   ns_per_voxel           the measure's wall time per fixed voxel (nanoseconds)
//   baseline_ns_per_voxel  the hand-written loop's wall time per fixed voxel
//   ratio                  ns_per_voxel / baseline_ns_per_voxel (1 = as fast as the plain loop); a row whose
//                          baseline cannot be the same work (a GPU path against a CPU loop) names this counter for
//                          what it compares instead, e.g. ratioToOneThreadCpuLoop
//   threads                OpenMP threads of both
//   value, baseline_value  what each returned last, to see that they did the same work (closely, not always
//                          exactly: a baseline may sum in another order, or read only where all eight neighbours
//                          exist with `trilinear` below)
// A run whose two values disagree by more than its `Agreement` allows ends with an error, which fails the program.
#pragma once

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace Tarvonix::Bench
{
  /// Sets the OpenMP thread count for a run (0: all processors) and restores the previous one afterwards.
  class ThreadCount
  {
  public:
    explicit ThreadCount(std::int64_t requested)
      : m_saved(omp_get_max_threads())
      , m_threads(requested > 0 ? static_cast<int>(requested) : omp_get_num_procs())
    {
      omp_set_num_threads(m_threads);
    }
    ~ThreadCount() { omp_set_num_threads(m_saved); }
    ThreadCount(ThreadCount const&) = delete;
    ThreadCount& operator=(ThreadCount const&) = delete;

    int threads() const { return m_threads; }

  private:
    int m_saved;
    int m_threads;
  };

  /// How closely the measure's value must agree with the baseline's for a run to count.
  class Agreement
  {
  public:
    /// The values may differ by `relative` · max(1, |baseline value|).
    static constexpr Agreement within(double relative) { return Agreement(relative, true); }
    /// The measure returns something other than the baseline's number (a count, nothing), so the two are only shown.
    static constexpr Agreement notCompared() { return Agreement(0.0, false); }

    bool holds(double value, double baselineValue) const
    {
      return !m_compared || std::abs(value - baselineValue) <= m_relative * std::max(1.0, std::abs(baselineValue));
    }

  private:
    constexpr Agreement(double relative, bool compared)
      : m_relative(relative)
      , m_compared(compared)
    {
    }

    double m_relative;
    bool m_compared;
  };

  /// Ends the run with an error unless `agreement` holds for the two values.
  inline void checkAgreement(benchmark::State& state, Agreement agreement, double value, double baselineValue)
  {
    if (agreement.holds(value, baselineValue))
      return;
    std::ostringstream message;
    message.precision(10);
    message << "the value " << value << " disagrees with the baseline's " << baselineValue;
    state.SkipWithError(message.str().c_str());
  }

  /// Runs `measure()` as the timed part of each iteration and `baseline()` after it, untimed, sets the counters
  /// described at the top of this file (the ratio under `ratioName`) and checks the last values with `agreement`.
  template <class Measure, class Baseline>
  void compareWithBaseline(benchmark::State& state, std::int64_t voxels, int threads, Measure&& measure,
                           Baseline&& baseline, Agreement agreement, std::string const& ratioName = "ratio")
  {
    using Clock = std::chrono::steady_clock;
    double measureSeconds = 0.0;
    double baselineSeconds = 0.0;
    double value = 0.0;
    double baselineValue = 0.0;
    for (auto _ : state)
    {
      // DoNotOptimize gets const copies: with GCC 12, its read-write form ("+m,r") on a double that an inlined
      // OpenMP reduction had just written left garbage in it (the gating baseline's sum read as 0).
      auto const start = Clock::now();
      double const measured = measure();
      benchmark::DoNotOptimize(measured);
      auto const between = Clock::now();
      state.PauseTiming();
      auto const baselineStart = Clock::now();
      double const expected = baseline();
      benchmark::DoNotOptimize(expected);
      auto const end = Clock::now();
      value = measured;
      baselineValue = expected;
      state.ResumeTiming();
      measureSeconds += std::chrono::duration<double>(between - start).count();
      baselineSeconds += std::chrono::duration<double>(end - baselineStart).count();
    }
    double const perRun = 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(voxels));
    state.counters["ns_per_voxel"] = measureSeconds * perRun;
    state.counters["baseline_ns_per_voxel"] = baselineSeconds * perRun;
    state.counters[ratioName] = baselineSeconds > 0.0 ? measureSeconds / baselineSeconds : 0.0;
    state.counters["threads"] = threads;
    state.counters["value"] = value;
    state.counters["baseline_value"] = baselineValue;
    state.SetItemsProcessed(state.iterations() * voxels);
    checkAgreement(state, agreement, value, baselineValue);
  }

  /// A fixed pixel → moving pixel mapping written out: moving = row start + x · column 0.
  struct AffineMap
  {
    double m[3][4];

    explicit AffineMap(Eigen::Matrix4d const& fixedToMoving)
    {
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
          m[r][c] = fixedToMoving(r, c);
    }
  };

  /// Trilinear sampling of a one-channel float volume of w × h × d voxels at (px, py, pz), inside where all eight
  /// neighbours exist (0 ≤ p < n − 1); false outside.
  [[gnu::always_inline]] inline bool trilinear(float const* volume, int w, int h, int d, float px, float py, float pz,
                                               float& value)
  {
    if (!(px >= 0.0f && py >= 0.0f && pz >= 0.0f && px < static_cast<float>(w - 1) && py < static_cast<float>(h - 1) &&
          pz < static_cast<float>(d - 1)))
      return false;
    int const ix = static_cast<int>(px);
    int const iy = static_cast<int>(py);
    int const iz = static_cast<int>(pz);
    float const fx = px - static_cast<float>(ix);
    float const fy = py - static_cast<float>(iy);
    float const fz = pz - static_cast<float>(iz);
    std::size_t const sy = static_cast<std::size_t>(w);
    std::size_t const sz = sy * static_cast<std::size_t>(h);
    float const* c = volume + static_cast<std::size_t>(iz) * sz + static_cast<std::size_t>(iy) * sy + ix;
    float const c00 = c[0] + fx * (c[1] - c[0]);
    float const c10 = c[sy] + fx * (c[sy + 1] - c[sy]);
    float const c01 = c[sz] + fx * (c[sz + 1] - c[sz]);
    float const c11 = c[sz + sy] + fx * (c[sz + sy + 1] - c[sz + sy]);
    float const c0 = c00 + fy * (c10 - c00);
    float const c1 = c01 + fy * (c11 - c01);
    value = c0 + fz * (c1 - c0);
    return true;
  }
} // namespace Tarvonix::Bench
