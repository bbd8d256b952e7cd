// SPDX-License-Identifier: Apache-2.0
// The CPU tools among the measures: the self-similarity image of a 96 x 96 x 48 float volume (patch sizes 1 and 2,
// items are voxels) and the patch-histogram distance of two 1024 x 1024 unsigned-byte images (patch size 20,
// 64 bins, items are patches).
#include "Reg/measures/SelfSimilarity.h"
#include "Reg/measures/SimilarityMeasureImplHistBased.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace Tarvonix;

namespace
{
  // The product of sine and cosine stays within ±1, so the voxels lie between 0 and 2 and vary
  // along all three axes.
  std::unique_ptr<SharedImageSet> volume()
  {
    constexpr int w = 96;
    constexpr int h = 96;
    constexpr int d = 48;
    auto image = TypedImage<float>::create(w, h, d, 1);
    for (int z = 0; z < d; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          image->setValue(static_cast<float>(1.0 + std::sin(0.2 * x) * std::cos(0.13 * y + 0.3 * z)), x, y, z);
    return std::make_unique<SharedImageSet>(std::move(image));
  }

  // The values stay between 0.5 and 254.5, so the cast to a byte cannot overflow; `phase` slides
  // the pattern along x.
  std::unique_ptr<SharedImage> bytes(int size, double phase)
  {
    auto image = TypedImage<unsigned char>::create(size, size, 1, 1);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        image->setValue(static_cast<unsigned char>(127.5 + 127.0 * std::sin(0.05 * x + phase) * std::cos(0.03 * y)), x,
                        y);
    return std::make_unique<SharedImage>(std::move(image));
  }

  void selfSimilarity(benchmark::State& state)
  {
    auto input = volume();
    SelfSimilarity algorithm(*input);
    algorithm.setPatchSize(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
      algorithm.compute();
      // Taking the output inside the loop makes handing over the result part of the timed work.
      benchmark::DoNotOptimize(algorithm.takeOutput());
    }
    // The factors repeat the extents in `volume()` and must change with them.
    state.SetItemsProcessed(state.iterations() * 96 * 96 * 48);
  }
  BENCHMARK(selfSimilarity)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

  void patchHistogramDistance(benchmark::State& state)
  {
    constexpr int size = 1024;
    auto fixed = bytes(size, 0.0);
    // A phase of 0.4 at 0.05 per pixel equals the fixed pattern moved 8 pixels towards smaller x.
    auto moving = bytes(size, 0.4);
    // The measure gets raw pointers, so both images are declared before it and outlive it.
    SimilarityMeasureImplHistBased measure(fixed.get(), moving.get());
    for (auto _ : state)
      benchmark::DoNotOptimize(measure.compute(nullptr));
    // Patch centres along one axis, 5 pixels apart with 20 left free at either end; adding 4
    // rounds the division up: 988 / 5 gives 197, hence 38809 patches per run.
    long long const centres = (size - 2 * 20 + 4) / 5;
    state.SetItemsProcessed(state.iterations() * centres * centres);
  }
  BENCHMARK(patchHistogramDistance)->Unit(benchmark::kMillisecond);
} // namespace
