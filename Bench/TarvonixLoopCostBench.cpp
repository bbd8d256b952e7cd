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
// The other weighted loops, by kind (ROW/N: the row's argument, then the size; each row per element of its loop):
// - copy/ROW/N, copies and conversions of an N³ volume: 0 `DenseInputCheck::scaledFloatCopy` of a 16-bit volume, 1
//   `VoxelValueSurvey::of`, 2 `SimilarityMeasureDotProduct::splitChannels` (6 channels), 3 `LC2::fillLC2Aux` (a
//   value), 4 `ML::volumeOf`.
// - meshVolume/ROW/N, a sphere's volumes: 0 `MeshVolumes::insideLabels`; 1 `MeshVolumes::signedDistance`, whose
//   exact distances in the band dwarf its loop over the voxels beyond (the weight bounds the loop's from above).
// - expression/ROW/N, image expressions: 0 `b · 0.75 + c`, 1 `exp(−a / b.clamp(0.5, 4))`, 2 a float volume's sum, 3
//   a four-channel sum of weighted world coordinates.
// - sums/ROW/N: 0 `RegistrationInitAlgorithm::centerOfMass` (a voxel), 1 `PointDistanceReg::evaluate` (a point), 2
//   the mutual information's table merge (a cell of 256 × 256).
// - miCount/ROW/N, the mutual information's counting (a fixed pixel): 0 general pass with the smooth histogram, 1
//   with hard bins, 2 the typed pass.
// - window/ROW/N, window sums: 0 `SelfSimilarity` (a neighbour), 1 the CPU SSIM (a neighbour), 2 `LC2::compute` (a
//   window sum), 3 `GlFilterSet::computeOnCpu` (a tap), 4 `ML::gaussianSmooth` (a tap), 5
//   `DistanceTransform::computeExact` (a voxel of an axis's pass).
// - perVoxel/ROW/N: 0 `ML::DisaDescriptor::compute` per voxel, beside the code's weights of its own loops (its
//   smoothing, timed by window/4, is most of its time; a profile splits the rest among the loops), 1
//   `ML::normaliseVoxels` (a value), 2 `MeshVolumeRegistrationAlgorithm::computeGradientMagnitude` per voxel (the
//   gradient's loop is most of it; the magnitude's loop a twentieth).
// - invert/ROW/N: `InvertDeformationAlgorithm::invert` per query, 0 through a free-form grid, 1 a dense field.
// - freeFormBlend/ROW/N: `SeparableFreeFormJacobian` 0 `setParameters` (a cell and slice), 1 `finishGradient` (a
//   row and grid column).
// - featureMaps/ROW/N: `FeatureMapsCpuEvaluator::evaluate` per entry and channel or derivative, 0 one parameter
//   vector, 1 eight.
//
// The weights are the same on any machine to within the spread of its cache and vector units; the code's weights
// round them. Built, run by ctest on its quickest rows.
#include "WarpedPhantomVolumes.h"

#include "../Tests/TarvonixLib/MeshTestSupport.h"

#include "Reg/core/DisplacementJacobian.h"
#include "Reg/core/FreeFormJacobian.h"
#include "Reg/core/ImageContent.h"
#include "Reg/core/ImageTransformer.h"
#include "Reg/core/SimilarityGradientPass.h"
#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/CpuImageChannel.h"
#include "Reg/dense/DenseInputCheck.h"
#include "Reg/dense/GreedyDemonsImageRegistration.h"
#include "Reg/dense/GreedyLnccForceCpu.h"
#include "Reg/dense/VoxelValueSurvey.h"
#include "Reg/expressions/ImageMath.h"
#include "Reg/features/FeatureMapsCpuEvaluator.h"
#include "Reg/features/RegistrationInitAlgorithm.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/measures/SelfSimilarity.h"
#include "Reg/measures/SimilarityMeasureDotProduct.h"
#include "Reg/measures/SimilarityMeasureFactory.h"
#include "Reg/measures/SimilarityMeasureImpl.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasureSSIM_CPU.h"
#include "Reg/surfaces/MeshVolumeRegistrationAlgorithm.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/deformations/GlTPSDeformation.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/DistanceTransform.h"
#include "TarvonixLib/processing/GlFilterSet.h"
#include "TarvonixLib/processing/ImageSampling.h"
#include "TarvonixLib/processing/InvertDeformationAlgorithm.h"
#include "TarvonixLib/processing/LC2.h"
#include "TarvonixLib/processing/MeshVolumes.h"
#include "TarvonixLib/processing/PointDistanceReg.h"

#include "TarvonixML/DisaDescriptor.h"
#include "TarvonixML/ImageVolume.h"
#include "TarvonixML/VolumeFilters.h"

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

  // Copies and conversions: an element read, converted or compared, and stored.

  /// A 16-bit copy of the N³ phantom (a scanner's element type).
  std::shared_ptr<SharedImage> shortVolume(int n)
  {
    Benchmarks::WarpedPhantomVolumes const v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 0.0);
    auto const& source = dynamic_cast<TypedImage<float> const&>(*v.fixed->get(0)->mem());
    auto copy = TypedImage<unsigned short>::create(n, n, n);
    for (std::size_t i = 0; i < source.descriptor().numberOfElements(); ++i)
      copy->pointer()[i] = static_cast<unsigned short>(std::lround(std::max(0.0f, source.pointer()[i]) * 300.0f));
    return std::make_shared<SharedImage>(std::move(copy));
  }

  /// Rows by argument: 0 `DenseInputCheck::scaledFloatCopy` of a 16-bit volume, 1 `VoxelValueSurvey::of` of it, 2
  /// `SimilarityMeasureDotProduct::splitChannels` of a 6-channel float volume, 3 `LC2::createLC2Aux` of a 2-channel
  /// float and a 16-bit volume (three values a pixel), 4 `ML::volumeOf` of the 16-bit volume; per element.
  void copy(benchmark::State& state)
  {
    int const row = static_cast<int>(state.range(0));
    int const n = static_cast<int>(state.range(1));
    std::shared_ptr<SharedImage> const shorts = shortVolume(n);
    auto const voxels = static_cast<double>(n) * n * n;
    auto features = TypedImage<float>::create(n, n, n, 6);
    auto pair = TypedImage<float>::create(n, n, n, 2);
    for (std::size_t i = 0; i < features->descriptor().numberOfElements(); ++i)
      features->pointer()[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
    for (std::size_t i = 0; i < pair->descriptor().numberOfElements(); ++i)
      pair->pointer()[i] = static_cast<float>(std::cos(0.001 * static_cast<double>(i)));
    SharedImage featureImage(std::move(features));
    auto const& shortPixels = static_cast<TypedImage<unsigned short> const&>(*shorts->mem());
    std::unique_ptr<TypedImage<float>> combined;
    for (auto _ : state)
      switch (row)
      {
      case 0:
        measureWeight(state, n, voxels, DenseInputCheck::kCopyWork,
                      [&] { benchmark::DoNotOptimize(DenseInputCheck::scaledFloatCopy(*shorts, 3)); });
        break;
      case 1:
        measureWeight(state, n, voxels, VoxelValueSurvey::kWorkPerElement,
                      [&] { benchmark::DoNotOptimize(VoxelValueSurvey::of(*shorts)); });
        break;
      case 2:
        measureWeight(state, n, 6 * voxels, SimilarityMeasureDotProduct::kSplitWork,
                      [&] { benchmark::DoNotOptimize(SimilarityMeasureDotProduct::splitChannels(&featureImage)); });
        break;
      case 3:
        measureWeight(state, n, 3 * voxels, LC2::kCombineWorkPerValue,
                      [&] { benchmark::DoNotOptimize(LC2::fillLC2Aux(*pair, shortPixels, combined)); });
        break;
      default:
        measureWeight(state, n, voxels, ML::kConversionWork,
                      [&] { benchmark::DoNotOptimize(ML::volumeOf(shortPixels)); });
        break;
      }
  }

  /// A sphere of radius 0.4 N voxels on an N³ grid: 2 · 64 · 128 faces.
  struct SphereGrid
  {
    explicit SphereGrid(int n)
      : mesh(Testing::makeSphere(0.4 * n * kSpacingMm, 64, 128))
      , grid(*MeshVolumes::gridOf(*mesh, kSpacingMm, static_cast<int>(0.1 * n), PixelType::UnsignedByte))
    {
    }
    std::unique_ptr<Mesh> mesh;
    ImageDescriptorWorld grid;
  };

  /// A sphere's volumes on an N³ grid, per voxel: 0 `MeshVolumes::insideLabels` (the rows' crossings are found per
  /// face before the loop, a small part of the work), 1 `MeshVolumes::signedDistance` (whose loop over the voxels
  /// beyond the band, a copy each, is a small part of the work: its weight bounds the loop's from above).
  void meshVolume(benchmark::State& state)
  {
    int const row = static_cast<int>(state.range(0));
    int const n = static_cast<int>(state.range(1));
    SphereGrid const sphere(n);
    auto const voxels = static_cast<double>(sphere.grid.descriptor.numberOfPixels());
    std::unique_ptr<TypedImage<unsigned char>> const inside = MeshVolumes::insideLabels(*sphere.mesh, sphere.grid);
    for (auto _ : state)
      if (row == 0)
        measureWeight(state, n, voxels, MeshVolumes::kInsideFillWork,
                      [&] { benchmark::DoNotOptimize(MeshVolumes::insideLabels(*sphere.mesh, sphere.grid)); });
      else
        measureWeight(state, n, voxels, MeshVolumes::kBandFillWork,
                      [&]
                      { benchmark::DoNotOptimize(MeshVolumes::signedDistance(*sphere.mesh, sphere.grid, *inside)); });
  }

  // Image expressions: an element of the destination evaluated and stored, or of a sum.

  /// Rows by argument: 0 `b · 0.75 + c` into a float volume, 1 `exp(−a / b.clamp(0.5, 4))`, 2 the sum of a float
  /// volume, 3 the weighted first moments (world coordinates times a volume, four channels) summed; per element of
  /// the destination or the sum.
  void expression(benchmark::State& state)
  {
    using namespace ImageMath;
    int const row = static_cast<int>(state.range(0));
    int const n = static_cast<int>(state.range(1));
    Benchmarks::WarpedPhantomVolumes const v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 2.0);
    SharedImage& a = *v.fixed->get(0);
    SharedImage& b = *v.moving->get(0);
    std::unique_ptr<SharedImage> const target = a.clone();
    auto const voxels = static_cast<double>(n) * n * n;
    Array<SharedImage> destination(*target);
    Array<SharedImage> const first(a);
    Array<SharedImage> const second(b);
    auto const coordinates = makeCoordinates(a, CoordinateType::World);
    auto const moments = combineChannels(coordinates, 1.0) * internal::broadcast(Array<SharedImage>(b), 4);
    for (auto _ : state)
      switch (row)
      {
      case 0:
        measureWeight(state, n, voxels, internal::kElementWork, [&] { destination = second * 0.75 + first; });
        break;
      case 1:
        measureWeight(state, n, voxels, internal::kElementWork,
                      [&] { destination = exp(-first / second.clamp(0.5, 4.0)); });
        break;
      case 2:
        measureWeight(state, n, voxels, internal::kSumWork, [&] { benchmark::DoNotOptimize(first.sum()); });
        break;
      default:
        measureWeight(state, n, 4 * voxels, internal::kSumWork, [&] { benchmark::DoNotOptimize(moments.sum()); });
        break;
      }
  }

  // Sums over voxels, points or table cells.

  /// Rows by argument: 0 `RegistrationInitAlgorithm::centerOfMass` of the phantom, per voxel; 1
  /// `PointDistanceReg::evaluate` of N³ / 8 points on the phantom as a map, per point; 2 the mutual information's
  /// table merge (`SimilarityMeasureMI_CPU::computeHistograms` of two one-voxel images into 256 × 256 bins), per
  /// cell of one thread's table.
  void sums(benchmark::State& state)
  {
    int const row = static_cast<int>(state.range(0));
    int const n = static_cast<int>(state.range(1));
    Benchmarks::WarpedPhantomVolumes const v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 2.0);
    SharedImage& fixed = *v.fixed->get(0);
    auto const voxels = static_cast<double>(n) * n * n;
    if (row == 0)
    {
      for (auto _ : state)
        measureWeight(state, n, voxels, RegistrationInitAlgorithm::kCentreWorkPerVoxel,
                      [&] { benchmark::DoNotOptimize(RegistrationInitAlgorithm::centerOfMass(fixed)); });
      return;
    }
    if (row == 1)
    {
      PointDistanceReg distance(static_cast<TypedImage<float> const&>(*fixed.mem()));
      distance.setLinearInterpolation(true);
      for (int i = 0; i < n * n * n / 8; ++i)
        distance.points().emplace_back(std::fmod(0.37 * i, n * kSpacingMm * 0.9), std::fmod(0.53 * i, n * kSpacingMm),
                                       std::fmod(0.71 * i, n * kSpacingMm));
      double const x[6] = {0.5, -0.3, 0.2, 0.01, 0.02, -0.01};
      for (auto _ : state)
        measureWeight(state, n, static_cast<double>(distance.points().size()), PointDistanceReg::kWorkPerPoint,
                      [&] { benchmark::DoNotOptimize(distance.evaluate(6, x, nullptr)); });
      return;
    }
    auto one = [](float value)
    {
      auto image = TypedImage<float>::create(1, 1, 1);
      image->pointer()[0] = value;
      return std::make_unique<SharedImage>(std::move(image));
    };
    std::unique_ptr<SharedImage> const a = one(1.0f);
    std::unique_ptr<SharedImage> const b = one(2.0f);
    SimilarityMeasureMI_CPU measure(a.get(), b.get());
    measure.setSmoothHistogram(false);
    auto joint = TypedImage<unsigned int>::create(256, 256, 1, 1);
    for (auto _ : state)
      measureWeight(state, n, 256.0 * 256.0, SimilarityMeasureMI_CPU::kMergeWorkPerCell,
                    [&] { measure.computeHistograms(*a->mem(), *b->mem(), nullptr, *joint); });
  }

  /// The mutual information's counting of the N³ pair, per fixed pixel: 0 the general pass through the pair's
  /// transformer with the smooth histogram (the default), 1 the same with hard bins, 2 the typed pass of 16-bit
  /// copies on one grid.
  void miCount(benchmark::State& state)
  {
    int const row = static_cast<int>(state.range(0));
    int const n = static_cast<int>(state.range(1));
    Benchmarks::WarpedPhantomVolumes v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 2.0);
    SharedImage* const fixed = v.fixed->get(0);
    SharedImage* const moving = v.moving->get(0);
    moving->setMatrix(turn(n) * moving->matrix());
    std::shared_ptr<SharedImage> const fixed16 = shortVolume(n);
    std::shared_ptr<SharedImage> const moving16 = shortVolume(n);
    ImageTransformer const transformer(fixed, moving);
    auto const voxels = static_cast<double>(n) * n * n;
    SimilarityMeasureMI_CPU general(fixed, moving);
    general.setSmoothHistogram(row == 0);
    SimilarityMeasureMI_CPU typed(fixed16.get(), moving16.get());
    typed.setSmoothHistogram(false);
    for (auto _ : state)
      if (row < 2)
        measureWeight(state, n, voxels,
                      row == 0 ? SimilarityMeasureMI_CPU::kSmoothCountWork : SimilarityMeasureMI_CPU::kHardCountWork,
                      [&] { benchmark::DoNotOptimize(general.compute(&transformer)); });
      else
        measureWeight(state, n, voxels, SimilarityMeasureMI_CPU::kTypedCountWork,
                      [&] { benchmark::DoNotOptimize(typed.compute(nullptr)); });
  }

  // Window sums: an element is a neighbour of a window, a tap of a kernel or a window's sum.

  /// Rows by argument: 0 `SelfSimilarity` (patch 1, 27 neighbours a pixel), 1 the CPU SSIM (radius 3, 343
  /// neighbours), 2 `LC2::compute` of a 3-channel volume (radius 3; ten window sums a pixel), 3
  /// `GlFilterSet::computeOnCpu` (half kernel 3: seven taps a voxel and axis), 4 `ML::gaussianSmooth` (σ 3 mm: nine
  /// taps a voxel and axis), 5 `DistanceTransform::computeExact` of a sphere's seeds (three axis passes a voxel).
  void window(benchmark::State& state)
  {
    int const row = static_cast<int>(state.range(0));
    int const n = static_cast<int>(state.range(1));
    Benchmarks::WarpedPhantomVolumes v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 2.0);
    SharedImage* const fixed = v.fixed->get(0);
    SharedImage* const moving = v.moving->get(0);
    auto const& fixedPixels = static_cast<TypedImage<float> const&>(*fixed->mem());
    auto const voxels = static_cast<double>(n) * n * n;
    switch (row)
    {
    case 0:
    {
      SelfSimilarity algorithm(*v.fixed);
      algorithm.setPatchSize(1);
      for (auto _ : state)
        measureWeight(state, n, 27 * voxels, SelfSimilarity::kWorkPerNeighbour,
                      [&]
                      {
                        algorithm.compute();
                        benchmark::DoNotOptimize(algorithm.takeOutput());
                      });
      return;
    }
    case 1:
    {
      SimilarityMeasureSSIM_CPU measure(fixed, moving);
      measure.setPatchSize(3);
      for (auto _ : state)
        measureWeight(state, n, 343 * voxels, SimilarityMeasureSSIM_CPU::kWorkPerNeighbour,
                      [&] { benchmark::DoNotOptimize(measure.compute(nullptr)); });
      return;
    }
    case 2:
    {
      auto combined = TypedImage<float>::create(n, n, n, 3);
      auto const& moved = static_cast<TypedImage<float> const&>(*moving->mem());
      for (std::size_t i = 0; i < moved.descriptor().numberOfPixels(); ++i)
      {
        combined->pointer()[3 * i] = fixedPixels.pointer()[i];
        combined->pointer()[3 * i + 1] = fixedPixels.pointer()[i] * fixedPixels.pointer()[i];
        combined->pointer()[3 * i + 2] = moved.pointer()[i];
      }
      for (auto _ : state)
        measureWeight(state, n, 10 * voxels, LC2::kWorkPerWindowSum,
                      [&] { benchmark::DoNotOptimize(LC2::compute(3, combined.get())); });
      return;
    }
    case 3:
    {
      GlFilterSet filter(GlFilterSet::Smoothing);
      filter.setHalfKernelSize(3);
      for (auto _ : state)
        measureWeight(state, n, 3 * 7 * voxels, GlFilterSet::kCpuWorkPerTap,
                      [&] { benchmark::DoNotOptimize(filter.computeOnCpu(fixedPixels)); });
      return;
    }
    case 4:
    {
      ML::Volume const volume = ML::volumeOf(fixedPixels);
      ML::Volume smoothed;
      for (auto _ : state)
        measureWeight(state, n, 3 * 9 * voxels, ML::kSmoothingWorkPerTap,
                      [&]
                      {
                        smoothed = volume;
                        ML::gaussianSmooth(smoothed, 3.0 * kSpacingMm);
                      });
      return;
    }
    default:
    {
      SphereGrid const sphere(n);
      std::unique_ptr<TypedImage<unsigned char>> const inside = MeshVolumes::insideLabels(*sphere.mesh, sphere.grid);
      // The surface's voxels: inside with a neighbour along x outside.
      TypedImage<unsigned char> seeds(*inside);
      for (std::size_t i = 1; i < seeds.descriptor().numberOfPixels(); ++i)
        seeds.pointer()[i] = inside->pointer()[i] != inside->pointer()[i - 1] ? 1 : 0;
      for (auto _ : state)
        measureWeight(state, n, 3.0 * static_cast<double>(seeds.descriptor().numberOfPixels()),
                      DistanceTransform::kExactWorkPerVoxel,
                      [&] { benchmark::DoNotOptimize(DistanceTransform::computeExact(seeds, false, 0)); });
      return;
    }
    }
  }

  // Per-voxel work of several operations each.

  /// Rows by argument: 0 `ML::DisaDescriptor::compute` (its own loops and the smoothing of its channels), per voxel;
  /// 1 `ML::normaliseVoxels` of its eight channels, per value; 2
  /// `MeshVolumeRegistrationAlgorithm::computeGradientMagnitude` (the range, the gradient and the magnitude), per
  /// voxel.
  void perVoxel(benchmark::State& state)
  {
    int const row = static_cast<int>(state.range(0));
    int const n = static_cast<int>(state.range(1));
    Benchmarks::WarpedPhantomVolumes v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 2.0);
    auto const& fixedPixels = static_cast<TypedImage<float> const&>(*v.fixed->get(0)->mem());
    auto const voxels = static_cast<double>(n) * n * n;
    ML::Volume const volume = ML::volumeOf(fixedPixels);
    ML::DisaDescriptor const disa;
    if (row == 0)
    {
      // What the code counts for the descriptor's own loops (two scales), without the smoothing's taps.
      double const codeWork = 2.0 * (ML::DisaDescriptor::kGradientWork + ML::DisaDescriptor::kTensorShapeWork +
                                     ML::DisaDescriptor::kPatchDistanceWork) +
                              ML::DisaDescriptor::kSelfSimilarityWork +
                              ML::DisaDescriptor::channels * ML::kNormaliseWorkPerValue;
      for (auto _ : state)
        measureWeight(state, n, voxels, codeWork, [&] { benchmark::DoNotOptimize(disa.compute(volume)); });
      return;
    }
    if (row == 1)
    {
      ML::Volume const descriptors = disa.compute(volume);
      ML::Volume work;
      for (auto _ : state)
        measureWeight(state, n, ML::DisaDescriptor::channels * voxels, ML::kNormaliseWorkPerValue,
                      [&]
                      {
                        work = descriptors;
                        ML::normaliseVoxels(work);
                      });
      return;
    }
    auto mesh = Testing::makeSphere(0.4 * n * kSpacingMm, 16, 24);
    MeshVolumeRegistrationAlgorithm algorithm(mesh.get(), v.fixed.get());
    for (auto _ : state)
      measureWeight(state, n, voxels, MeshVolumeRegistrationAlgorithm::kMagnitudeWork,
                    [&] { benchmark::DoNotOptimize(algorithm.computeGradientMagnitude()); });
  }

  /// `InvertDeformationAlgorithm::invert` on an N³ grid with every iteration run (11 queries a voxel), per query: 0
  /// through the free-form grid of gradientPass, 1 through a dense field on the volume's grid.
  void invert(benchmark::State& state)
  {
    int const row = static_cast<int>(state.range(0));
    int const n = static_cast<int>(state.range(1));
    Benchmarks::WarpedPhantomVolumes v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 2.0);
    SharedImage& fixed = *v.fixed->get(0);
    SharedImage& moving = *v.moving->get(0);
    std::shared_ptr<ParametricDeformation> const grid = deformationOf(0, fixed, moving);
    ImageDescriptor fieldDescriptor(PixelType::Float, n, n, n, 3);
    fieldDescriptor.setSpacing(Eigen::Vector3d::Constant(kSpacingMm), true);
    GlDenseDeformation dense(fieldDescriptor, fixed.matrix());
    if (auto* field = dynamic_cast<TypedImage<float>*>(dense.displacementField().mem()))
      for (std::size_t i = 0; i < field->descriptor().numberOfElements(); ++i)
        field->pointer()[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
    dense.displacementField().setDirtyMem();
    Deformation const& deformation = row == 0 ? static_cast<Deformation const&>(*grid) : dense;
    constexpr int kIterations = 10;
    for (auto _ : state)
      measureWeight(state, n, static_cast<double>(n) * n * n * (kIterations + 1),
                    InvertDeformationAlgorithm::kWorkPerQuery,
                    [&]
                    {
                      benchmark::DoNotOptimize(
                          InvertDeformationAlgorithm::invert(deformation, fixed.descriptorWorld(), kIterations, -1.0));
                    });
  }

  /// The separable free-form grid's blends on an N³ fixed grid (the grid of gradientPass, 9 points an axis), per
  /// element as the code counts them: 0 `setParameters` (a slice's blend of four grid layers, per grid cell and
  /// slice), 1 `finishGradient` (the sums along y, per fixed row and grid column, and the far smaller sums along z).
  void freeFormBlend(benchmark::State& state)
  {
    int const row = static_cast<int>(state.range(0));
    int const n = static_cast<int>(state.range(1));
    Benchmarks::WarpedPhantomVolumes v(Eigen::Vector3i::Constant(n), Eigen::Vector3d::Constant(kSpacingMm), 2.0);
    SharedImage& fixed = *v.fixed->get(0);
    SharedImage& moving = *v.moving->get(0);
    std::shared_ptr<ParametricDeformation> const grid = deformationOf(0, fixed, moving);
    FixedPixelGrid pixels;
    pixels.size = Eigen::Vector3i::Constant(n);
    pixels.pixelToWorld = fixed.pixelToWorldMatrix();
    std::unique_ptr<DisplacementJacobian> const jacobian = DisplacementJacobian::create(*grid, pixels, 1);
    if (!jacobian)
      return state.SkipWithError("no Jacobian for the grid");
    std::vector<double> parameters;
    grid->parameters(parameters);
    std::vector<double> gradient(parameters.size());
    Eigen::Vector3i const points = dynamic_cast<FreeFormDeformation const&>(*grid).gridSize();
    double const cellSlices = static_cast<double>(points.x()) * points.y() * n;
    double const rowColumns = static_cast<double>(n) * n * points.x();
    for (auto _ : state)
      if (row == 0)
        measureWeight(state, n, cellSlices, SeparableFreeFormJacobian::kBlendWork,
                      [&] { jacobian->setParameters(parameters.data()); });
      else
        measureWeight(state, n, rowColumns, SeparableFreeFormJacobian::kBlendWork,
                      [&] { jacobian->finishGradient(gradient.data()); });
  }

  /// `FeatureMapsCpuEvaluator::evaluate` of 12-channel N³ feature volumes (every voxel listed) and 6 pose
  /// derivatives, per entry and channel or derivative (18 an entry): 0 one parameter vector, 1 eight.
  void featureMaps(benchmark::State& state)
  {
    int const row = static_cast<int>(state.range(0));
    int const n = static_cast<int>(state.range(1));
    constexpr int kChannels = 12;
    constexpr int kPoses = 6;
    auto fixed = TypedImage<float>::create(n, n, n, kChannels);
    auto moving = TypedImage<float>::create(n, n, n, kChannels);
    for (std::size_t i = 0; i < fixed->descriptor().numberOfElements(); ++i)
    {
      fixed->pointer()[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
      moving->pointer()[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i) + 0.2));
    }
    std::vector<FeatureVoxelList::Entry> entries;
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
          entries.push_back(
              {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(z), 1.0f});
    double const elements = static_cast<double>(entries.size()) * (kChannels + kPoses);
    FeatureMapsCpuEvaluator const evaluator(*moving, *fixed, std::move(entries), true);
    int const vectors = row == 0 ? 1 : 8;
    std::vector<Eigen::Matrix4d> matrices;
    for (int b = 0; b < vectors; ++b)
      for (int m = 0; m < kPoses + 2; ++m)
      {
        Eigen::Matrix4d matrix = turn(n);
        matrix(0, 3) += 0.1 * b + 0.01 * m;
        matrices.push_back(matrix);
      }
    for (auto _ : state)
      measureWeight(state, n, vectors * elements, FeatureMapsCpuEvaluator::kWorkPerEntryTerm,
                    [&] { benchmark::DoNotOptimize(evaluator.evaluate(matrices, kPoses)); });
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
// Arguments: row (see each function), size.
BENCHMARK(copy)->ArgsProduct({{0, 1, 2, 3, 4}, {128}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(meshVolume)->ArgsProduct({{0, 1}, {128}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(expression)
    ->ArgsProduct({{0, 1, 2, 3}, {128}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(sums)->ArgsProduct({{0, 1, 2}, {128}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(miCount)->ArgsProduct({{0, 1, 2}, {128}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(window)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {64}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(perVoxel)->ArgsProduct({{0, 1, 2}, {64}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(invert)->ArgsProduct({{0, 1}, {48}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(freeFormBlend)->ArgsProduct({{0, 1}, {128}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(featureMaps)->ArgsProduct({{0, 1}, {48}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
