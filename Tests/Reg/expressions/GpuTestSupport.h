// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "ExpressionTestSupport.h"

#include "TarvonixLib/data/Selection.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/GLTestFixture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>

namespace Tarvonix::ImageMath::Testing
{
  /// A value in [0, 10) that looks random but depends only on the element's position, so that a read of a wrong
  /// voxel or channel changes a result by about the size of the values themselves.
  inline double scrambled(int x, int y, int z, int c, std::uint32_t seed = 1)
  {
    std::uint32_t h = seed * 2654435761u;
    for (int v : {x, y, z, c})
    {
      h ^= static_cast<std::uint32_t>(v) + 0x9e3779b9u + (h << 6) + (h >> 2);
      h *= 0x85ebca6bu;
      h ^= h >> 13;
    }
    return static_cast<double>(h % 10000u) / 1000.0;
  }

  /// Largest difference between two images' values (same layout) relative to 1 + |cpu value|.
  inline double largestRelativeDifference(SharedImage const& gpu, SharedImage const& cpu)
  {
    ImageDescriptor const d = cpu.descriptor();
    double largest = 0.0;
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
          for (int c = 0; c < d.channels; ++c)
          {
            double const expected = stored(cpu, x, y, z, c);
            double const actual = stored(gpu, x, y, z, c);
            double const difference = std::abs(actual - expected) / (1.0 + std::abs(expected));
            largest = std::isnan(difference) ? INFINITY : std::max(largest, difference);
          }
    return largest;
  }

  /// Tests of the GPU evaluation against its CPU twin, with the process's GL context current.
  class GpuExpressionTest : public GL::Testing::GLTest
  {
  protected:
    /// Runs `f` with no GL context current, so that every offer to the GPU is declined and the CPU evaluates.
    template <class F>
    static void onCpu(F&& f)
    {
      auto& contexts = GL::ContextManager::get();
      contexts.doneCurrent();
      f();
      ASSERT_TRUE(contexts.makeCurrent());
    }

    /// A new destination that has a current GPU copy, so that a GPU-capable assignment goes to the GPU.
    static std::shared_ptr<SharedImage> onGpu(std::shared_ptr<SharedImage> image)
    {
      image->syncGl();
      return image;
    }

    /// Assigns `build()` to a GPU destination and to a CPU destination made by `make`; the GPU must have
    /// written the first (its CPU copy is stale afterwards), and the largest relative difference is returned.
    template <class Build>
    static double gpuAgainstCpu(std::function<std::shared_ptr<SharedImage>()> const& make, Build const& build,
                                std::shared_ptr<SharedImage>* gpuResult = nullptr)
    {
      auto const gpu = onGpu(make());
      auto const cpu = make();
      Array<SharedImage> gpuLeaf(*gpu);
      gpuLeaf = build();
      EXPECT_FALSE(gpu->isMemCurrent()) << "the GPU did not write the destination";
      onCpu(
          [&]
          {
            Array<SharedImage> cpuLeaf(*cpu);
            cpuLeaf = build();
          });
      if (gpuResult)
        *gpuResult = gpu;
      return largestRelativeDifference(*gpu, *cpu);
    }

    /// Per-channel sums of `expression` by the GPU reduction, which must accept it.
    template <class X>
    static Eigen::VectorXd gpuSum(X const& expression)
    {
      internal::ReductionWrapperTpl<ImgOps::add, X> const node(expression, ImgOps::add(), Selection());
      Eigen::VectorXd result;
      EXPECT_TRUE(node.reduceGl(result, nullptr)) << "the GPU declined the sum";
      return result;
    }

    /// Per-channel sums of `expression` on the CPU.
    template <class X>
    static Eigen::VectorXd cpuSum(X const& expression)
    {
      Eigen::VectorXd result;
      onCpu([&] { result = expression.sum(); });
      return result;
    }
  };
} // namespace Tarvonix::ImageMath::Testing
