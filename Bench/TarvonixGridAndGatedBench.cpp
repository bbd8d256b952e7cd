// SPDX-License-Identifier: Apache-2.0
// Mosaic registration tile by tile, and gated 4-D registration of two sequences.
//
// mosaic/<measure>: one whole grid registration of a 4 x 4 mosaic of 256 x 256 tiles overlapping by a quarter, each
// tile but the first off by up to 2.5 pixels and 1.5 degrees. Counters:
//   evaluationsPerTile  cost evaluations of the run divided by the 15 registered tiles
//   errorPx, errorDeg   the largest error of a tile's recovered pose (centre position in pixels, rotation)
//
// gatedEvaluation/<measure>/<frames>: one cost evaluation of the gated model with 8 or 16 frames of 64³ float voxels
// per sequence, every gated frame between two frames of the other sequence (two pairs per frame). Counters:
//   pairs        pair comparisons per evaluation
//   baselineMs   the same evaluation by a plain hand-written loop: the row's measure (SSD or NCC) of each pair
//                (rigid mapping, trilinear sampling, OpenMP over rows), weighted and averaged, the median of ten
//                runs, five before and five after the timed evaluations
//   ratio        time per evaluation / baselineMs; on the GPU row "ratioToOpenMpCpuLoop", since the baseline is
//                then a CPU loop and the quotient compares the devices rather than the work
//
// gatedRun/<measure>: one whole gated registration of two sequences of 8 frames of 64³ voxels, the moving one seen
// under a pose of about 3 mm and 2 degrees and a quarter cycle ahead. Counters: evaluations, errorMm, errorDeg, and
// errorFrames (how far the recovered phase offset is from the truth, in frames).
#include "../Tests/Support/BreathingPhantom.h"
#include "../Tests/Support/MosaicPhantom.h"
#include "HandWrittenNcc.h"
#include "HandWrittenSsd.h"
#include "Unavailable.h"

#include "Reg/core/GatedLinear4DImageRegistration.h"
#include "Reg/core/ImageRegistration.h"
#include "Reg/core/LinearGridRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

using namespace Tarvonix;

namespace
{
  /// Registers the plugin's measures and models and, for the GPU, makes the GL context current and serves the
  /// shader sources while it lives.
  class Session
  {
  public:
    Session(benchmark::State& state, Device device)
    {
      {
        Log::ScopedCapture quiet; // repeated registrations are refused with a log line
        RegAlgorithmFactory::registerSimilarityMeasures();
        RegAlgorithmFactory::registerTransformationModels();
      }
      if (device != Device::GL)
        return;
      auto& contexts = GL::ContextManager::get();
      if (!contexts.isAvailable() || !contexts.makeCurrent())
      {
        Bench::skipUnavailable(state, "no OpenGL context");
        m_ok = false;
        return;
      }
      m_repository = std::make_unique<Repository_TarvonixReg>();
      Resource::addRepository(m_repository.get());
    }

    bool ok() const { return m_ok; }

  private:
    bool m_ok = true;
    std::unique_ptr<Repository_TarvonixReg> m_repository;
  };

  double median(std::vector<double> values)
  {
    auto const middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
  }

  double rotationDegrees(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b)
  {
    Eigen::Matrix3d const relative = a.topLeftCorner<3, 3>() * b.topLeftCorner<3, 3>().transpose();
    return std::acos(std::clamp(0.5 * (relative.trace() - 1.0), -1.0, 1.0)) * 180.0 / M_PI;
  }

  /// A grid registration that counts its cost evaluations over all tiles.
  class CountingGridRegistration : public LinearGridRegistration
  {
  public:
    using LinearGridRegistration::LinearGridRegistration;
    double evaluate(int n, double const* x, double* gradient) override
    {
      ++evaluations;
      return LinearGridRegistration::evaluate(n, x, gradient);
    }
    int evaluations = 0;
  };

  void mosaic(benchmark::State& state, SimilarityMeasureFactory::Mode mode, Device device)
  {
    Session const session(state, device);
    if (!session.ok())
      return;
    Testing::MosaicPhantom::Layout layout;
    layout.columns = layout.rows = 4;
    layout.tileSize = 256;
    layout.overlap = 64;
    Testing::MosaicPhantom const phantom(layout);
    int evaluations = 0;
    std::unique_ptr<SharedImageSet> grid;
    for (auto _ : state)
    {
      state.PauseTiming();
      grid = phantom.grid();
      state.ResumeTiming();
      CountingGridRegistration registration(grid.get());
      registration.similarityMeasureFactory().setMode(mode);
      registration.similarityMeasureFactory().setDevice(device);
      registration.compute();
      if (registration.status() != 0)
      {
        state.SkipWithError("the registration failed");
        return;
      }
      evaluations = registration.evaluations;
    }
    double errorPx = 0.0;
    double errorDeg = 0.0;
    for (int k = 1; k < phantom.tiles(); ++k)
    {
      Testing::MosaicPhantom::Error const error = phantom.error(k, grid->matrix(k));
      errorPx = std::max(errorPx, error.mm);
      errorDeg = std::max(errorDeg, error.degrees);
    }
    state.counters["evaluationsPerTile"] = static_cast<double>(evaluations) / (phantom.tiles() - 1);
    state.counters["errorPx"] = errorPx;
    state.counters["errorDeg"] = errorDeg;
  }

  /// The pose the moving sequences are seen under: about 2.7 mm and 2 degrees.
  Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(2.0, -1.5, 1.0), Eigen::Vector3d(1.0, -1.5, 1.0));
  Eigen::Vector3i const kSize(64, 64, 64);
  Eigen::Vector3d const kSpacingMm(1.25, 1.25, 1.25);

  /// Two sequences of the breathing phantom, the moving one a quarter cycle ahead under kTruth (hidden), gated
  /// with phases that do not know of the quarter.
  struct GatedPair
  {
    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;
    GatingMetadata* gating = nullptr;

    explicit GatedPair(int frames)
    {
      Testing::BreathingPhantom const phantom(kSize.cast<double>().cwiseProduct(kSpacingMm));
      fixed = phantom.sequence(kSize, kSpacingMm, frames, Eigen::Matrix4d::Identity(), 0.0);
      moving = phantom.sequence(kSize, kSpacingMm, frames, kTruth, 0.25);
      gating = &moving->components().getOrCreate<GatingMetadata>();
      for (int k = 0; k < frames; ++k)
        gating->setPhase(k, static_cast<double>(k) / frames);
    }
  };

  /// One gated evaluation written by hand: each gated frame's pairs by the hand-written SSD or NCC, weighted and
  /// averaged.
  double handWrittenGated(GatedPair const& pair, SimilarityMeasureFactory::Mode mode)
  {
    auto const measure = mode == SimilarityMeasureFactory::NCC ? Bench::handWrittenNcc : Bench::handWrittenSsd;
    int const frames = pair.moving->size();
    double value = 0.0;
    double weights = 0.0;
    for (int i = 0; i < frames; ++i)
      for (auto const& [a, weight] : GatedLinear4DImageRegistration::framesAtPhase(pair.gating->phase(i), frames))
      {
        SharedImage const& fixed = *pair.fixed->get(a);
        SharedImage const& moving = *pair.moving->get(i);
        Eigen::Matrix4d const fixedToMoving = moving.worldToPixelMatrix() * fixed.pixelToWorldMatrix();
        value += weight * measure(static_cast<TypedImage<float> const&>(*fixed.mem()),
                                  static_cast<TypedImage<float> const&>(*moving.mem()), fixedToMoving);
        weights += weight;
      }
    return value / weights;
  }

  void timeBaseline(GatedPair const& pair, SimilarityMeasureFactory::Mode mode, std::vector<double>& milliseconds)
  {
    for (int run = 0; run < 5; ++run)
    {
      auto const start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(handWrittenGated(pair, mode));
      milliseconds.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }

  void gatedEvaluation(benchmark::State& state, SimilarityMeasureFactory::Mode mode, Device device)
  {
    Session const session(state, device);
    if (!session.ok())
      return;
    GatedPair pair(static_cast<int>(state.range(0)));
    pair.moving->setMatrix(kTruth);
    GatedLinear4DImageRegistration registration(pair.fixed.get(), pair.moving.get());
    registration.similarityMeasureFactory().setMode(mode);
    registration.similarityMeasureFactory().setDevice(device);
    // A run of one evaluation prepares measure and transformer, which stay for the evaluations timed below.
    registration.setReInitialize(false);
    registration.optimizer()->setMode(Optimizer::Evaluate);
    registration.compute();
    if (registration.status() != 0)
    {
      state.SkipWithError("the preparing run failed");
      return;
    }
    // A phase offset of 0.05 cycles puts every gated frame between two frames of the other sequence.
    std::vector<double> const x = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0};
    registration.evaluate(7, x.data(), nullptr);

    std::vector<double> baselineTimes;
    timeBaseline(pair, mode, baselineTimes);
    auto const start = std::chrono::steady_clock::now();
    for (auto _ : state)
      benchmark::DoNotOptimize(registration.evaluate(7, x.data(), nullptr));
    double const msPerEvaluation =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    timeBaseline(pair, mode, baselineTimes);

    int pairs = 0;
    for (int i = 0; i < pair.moving->size(); ++i)
      pairs += static_cast<int>(
          GatedLinear4DImageRegistration::framesAtPhase(pair.gating->phase(i), pair.fixed->size()).size());
    state.counters["pairs"] = pairs;
    double const baselineMs = median(baselineTimes);
    state.counters["baselineMs"] = baselineMs;
    state.counters[device == Device::GL ? "ratioToOpenMpCpuLoop" : "ratio"] = msPerEvaluation / baselineMs;
  }

  void gatedRun(benchmark::State& state, SimilarityMeasureFactory::Mode mode, Device device)
  {
    Session const session(state, device);
    if (!session.ok())
      return;
    int const frames = 8;
    int evaluations = 0;
    std::unique_ptr<GatedPair> pair;
    for (auto _ : state)
    {
      state.PauseTiming();
      pair = std::make_unique<GatedPair>(frames);
      state.ResumeTiming();
      ImageRegistration front(pair->fixed.get(), pair->moving.get(), ImageRegistration::Gated4D);
      front.setVerbose(false);
      front.parametric()->similarityMeasureFactory().setMode(mode);
      front.parametric()->similarityMeasureFactory().setDevice(device);
      front.compute();
      if (front.status() != 0)
      {
        state.SkipWithError("the registration failed");
        return;
      }
      evaluations = front.optimizer()->numberOfEvaluations();
    }
    Eigen::Matrix4d const found = pair->moving->matrix();
    state.counters["evaluations"] = evaluations;
    state.counters["errorDeg"] = rotationDegrees(found, kTruth);
    state.counters["errorMm"] = (found.inverse().block<3, 1>(0, 3) - kTruth.inverse().block<3, 1>(0, 3)).norm();
    // The moving cycle starts a quarter earlier: an offset of 3/4 makes the phases right.
    state.counters["errorFrames"] = std::abs(std::remainder(pair->gating->phaseOffset - 0.75, 1.0)) * frames;
  }

  void oneRun(benchmark::internal::Benchmark* row)
  {
    row->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  }
} // namespace

BENCHMARK_CAPTURE(mosaic, nccGpu, SimilarityMeasureFactory::NCC, Device::GL)->Apply(oneRun);
BENCHMARK_CAPTURE(mosaic, nccCpu, SimilarityMeasureFactory::NCC, Device::CPU)->Apply(oneRun);

BENCHMARK_CAPTURE(gatedEvaluation, ssdCpu, SimilarityMeasureFactory::SSD, Device::CPU)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(gatedEvaluation, nccGpu, SimilarityMeasureFactory::NCC, Device::GL)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_CAPTURE(gatedRun, ssdCpu, SimilarityMeasureFactory::SSD, Device::CPU)->Apply(oneRun);
BENCHMARK_CAPTURE(gatedRun, nccGpu, SimilarityMeasureFactory::NCC, Device::GL)->Apply(oneRun);
