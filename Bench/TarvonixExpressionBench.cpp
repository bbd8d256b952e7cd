// SPDX-License-Identifier: Apache-2.0
// The image expression engine on the CPU against hand-written OpenMP loops over the same buffers, for tasks on
// 256^3 float volumes: the scaled sum a = b * s + c, the clamped exponential d = exp(-a / clamp(b, lo, hi)), the
// sum of a volume and the weighted moments of an affine fit (first, second and mixed moments of the world
// positions). Each task runs with 1 thread and with all processors, the engine beside the hand loop, so that
// their ratio shows; items processed are voxels, so the report reads as voxels per second.
#include "Reg/expressions/ImageMath.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;

namespace
{
  // Each task comes as a pair, an engine version that assigns or sums an Array expression and a
  // hand loop that does the same arithmetic on raw float pointers. Both draw on the one set of
  // buffers held by Volumes, and a Threads object fixes the team size for the length of a run.
  // Set-up stands before the benchmark loop and so stays out of the timing. The initialiser at the
  // end registers every pair with both thread settings. The scaled sum stores into volume a, which
  // later tasks read, so a's contents depend on which benchmarks ran before.
  constexpr int kSize = 256;
  constexpr double kFactor = 0.75;
  constexpr double kLow = 0.5;
  constexpr double kHigh = 4.0;

  // The cast comes first so that the whole product is taken in 64 bits: 256 gives 16,777,216,
  // which an int would hold, but an edge of 2048 would give 2^33.
  std::int64_t voxels()
  {
    return static_cast<std::int64_t>(kSize) * kSize * kSize;
  }

  /// Three operand volumes and a destination, made once for all runs.
  struct Volumes
  {
    std::shared_ptr<SharedImage> a;
    std::shared_ptr<SharedImage> b;
    std::shared_ptr<SharedImage> c;
    std::shared_ptr<SharedImage> d;

    // The volumes are filled on the first call, which every benchmark makes before its loop, so
    // the cost is not timed. Later runs get the same buffers with whatever earlier runs stored in
    // them.
    static Volumes& get()
    {
      static Volumes volumes;
      return volumes;
    }

    // The cast is unchecked. It holds because the constructor creates every volume as
    // TypedImage<float>; a volume of another pixel type would be read wrongly without an error.
    static float* data(SharedImage& image) { return static_cast<TypedImage<float>*>(image.mem())->pointer(); }

  private:
    Volumes()
    {
      // The phase shifts only the wave along x, which is enough to make the four volumes differ.
      // Values run from about 1 at z = 0 to about 5.55 at z = 255, so the clamp of b to 0.5..4
      // cuts values in the upper slices but never reaches its lower bound.
      auto const volume = [](double phase)
      {
        auto image = TypedImage<float>::create(kSize, kSize, kSize);
        float* values = image->pointer();
        // The waves along x and y from tables: the same values, without two calls per voxel.
        std::vector<double> waveX(kSize), waveY(kSize);
        for (int k = 0; k < kSize; ++k)
        {
          waveX[static_cast<std::size_t>(k)] = std::sin(0.05 * k + phase);
          waveY[static_cast<std::size_t>(k)] = std::cos(0.07 * k);
        }
        // One running index suffices because x varies fastest, then y, then z. The moment loops
        // rely on this same layout when they compute (z * kSize + y) * kSize + x.
        std::size_t i = 0;
        for (int z = 0; z < kSize; ++z)
          for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
              values[i++] = static_cast<float>(
                  2.0 + waveX[static_cast<std::size_t>(x)] * waveY[static_cast<std::size_t>(y)] + 0.01 * z);
        return std::make_shared<SharedImage>(std::move(image));
      };
      a = volume(0.0);
      b = volume(0.3);
      c = volume(0.6);
      d = volume(0.9);
    }
  };

  /// Sets the OpenMP team size for a run and restores it afterwards.
  class Threads
  {
  public:
    // An argument of 0 selects all processors. The old limit is read in the initialiser list,
    // before the body changes it; read afterwards, it would just be the new count and the
    // destructor would restore nothing.
    explicit Threads(benchmark::State& state)
      : m_count(state.range(0) > 0 ? static_cast<int>(state.range(0)) : omp_get_num_procs())
      , m_saved(omp_get_max_threads())
    {
      omp_set_num_threads(m_count);
      state.counters["threads"] = m_count;
    }
    // Restoring here keeps a one-thread run from limiting the next one. The object must be a named
    // local, since a temporary would restore the limit before the loop starts.
    ~Threads() { omp_set_num_threads(m_saved); }
    int count() const { return m_count; }

  private:
    int m_count;
    int m_saved;
  };

  void scaledSumEngine(benchmark::State& state)
  {
    Volumes& v = Volumes::get();
    Threads const threads(state);
    // The wrappers are made once outside the loop, so an iteration times only the evaluation and
    // the assignment.
    Array<SharedImage> destination(*v.a);
    Array<SharedImage> const b(*v.b);
    Array<SharedImage> const c(*v.c);
    for (auto _ : state)
      destination = b * kFactor + c;
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void scaledSumHandLoop(benchmark::State& state)
  {
    Volumes& v = Volumes::get();
    Threads const threads(state);
    float* const a = Volumes::data(*v.a);
    float const* const b = Volumes::data(*v.b);
    float const* const c = Volumes::data(*v.c);
    std::int64_t const n = voxels();
    for (auto _ : state)
    {
#pragma omp parallel for schedule(static) num_threads(threads.count())
      for (std::int64_t i = 0; i < n; ++i)
        a[i] = static_cast<float>(static_cast<double>(b[i]) * kFactor + static_cast<double>(c[i]));
      // Nothing here reads the result, so this barrier makes the compiler treat the stores as
      // observed and keep them in every iteration.
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void clampedExpEngine(benchmark::State& state)
  {
    Volumes& v = Volumes::get();
    Threads const threads(state);
    Array<SharedImage> destination(*v.d);
    Array<SharedImage> const a(*v.a);
    Array<SharedImage> const b(*v.b);
    for (auto _ : state)
      destination = exp(-a / b.clamp(kLow, kHigh));
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void clampedExpHandLoop(benchmark::State& state)
  {
    Volumes& v = Volumes::get();
    Threads const threads(state);
    float* const d = Volumes::data(*v.d);
    float const* const a = Volumes::data(*v.a);
    float const* const b = Volumes::data(*v.b);
    std::int64_t const n = voxels();
    for (auto _ : state)
    {
#pragma omp parallel for schedule(static) num_threads(threads.count())
      for (std::int64_t i = 0; i < n; ++i)
      {
        // The lower bound is applied first, then the upper. With b = 5, lower is 5 and bound is 4,
        // so a = 2 gives exp(-2 / 4), about 0.607.
        double const lower = static_cast<double>(b[i]) < kLow ? kLow : static_cast<double>(b[i]);
        double const bound = kHigh < lower ? kHigh : lower;
        d[i] = static_cast<float>(std::exp(-static_cast<double>(a[i]) / bound));
      }
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void sumEngine(benchmark::State& state)
  {
    Volumes& v = Volumes::get();
    Threads const threads(state);
    Array<SharedImage const> const a(*v.a);
    for (auto _ : state)
      benchmark::DoNotOptimize(a.sum());
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void sumHandLoop(benchmark::State& state)
  {
    Volumes& v = Volumes::get();
    Threads const threads(state);
    float const* const a = Volumes::data(*v.a);
    std::int64_t const n = voxels();
    for (auto _ : state)
    {
      // The total starts afresh in each iteration, and every thread adds into its own copy until
      // the reduction joins them. It is a double because a float sum of this many voxels passes
      // 2^24, where neighbouring floats are 2 or more apart. The order of additions follows the
      // team size, so the last digits may differ between thread counts.
      double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total) num_threads(threads.count())
      for (std::int64_t i = 0; i < n; ++i)
        total += static_cast<double>(a[i]);
      benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  // The weighted first moments and mass of the affine fit: (x, y, z, 1) in world millimetres times a weight.
  void momentsEngine(benchmark::State& state)
  {
    Volumes& v = Volumes::get();
    Threads const threads(state);
    auto const coordinates = makeCoordinates(*v.a, CoordinateType::World);
    // The constant 1 becomes a fourth channel, so its weighted sum is the mass. The weight is
    // spread over four channels to match: position (2, 3, 4) with weight 0.5 contributes (1, 1.5,
    // 2, 0.5).
    auto const moments = combineChannels(coordinates, 1.0) * internal::broadcast(Array<SharedImage>(*v.b), 4);
    for (auto _ : state)
      benchmark::DoNotOptimize(moments.sum());
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void momentsHandLoop(benchmark::State& state)
  {
    Volumes& v = Volumes::get();
    Threads const threads(state);
    float const* const w = Volumes::data(*v.b);
    // Positions come from the geometry of a and weights from b. The two share one voxel index
    // because all volumes are created with the same size.
    Eigen::Matrix4d const toWorld = v.a->pixelToWorldMatrix();
    for (auto _ : state)
    {
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : s0, s1, s2, s3) num_threads(threads.count())
      for (int z = 0; z < kSize; ++z)
        for (int y = 0; y < kSize; ++y)
          for (int x = 0; x < kSize; ++x)
          {
            double const weight = w[(static_cast<std::int64_t>(z) * kSize + y) * kSize + x];
            // The fourth component of 1 lets the matrix apply its translation as well as its
            // rotation and scale.
            Eigen::Vector4d const p = toWorld * Eigen::Vector4d(x, y, z, 1.0);
            s0 += p[0] * weight;
            s1 += p[1] * weight;
            s2 += p[2] * weight;
            s3 += weight;
          }
      // Adding the four sums has no meaning as a moment; it makes one value that depends on all of
      // them, so none can be optimised away.
      benchmark::DoNotOptimize(s0 + s1 + s2 + s3);
    }
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  // The weighted second moments: x^2, y^2 and z^2 in world millimetres times a weight.
  void secondMomentsEngine(benchmark::State& state)
  {
    Volumes& v = Volumes::get();
    Threads const threads(state);
    auto const coordinates = makeCoordinates(*v.a, CoordinateType::World);
    // The product works channel by channel, giving squares and no cross terms: (2, 3, 4) with
    // weight 0.5 contributes (2, 4.5, 8).
    auto const moments = (coordinates * coordinates) * internal::broadcast(Array<SharedImage>(*v.b), 3);
    for (auto _ : state)
      benchmark::DoNotOptimize(moments.sum());
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void secondMomentsHandLoop(benchmark::State& state)
  {
    Volumes& v = Volumes::get();
    Threads const threads(state);
    float const* const w = Volumes::data(*v.b);
    Eigen::Matrix4d const toWorld = v.a->pixelToWorldMatrix();
    for (auto _ : state)
    {
      double s0 = 0.0, s1 = 0.0, s2 = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : s0, s1, s2) num_threads(threads.count())
      for (int z = 0; z < kSize; ++z)
        for (int y = 0; y < kSize; ++y)
          for (int x = 0; x < kSize; ++x)
          {
            double const weight = w[(static_cast<std::int64_t>(z) * kSize + y) * kSize + x];
            Eigen::Vector4d const p = toWorld * Eigen::Vector4d(x, y, z, 1.0);
            // There is no mass term here, so three sums match the engine's three channels.
            s0 += p[0] * p[0] * weight;
            s1 += p[1] * p[1] * weight;
            s2 += p[2] * p[2] * weight;
          }
      benchmark::DoNotOptimize(s0 + s1 + s2);
    }
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  // The weighted mixed moments: xy, yz and zx in world millimetres times a weight.
  void mixedMomentsEngine(benchmark::State& state)
  {
    Volumes& v = Volumes::get();
    Threads const threads(state);
    auto const coordinates = makeCoordinates(*v.a, CoordinateType::World);
    // The swizzle reorders (x, y, z) to (y, z, x), so the channel product is (xy, yz, zx).
    // Position (2, 3, 4) with weight 0.5 contributes (3, 6, 4).
    auto const moments =
        (coordinates * internal::swizzle(coordinates, {1, 2, 0})) * internal::broadcast(Array<SharedImage>(*v.b), 3);
    for (auto _ : state)
      benchmark::DoNotOptimize(moments.sum());
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void mixedMomentsHandLoop(benchmark::State& state)
  {
    Volumes& v = Volumes::get();
    Threads const threads(state);
    float const* const w = Volumes::data(*v.b);
    Eigen::Matrix4d const toWorld = v.a->pixelToWorldMatrix();
    for (auto _ : state)
    {
      double s0 = 0.0, s1 = 0.0, s2 = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : s0, s1, s2) num_threads(threads.count())
      for (int z = 0; z < kSize; ++z)
        for (int y = 0; y < kSize; ++y)
          for (int x = 0; x < kSize; ++x)
          {
            double const weight = w[(static_cast<std::int64_t>(z) * kSize + y) * kSize + x];
            Eigen::Vector4d const p = toWorld * Eigen::Vector4d(x, y, z, 1.0);
            // The pairs follow the engine's channel order: xy, yz, zx.
            s0 += p[0] * p[1] * weight;
            s1 += p[1] * p[2] * weight;
            s2 += p[2] * p[0] * weight;
          }
      benchmark::DoNotOptimize(s0 + s1 + s2);
    }
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  // Engine and hand loop next to each other for each task and thread count (0: all processors).
  [[maybe_unused]] bool const registered = []
  {
    struct Task
    {
      char const* name;
      void (*engine)(benchmark::State&);
      void (*hand)(benchmark::State&);
    };
    // A row here is all a new task needs; its two functions must read the thread count from
    // range(0), as Threads does.
    Task const tasks[] = {{"ScaledSum", scaledSumEngine, scaledSumHandLoop},
                          {"ClampedExp", clampedExpEngine, clampedExpHandLoop},
                          {"Sum", sumEngine, sumHandLoop},
                          {"WeightedMoments", momentsEngine, momentsHandLoop},
                          {"SecondMoments", secondMomentsEngine, secondMomentsHandLoop},
                          {"MixedMoments", mixedMomentsEngine, mixedMomentsHandLoop}};
    for (Task const& task : tasks)
      for (int threads : {1, 0})
      {
        // Wall time is used because the main thread's CPU time would leave out work done by the
        // other team members, and the voxel rate would then look too high with several threads.
        benchmark::RegisterBenchmark((std::string(task.name) + "/Engine").c_str(), task.engine)
            ->Arg(threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string(task.name) + "/HandLoop").c_str(), task.hand)
            ->Arg(threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    return true;
  }();
} // namespace
