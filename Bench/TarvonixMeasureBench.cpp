// SPDX-License-Identifier: Apache-2.0
// SSD and NCC of two 256 x 256 x 128 float volumes under a rigid pose, on the CPU with 1, 2 and all threads and on
// the GPU; items processed are fixed voxels, so the report reads as voxels per second.
//
// The CPU rows carry their own baseline (see BaselineComparison.h for the counters): a plain OpenMP loop over the
// fixed rows that maps each row's start, steps by the mapping's first column, samples the moving volume
// trilinearly where the measure does (OverlapRows.h) and sums squared differences (SSD) or the five sums of the
// correlation (NCC) in double precision; its value must agree with the measure's. cpuSSDMasked adds an explicit
// fixed mask and an intensity mask on the moving image; its baseline reads the mask bytes and compares the sample
// with the excluded value.
#include "BaselineComparison.h"
#include "OverlapRows.h"
#include "Unavailable.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <omp.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

using namespace Tarvonix;

namespace
{
  /// The two volumes, the moving one turned and shifted rigidly, built once for all runs.
  struct Volumes
  {
    std::unique_ptr<SharedImage> fixed;
    std::unique_ptr<SharedImage> moving;
    std::unique_ptr<ImageTransformer> transformer;
    // The same pixels and pose with masks: an explicit fixed mask (a ball holding about half of the voxels) and an
    // intensity mask excluding 0 on the moving image.
    std::unique_ptr<SharedImage> maskedFixed;
    std::unique_ptr<SharedImage> maskedMoving;
    std::unique_ptr<ImageTransformer> maskedTransformer;
    std::shared_ptr<ExplicitMask> fixedMask;
    static constexpr float excluded = 0.0f;

    static Volumes& get()
    {
      static Volumes volumes;
      return volumes;
    }

  private:
    Volumes()
    {
      auto const volume = [](double phase)
      {
        auto image = TypedImage<float>::create(256, 256, 128);
        float* values = image->pointer();
        // The waves along x and y from tables: the same values, without two calls per voxel.
        std::vector<double> waveX(256), waveY(256);
        for (int k = 0; k < 256; ++k)
        {
          waveX[static_cast<std::size_t>(k)] = std::sin(0.05 * k + phase);
          waveY[static_cast<std::size_t>(k)] = std::cos(0.07 * k);
        }
        std::size_t i = 0;
        for (int z = 0; z < 128; ++z)
          for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
              values[i++] = static_cast<float>(waveX[static_cast<std::size_t>(x)] * waveY[static_cast<std::size_t>(y)] +
                                               0.01 * z);
        return std::make_unique<SharedImage>(std::move(image));
      };
      fixed = volume(0.0);
      moving = volume(0.3);
      Eigen::Affine3d const toWorld =
          Eigen::Translation3d(2.5, -1.5, 1.0) * Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.2, 0.3, 1.0).normalized());
      moving->setMatrix(toWorld.matrix().inverse());
      transformer = std::make_unique<ImageTransformer>(fixed.get(), moving.get());

      auto ball = TypedImage<unsigned char>::create(256, 256, 128);
      std::size_t i = 0;
      for (int z = 0; z < 128; ++z)
        for (int y = 0; y < 256; ++y)
          for (int x = 0; x < 256; ++x)
            ball->pointer()[i++] = (x - 128) * (x - 128) + (y - 128) * (y - 128) + 4 * (z - 64) * (z - 64) < 110 * 110;
      fixedMask = std::make_shared<ExplicitMask>(std::move(ball));
      maskedFixed = std::make_unique<SharedImage>(std::shared_ptr<Image>(fixed->sharedMem()));
      maskedFixed->setMask(fixedMask);
      maskedMoving = std::make_unique<SharedImage>(std::shared_ptr<Image>(moving->sharedMem()));
      maskedMoving->setMatrix(moving->matrix());
      maskedMoving->setMask(std::make_shared<IntensityMask>(PixelType::Float, excluded));
      maskedTransformer = std::make_unique<ImageTransformer>(maskedFixed.get(), maskedMoving.get());
    }
  };

  std::int64_t voxels()
  {
    return 256LL * 256 * 128;
  }

  /// The baseline: SSD (1 − mean squared difference) or the correlation coefficient of the fixed volume and the
  /// moving one sampled where the measure samples it (OverlapRows), written as a plain OpenMP loop over the rows.
  double plainPixelWise(TypedImage<float> const& fixed, TypedImage<float> const& moving,
                        Eigen::Matrix4d const& fixedToMoving, bool correlation,
                        unsigned char const* fixedMask = nullptr, std::optional<float> excluded = std::nullopt)
  {
    Bench::OverlapRows const rows(fixed, moving, fixedToMoving);
    std::size_t const width = static_cast<std::size_t>(fixed.width());
    double squares = 0.0;
    double sf = 0.0;
    double sm = 0.0;
    double sff = 0.0;
    double smm = 0.0;
    double sfm = 0.0;
    std::int64_t count = 0;
#pragma omp parallel for schedule(static) reduction(+ : squares, sf, sm, sff, smm, sfm, count)
    for (int row = 0; row < rows.count(); ++row)
    {
      unsigned char const* const maskRow = fixedMask ? fixedMask + static_cast<std::size_t>(row) * width : nullptr;
      rows.visit(
          row, [&](int x, float fixedValue, float movingValue) __attribute__((always_inline)) {
            if ((maskRow && maskRow[x] == 0) || (excluded && movingValue == *excluded))
              return;
            double const f = fixedValue;
            double const m = movingValue;
            if (correlation)
            {
              sf += f;
              sm += m;
              sff += f * f;
              smm += m * m;
              sfm += f * m;
            }
            else
              squares += (f - m) * (f - m);
            ++count;
          });
    }
    if (count == 0)
      return 0.0;
    double const c = static_cast<double>(count);
    if (!correlation)
      return 1.0 - squares / c;
    return (sfm - sf * sm / c) / std::sqrt((sff - sf * sf / c) * (smm - sm * sm / c));
  }

  void cpuMeasure(benchmark::State& state, int mode, bool masked = false)
  {
    auto& v = Volumes::get();
    Bench::ThreadCount const threads(state.range(0));
    SharedImage* const fixedImage = masked ? v.maskedFixed.get() : v.fixed.get();
    SharedImage* const movingImage = masked ? v.maskedMoving.get() : v.moving.get();
    ImageTransformer const* const transformer = masked ? v.maskedTransformer.get() : v.transformer.get();
    SimilarityMeasurePixelWise_CPU measure(fixedImage, movingImage, mode);
    auto const& fixed = static_cast<TypedImage<float> const&>(*v.fixed->mem());
    auto const& moving = static_cast<TypedImage<float> const&>(*v.moving->mem());
    Eigen::Matrix4d const fixedToMoving = v.moving->worldToPixelMatrix() * v.fixed->pixelToWorldMatrix();
    bool const correlation = mode == SimilarityMeasureImplPixelWise::NCC;
    unsigned char const* const fixedMask = masked ? v.fixedMask->maskImageTyped()->pointer() : nullptr;
    std::optional<float> const excluded = masked ? std::optional<float>(Volumes::excluded) : std::nullopt;
    Bench::compareWithBaseline(
        state, voxels(), threads.threads(), [&] { return measure.compute(transformer); },
        [&] { return plainPixelWise(fixed, moving, fixedToMoving, correlation, fixedMask, excluded); },
        Bench::Agreement::within(1e-6));
  }

  void gpuMeasure(benchmark::State& state, int mode)
  {
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable() || !contexts.makeCurrent())
    {
      Bench::skipUnavailable(state, "no OpenGL context");
      return;
    }
    Repository_TarvonixReg const repository;
    Resource::addRepository(&repository);
    auto& v = Volumes::get();
    {
      SimilarityMeasurePixelWise_GL measure(v.fixed.get(), v.moving.get(), mode);
      // The first evaluation uploads both volumes; the runs time the measure itself.
      benchmark::DoNotOptimize(measure.compute(v.transformer.get()));
      for (auto _ : state)
        benchmark::DoNotOptimize(measure.compute(v.transformer.get()));
    }
    state.SetItemsProcessed(state.iterations() * voxels());
  }

  void cpuSSD(benchmark::State& state)
  {
    cpuMeasure(state, SimilarityMeasureImplPixelWise::SSD);
  }
  void cpuNCC(benchmark::State& state)
  {
    cpuMeasure(state, SimilarityMeasureImplPixelWise::NCC);
  }
  void cpuSSDMasked(benchmark::State& state)
  {
    cpuMeasure(state, SimilarityMeasureImplPixelWise::SSD, true);
  }
  void gpuSSD(benchmark::State& state)
  {
    gpuMeasure(state, SimilarityMeasureImplPixelWise::SSD);
  }
  void gpuNCC(benchmark::State& state)
  {
    gpuMeasure(state, SimilarityMeasureImplPixelWise::NCC);
  }
} // namespace

// Argument: threads (0: all processors).
BENCHMARK(cpuSSD)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cpuNCC)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cpuSSDMasked)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuSSD)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuNCC)->Unit(benchmark::kMillisecond)->UseRealTime();
