// SPDX-License-Identifier: Apache-2.0
#include "Unavailable.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlGradient.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/ImagePyramid.h"
#include "TarvonixLib/processing/VectorFieldFlowAlgorithm.h"

#include "TarvonixGL/ContextManager.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace Tarvonix;

namespace
{
  constexpr int g_size = 128;

  bool haveContext(benchmark::State& state)
  {
    auto& contexts = GL::ContextManager::get();
    if (contexts.isAvailable() && contexts.makeCurrent())
      return true;
    Bench::skipUnavailable(state, "no OpenGL context");
    return false;
  }

  std::unique_ptr<TypedImage<float>> volume()
  {
    auto image = TypedImage<float>::create(g_size, g_size, g_size);
    float* values = image->pointer();
    for (std::size_t i = 0; i < image->descriptor().numberOfElements(); ++i)
      values[i] = static_cast<float>(i % 1000) * 0.001f;
    return image;
  }

  /// Upload and download of a 128³ float volume, as a CPU algorithm between two GPU passes does.
  void uploadDownload128(benchmark::State& state)
  {
    if (!haveContext(state))
      return;
    auto const source = volume();
    auto target = TypedImage<float>::create(g_size, g_size, g_size);
    GlImage image(source->descriptor());
    for (auto _ : state)
    {
      image.upload(*source);
      image.download(*target);
      glFinish();
    }
    benchmark::DoNotOptimize(target->pointer());
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(source->descriptor().byteSize()));
  }

  /// The average over a 128³ float volume on the GPU, the reduction every GPU similarity measure ends with.
  void gpuAverage128(benchmark::State& state)
  {
    if (!haveContext(state))
      return;
    GlImage image(*volume());
    GlReduction average(GlReduction::Average);
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(average.reduce(image));
      glFinish();
    }
    state.SetItemsProcessed(state.iterations() * g_size * g_size * g_size);
  }

  /// The same average by a plain single-threaded loop on the CPU, for comparison.
  void cpuAverage128(benchmark::State& state)
  {
    auto const image = volume();
    float const* values = image->pointer();
    std::size_t const n = image->descriptor().numberOfElements();
    for (auto _ : state)
    {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        sum += values[i];
      benchmark::DoNotOptimize(sum / static_cast<double>(n));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  }

  /// A displacement field of 128³ voxels of 1 mm with a smooth displacement of up to about 2 mm.
  std::unique_ptr<GlDenseDeformation> field128(double phase)
  {
    ImageDescriptor d(PixelType::Float, g_size, g_size, g_size, 3);
    d.setSpacing(Eigen::Vector3d::Ones(), true);
    auto field = std::make_unique<GlDenseDeformation>(d);
    MemImage& mem = *field->displacementField().mem();
    for (int z = 0; z < g_size; ++z)
      for (int y = 0; y < g_size; ++y)
        for (int x = 0; x < g_size; ++x)
          for (int c = 0; c < 3; ++c)
            mem.setValueDouble(std::sin(0.05 * (x + 2 * y + 3 * z + c) + phase), x, y, z, c);
    field->displacementField().setDirtyMem();
    return field;
  }

  /// One Gaussian smoothing (kernel 5, as the demons' default) of a 128³ field of 3 channels, as every demons
  /// iteration makes.
  void smoothField128(benchmark::State& state)
  {
    if (!haveContext(state))
      return;
    auto const field = field128(0.0);
    GlImage const& input = *field->displacementField().gl();
    GlImage output(input.descriptor());
    GlSmoothingFilter smoothing;
    smoothing.setKernelSize(5, -1.0);
    // The first call builds the program and the intermediate textures.
    smoothing.compute(input, output);
    glFinish();
    for (auto _ : state)
    {
      smoothing.compute(input, output);
      glFinish();
    }
    state.SetItemsProcessed(state.iterations() * g_size * g_size * g_size);
  }

  /// One composition of a 128³ field with the exponential of an update of up to 1.7 voxels (the demons'
  /// diffeomorphic step): arguments (squarings, adaptive); adaptive with the default 0.1 voxel picks 5 squarings.
  void composeField128(benchmark::State& state)
  {
    if (!haveContext(state))
      return;
    auto const current = field128(0.0);
    auto const update = field128(1.0);
    auto output = field128(2.0);
    current->displacementField().gl();
    update->displacementField().gl();
    output->displacementField().gl();
    VectorFieldFlowAlgorithm flow(3);
    flow.p_maxSquarings = static_cast<int>(state.range(0));
    flow.p_maxScaledDisplacement = state.range(1) != 0 ? 0.1 : 0.0;
    // The first call builds the programs and the work textures.
    flow.computeForDeformations(*update, *output, nullptr, *current);
    glFinish();
    for (auto _ : state)
    {
      flow.computeForDeformations(*update, *output, nullptr, *current);
      glFinish();
    }
    state.SetItemsProcessed(state.iterations() * g_size * g_size * g_size);
  }

  /// The gradient of a 128³ float volume into a 3-channel field.
  void gradient128(benchmark::State& state)
  {
    if (!haveContext(state))
      return;
    GlImage const image(*volume());
    GlImage output(ImageDescriptor(PixelType::Float, g_size, g_size, g_size, 3));
    GlGradient gradient;
    gradient.compute(image, output);
    glFinish();
    for (auto _ : state)
    {
      gradient.compute(image, output);
      glFinish();
    }
    state.SetItemsProcessed(state.iterations() * g_size * g_size * g_size);
  }

  /// The five levels of a 128³ field's pyramid, as a coarse-to-fine registration builds them.
  void pyramid128(benchmark::State& state)
  {
    if (!haveContext(state))
      return;
    auto const field = field128(0.0);
    field->displacementField().gl();
    for (auto _ : state)
    {
      ImagePyramid pyramid(field->sharedDisplacementField(), false, false, true);
      benchmark::DoNotOptimize(pyramid.createLevels(5));
      glFinish();
    }
  }
} // namespace

BENCHMARK(uploadDownload128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuAverage128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cpuAverage128)->Unit(benchmark::kMillisecond);
BENCHMARK(smoothField128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(composeField128)->Args({10, 1})->Args({0, 0})->Args({5, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gradient128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pyramid128)->Unit(benchmark::kMillisecond)->UseRealTime();
