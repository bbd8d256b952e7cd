// SPDX-License-Identifier: Apache-2.0
// Mutual information of two 128³ float volumes (a T1-like phantom and its inverted-contrast T2-like twin under a
// rigid pose), 256 bins each, on the CPU with 1, 2 and all threads and on the GPU; items processed are fixed voxels,
// so the report reads as voxels per second.
//
// The CPU rows carry their own baseline (see BaselineComparison.h for the counters). cpuMI is the general pass
// (moving image sampled through the pose); its baseline (HandWrittenMi.h) is a plain OpenMP loop over the fixed rows
// that maps each row's start, steps by the mapping's first column, samples the moving volume trilinearly where the
// measure does, bins both values over the volumes' ranges (taken once) into a table per thread, merges the tables
// and takes the entropies. cpuMITyped is the typed pass on two 16-bit volumes on one grid (no transformer) with 256
// bins; its baseline bins the stored values by the same rescaling and shift. Both values must agree with the
// measure's.
#include "BaselineComparison.h"
#include "HandWrittenMi.h"
#include "Unavailable.h"

#include "../Tests/Support/RegistrationPhantom.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/frame/Repository_TarvonixReg.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasureMI_GL.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Resource.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

using namespace Tarvonix;

namespace
{
  constexpr int kSize = 128;

  constexpr int kBins = 256;

  std::int64_t voxels()
  {
    return static_cast<std::int64_t>(kSize) * kSize * kSize;
  }

  /// The two volumes, built once for all runs, and 16-bit copies of them for the typed pass.
  struct Volumes
  {
    std::unique_ptr<SharedImage> fixed;
    std::unique_ptr<SharedImage> moving;
    std::unique_ptr<ImageTransformer> transformer;
    std::unique_ptr<SharedImage> fixed16;
    std::unique_ptr<SharedImage> moving16;

    static Volumes& get()
    {
      static Volumes volumes;
      return volumes;
    }

  private:
    Volumes()
    {
      Eigen::Vector3i const size = Eigen::Vector3i::Constant(kSize);
      Eigen::Vector3d const spacing = Eigen::Vector3d::Constant(1.5);
      Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
      Eigen::Matrix4d const pose = Pose::eulerToMat(Eigen::Vector3d(3.0, -2.0, 4.0), Eigen::Vector3d(2.0, -3.0, 1.5));
      fixed = phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 1000.0);
      moving = phantom.sample<float>(size, spacing, pose, 1.0);
      auto* values = dynamic_cast<TypedImage<float>*>(moving->mem());
      for (float& value : std::span(values->pointer(), static_cast<std::size_t>(size.prod())))
        value = static_cast<float>(900.0 * std::exp(-3.0 * value) + 50.0);
      // Near the pose, as during a registration.
      moving->setMatrix(Pose::eulerToMat(Eigen::Vector3d(2.5, -2.0, 3.0), Eigen::Vector3d(1.0, -2.0, 1.0)));
      transformer = std::make_unique<ImageTransformer>(fixed.get(), moving.get());
      fixed16 = toUnsignedShort(*fixed);
      moving16 = toUnsignedShort(*moving);
    }

    /// A 16-bit copy stretched over 0 … 60000.
    static std::unique_ptr<SharedImage> toUnsignedShort(SharedImage const& image)
    {
      auto const& source = static_cast<TypedImage<float> const&>(*image.mem());
      auto const [lo, hi] = source.minMax(0);
      auto copy = TypedImage<unsigned short>::create(kSize, kSize, kSize);
      float const* from = source.pointer();
      unsigned short* to = copy->pointer();
      for (std::size_t i = 0; i < static_cast<std::size_t>(voxels()); ++i)
        to[i] = static_cast<unsigned short>(std::lround((from[i] - lo) / (hi - lo) * 60000.0));
      return std::make_unique<SharedImage>(std::move(copy));
    }
  };

  /// The baseline of the typed pass: 16-bit values stretched from their range over 0 … 65535, shifted to 256 bins.
  double plainTypedMI(TypedImage<unsigned short> const& fixed, TypedImage<unsigned short> const& moving,
                      std::pair<double, double> const& range1, std::pair<double, double> const& range2)
  {
    int const width = fixed.width();
    double const scale1 = 65535.0 / (range1.second - range1.first);
    double const scale2 = 65535.0 / (range2.second - range2.first);
    auto const bin = [](unsigned short v, double lo, double scale)
    { return static_cast<int>(std::clamp((v - lo) * scale + 0.5, 0.0, 65535.0)) >> 8; };
    std::vector<std::uint32_t> const joint =
        Bench::jointHistogram(fixed.height() * fixed.slices(), kBins, kBins,
                              [&](std::uint32_t* table, int row)
                              {
                                std::size_t const start = static_cast<std::size_t>(row) * width;
                                unsigned short const* const f = fixed.pointer() + start;
                                unsigned short const* const m = moving.pointer() + start;
                                for (int x = 0; x < width; ++x)
                                  ++table[bin(f[x], range1.first, scale1) * kBins + bin(m[x], range2.first, scale2)];
                              });
    return Bench::mutualInformation(joint, kBins, kBins);
  }

  void cpuMI(benchmark::State& state)
  {
    auto& v = Volumes::get();
    Bench::ThreadCount const threads(state.range(0));
    auto const& fixed = static_cast<TypedImage<float> const&>(*v.fixed->mem());
    auto const& moving = static_cast<TypedImage<float> const&>(*v.moving->mem());
    Eigen::Matrix4d const fixedToMoving = v.moving->worldToPixelMatrix() * v.fixed->pixelToWorldMatrix();
    auto const range1 = fixed.minMax(0);
    auto const range2 = moving.minMax(0);
    SimilarityMeasureMI_CPU measure(v.fixed.get(), v.moving.get());
    measure.setSmoothHistogram(false); // the hand-written loop counts hard bins
    Bench::compareWithBaseline(
        state, voxels(), threads.threads(), [&] { return measure.compute(v.transformer.get()); },
        [&] { return Bench::handWrittenMi(fixed, moving, fixedToMoving, range1, range2, kBins); },
        Bench::Agreement::within(1e-6));
  }

  void cpuMITyped(benchmark::State& state)
  {
    auto& v = Volumes::get();
    Bench::ThreadCount const threads(state.range(0));
    auto const& fixed = static_cast<TypedImage<unsigned short> const&>(*v.fixed16->mem());
    auto const& moving = static_cast<TypedImage<unsigned short> const&>(*v.moving16->mem());
    auto const range1 = fixed.minMax(0);
    auto const range2 = moving.minMax(0);
    SimilarityMeasureMI_CPU measure(v.fixed16.get(), v.moving16.get());
    measure.setSmoothHistogram(false); // the hand-written loop counts hard bins
    Bench::compareWithBaseline(
        state, voxels(), threads.threads(), [&] { return measure.compute(nullptr); },
        [&] { return plainTypedMI(fixed, moving, range1, range2); }, Bench::Agreement::within(1e-6));
  }

  void gpuMI(benchmark::State& state)
  {
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable() || !contexts.makeCurrent())
    {
      Bench::skipUnavailable(state, "no OpenGL context");
      return;
    }
    if (!SimilarityMeasureMI_GL::supportedByHardware())
    {
      Bench::skipUnavailable(state, "no OpenGL 4.3");
      return;
    }
    Repository_TarvonixReg const repository;
    Resource::addRepository(&repository);
    auto& v = Volumes::get();
    {
      // Copies get the GPU textures: those of the kept volumes would be freed at exit, after the GL context.
      std::unique_ptr<SharedImage> const fixed = v.fixed->clone();
      std::unique_ptr<SharedImage> const moving = v.moving->clone();
      ImageTransformer const transformer(fixed.get(), moving.get());
      SimilarityMeasureMI_GL measure(fixed.get(), moving.get());
      // The first evaluation uploads both volumes and finds their ranges; the runs time the measure itself.
      benchmark::DoNotOptimize(measure.compute(&transformer));
      for (auto _ : state)
        benchmark::DoNotOptimize(measure.compute(&transformer));
    }
    state.SetItemsProcessed(state.iterations() * voxels());
  }
} // namespace

// Argument: threads (0: all processors).
BENCHMARK(cpuMI)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cpuMITyped)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuMI)->Unit(benchmark::kMillisecond)->UseRealTime();
