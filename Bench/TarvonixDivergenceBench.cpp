// SPDX-License-Identifier: Apache-2.0
// The divergence display's recomputation: the divergence panel rebuilds its map of a 128³ poly-rigid displacement
// field on the GPU each time the deformation's caches are refilled. Times one update (the cache signal through the
// panel's forward difference into the half-float map, until the GPU is done) beside its baseline, the same forward
// difference over the spacing as a plain OpenMP loop on the CPU; prints ms_per_update, baseline_ms_per_update and
// their quotient ratioToOpenMpCpuLoop (GPU against CPU: it compares the devices, not a kernel with a loop of the same
// work on one). The GL renderer is the label (llvmpipe on the build machines, so "GPU" times are CPU rasteriser times
// there).
#include "Unavailable.h"

#include "Reg/core/GlPolyRigidDeformation.h"
#include "Reg/dense/DeformationDivergenceAlgorithm.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/gui/DeformationDivergenceController.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/OpenGL.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

using namespace Tarvonix;

namespace
{
  constexpr int kSize = 128;

  QApplication& application()
  {
    static int argc = 1;
    static char name[] = "TarvonixDivergenceBench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
  }

  /// A smooth three-channel field of kSize³ voxels.
  std::shared_ptr<SharedImage> smoothField(Eigen::Vector3d const& spacing)
  {
    auto image = TypedImage<float>::create(kSize, kSize, kSize, 3);
    image->setSpacing(spacing, true);
    float* p = image->pointer();
    for (int z = 0; z < kSize; ++z)
      for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
        {
          *p++ = static_cast<float>(std::sin(0.05 * x) * std::cos(0.03 * y));
          *p++ = static_cast<float>(std::cos(0.04 * y + 0.02 * z));
          *p++ = static_cast<float>(std::sin(0.06 * z) * 0.5);
        }
    return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(image)));
  }

  /// The baseline: the forward-difference divergence, written as a plain loop.
  void plainDivergence(TypedImage<float> const& field, Eigen::Vector3d const& spacing, std::vector<float>& out)
  {
    int const n = kSize - 1;
    float const* u = field.pointer();
    auto at = [&](int x, int y, int z, int c)
    { return u[((static_cast<std::size_t>(z) * kSize + y) * kSize + x) * 3 + static_cast<std::size_t>(c)]; };
#pragma omp parallel for
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
          out[(static_cast<std::size_t>(z) * n + y) * n + x] = static_cast<float>(
              (at(x + 1, y, z, 0) - at(x, y, z, 0)) / spacing[0] + (at(x, y + 1, z, 1) - at(x, y, z, 1)) / spacing[1] +
              (at(x, y, z + 1, 2) - at(x, y, z, 2)) / spacing[2]);
  }

  void BM_DivergenceUpdate(benchmark::State& state)
  {
    application();
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable() || !contexts.makeCurrent())
    {
      Bench::skipUnavailable(state, "no OpenGL context");
      return;
    }
    Repository_TarvonixReg repository;
    Resource::addRepository(&repository);
    state.SetLabel(reinterpret_cast<char const*>(glGetString(GL_RENDERER)));

    Eigen::Vector3d const spacing(1.0, 1.5, 2.0);
    auto image = std::make_unique<SharedImageSet>(smoothField(spacing));
    std::shared_ptr<GlPolyRigidDeformation> deformation;
    {
      Log::ScopedCapture quiet;
      deformation = std::make_shared<GlPolyRigidDeformation>(nullptr, *image, nullptr);
    }
    std::shared_ptr<SharedImage> const field = smoothField(spacing);
    deformation->primaryCache = std::make_shared<GlDenseDeformation>(field);
    deformation->secondaryCache = std::make_shared<GlDenseDeformation>(smoothField(spacing));
    image->setDeformation(deformation, -1);
    DeformationDivergenceAlgorithm algorithm(*image);
    auto panel = std::make_unique<DeformationDivergenceController>(&algorithm);
    panel->setMainWindowBase(nullptr);

    auto const& typed = static_cast<TypedImage<float> const&>(*field->mem());
    std::vector<float> baseline(static_cast<std::size_t>(kSize - 1) * (kSize - 1) * (kSize - 1));
    using Clock = std::chrono::steady_clock;
    double panelSeconds = 0.0, baselineSeconds = 0.0;
    for (auto _ : state)
    {
      auto const start = Clock::now();
      deformation->cacheUpdated.emitSignal();
      glFinish();
      panelSeconds += std::chrono::duration<double>(Clock::now() - start).count();

      state.PauseTiming();
      auto const baselineStart = Clock::now();
      plainDivergence(typed, spacing, baseline);
      baselineSeconds += std::chrono::duration<double>(Clock::now() - baselineStart).count();
      benchmark::DoNotOptimize(baseline.data());
      state.ResumeTiming();
    }
    double const updates = static_cast<double>(state.iterations());
    state.counters["ms_per_update"] = 1e3 * panelSeconds / updates;
    state.counters["baseline_ms_per_update"] = 1e3 * baselineSeconds / updates;
    state.counters["ratioToOpenMpCpuLoop"] = panelSeconds / baselineSeconds;
    panel.reset();
    Resource::removeRepository(&repository);
  }
} // namespace

BENCHMARK(BM_DivergenceUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();
