// SPDX-License-Identifier: Apache-2.0
// The dot-product and machine-learning measures on 128³ volumes.
//
// dotProduct: one evaluation of the dot-product measure on two 16-channel float volumes (same grid, no
// transformer), timed against a plain OpenMP loop of the same sum of per-voxel dot products on the CPU copies (the
// counters of BaselineComparison.h: ns_per_voxel, baseline_ns_per_voxel, ratio = measure / loop).
// learnedMeasure: one evaluation of the machine-learning measure with the shipped per-voxel model (plugin loaded),
// split into its parts: learnedRendering renders the 2-channel feature volume on the GPU, learnedModel runs the
// model on the CPU copy of that volume, learnedMeasure is the whole evaluation (rendering, download, model, mean).
#include "BaselineComparison.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/measures/GenerateSimMeasureLearningDataAlgorithm.h"
#include "Reg/measures/SimilarityMeasureDotProduct.h"
#include "Reg/measures/SimilarityMeasureML.h"

#include "TarvonixML/ImageVolume.h"
#include "TarvonixML/ModelLocator.h"
#include "TarvonixML/PixelwiseModel.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/OpenGL.h"

#include "TarvonixCore/PluginManager.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace Tarvonix;

namespace
{
  constexpr int g_size = 128;
  constexpr std::int64_t g_voxels = static_cast<std::int64_t>(g_size) * g_size * g_size;

  bool withGL(benchmark::State& state)
  {
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable() || !contexts.makeCurrent())
    {
      state.SkipWithError("no OpenGL context");
      return false;
    }
    return true;
  }

  /// A smooth float volume of `channels` channels, different per `phase`.
  std::unique_ptr<SharedImage> volume(int channels, double phase)
  {
    auto image = TypedImage<float>::create(g_size, g_size, g_size, channels);
    float* values = image->pointer();
#pragma omp parallel for schedule(static)
    for (int z = 0; z < g_size; ++z)
      for (int y = 0; y < g_size; ++y)
        for (int x = 0; x < g_size; ++x)
          for (int c = 0; c < channels; ++c)
            values[((static_cast<std::size_t>(z) * g_size + y) * g_size + x) * channels + c] =
                static_cast<float>(std::sin(0.05 * x + 0.07 * y * (c + 1) + 0.03 * z + phase) + 1.0);
    return std::make_unique<SharedImage>(std::move(image));
  }

  /// The per-voxel dot products of two interleaved volumes, averaged over the voxels.
  double plainDotProduct(TypedImage<float> const& a, TypedImage<float> const& b)
  {
    int const channels = a.channels();
    float const* pa = a.pointer();
    float const* pb = b.pointer();
    double sum = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sum)
    for (std::int64_t v = 0; v < g_voxels; ++v)
    {
      float dot = 0.0f;
      for (int c = 0; c < channels; ++c)
        dot += pa[v * channels + c] * pb[v * channels + c];
      sum += dot;
    }
    return sum / static_cast<double>(g_voxels);
  }

  void dotProduct(benchmark::State& state)
  {
    if (!withGL(state))
      return;
    Repository_TarvonixReg const repository;
    Resource::addRepository(&repository);
    Bench::ThreadCount const threads(0);
    auto fixed = volume(16, 0.0);
    auto moving = volume(16, 0.5);
    SimilarityMeasureDotProduct measure(fixed.get(), moving.get());
    measure.compute(nullptr); // splits the channels and uploads the groups once
    auto const& a = static_cast<TypedImage<float> const&>(*fixed->mem());
    auto const& b = static_cast<TypedImage<float> const&>(*moving->mem());
    Bench::compareWithBaseline(
        state, g_voxels, threads.threads(), [&] { return measure.compute(nullptr); },
        [&] { return plainDotProduct(a, b); });
  }

  /// The two 1-channel volumes of the learned measure, moved slightly against each other.
  struct LearnedPair
  {
    std::unique_ptr<SharedImage> fixed = volume(1, 0.0);
    std::unique_ptr<SharedImage> moving = volume(1, 0.3);
  };

  void learnedRendering(benchmark::State& state)
  {
    if (!withGL(state))
      return;
    Repository_TarvonixReg const repository;
    Resource::addRepository(&repository);
    LearnedPair pair;
    GenerateSimMeasureLearningDataAlgorithm generator;
    GlImage output(PixelType::Float, g_size, g_size, g_size, generator.valueOutputChannels(), 0, nullptr);
    Eigen::Matrix4d const transform = pair.moving->worldToTextureMatrix() * pair.fixed->textureToWorldMatrix();
    for (auto _ : state)
    {
      generator.processVolume(pair.fixed->gl(), pair.moving->gl(), &output, transform, nullptr, nullptr,
                              Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
      glFinish();
    }
    state.SetItemsProcessed(state.iterations() * g_voxels);
  }

  void learnedModel(benchmark::State& state)
  {
    std::string error;
    auto tree = ML::ModelLocator::load("PixelwiseAbsoluteDifference.xml", ML::PixelwiseModel::format,
                                       {TARVONIX_ML_MODEL_SOURCE_DIR}, error);
    std::optional<ML::PixelwiseModel> model = tree ? ML::PixelwiseModel::fromProperties(*tree, error) : std::nullopt;
    if (!model)
    {
      state.SkipWithError(error.c_str());
      return;
    }
    ML::Volume const features = ML::volumeOf(*volume(2, 0.0)->mem());
    for (auto _ : state)
      benchmark::DoNotOptimize(model->apply(features));
    state.SetItemsProcessed(state.iterations() * g_voxels);
  }

  void learnedMeasure(benchmark::State& state)
  {
    if (!withGL(state))
      return;
    if (!PluginManager::get().pluginInstance("Tarvonix.ML") &&
        !PluginManager::get().loadPlugin(TARVONIX_ML_PLUGIN_PATH))
    {
      state.SkipWithError("the machine-learning plugin cannot be loaded");
      return;
    }
    Repository_TarvonixReg const repository;
    Resource::addRepository(&repository);
    LearnedPair pair;
    SimilarityMeasureML measure(pair.fixed.get(), pair.moving.get());
    measure.setPredictionModelConfig("PixelwiseAbsoluteDifference.xml");
    ImageTransformer transformer(pair.fixed.get(), pair.moving.get());
    for (auto _ : state)
      benchmark::DoNotOptimize(measure.compute(&transformer));
    state.SetItemsProcessed(state.iterations() * g_voxels);
  }
} // namespace

BENCHMARK(dotProduct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(learnedRendering)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(learnedModel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(learnedMeasure)->Unit(benchmark::kMillisecond)->UseRealTime();
