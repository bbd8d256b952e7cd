// SPDX-License-Identifier: Apache-2.0
// What one element of a weighted parallel loop costs, in light elements: the figure behind each loop's team.
//
// A parallel loop takes `ImageSampling::loopThreads(elements × weight)` threads, one per `kElementsPerThread` light
// elements, so that a loop gets the threads its work is worth and a short one stays on few threads beside busy cores.
// The light element is a voxel of `ImageSampling::resample` (a trilinear sample of a float volume and its store). A
// loop whose element costs as much as w light elements counts w per element; this program measures w: every row runs
// its loop's operation on one OpenMP thread, where its time is all work, and divides it by the light element's.
//
// Rows (Time: the operation's wall time on one thread; counters: "ns_per_element" of the loop's elements,
// "weight" = ns_per_element / the light element's ns, and "codeWeight", the weight the code gives the loop there):
// - light/N: `ImageSampling::resample` of an N³ float volume through a turn, trilinearly; also the hand-written
//   loop of the same work beside it ("baseline_ns_per_element", "ratio").
// - greedyForce/N: the greedy demons' LNCC force of an N³ pair (`GreedyLnccForceCpu::compute`, patches of 7³),
//   per voxel; its loops run per slice.
// - gradientPass/MODEL/N: one value-and-gradient evaluation of `SimilarityGradientPass` (NCC) on an N³ pair, per
//   compared pixel, for MODEL ffd (6 intervals per axis), tps27 and tps125 (thin-plate splines of 3³ and 5³ points),
//   ffdTurned (the grid turned against the fixed axes).
// - contentOverlap/MODEL/N: `contentOverlap` of the N³ pair's contents through the pose alone (MODEL pose) or
//   through the deformations above too, per sample of the fixed content grid (64³ at most).
//
// The weights are the same on any machine to within the spread of its cache and vector units; the code's weights
// round them. Built, run by ctest on its quickest rows.
#include "WarpedPhantomVolumes.h"

#include "Reg/core/DisplacementJacobian.h"
#include "Reg/core/ImageContent.h"
#include "Reg/core/SimilarityGradientPass.h"
#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/CpuImageChannel.h"
#include "Reg/dense/GreedyDemonsImageRegistration.h"
#include "Reg/dense/GreedyLnccForceCpu.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/measures/SimilarityMeasureFactory.h"
#include "Reg/measures/SimilarityMeasureImpl.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <omp.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Tarvonix;

namespace
{
  using Clock = std::chrono::steady_clock;

  /// Runs OpenMP loops on one thread while it exists.
  class OneThread
  {
  public:
    OneThread()
      : m_saved(omp_get_max_threads())
    {
      omp_set_num_threads(1);
    }
    ~OneThread() { omp_set_num_threads(m_saved); }
    OneThread(OneThread const&) = delete;
    OneThread& operator=(OneThread const&) = delete;

  private:
    int m_saved;
  };

  /// The fastest of `runs` runs of `work`, in seconds: the least disturbed by the rest of the machine.
  double fastestSeconds(int runs, std::function<void()> const& work)
  {
    double best = 0.0;
    for (int i = 0; i < runs; ++i)
    {
      auto const start = Clock::now();
      work();
      double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
      best = i == 0 ? seconds : std::min(best, seconds);
    }
    return best;
  }

  constexpr double kSpacingMm = 1.5;

  /// The turn that `light` resamples through: 7° about z and a shift, so that no sample falls on a voxel centre.
  Eigen::Matrix4d turn(int n)
  {
    Eigen::Vector3d const centre = Eigen::Vector3d::Constant(0.5 * (n - 1));
    Eigen::Affine3d t = Eigen::Translation3d(centre + Eigen::Vector3d(0.3, -0.2, 0.1)) *
                        Eigen::AngleAxisd(7.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()) * Eigen::Translation3d(-centre);
    return t.matrix();
  }

  /// The light element's work for an N³ volume: `resample` of the moving phantom through a turn.
  class LightElement
  {
  public:
    explicit LightElement(int n)
      : m_n(n)
      , m_volumes(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 2.0)
      , m_target(MemImage::create(m_volumes.moving->get(0)->mem()->descriptor()))
    {
    }

    void run() const
    {
      ImageSampling::resample(*m_volumes.moving->get(0)->mem(), turn(m_n), *m_target, Eigen::Matrix4d::Identity(),
                              ImageSampling::Options());
    }
    double elements() const { return static_cast<double>(m_n) * m_n * m_n; }

  private:
    int m_n;
    Benchmarks::WarpedPhantomVolumes m_volumes;
    std::unique_ptr<MemImage> m_target;
  };

  /// Times `work` (over `elements` elements) and the light element of an N³ volume in turn, `kRuns` times each on one
  /// thread, and reports the fastest of each: the runs least disturbed by the rest of the machine, taken close
  /// together so that both see the same machine.
  void measureWeight(benchmark::State& state, int n, double elements, double codeWeight,
                     std::function<void()> const& work)
  {
    constexpr int kRuns = 7;
    LightElement const light(n);
    OneThread const one;
    double lightBest = 0.0;
    double workBest = 0.0;
    for (int i = 0; i < kRuns; ++i)
    {
      double const lightSeconds = fastestSeconds(1, [&] { light.run(); });
      double const workSeconds = fastestSeconds(1, work);
      lightBest = i == 0 ? lightSeconds : std::min(lightBest, lightSeconds);
      workBest = i == 0 ? workSeconds : std::min(workBest, workSeconds);
    }
    double const ns = 1e9 * workBest / elements;
    double const lightNs = 1e9 * lightBest / light.elements();
    state.SetIterationTime(workBest);
    state.counters["ns_per_element"] = ns;
    state.counters["light_ns"] = lightNs;
    state.counters["weight"] = ns / lightNs;
    state.counters["codeWeight"] = codeWeight;
  }

  /// Trilinear samples of `source` at `toSource` · p for every voxel p, written plainly.
  void handWrittenResample(TypedImage<float> const& source, Eigen::Matrix4d const& toSource, TypedImage<float>& target)
  {
    int const n = source.width();
    float const* in = source.pointer();
    float* out = target.pointer();
    auto const at = [&](int x, int y, int z) { return in[(static_cast<std::size_t>(z) * n + y) * n + x]; };
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
        {
          Eigen::Vector3d const q = (toSource * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
          float value = 0.0f;
          if (q.minCoeff() >= 0.0 && q.x() < n - 1 && q.y() < n - 1 && q.z() < n - 1)
          {
            int const i = static_cast<int>(q.x()), j = static_cast<int>(q.y()), k = static_cast<int>(q.z());
            double const fx = q.x() - i, fy = q.y() - j, fz = q.z() - k;
            double const c00 = at(i, j, k) * (1 - fx) + at(i + 1, j, k) * fx;
            double const c10 = at(i, j + 1, k) * (1 - fx) + at(i + 1, j + 1, k) * fx;
            double const c01 = at(i, j, k + 1) * (1 - fx) + at(i + 1, j, k + 1) * fx;
            double const c11 = at(i, j + 1, k + 1) * (1 - fx) + at(i + 1, j + 1, k + 1) * fx;
            value = static_cast<float>((c00 * (1 - fy) + c10 * fy) * (1 - fz) + (c01 * (1 - fy) + c11 * fy) * fz);
          }
          out[(static_cast<std::size_t>(z) * n + y) * n + x] = value;
        }
  }

  void light(benchmark::State& state)
  {
    int const n = static_cast<int>(state.range(0));
    Benchmarks::WarpedPhantomVolumes const v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 2.0);
    auto const& source = dynamic_cast<TypedImage<float> const&>(*v.moving->get(0)->mem());
    TypedImage<float> target(source.descriptor());
    double const elements = static_cast<double>(n) * n * n;
    for (auto _ : state)
    {
      // The light element against itself (weight 1), and the hand-written loop of the same samples beside it.
      LightElement const element(n);
      measureWeight(state, n, elements, 1.0, [&] { element.run(); });
      OneThread const one;
      double const baseline = fastestSeconds(7, [&] { handWrittenResample(source, turn(n), target); });
      state.counters["baseline_ns_per_element"] = 1e9 * baseline / elements;
      state.counters["ratio"] = state.counters["ns_per_element"] / (1e9 * baseline / elements);
    }
  }

  void greedyForce(benchmark::State& state)
  {
    int const n = static_cast<int>(state.range(0));
    Benchmarks::WarpedPhantomVolumes const v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 2.0);
    SharedImage* const fixed = v.fixed->get(0);
    std::optional<CpuImageChannel> const fixedChannel = CpuImageChannel::read(*fixed);
    std::optional<CpuImageChannel> const movingChannel = CpuImageChannel::read(*v.moving->get(0));
    if (!fixedChannel || !movingChannel)
      return state.SkipWithError("the phantom has no CPU copy");
    CpuDisplacementField const identity(movingChannel->size, movingChannel->worldToPixel, false);
    double const stepMm = GreedyDemonsImageRegistration::probeStepMm(*fixed);
    Eigen::Vector3f const probePixels =
        Eigen::Vector3d(Eigen::Vector3d::Constant(stepMm).cwiseQuotient(movingChannel->spacing)).cast<float>();
    GreedyLnccForceCpu force(*fixedChannel, *movingChannel, probePixels, 3);
    std::vector<Eigen::Vector4f> forces;
    for (auto _ : state)
      measureWeight(state, n, static_cast<double>(n) * n * n, GreedyLnccForceCpu::kWorkPerVoxel,
                    [&] { force.compute(identity, forces); });
  }

  /// The deformation a gradientPass row differentiates: model 0 a free-form grid of 6 intervals per axis along the
  /// fixed axes, 3 the same grid turned against them, 1 and 2 thin-plate splines of 3³ and 5³ control points over the
  /// fixed volume; every parameter moved.
  std::shared_ptr<ParametricDeformation> deformationOf(int model, SharedImage& fixed, SharedImage& moving)
  {
    std::shared_ptr<ParametricDeformation> deformation;
    if (model == 0 || model == 3)
    {
      auto grid = std::make_shared<FreeFormDeformation>(moving);
      grid->setSubdivisions(Eigen::Vector3i::Constant(6), true);
      if (model == 0)
        grid->fitGridToContent(fixed);
      else
      {
        // Laid over the moving volume turned about two axes: the grid's axes then cross the fixed rows.
        Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
        turned.topLeftCorner<3, 3>() =
            (Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(0.15, Eigen::Vector3d::UnitX()))
                .toRotationMatrix();
        Eigen::Matrix4d const pose = moving.matrix();
        moving.setMatrix(turned * pose);
        grid->fitGridToContent(moving);
        moving.setMatrix(pose);
      }
      deformation = grid;
    }
    else
    {
      auto spline = std::make_shared<GlTPSDeformation>();
      int const perAxis = model == 1 ? 3 : 5;
      // At the centres of equal parts of the fixed volume's box, as the default lattice lies.
      Eigen::Vector3d const voxels(fixed.descriptor().width, fixed.descriptor().height, fixed.descriptor().slices);
      std::vector<Eigen::Vector3d> points;
      for (int k = 0; k < perAxis; ++k)
        for (int j = 0; j < perAxis; ++j)
          for (int i = 0; i < perAxis; ++i)
          {
            Eigen::Vector3d const pixel =
                ((Eigen::Vector3d(i, j, k).array() + 0.5) / perAxis * voxels.array() - 0.5).matrix();
            points.push_back((fixed.pixelToWorldMatrix() * pixel.homogeneous()).head<3>());
          }
      spline->setControlPoints(points);
      deformation = spline;
    }
    std::vector<double> parameters(static_cast<std::size_t>(deformation->numberOfParameters()));
    for (std::size_t i = 0; i < parameters.size(); ++i)
      parameters[i] = 1.5 * std::sin(0.7 * static_cast<double>(i));
    deformation->setParameters(parameters);
    return deformation;
  }

  void gradientPass(benchmark::State& state)
  {
    {
      Log::ScopedCapture quiet; // a repeated registration of the measures is refused with a log line
      RegAlgorithmFactory::registerSimilarityMeasures();
    }
    int const model = static_cast<int>(state.range(0));
    int const n = static_cast<int>(state.range(1));
    Benchmarks::WarpedPhantomVolumes v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 2.0);
    SharedImage& fixed = *v.fixed->get(0);
    SharedImage& moving = *v.moving->get(0);
    std::shared_ptr<ParametricDeformation> const deformation = deformationOf(model, fixed, moving);
    SimilarityMeasureFactory factory(SimilarityMeasureFactory::NCC, Device::CPU);
    std::unique_ptr<SimilarityMeasureImpl> const measure = factory.generate(&fixed, &moving);
    std::string reason;
    std::unique_ptr<SimilarityGradientPass> const pass =
        measure ? SimilarityGradientPass::create(*measure, *deformation, reason) : nullptr;
    if (!pass)
      return state.SkipWithError(("no gradient pass: " + reason).c_str());
    std::vector<double> parameters;
    deformation->parameters(parameters);
    std::vector<double> gradient(parameters.size());
    Eigen::Matrix4d const worldToPixel = moving.worldToPixelMatrix();
    for (auto _ : state)
      measureWeight(state, n, static_cast<double>(n) * n * n, pass->workPerPixel(),
                    [&] { pass->evaluate(worldToPixel, parameters.data(), {}, gradient.data()); });
  }
  void overlap(benchmark::State& state)
  {
    int const model = static_cast<int>(state.range(0));
    int const n = static_cast<int>(state.range(1));
    Benchmarks::WarpedPhantomVolumes v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 2.0);
    SharedImage& fixed = *v.fixed->get(0);
    SharedImage& moving = *v.moving->get(0);
    std::shared_ptr<ParametricDeformation> const deformation =
        model < 0 ? nullptr : deformationOf(model, fixed, moving);
    ImageContent const fixedContent(*fixed.mem());
    ImageContent const movingContent(*moving.mem());
    Eigen::Matrix4d const fixedPixelToWorld = fixed.pixelToWorldMatrix();
    Eigen::Matrix4d const worldToMovingPixel = moving.worldToPixelMatrix();
    Eigen::Matrix4d const pose = worldToMovingPixel * fixedPixelToWorld;
    auto const mapped = [&](Eigen::Vector3d const& p) -> Eigen::Vector3d
    {
      Eigen::Vector3d const world = (fixedPixelToWorld * p.homogeneous()).head<3>();
      return (worldToMovingPixel * deformation->displacePoint(world).homogeneous()).head<3>();
    };
    double const codeWeight = deformation ? ContentOverlap::kDeformedSampleWork : ContentOverlap::kMatrixSampleWork;
    for (auto _ : state)
      measureWeight(state, n, static_cast<double>(fixedContent.samples().size()), codeWeight,
                    [&]
                    {
                      ContentOverlap const o =
                          deformation ? contentOverlap(fixedContent, movingContent, mapped, pose, codeWeight)
                                      : contentOverlap(fixedContent, movingContent, pose);
                      benchmark::DoNotOptimize(o.share);
                    });
  }
} // namespace

BENCHMARK(light)->Arg(64)->Arg(128)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(greedyForce)->Arg(64)->Arg(128)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// Arguments: model (0 ffd, 1 tps27, 2 tps125, 3 ffd turned), size.
BENCHMARK(gradientPass)
    ->ArgsProduct({{0, 1, 2, 3}, {64}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// Arguments: model (-1 the pose alone, else as gradientPass), size.
BENCHMARK(overlap)
    ->Name("contentOverlap")
    ->ArgsProduct({{-1, 0, 1, 3}, {128}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
