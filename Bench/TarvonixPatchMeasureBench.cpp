// SPDX-License-Identifier: Apache-2.0
// LNCC and LC2 of two 128 x 128 x 128 float volumes with patch size 9 (19-voxel patches), on the CPU and on the GPU,
// on the identity pose; items processed are fixed voxels, so the report reads as voxels per second.
//
// The CPU LC2 measure has a hand-written baseline of the same work on the same volumes (`handLC2`: plain loops
// over the volume, OpenMP over rows, as the measure's); the report shows both and the ratio of their times. In
// every row with a baseline the two values must agree.
//
// The CPU LNCC measure evaluates 2-D images only: its benchmark runs it on each of the 128 slice pairs, which is
// the CPU's share of the same voxels (with square instead of cubic patches). It carries its own baseline (see
// BaselineComparison.h for the counters): a plain loop over the same slices with running window sums of the values
// less the middle of each slice's range along the rows, then down the columns (all columns advanced together row by
// row), a patch constant where a slice's standard deviation over it is at most 1e-5 of that slice's range, and the
// weighted mean of the local correlations. The CPU SSIM runs on a 64³ part of the volumes with its Gaussian window
// of radius 2 on all threads; its baseline is a plain OpenMP loop over the rows with the same window, clipped at the
// border.
#include "BaselineComparison.h"
#include "GpuSession.h"
#include "Unavailable.h"

#include "Reg/measures/SimilarityMeasureLC2_CPU.h"
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"
#include "Reg/measures/SimilarityMeasureSSIM_CPU.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

using namespace Tarvonix;

namespace
{
  constexpr int g_size = 128;
  constexpr int g_patchSize = 9;

  /// The volumes, built once for all runs: an intensity volume with its gradient-like second channel, an
  /// ultrasound-like mix of both, and a second single-channel volume; and the slices of the two for the CPU LNCC.
  struct Volumes
  {
    std::unique_ptr<SharedImage> multi;
    std::unique_ptr<SharedImage> single;
    std::unique_ptr<SharedImage> other;
    std::vector<std::unique_ptr<SharedImage>> singleSlices;
    std::vector<std::unique_ptr<SharedImage>> otherSlices;
    std::unique_ptr<SharedImage> ssimSingle;
    std::unique_ptr<SharedImage> ssimOther;

    static Volumes& get()
    {
      static Volumes volumes;
      return volumes;
    }

  private:
    Volumes()
    {
      auto multiImage = TypedImage<float>::create(g_size, g_size, g_size, 2);
      auto singleImage = TypedImage<float>::create(g_size, g_size, g_size, 1);
      auto otherImage = TypedImage<float>::create(g_size, g_size, g_size, 1);
      for (int z = 0; z < g_size; ++z)
        for (int y = 0; y < g_size; ++y)
          for (int x = 0; x < g_size; ++x)
          {
            double const i = 0.5 + 0.3 * std::sin(0.11 * x + 0.05 * z) * std::cos(0.07 * y);
            double const g = std::abs(std::cos(0.11 * x + 0.05 * z)) * 0.2 + 0.1 * std::abs(std::sin(0.07 * y));
            double const noise = 0.05 * std::sin(12.9898 * x + 78.233 * y + 37.719 * z);
            multiImage->setValue(static_cast<float>(i), x, y, z, 0);
            multiImage->setValue(static_cast<float>(g), x, y, z, 1);
            singleImage->setValue(static_cast<float>(0.2 + 0.4 * i + 0.8 * g + noise), x, y, z);
            otherImage->setValue(static_cast<float>(0.6 + 0.2 * std::sin(0.09 * y + 0.04 * z) + noise), x, y, z);
          }
      multi = std::make_unique<SharedImage>(std::move(multiImage));
      single = std::make_unique<SharedImage>(std::move(singleImage));
      other = std::make_unique<SharedImage>(std::move(otherImage));
      for (int z = 0; z < g_size; ++z)
      {
        singleSlices.push_back(slice(*single, z));
        otherSlices.push_back(slice(*other, z));
      }
      ssimSingle = corner(*single, 64);
      ssimOther = corner(*other, 64);
    }

    /// The first n × n × n voxels of a volume.
    static std::unique_ptr<SharedImage> corner(SharedImage const& volume, int n)
    {
      auto const& source = static_cast<TypedImage<float> const&>(*volume.mem());
      auto image = TypedImage<float>::create(n, n, n, 1);
      for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x)
            image->setValue(source.value(x, y, z), x, y, z);
      return std::make_unique<SharedImage>(std::move(image));
    }

    static std::unique_ptr<SharedImage> slice(SharedImage const& volume, int z)
    {
      auto const& source = static_cast<TypedImage<float> const&>(*volume.mem());
      auto image = TypedImage<float>::create(g_size, g_size, 1, 1);
      for (int y = 0; y < g_size; ++y)
        for (int x = 0; x < g_size; ++x)
          image->setValue(source.value(x, y, z), x, y);
      return std::make_unique<SharedImage>(std::move(image));
    }
  };

  std::int64_t voxels()
  {
    return static_cast<std::int64_t>(g_size) * g_size * g_size;
  }

  /// Makes the main GL context current and serves the plugin's shaders for the run; false (the run skipped) without.
  /// Drops the GPU copies of the shared volumes when a GPU row ends, while its context is current: the volumes live
  /// until the program exits, after the context manager, which their copies' destructors would wait for.
  class DeviceCopiesDropped
  {
  public:
    DeviceCopiesDropped(std::initializer_list<SharedImage*> images)
      : m_images(images)
    {
    }
    ~DeviceCopiesDropped()
    {
      for (SharedImage* image : m_images)
        image->setDeviceImage(nullptr);
    }
    DeviceCopiesDropped(DeviceCopiesDropped const&) = delete;
    DeviceCopiesDropped& operator=(DeviceCopiesDropped const&) = delete;

  private:
    std::vector<SharedImage*> m_images;
  };

  /// The smallest and largest value of a slice.
  struct Extent
  {
    double lo = 0.0;
    double hi = 0.0;

    explicit Extent(TypedImage<float> const& image)
    {
      float const* const values = image.pointer();
      auto const [min, max] =
          std::minmax_element(values, values + static_cast<std::size_t>(image.width()) * image.height());
      lo = *min;
      hi = *max;
    }

    double range() const { return hi - lo; }
    double middle() const { return 0.5 * (lo + hi); }
  };

  /// The baseline of LNCC on one slice pair: B the first image, A the second; pixels whose A is 0 do not take part.
  /// A patch is constant where the standard deviation of B or A over it is at most 1e-5 of its slice's range.
  double plainLncc(TypedImage<float> const& first, TypedImage<float> const& second, Extent const& extentB,
                   Extent const& extentA, int p)
  {
    int const width = first.width();
    int const height = first.height();
    float const* const b = first.pointer();
    float const* const a = second.pointer();
    double const floorB = 1e-10 * extentB.range() * extentB.range();
    double const floorA = 1e-10 * extentA.range() * extentA.range();
    using Sums = std::array<double, 6>;
    // Row windows.
    std::vector<Sums> rows(static_cast<std::size_t>(width) * height, Sums{});
    for (int y = 0; y < height; ++y)
    {
      Sums s{};
      auto const add = [&](int x, double sign)
      {
        std::size_t const i = static_cast<std::size_t>(y) * width + x;
        if (a[i] == 0.0f)
          return;
        double const bv = b[i] - extentB.middle();
        double const av = a[i] - extentA.middle();
        s[0] += sign * bv;
        s[1] += sign * av;
        s[2] += sign * bv * bv;
        s[3] += sign * av * av;
        s[4] += sign * bv * av;
        s[5] += sign;
      };
      for (int x = 0; x < width; ++x)
      {
        add(x, 1.0);
        if (x > 2 * p)
          add(x - 2 * p - 1, -1.0);
        if (x >= 2 * p)
          rows[static_cast<std::size_t>(y) * width + x - p] = s;
      }
    }
    // Column windows, all columns together, row by row.
    std::vector<Sums> columns(static_cast<std::size_t>(width), Sums{});
    double const needed = static_cast<double>(((2 * p + 1) * (2 * p + 1)) / 2);
    double weighted = 0.0;
    double weights = 0.0;
    for (int y = 0; y < height; ++y)
    {
      for (int x = p; x < width - p; ++x)
      {
        Sums& s = columns[static_cast<std::size_t>(x)];
        Sums const& in = rows[static_cast<std::size_t>(y) * width + x];
        for (std::size_t i = 0; i < 6; ++i)
          s[i] += in[i];
        if (y > 2 * p)
        {
          Sums const& out = rows[static_cast<std::size_t>(y - 2 * p - 1) * width + x];
          for (std::size_t i = 0; i < 6; ++i)
            s[i] -= out[i];
        }
        if (y < 2 * p)
          continue;
        int const cy = y - p;
        double const n = s[5];
        if (b[static_cast<std::size_t>(cy) * width + x] == 0.0f || !(n > needed))
          continue;
        double const vB = s[2] - s[0] * s[0] / n;
        double const vA = s[3] - s[1] * s[1] / n;
        if (!(vB > n * floorB) || !(vA > n * floorA))
          continue;
        double const w = std::sqrt(vA);
        weighted += (s[4] - s[0] * s[1] / n) / std::sqrt(vB * vA) * w;
        weights += w;
      }
    }
    return weights > 0.0 ? weighted / weights : weighted;
  }

  void cpuLNCC(benchmark::State& state)
  {
    auto& v = Volumes::get();
    std::vector<std::unique_ptr<SimilarityMeasureLNCC_CPU>> measures;
    for (int z = 0; z < g_size; ++z)
    {
      measures.push_back(std::make_unique<SimilarityMeasureLNCC_CPU>(v.singleSlices[static_cast<std::size_t>(z)].get(),
                                                                     v.otherSlices[static_cast<std::size_t>(z)].get()));
      // Signed correlations weighted by the moving spread, as the hand-written baseline computes them.
      measures.back()->setPatchSize(g_patchSize, 1, 0);
    }
    auto const slice = [](std::vector<std::unique_ptr<SharedImage>> const& slices, int z) -> TypedImage<float> const&
    { return static_cast<TypedImage<float> const&>(*slices[static_cast<std::size_t>(z)]->mem()); };
    // Found once, as the measures keep the ranges of images that stay the same.
    std::vector<Extent> extentsB;
    std::vector<Extent> extentsA;
    for (int z = 0; z < g_size; ++z)
    {
      extentsB.emplace_back(slice(v.singleSlices, z));
      extentsA.emplace_back(slice(v.otherSlices, z));
    }
    Bench::compareWithBaseline(
        state, voxels(), 1,
        [&]
        {
          double sum = 0.0;
          for (auto& measure : measures)
            sum += measure->compute(nullptr);
          return sum;
        },
        [&]
        {
          double sum = 0.0;
          for (int z = 0; z < g_size; ++z)
            sum += plainLncc(slice(v.singleSlices, z), slice(v.otherSlices, z), extentsB[static_cast<std::size_t>(z)],
                             extentsA[static_cast<std::size_t>(z)], g_patchSize);
          return sum;
        },
        Bench::Agreement::within(1e-6));
  }

  constexpr int g_ssimSize = 64;
  constexpr int g_ssimRadius = 2;

  /// The baseline of SSIM on images of one grid: each image brought onto 0 … 1 by its range, the Gaussian window of
  /// the measure at every pixel, clipped to the image with its weights renormalised, the moments taken about the
  /// centre pixel, and the mean of the local indices.
  double plainSsim(TypedImage<float> const& first, TypedImage<float> const& second, std::vector<float> const& kernel,
                   int p)
  {
    int const w = first.width();
    int const h = first.height();
    int const d = first.slices();
    int const side = 2 * p + 1;
    std::size_t const n = static_cast<std::size_t>(w) * h * d;
    auto const unit = [n](float const* values)
    {
      auto const [lo, hi] = std::minmax_element(values, values + n);
      double const scale = *hi > *lo ? 1.0 / (static_cast<double>(*hi) - *lo) : 0.0;
      std::vector<double> out(n);
      for (std::size_t i = 0; i < n; ++i)
        out[i] = (static_cast<double>(values[i]) - *lo) * scale;
      return out;
    };
    std::vector<double> const a = unit(first.pointer());
    std::vector<double> const b = unit(second.pointer());
    double const c1 = SimilarityMeasureSSIM_CPU::C1;
    double const c2 = SimilarityMeasureSSIM_CPU::C2;
    double sum = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sum)
    for (int row = 0; row < h * d; ++row)
    {
      int const y = row % h;
      int const z = row / h;
      for (int x = 0; x < w; ++x)
      {
        std::size_t const centre = (static_cast<std::size_t>(z) * h + y) * w + x;
        double weight = 0.0;
        double s1 = 0.0;
        double s2 = 0.0;
        double s11 = 0.0;
        double s22 = 0.0;
        double s12 = 0.0;
        for (int dz = std::max(-p, -z); dz <= std::min(p, d - 1 - z); ++dz)
          for (int dy = std::max(-p, -y); dy <= std::min(p, h - 1 - y); ++dy)
            for (int dx = std::max(-p, -x); dx <= std::min(p, w - 1 - x); ++dx)
            {
              double const g = kernel[static_cast<std::size_t>(((dx + p) * side + (dy + p)) * side + (dz + p))];
              std::size_t const i = (static_cast<std::size_t>(z + dz) * h + (y + dy)) * w + (x + dx);
              double const da = a[i] - a[centre];
              double const db = b[i] - b[centre];
              weight += g;
              s1 += g * da;
              s2 += g * db;
              s11 += g * da * da;
              s22 += g * db * db;
              s12 += g * da * db;
            }
        double const m1 = s1 / weight;
        double const m2 = s2 / weight;
        double const mean1 = a[centre] + m1;
        double const mean2 = b[centre] + m2;
        double const var1 = std::max(s11 / weight - m1 * m1, 0.0);
        double const var2 = std::max(s22 / weight - m2 * m2, 0.0);
        double const cov = s12 / weight - m1 * m2;
        double const luminance = 1.0 - (mean1 - mean2) * (mean1 - mean2) / (mean1 * mean1 + mean2 * mean2 + c1);
        double const spread = var1 + var2;
        double const structure = 1.0 - std::clamp(spread - 2.0 * cov, 0.0, 2.0 * spread) / (spread + c2);
        sum += luminance * structure;
      }
    }
    return sum / (static_cast<double>(w) * h * d);
  }

  void cpuSSIM(benchmark::State& state)
  {
    auto& v = Volumes::get();
    Bench::ThreadCount const threads(state.range(0));
    SimilarityMeasureSSIM_CPU measure(v.ssimSingle.get(), v.ssimOther.get());
    measure.setPatchSize(g_ssimRadius);
    std::vector<float> const kernel = measure.createGaussianKernel3D(g_ssimRadius, SimilarityMeasureSSIM::sigma);
    auto const& first = static_cast<TypedImage<float> const&>(*v.ssimSingle->mem());
    auto const& second = static_cast<TypedImage<float> const&>(*v.ssimOther->mem());
    Bench::compareWithBaseline(
        state, static_cast<std::int64_t>(g_ssimSize) * g_ssimSize * g_ssimSize, threads.threads(),
        [&] { return measure.compute(nullptr); }, [&] { return plainSsim(first, second, kernel, g_ssimRadius); },
        Bench::Agreement::within(1e-6));
  }

  void cpuLC2(benchmark::State& state)
  {
    auto& v = Volumes::get();
    SimilarityMeasureLC2_CPU measure(v.single.get(), v.multi.get());
    measure.setPatchSize(g_patchSize);
    for (auto _ : state)
      benchmark::DoNotOptimize(measure.compute(nullptr));
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  /// LC2 of a two-channel regressor volume and a target volume written as plain loops, for comparison: the ten
  /// sums of every voxel (count, two regressors, target and their products) are box-filtered along x, y and z
  /// with prefix sums, then each patch is regressed in closed form with the measure's thresholds. The buffers
  /// are allocated once, as the measure keeps its own.
  class HandLC2
  {
  public:
    HandLC2(float const* regressors, float const* target, int size, int radius)
      : m_regressors(regressors)
      , m_target(target)
      , m_size(size)
      , m_radius(radius)
      , m_sums(static_cast<std::size_t>(size) * size * size * values)
      , m_rowWeighted(static_cast<std::size_t>(size) * size)
      , m_rowWeights(static_cast<std::size_t>(size) * size)
    {
    }

    double operator()()
    {
      int const n = m_size;
      auto const line = [&](std::size_t start, std::size_t stride, std::vector<double>& prefix)
      {
        std::fill(prefix.begin(), prefix.begin() + values, 0.0);
        for (int i = 0; i < n; ++i)
          for (int s = 0; s < values; ++s)
            prefix[(i + 1) * values + s] = prefix[i * values + s] + m_sums[(start + i * stride) * values + s];
        for (int i = 0; i < n; ++i)
        {
          int const lo = std::max(0, i - m_radius);
          int const hi = std::min(n - 1, i + m_radius);
          for (int s = 0; s < values; ++s)
            m_sums[(start + i * stride) * values + s] = prefix[(hi + 1) * values + s] - prefix[lo * values + s];
        }
      };
      auto const lines = static_cast<std::int64_t>(n) * n;
      auto const plane = static_cast<std::size_t>(n) * n;
#pragma omp parallel
      {
        std::vector<double> prefix(static_cast<std::size_t>(n + 1) * values);
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(plane) * n; ++i)
        {
          double const m0 = m_regressors[2 * i];
          double const m1 = m_regressors[2 * i + 1];
          double const u = m_target[i];
          double* out = &m_sums[static_cast<std::size_t>(i) * values];
          out[0] = 1.0;
          out[1] = m0;
          out[2] = m1;
          out[3] = u;
          out[4] = m0 * m0;
          out[5] = m0 * m1;
          out[6] = m1 * m1;
          out[7] = m0 * u;
          out[8] = m1 * u;
          out[9] = u * u;
        }
#pragma omp for schedule(static)
        for (std::int64_t row = 0; row < lines; ++row)
          line(static_cast<std::size_t>(row) * n, 1, prefix);
#pragma omp for schedule(static)
        for (std::int64_t column = 0; column < lines; ++column)
          line(static_cast<std::size_t>(column / n) * plane + static_cast<std::size_t>(column % n), n, prefix);
#pragma omp for schedule(static)
        for (std::int64_t pillar = 0; pillar < lines; ++pillar)
          line(static_cast<std::size_t>(pillar), plane, prefix);
#pragma omp for schedule(static)
        for (std::int64_t row = 0; row < lines; ++row)
        {
          double weighted = 0.0;
          double weights = 0.0;
          for (int x = 0; x < n; ++x)
          {
            double const* s = &m_sums[(static_cast<std::size_t>(row) * n + x) * values];
            double const count = s[0];
            double const suu = s[9] - s[3] * s[3] / count;
            if (!(count > needed()) || !(suu > 1e-5 * s[9]))
              continue;
            double const s00 = s[4] - s[1] * s[1] / count;
            double const s01 = s[5] - s[1] * s[2] / count;
            double const s11 = s[6] - s[2] * s[2] / count;
            double const s0u = s[7] - s[1] * s[3] / count;
            double const s1u = s[8] - s[2] * s[3] / count;
            double explained = 0.0;
            double l10 = 0.0;
            double z0 = 0.0;
            if (s00 > 1e-5 * s[4])
            {
              double const l00 = std::sqrt(s00);
              l10 = s01 / l00;
              z0 = s0u / l00;
              explained += z0 * z0;
            }
            double const residual = s11 - l10 * l10;
            if (s11 > 1e-5 * s[6] && residual > 1e-4 * s11)
            {
              double const z1 = (s1u - l10 * z0) / std::sqrt(residual);
              explained += z1 * z1;
            }
            double const weight = std::sqrt(suu / count);
            weighted += std::clamp(explained / suu, 0.0, 1.0) * weight;
            weights += weight;
          }
          m_rowWeighted[static_cast<std::size_t>(row)] = weighted;
          m_rowWeights[static_cast<std::size_t>(row)] = weights;
        }
      }
      double weighted = 0.0;
      double weights = 0.0;
      for (std::size_t row = 0; row < m_rowWeighted.size(); ++row)
      {
        weighted += m_rowWeighted[row];
        weights += m_rowWeights[row];
      }
      return weights > 0.0 ? weighted / weights : 0.0;
    }

  private:
    static constexpr int values = 10;

    double needed() const
    {
      long long const side = 2LL * m_radius + 1;
      return static_cast<double>(side * side * side / 2);
    }

    float const* m_regressors;
    float const* m_target;
    int m_size;
    int m_radius;
    std::vector<double> m_sums;
    std::vector<double> m_rowWeighted;
    std::vector<double> m_rowWeights;
  };

  HandLC2 handLC2Of(Volumes const& v)
  {
    return HandLC2(static_cast<TypedImage<float> const*>(v.multi->mem())->pointer(),
                   static_cast<TypedImage<float> const*>(v.single->mem())->pointer(), g_size, g_patchSize);
  }

  void handLC2(benchmark::State& state)
  {
    HandLC2 baseline = handLC2Of(Volumes::get());
    for (auto _ : state)
      benchmark::DoNotOptimize(baseline());
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  double milliseconds(std::chrono::steady_clock::time_point start)
  {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  /// The CPU LC2 measure and its hand-written baseline in turn on the same volumes: counters give the time per
  /// voxel of both, the ratio of the measure's time to the baseline's and both values.
  void cpuLC2VersusHand(benchmark::State& state)
  {
    auto& v = Volumes::get();
    SimilarityMeasureLC2_CPU measure(v.single.get(), v.multi.get());
    measure.setPatchSize(g_patchSize);
    HandLC2 baseline = handLC2Of(v);
    double measureValue = measure.compute(nullptr);
    double baselineValue = baseline();
    double measureMs = 0.0;
    double baselineMs = 0.0;
    for (auto _ : state)
    {
      auto start = std::chrono::steady_clock::now();
      measureValue = measure.compute(nullptr);
      measureMs += milliseconds(start);
      start = std::chrono::steady_clock::now();
      baselineValue = baseline();
      baselineMs += milliseconds(start);
    }
    auto const perVoxel = 1e6 / static_cast<double>(state.iterations() * voxels());
    state.counters["ns_per_voxel"] = measureMs * perVoxel;
    state.counters["baseline_ns_per_voxel"] = baselineMs * perVoxel;
    state.counters["ratio"] = measureMs / baselineMs;
    state.counters["value"] = measureValue;
    state.counters["baseline_value"] = baselineValue;
    Bench::checkAgreement(state, Bench::Agreement::within(1e-6), measureValue, baselineValue);
  }

  template <class Measure>
  void gpuRun(benchmark::State& state, Measure& measure)
  {
    // The first evaluation uploads both volumes and builds the program; the runs time the measure itself.
    benchmark::DoNotOptimize(measure.compute(nullptr));
    for (auto _ : state)
      benchmark::DoNotOptimize(measure.compute(nullptr));
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void gpuLNCC(benchmark::State& state)
  {
    Benchmarks::GpuSession const session;
    if (!session.ready())
      return Bench::skipUnavailable(state, "no OpenGL context");
    auto& v = Volumes::get();
    DeviceCopiesDropped const dropped{v.single.get(), v.other.get()};
    SimilarityMeasureLNCC_GL measure(v.single.get(), v.other.get());
    measure.setPatchSize(g_patchSize, 1, 0);
    gpuRun(state, measure);
  }

  void gpuLC2(benchmark::State& state)
  {
    Benchmarks::GpuSession const session;
    if (!session.ready())
      return Bench::skipUnavailable(state, "no OpenGL context");
    auto& v = Volumes::get();
    DeviceCopiesDropped const dropped{v.single.get(), v.multi.get()};
    SimilarityMeasureLC2_GPU measure(v.single.get(), v.multi.get());
    measure.setPatchSize(g_patchSize);
    gpuRun(state, measure);
  }
} // namespace

BENCHMARK(cpuLNCC)->Unit(benchmark::kMillisecond)->UseRealTime();
// Argument: threads (0: all processors).
BENCHMARK(cpuSSIM)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cpuLC2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(handLC2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cpuLC2VersusHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(gpuLNCC)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuLC2)->Unit(benchmark::kMillisecond)->UseRealTime();
