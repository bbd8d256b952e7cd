// SPDX-License-Identifier: Apache-2.0
// One whole rigid registration of a real-sized pair per row: two 181 x 217 x 181 float volumes of 1 mm voxels (the
// smooth test phantom, and its copy seen under a pose turned by about 8 degrees and shifted by about 9 mm), with
// SSD, NCC and MI on the CPU (all OpenMP threads; set OMP_NUM_THREADS to choose) and on the GPU. Time is the wall
// time of the whole registration: measure set-up, uploads and the optimiser included.
//
// Counters of the registration rows:
//   evaluations  cost evaluations of the run
//   msPerEval    wall time of the run divided by its evaluations: what one evaluation costs the user
//   baselineMs   one evaluation of the row's measure on the same pair by a plain hand-written loop (rigid mapping,
//                trilinear sampling of the float volume, OpenMP over rows; the SSD, the five sums of the NCC or the
//                256 × 256 joint histogram of the MI, see HandWritten*.h), the median of ten runs, five just before
//                and five just after the registration, so that both see the same machine load
//   ratio        msPerEval / baselineMs (CPU rows: the same measure by hand on the same threads)
//   ratioToOpenMpCpuLoop  the same quotient for the GPU rows: their baseline is the CPU loop, so it compares devices
//                rather than the measure with a plain loop of the same work
//   errorMm      how far the recovered pose puts the image centre from where the true pose puts it
//   errorDeg     the angle between the recovered and the true rotation
// The rows "baseline/<measure>Loop" time the hand-written loops alone (one evaluation per iteration); their counter
// "valueDifference" is the loop's value minus the library's CPU measure of the same pose, which shows that both do
// the same work (a difference beyond 1e-6 fails the run).
#include "../Tests/Support/RegistrationPhantom.h"
#include "BaselineComparison.h"
#include "HandWrittenMi.h"
#include "HandWrittenNcc.h"
#include "HandWrittenSsd.h"
#include "Unavailable.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/core/LinearImageRegistration.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/measures/SimilarityMeasureFactory.h"
#include "Reg/measures/SimilarityMeasureMI.h"
#include "Reg/measures/SimilarityMeasureImpl.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

using namespace Tarvonix;

namespace
{
  /// The world → image matrix the moving copy was sampled under: 9.0 mm of translation, about 8 degrees of rotation.
  Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(5.0, -6.0, 4.5), Eigen::Vector3d(4.5, -5.0, 4.5));

  /// Both volumes as CPU images, sampled once (a few seconds) and copied for each row. The copies, not these, get
  /// GPU textures, which must go while the GL context still exists.
  struct PhantomPair
  {
    std::unique_ptr<SharedImage> fixed;
    std::unique_ptr<SharedImage> moving;

    static PhantomPair const& get()
    {
      static PhantomPair const pair;
      return pair;
    }

  private:
    PhantomPair()
    {
      Eigen::Vector3i const size(181, 217, 181);
      Eigen::Vector3d const spacingMm(1.0, 1.0, 1.0);
      Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacingMm));
      fixed = phantom.sample<float>(size, spacingMm, Eigen::Matrix4d::Identity(), 100.0);
      moving = phantom.sample<float>(size, spacingMm, kTruth, 100.0);
    }
  };

  /// Fresh sets holding copies of the pair, the moving one at the identity pose.
  struct Volumes
  {
    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;

    Volumes()
    {
      PhantomPair const& pair = PhantomPair::get();
      fixed = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(pair.fixed->clone()));
      moving = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(pair.moving->clone()));
    }
  };

  TypedImage<float> const& floatPixels(SharedImageSet& set)
  {
    return static_cast<TypedImage<float> const&>(*set.get(-1)->mem());
  }

  /// The fixed → moving pixel mapping with the moving set at the true pose: a rotated pose, as most evaluations of
  /// a registration see, so that the sampling is not the special case of whole-voxel positions.
  Eigen::Matrix4d fixedToMovingAtTruth(SharedImageSet& fixed, SharedImageSet& moving)
  {
    ImageDescriptorWorld const movingAtTruth{moving.get(-1)->descriptor(), kTruth};
    return movingAtTruth.worldToPixelMatrix() * fixed.get(-1)->pixelToWorldMatrix();
  }

  /// One evaluation of a measure (SSD, NCC or MI) on the pair with the moving image at the true pose, written by hand.
  class HandWrittenEvaluation
  {
  public:
    HandWrittenEvaluation(SharedImageSet& fixed, SharedImageSet& moving, SimilarityMeasureFactory::Mode mode)
      : m_fixed(floatPixels(fixed))
      , m_moving(floatPixels(moving))
      , m_mapping(fixedToMovingAtTruth(fixed, moving))
      , m_mode(mode)
      // The measure takes the ranges once per image, as the loop does here.
      , m_fixedRange(m_fixed.minMax(0))
      , m_movingRange(m_moving.minMax(0))
    {
    }

    double operator()() const
    {
      switch (m_mode)
      {
      case SimilarityMeasureFactory::NCC:
        return Bench::handWrittenNcc(m_fixed, m_moving, m_mapping);
      case SimilarityMeasureFactory::MI:
        return Bench::handWrittenMi(m_fixed, m_moving, m_mapping, m_fixedRange, m_movingRange, 256);
      default:
        return Bench::handWrittenSsd(m_fixed, m_moving, m_mapping);
      }
    }

  private:
    TypedImage<float> const& m_fixed;
    TypedImage<float> const& m_moving;
    Eigen::Matrix4d m_mapping;
    SimilarityMeasureFactory::Mode m_mode;
    std::pair<double, double> m_fixedRange;
    std::pair<double, double> m_movingRange;
  };

  /// Times of single hand-written evaluations, in milliseconds, after one warm-up.
  void timeBaseline(HandWrittenEvaluation const& evaluation, int runs, std::vector<double>& milliseconds)
  {
    benchmark::DoNotOptimize(evaluation());
    for (int run = 0; run < runs; ++run)
    {
      auto const start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(evaluation());
      milliseconds.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }

  double median(std::vector<double> values)
  {
    auto const middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
  }

  void registerMeasures()
  {
    Log::ScopedCapture quiet; // a repeated registration of the measures is refused with a log line
    RegAlgorithmFactory::registerSimilarityMeasures();
  }

  void baseline(benchmark::State& state, SimilarityMeasureFactory::Mode mode)
  {
    registerMeasures();
    Volumes v;
    HandWrittenEvaluation const evaluation(*v.fixed, *v.moving, mode);
    double value = 0.0;
    for (auto _ : state)
    {
      double const evaluated = evaluation();
      benchmark::DoNotOptimize(evaluated); // a const copy, see compareWithBaseline
      value = evaluated;
    }
    v.moving->setMatrix(kTruth);
    std::unique_ptr<SimilarityMeasureImpl> const library =
        SimilarityMeasureFactory(mode, Device::CPU).generate(v.fixed->get(-1), v.moving->get(-1));
    if (auto* const mi = dynamic_cast<SimilarityMeasureMI*>(library.get()))
      mi->setSmoothHistogram(false); // the hand-written loop counts hard bins
    ImageTransformer const transformer(v.fixed->get(-1), v.moving->get(-1));
    double const libraryValue = library->compute(&transformer);
    state.counters["valueDifference"] = value - libraryValue;
    state.counters["threads"] = omp_get_max_threads();
    state.SetItemsProcessed(state.iterations() *
                            static_cast<std::int64_t>(floatPixels(*v.fixed).descriptor().numberOfPixels()));
    Bench::checkAgreement(state, Bench::Agreement::within(1e-6), value, libraryValue);
  }

  void registration(benchmark::State& state, SimilarityMeasureFactory::Mode mode, Device device)
  {
    registerMeasures();
    std::unique_ptr<Repository_TarvonixReg> repository;
    if (device == Device::GL)
    {
      auto& contexts = GL::ContextManager::get();
      if (!contexts.isAvailable() || !contexts.makeCurrent())
      {
        Bench::skipUnavailable(state, "no OpenGL context");
        return;
      }
      repository = std::make_unique<Repository_TarvonixReg>();
      Resource::addRepository(repository.get());
    }

    Volumes v;
    HandWrittenEvaluation const evaluation(*v.fixed, *v.moving, mode);
    // Half of the baseline runs before the registration and half after it, so that a machine whose load drifts
    // during the registration gives the ratio a baseline of about the same conditions.
    std::vector<double> baselineTimes;
    timeBaseline(evaluation, 5, baselineTimes);
    int evaluations = 0;
    double runMs = 0.0;
    for (auto _ : state)
    {
      auto const start = std::chrono::steady_clock::now();
      v.moving->setMatrix(Eigen::Matrix4d::Identity());
      LinearImageRegistration registration(v.fixed.get(), v.moving.get());
      registration.similarityMeasureFactory().setMode(mode);
      registration.similarityMeasureFactory().setDevice(device);
      registration.compute();
      runMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (registration.status() != 0)
      {
        state.SkipWithError("the registration failed");
        return;
      }
      evaluations = registration.optimizer()->numberOfEvaluations();
    }
    if (evaluations == 0)
      return;
    timeBaseline(evaluation, 5, baselineTimes);
    double const baselineMs = median(baselineTimes);

    Eigen::Matrix4d const found = v.moving->matrix();
    Eigen::Matrix3d const relative = found.topLeftCorner<3, 3>() * kTruth.topLeftCorner<3, 3>().transpose();
    state.counters["evaluations"] = evaluations;
    double const msPerEvaluation = runMs / evaluations;
    state.counters["msPerEval"] = msPerEvaluation;
    state.counters["baselineMs"] = baselineMs;
    // A GPU row's baseline is the CPU loop: its quotient compares devices, and is named so.
    state.counters[device == Device::GL ? "ratioToOpenMpCpuLoop" : "ratio"] = msPerEvaluation / baselineMs;
    state.counters["threads"] = omp_get_max_threads();
    state.counters["errorDeg"] = std::acos(std::clamp(0.5 * (relative.trace() - 1.0), -1.0, 1.0)) * 180.0 / M_PI;
    state.counters["errorMm"] = (found.inverse().block<3, 1>(0, 3) - kTruth.inverse().block<3, 1>(0, 3)).norm();
  }

  /// One registration per row: each is long enough to time on its own.
  void oneRegistration(benchmark::internal::Benchmark* row)
  {
    row->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  }
} // namespace

BENCHMARK_CAPTURE(baseline, ssdLoop, SimilarityMeasureFactory::SSD)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(baseline, nccLoop, SimilarityMeasureFactory::NCC)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(baseline, miLoop, SimilarityMeasureFactory::MI)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(registration, ssdCpu, SimilarityMeasureFactory::SSD, Device::CPU)->Apply(oneRegistration);
BENCHMARK_CAPTURE(registration, nccCpu, SimilarityMeasureFactory::NCC, Device::CPU)->Apply(oneRegistration);
BENCHMARK_CAPTURE(registration, miCpu, SimilarityMeasureFactory::MI, Device::CPU)->Apply(oneRegistration);
BENCHMARK_CAPTURE(registration, ssdGpu, SimilarityMeasureFactory::SSD, Device::GL)->Apply(oneRegistration);
BENCHMARK_CAPTURE(registration, nccGpu, SimilarityMeasureFactory::NCC, Device::GL)->Apply(oneRegistration);
BENCHMARK_CAPTURE(registration, miGpu, SimilarityMeasureFactory::MI, Device::GL)->Apply(oneRegistration);
