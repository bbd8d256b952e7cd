// SPDX-License-Identifier: Apache-2.0
// The poly-rigid deformation on the test phantom (a body with two inner structures, three segments), wall time:
//   cachePass          one refill of both displacement caches for a 128³ reference (GPU, glFinish included); beside
//                      it a plain loop evaluating the same Backwards blend on the CPU over the primary cache's grid
//                      (one thread), and "ratioToOneThreadCpuLoop" is GPU time / loop time: a GPU path has no
//                      hand-written loop of the same work on the same device, so the quotient compares the two
//                      devices and is named for it (the GPU's value is not read back, so the values are not compared).
//   evaluation         one cost evaluation of a 128³ pair: new segment parameters (label frames and distance volumes
//                      follow, caches dirty), the GPU warp through the include and the GPU NCC.
//   registration       a whole registration of a 64³ pair with model "Poly Rigid" (GPU NCC, default optimiser);
//                      counters: "evaluations", and the worse of the two structures' final errors "errorMm" (at the
//                      structure's centre) and "errorDeg".
//   chamfer            the chamfer distance transform of a 128³ mask (3 × 3 × 3 steps); its baseline is the same two
//                      passes written out for the 13 fixed neighbours (both on one thread), "ratio" = transform time
//                      / loop time; the centre distances must agree.
#include "../Tests/Reg/core/PolyRigidTestSupport.h"

#include "BaselineComparison.h"
#include "Unavailable.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/core/PolyRigidImageRegistration.h"
#include "Reg/features/PolyRigidDeformationAlgorithm.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/measures/SimilarityMeasureImpl.h"

#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/optimization/Optimizer.h"
#include "TarvonixLib/processing/DistanceTransform.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/OpenGL.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <limits>

using namespace Tarvonix;

namespace
{
  Testing::SegmentPhantom const g_phantom;
  // The structures' motions from the fixed to the moving image.
  std::array<Eigen::Matrix4d, 2> const g_motions{
      Testing::motionAbout(g_phantom.left.centre(), {2.5, -2.0, 3.0}, {3.0, -2.0, 2.5}),
      Testing::motionAbout(g_phantom.right.centre(), {-3.0, 2.0, -2.0}, {-2.5, 3.0, -3.5})};

  /// The GL context and the plugin's shaders for one benchmark; false (skipped) without a context.
  struct GlSession
  {
    std::unique_ptr<Repository_TarvonixReg> repository;
    bool start(benchmark::State& state)
    {
      auto& contexts = GL::ContextManager::get();
      if (!contexts.isAvailable() || !contexts.makeCurrent())
      {
        Bench::skipUnavailable(state, "no OpenGL context");
        return false;
      }
      repository = std::make_unique<Repository_TarvonixReg>();
      Resource::addRepository(repository.get());
      Log::ScopedCapture quiet;
      RegAlgorithmFactory::registerSimilarityMeasures();
      RegAlgorithmFactory::registerTransformationModels();
      return true;
    }
  };

  /// Spacing that puts the phantom's body into a cube of n voxels.
  double spacingFor(int n)
  {
    return 96.0 / n;
  }

  std::unique_ptr<SharedImageSet> fixedImage(int n)
  {
    return Testing::sampledSet<float>(Eigen::Vector3i::Constant(n), spacingFor(n),
                                      [](Eigen::Vector3d const& p) { return g_phantom.intensityAt(p); });
  }

  /// The moving image: each structure moved by its motion, the body staying.
  std::unique_ptr<SharedImageSet> movingImage(int n)
  {
    auto const before = [](std::size_t i, Eigen::Vector3d const& q)
    { return Eigen::Vector3d((g_motions[i].inverse() * q.homogeneous()).head<3>()); };
    return Testing::sampledSet<float>(Eigen::Vector3i::Constant(n), spacingFor(n),
                                      [&](Eigen::Vector3d const& q)
                                      { return g_phantom.intensityAt(q, before(0, q), before(1, q)); });
  }

  std::unique_ptr<SharedImageSet> movingLabels(int n)
  {
    auto set = Testing::sampledSet<unsigned char>(
        Eigen::Vector3i::Constant(n), spacingFor(n),
        [](Eigen::Vector3d const& q)
        {
          if (g_phantom.left.contains((g_motions[0].inverse() * q.homogeneous()).head<3>()))
            return 2;
          if (g_phantom.right.contains((g_motions[1].inverse() * q.homogeneous()).head<3>()))
            return 3;
          return g_phantom.body.contains(q) ? 1 : 0;
        });
    set->setModality(Data::LabelMap);
    return set;
  }

  /// Moves segment `s` of the deformation by a small translation that alternates, so that every call dirties the
  /// caches.
  void nudge(GlPolyRigidDeformation& deformation, int call)
  {
    std::vector<double> p = deformation.parameters();
    p[6] = (call % 2 == 0) ? 0.25 : -0.25;
    deformation.setParameters(p);
  }

  void cachePass(benchmark::State& state)
  {
    GlSession session;
    if (!session.start(state))
      return;
    int const n = 128;
    auto image = fixedImage(n);
    auto labels = movingLabels(n);
    PolyRigidDeformationAlgorithm algorithm(*image, *labels, nullptr);
    algorithm.compute();
    auto* deformation = dynamic_cast<GlPolyRigidDeformation*>(image->deformation(-1));
    GL::ImageProgram program("TarvonixReg/ComputePolyRigidDefDistVol.frag", std::string(), false,
                             GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::OnNextUse);
    program.addAbstractIncludeDefinition(*deformation, GL::Program::Compilation::OnNextUse);
    int call = 0;
    SharedImage const& grid = deformation->primaryCache->displacementField();
    std::int64_t const voxels = static_cast<std::int64_t>(grid.descriptor().numberOfPixels());
    Bench::compareWithBaseline(
        state, voxels, 1,
        [&]
        {
          nudge(*deformation, call++);
          deformation->setIncludeArguments(program, image->get(0), "deform");
          glFinish();
          return 0.0;
        },
        [&]
        {
          Eigen::Vector3i const size = grid.descriptor().size();
          double sum = 0.0;
          for (int z = 0; z < size.z(); ++z)
            for (int y = 0; y < size.y(); ++y)
              for (int x = 0; x < size.x(); ++x)
                sum += Testing::backwardsOnCpu(*deformation, grid.pixelToWorld(Eigen::Vector3d(x, y, z))).x();
          return sum;
        },
        Bench::Agreement::notCompared(), "ratioToOneThreadCpuLoop");
  }

  void evaluation(benchmark::State& state)
  {
    GlSession session;
    if (!session.start(state))
      return;
    int const n = 128;
    auto fixed = fixedImage(n);
    auto moving = movingImage(n);
    auto labels = movingLabels(n);
    PolyRigidDeformationAlgorithm algorithm(*moving, *labels, nullptr);
    algorithm.compute();
    auto* deformation = dynamic_cast<GlPolyRigidDeformation*>(moving->deformation(-1));
    ImageTransformer transformer(fixed->get(0), moving->get(0));
    SimilarityMeasureFactory factory(SimilarityMeasureFactory::NCC, Device::GL);
    std::unique_ptr<SimilarityMeasureImpl> measure = factory.generate(fixed->get(0), moving->get(0));
    if (!measure)
    {
      state.SkipWithError("no GPU NCC");
      return;
    }
    int call = 0;
    double value = 0.0;
    for (auto _ : state)
    {
      nudge(*deformation, call++);
      unsigned long count = 0;
      value = measure->compute(&transformer, &count);
      glFinish();
    }
    state.counters["ncc"] = value;
    state.SetItemsProcessed(state.iterations() * n * n * n);
  }

  void registration(benchmark::State& state)
  {
    GlSession session;
    if (!session.start(state))
      return;
    int const n = 64;
    auto fixed = fixedImage(n);
    int evaluations = 0;
    double worstMm = 0.0, worstDeg = 0.0;
    for (auto _ : state)
    {
      state.PauseTiming();
      auto moving = movingImage(n);
      auto labels = movingLabels(n);
      Log::ScopedCapture quiet;
      state.ResumeTiming();
      PolyRigidDeformationAlgorithm algorithm(*moving, *labels, nullptr);
      algorithm.compute();
      PolyRigidImageRegistration model(fixed.get(), moving.get());
      model.initializeTransformationModel();
      model.compute();
      evaluations = model.optimizer()->numberOfEvaluations();
      worstMm = worstDeg = 0.0;
      std::array<Eigen::Vector3d, 2> const centres{g_phantom.left.centre(), g_phantom.right.centre()};
      for (std::size_t i = 0; i < 2; ++i)
      {
        Eigen::Matrix4d const found = algorithm.currentMatrices()[i + 1] * algorithm.initialMatrices()[i + 1].inverse();
        Eigen::Matrix4d const roundTrip = found * g_motions[i];
        worstMm = std::max(worstMm, ((roundTrip * centres[i].homogeneous()).head<3>() - centres[i]).norm());
        double const cosine = std::clamp(0.5 * (roundTrip.topLeftCorner<3, 3>().trace() - 1.0), -1.0, 1.0);
        worstDeg = std::max(worstDeg, std::acos(cosine) * 180.0 / M_PI);
      }
    }
    state.counters["evaluations"] = evaluations;
    state.counters["errorMm"] = worstMm;
    state.counters["errorDeg"] = worstDeg;
  }

  /// The two chamfer passes for the 13 fixed preceding neighbours, written out (the baseline).
  double plainChamfer(TypedImage<unsigned char> const& mask, std::vector<float>& distance)
  {
    Eigen::Vector3i const size = mask.descriptor().size();
    Eigen::Vector3d const s = mask.descriptor().spacing;
    long const w = size.x(), h = size.y(), d = size.z();
    float const far = std::numeric_limits<float>::max();
    distance.resize(static_cast<std::size_t>(w * h * d));
    for (std::size_t i = 0; i < distance.size(); ++i)
      distance[i] = mask.pointer()[i] != 0 ? 0.0f : far;
    for (int sign : {+1, -1})
      for (long z = sign > 0 ? 0 : d - 1; z >= 0 && z < d; z += sign)
        for (long y = sign > 0 ? 0 : h - 1; y >= 0 && y < h; y += sign)
          for (long x = sign > 0 ? 0 : w - 1; x >= 0 && x < w; x += sign)
          {
            float& here = distance[static_cast<std::size_t>((z * h + y) * w + x)];
            for (int dz = -1; dz <= 0; ++dz)
              for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                  if (dz == 0 && (dy > 0 || (dy == 0 && dx >= 0)))
                    continue;
                  long const nx = x + sign * dx, ny = y + sign * dy, nz = z + sign * dz;
                  if (nx < 0 || ny < 0 || nz < 0 || nx >= w || ny >= h || nz >= d)
                    continue;
                  float const there = distance[static_cast<std::size_t>((nz * h + ny) * w + nx)];
                  float const step = static_cast<float>(
                      std::sqrt(dx * dx * s.x() * s.x() + dy * dy * s.y() * s.y() + dz * dz * s.z() * s.z()));
                  if (there != far && there + step < here)
                    here = there + step;
                }
          }
    return distance[distance.size() / 2];
  }

  void chamfer(benchmark::State& state)
  {
    int const n = 128;
    auto labels = Testing::labelMapOf(g_phantom, Eigen::Vector3i::Constant(n), spacingFor(n));
    auto const& mask = dynamic_cast<TypedImage<unsigned char> const&>(*labels->mem(0));
    std::vector<float> baseline;
    Bench::compareWithBaseline(
        state, static_cast<std::int64_t>(n) * n * n, 1,
        [&]
        {
          std::unique_ptr<TypedImage<float>> distance = DistanceTransform::computeChamfer(mask, false, false, 0);
          return static_cast<double>(distance->pointer()[distance->descriptor().numberOfPixels() / 2]);
        },
        [&] { return plainChamfer(mask, baseline); }, Bench::Agreement::within(1e-6));
  }
} // namespace

BENCHMARK(cachePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(evaluation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(registration)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(chamfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
