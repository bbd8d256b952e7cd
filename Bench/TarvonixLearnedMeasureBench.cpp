// SPDX-License-Identifier: Apache-2.0
// The dot-product and machine-learning measures on 128³ volumes.
//
// dotProduct: one evaluation of the dot-product measure (a GPU measure) on two 16-channel float volumes (same grid,
// no transformer), timed against a plain OpenMP loop of the same sum of per-voxel dot products on the CPU copies (the
// counters of BaselineComparison.h: ns_per_voxel, baseline_ns_per_voxel, and ratioToOpenMpCpuLoop = measure / loop:
// a GPU path has no hand-written loop of the same work on its own device, so the quotient compares the devices).
// learnedMeasure: one evaluation of the machine-learning measure with the shipped per-voxel model (plugin loaded),
// split into its parts: learnedRendering renders the 2-channel feature volume on the GPU, learnedModel runs the
// model on the CPU copy of that volume, learnedMeasure is the whole evaluation (rendering, download, model, mean).
// learningSample: one training sample of the learning-data generator in two-set mode on the GPU (the GL renderer is
// the label): one random rigid motion, the value volume (2 channels) and the label volume (|displacement|) rendered
// in one pass and downloaded, timed against a plain OpenMP loop that computes the same three numbers per voxel on the
// CPU (counters of BaselineComparison.h; value: channel 1 at the centre voxel).
#include "BaselineComparison.h"
#include "Unavailable.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/measures/GenerateSimMeasureLearningDataAlgorithm.h"
#include "Reg/measures/SimilarityMeasureDotProduct.h"
#include "Reg/measures/SimilarityMeasureML.h"

#include "TarvonixML/ImageVolume.h"
#include "TarvonixML/ModelLocator.h"
#include "TarvonixML/PixelwiseModel.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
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
      Bench::skipUnavailable(state, "no OpenGL context");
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
        [&] { return plainDotProduct(a, b); }, Bench::Agreement::within(1e-5), "ratioToOpenMpCpuLoop");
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

  /// The value (reference, moving) and label (|displacement| in millimetres) volumes of one sample on the reference
  /// grid, computed plainly: trilinear sampling of the moving volume at the sample's matrices.
  class PlainSample
  {
  public:
    PlainSample()
      : m_values(static_cast<std::size_t>(g_voxels) * 2)
      , m_labels(static_cast<std::size_t>(g_voxels))
    {
    }

    /// Channel 1 of the centre voxel.
    double compute(TypedImage<float> const& reference, TypedImage<float> const& moving,
                   GenerateSimMeasureLearningDataAlgorithm::Sample const& sample, Eigen::Vector3d const& extentMm)
    {
      Eigen::Matrix4d textureToPixel = Eigen::Matrix4d::Identity();
      textureToPixel.topLeftCorner<3, 3>() *= g_size;
      textureToPixel.topRightCorner<3, 1>().setConstant(-0.5);
      Eigen::Matrix4d const pixelToTexture = textureToPixel.inverse();
      Bench::AffineMap const toMoving(textureToPixel * sample.transformMov * pixelToTexture);
      Eigen::Matrix4d displacement = sample.groundTruth.inverse() * sample.transformMov - Eigen::Matrix4d::Identity();
      displacement = extentMm.homogeneous().asDiagonal() * displacement * pixelToTexture;
      Bench::AffineMap const toDisplacement(displacement);
      float const* ref = reference.pointer();
      float const* mov = moving.pointer();
#pragma omp parallel for schedule(static)
      for (int z = 0; z < g_size; ++z)
        for (int y = 0; y < g_size; ++y)
        {
          auto const& m = toMoving.m;
          auto const& d = toDisplacement.m;
          std::size_t const row = (static_cast<std::size_t>(z) * g_size + static_cast<std::size_t>(y)) * g_size;
          for (int x = 0; x < g_size; ++x)
          {
            float moved = 0.0f;
            Bench::trilinear(mov, g_size, g_size, g_size,
                             static_cast<float>(m[0][0] * x + m[0][1] * y + m[0][2] * z + m[0][3]),
                             static_cast<float>(m[1][0] * x + m[1][1] * y + m[1][2] * z + m[1][3]),
                             static_cast<float>(m[2][0] * x + m[2][1] * y + m[2][2] * z + m[2][3]), moved);
            m_values[(row + x) * 2] = ref[row + x];
            m_values[(row + x) * 2 + 1] = moved;
            Eigen::Vector3d const shift(d[0][0] * x + d[0][1] * y + d[0][2] * z + d[0][3],
                                        d[1][0] * x + d[1][1] * y + d[1][2] * z + d[1][3],
                                        d[2][0] * x + d[2][1] * y + d[2][2] * z + d[2][3]);
            m_labels[row + x] = static_cast<float>(shift.norm());
          }
        }
      std::size_t const centre = (static_cast<std::size_t>(g_size / 2) * g_size + g_size / 2) * g_size + g_size / 2;
      return m_values[centre * 2 + 1];
    }

  private:
    std::vector<float> m_values;
    std::vector<float> m_labels;
  };

  void learningSample(benchmark::State& state)
  {
    if (!withGL(state))
      return;
    state.SetLabel(reinterpret_cast<char const*>(glGetString(GL_RENDERER)));
    Repository_TarvonixReg const repository;
    Resource::addRepository(&repository);
    Bench::ThreadCount const threads(0);
    LearnedPair pair;
    SharedImageSet reference{std::shared_ptr<SharedImage>(std::move(pair.fixed))};
    SharedImageSet moving{std::shared_ptr<SharedImage>(std::move(pair.moving))};
    GenerateSimMeasureLearningDataAlgorithm generator(reference, moving);
    generator.p_numberOfPoses = 1;
    generator.p_maskZeroPixels = false;
    reference.gl(0);
    moving.gl(0); // uploaded once, as a run over many motions would
    auto const& ref = static_cast<TypedImage<float> const&>(*reference.mem(0));
    auto const& mov = static_cast<TypedImage<float> const&>(*moving.mem(0));
    std::size_t const centre = (static_cast<std::size_t>(g_size / 2) * g_size + g_size / 2) * g_size + g_size / 2;
    PlainSample plain;
    Bench::compareWithBaseline(
        state, g_voxels, threads.threads(),
        [&]
        {
          generator.compute();
          OwningDataList output = generator.takeOutput();
          auto const* values = dynamic_cast<SharedImageSet const*>(output.getItem(0));
          return values ? values->mem(0)->valueDouble(centre * 2 + 1) : 0.0;
        },
        [&] { return plain.compute(ref, mov, generator.samples().front(), reference.get(0)->descriptor().extent()); },
        Bench::Agreement::within(1e-4), "ratioToOpenMpCpuLoop");
  }
} // namespace

BENCHMARK(dotProduct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(learnedRendering)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(learnedModel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(learnedMeasure)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(learningSample)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
