// SPDX-License-Identifier: Apache-2.0
// Speed of the motion analysis: the similarity band of the image-set auto-correlation (200 frames of 128 × 128, band
// 20) through the measure wrapper on the GPU and on the CPU, the optical-flow pass per 256 × 256 frame pair, and the
// three motion estimators over a 512 × 512 field. Each row carries its own baseline, timed apart (see
// BaselineComparison.h): a hand-written one-thread loop of the absolute NCC (the measure's default) over the same
// 8-bit frame pairs, a bare OpenCV Farneback call on the same pair, and a plain loop of the three estimates. Counters:
//   evaluations_per_s   frame pairs compared per second (band rows)
//   ns_per_voxel        wall time per pixel (per pair pixel for the band, per pixel of the pair or the field else)
//   ratio               time of the row / time of its baseline (1 = as fast as the plain loop); on the GPU band row
//                       ratioToOneThreadCpuLoop, since a GPU path against a CPU loop compares devices, not work
// The values must agree with the baselines' (for the flow: both find the 1.5 pixel shift, the row as the mean of the
// field, the baseline at the centre pixel).
#include "BaselineComparison.h"
#include "Unavailable.h"

#include "../Tests/Support/MotionSequencePhantom.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/measures/SimilarityMeasureWrapper.h"
#include "Reg/motion/MotionEstimator.h"
#include "Reg/motion/OpticalFlowPass.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"
#include "TarvonixGL/ContextManager.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/Table.h"
#include "TarvonixLib/image/OpenCV.h"
#include "TarvonixLib/image/TypedImage.h"

#include <opencv2/video/tracking.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

using namespace Tarvonix;

namespace
{
  constexpr int kBandFrames = 200;
  constexpr int kBandSize = 20;
  constexpr int kBandPixels = 128;

  SharedImageSet const& bandSequence()
  {
    static auto const sequence = Testing::MotionSequencePhantom{}.periodic(kBandFrames, kBandPixels, 20, 6.0);
    return *sequence;
  }

  long bandPairs()
  {
    long pairs = 0;
    for (int i = 0; i < kBandFrames; ++i)
      pairs += std::min(i, kBandSize);
    return pairs;
  }

  /// The band loop of the auto-correlation: every frame against the `kBandSize` frames before it.
  double bandThroughWrapper(SimilarityMeasureWrapper& measure)
  {
    SharedImageSet const& sequence = bandSequence();
    double sum = 0.0;
    for (int i = 0; i < kBandFrames; ++i)
    {
      measure.setImage1(sequence.get(i));
      for (int j = std::max(0, i - kBandSize); j < i; ++j)
      {
        measure.setImage2(sequence.get(j));
        sum += measure.compute(nullptr, nullptr);
      }
    }
    return sum;
  }

  /// The absolute normalised cross-correlation of two 8-bit frames of one grid, written plainly.
  double plainAbsoluteNcc(MemImage const& first, MemImage const& second)
  {
    unsigned char const* const a = static_cast<TypedImage<unsigned char> const&>(first).pointer();
    unsigned char const* const b = static_cast<TypedImage<unsigned char> const&>(second).pointer();
    std::size_t const n = first.descriptor().numberOfElements();
    double sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
      double const x = a[i];
      double const y = b[i];
      sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
    }
    double const c = static_cast<double>(n);
    double const va = saa - sa * sa / c, vb = sbb - sb * sb / c;
    return va > 0.0 && vb > 0.0 ? std::abs(sab - sa * sb / c) / std::sqrt(va * vb) : 0.0;
  }

  /// The same pairs with the plain loop.
  double bandBaseline()
  {
    SharedImageSet const& sequence = bandSequence();
    double sum = 0.0;
    for (int i = 0; i < kBandFrames; ++i)
      for (int j = std::max(0, i - kBandSize); j < i; ++j)
        sum += plainAbsoluteNcc(*sequence.mem(i), *sequence.mem(j));
    return sum;
  }

  void similarityBand(benchmark::State& state, bool gpu)
  {
    auto& contexts = GL::ContextManager::get();
    if (gpu && (!contexts.isAvailable() || !contexts.makeCurrent()))
    {
      Bench::skipUnavailable(state, "no OpenGL context");
      return;
    }
    Repository_TarvonixReg const repository;
    Resource::addRepository(&repository);
    {
      Log::ScopedCapture quiet;
      RegAlgorithmFactory::registerSimilarityMeasures();
    }
    Log::ScopedCapture const quiet;
    SimilarityMeasureWrapper measure(nullptr, nullptr, 2);
    measure.setUseGPU(gpu);
    long const pairs = bandPairs();
    bandSequence(); // the phantom is drawn once, outside the timed part
    // The CPU measure runs these small frames on one thread, as the loop does.
    Bench::compareWithBaseline(
        state, pairs * kBandPixels * kBandPixels, 1, [&] { return bandThroughWrapper(measure); },
        [] { return bandBaseline(); }, Bench::Agreement::within(1e-5), gpu ? "ratioToOneThreadCpuLoop" : "ratio");
    state.counters["evaluations_per_s"] = benchmark::Counter(
        static_cast<double>(pairs) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }

  void bandOnGpu(benchmark::State& state)
  {
    similarityBand(state, true);
  }

  void bandOnCpu(benchmark::State& state)
  {
    similarityBand(state, false);
  }

  void farnebackPair(benchmark::State& state)
  {
    static auto const pair = Testing::MotionSequencePhantom{}.translating(2, 256, 1.5);
    Log::ScopedCapture const quiet; // the pass logs its time at every run
    Bench::compareWithBaseline(
        state, 256 * 256, 1,
        [&]
        {
          Table table;
          OwningDataList outputs;
          OpticalFlowPass(table, 3, false, nullptr).run(*pair, outputs);
          return table.numData("Motion X Mean").front();
        },
        [&]
        {
          cv::Mat before, after;
          OpenCV::convert(*pair->mem(0), before, true);
          OpenCV::convert(*pair->mem(1), after, true);
          cv::Mat flow;
          cv::calcOpticalFlowFarneback(before, after, flow, 0.5, 3, 21, 2, 5, 1.1, 0);
          return static_cast<double>(flow.at<cv::Vec2f>(128, 128)[0]);
        },
        Bench::Agreement::within(0.01));
  }

  /// A 512 × 512 field moving (1.5, −0.5) px in its middle, still at its border.
  TypedImage<float> const& field()
  {
    static auto const image = []
    {
      auto f = TypedImage<float>::create(512, 512, 1, 2);
      f->fill(0.0f);
      for (int y = 128; y < 384; ++y)
        for (int x = 128; x < 384; ++x)
        {
          f->setValue(1.5f + 0.01f * static_cast<float>((x * 7 + y) % 13), x, y, 0, 0);
          f->setValue(-0.5f, x, y, 0, 1);
        }
      return f;
    }();
    return *image;
  }

  void estimators(benchmark::State& state)
  {
    TypedImage<float> const& f = field();
    std::size_t const pixels = f.descriptor().numberOfPixels();
    Bench::compareWithBaseline(
        state, static_cast<std::int64_t>(pixels), 1,
        [&] { return MotionEstimator::mean(f).x() + MotionEstimator::median(f).x() + MotionEstimator::mode(f).x(); },
        [&]
        {
          // The mean of the moving vectors, then median and 32-bin mode of each component, written out.
          float const* v = f.pointer();
          double sum = 0.0;
          std::size_t moving = 0;
          for (std::size_t p = 0; p < pixels; ++p)
            if (std::abs(v[2 * p]) > 0.01f || std::abs(v[2 * p + 1]) > 0.01f)
              sum += v[2 * p], ++moving;
          double result = sum / static_cast<double>(moving);
          for (int c = 0; c < 2; ++c)
          {
            std::vector<float> values;
            for (std::size_t p = 0; p < pixels; ++p)
              if (std::abs(v[2 * p + c]) > 0.1f)
                values.push_back(v[2 * p + c]);
            std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
            double lo = -0.1, hi = 0.1;
            for (float x : values)
              lo = std::min(lo, static_cast<double>(x)), hi = std::max(hi, static_cast<double>(x));
            int bins[32] = {};
            for (float x : values)
              ++bins[std::clamp(static_cast<int>((x - lo) * 32 / (hi - lo) + 0.5), 0, 31)];
            int const best = static_cast<int>(std::max_element(bins, bins + 32) - bins);
            if (c == 0)
              result += values[values.size() / 2] + lo + (best + 0.5) * (hi - lo) / 32;
          }
          return result;
        },
        Bench::Agreement::within(1e-6));
  }
} // namespace

BENCHMARK(bandOnGpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bandOnCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(farnebackPair)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(estimators)->Unit(benchmark::kMillisecond)->UseRealTime();
