// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ElementRules.h"

#include "TarvonixLib/ImageDescriptor.h"

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace Tarvonix::ImageMath::internal
{
  /// Fewest slices for which a typed assignment opens a parallel team; thinner images (every 2-D image among
  /// them) run on the calling thread alone.
  inline constexpr int kParallelSlices = 9;

  /// Elements of one slice, formed in 64-bit arithmetic.
  inline std::int64_t sliceElementCount(ImageDescriptor const& d)
  {
    return static_cast<std::int64_t>(d.channels) * (static_cast<std::int64_t>(d.width) * d.height);
  }

  /// Evaluates `expression` for every element of a destination laid out as `destination` and stores the results
  /// into `data` by the store rules: (value + shift) * scale unless `useStoredValues`, then the conversion to T.
  ///
  /// Slices are shared among an OpenMP team under the static schedule (one contiguous run per thread) when there
  /// are at least `kParallelSlices` of them, else run on the calling thread; within a slice rows, columns and
  /// channels follow in that order, each element's operands read before the element is stored, so an
  /// expression over the destination itself gives what it gives into a separate image.
  template <class T, class X>
  void runSliceLoop(X const& expression, T* data, ImageDescriptor const& destination, bool useStoredValues)
  {
    int const slices = destination.slices;
    int const height = destination.height;
    int const width = destination.width;
    int const channels = destination.channels;
    double const shift = destination.shift;
    double const scale = destination.scale;
    std::int64_t const sliceElements = sliceElementCount(destination);
#pragma omp parallel if (slices >= kParallelSlices)
    {
#pragma omp for schedule(static)
      for (int z = 0; z < slices; ++z)
      {
        std::uint64_t const first = static_cast<std::uint64_t>(z) * static_cast<std::uint64_t>(sliceElements);
        std::uint64_t j = 0;
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c, ++j)
            {
              double const value = expression.eval(first + j, x, y, z, c);
              data[first + j] = storeElement<T>(valueToStored(value, useStoredValues, shift, scale));
            }
      }
    }
  }

  /// Per-channel sums of `expression` over every voxel of `grid`, in double. Slices are summed in parallel, each
  /// into partial sums of its own, which are then added in slice order, so the result does not depend on the
  /// number of threads.
  template <class X>
  Eigen::VectorXd sumSlices(X const& expression, ImageDescriptor const& grid)
  {
    int const slices = std::max(grid.slices, 0);
    int const height = grid.height;
    int const width = grid.width;
    int const channels = std::max(grid.channels, 0);
    std::int64_t const sliceElements = sliceElementCount(grid);
    std::vector<double> partial(static_cast<std::size_t>(slices) * static_cast<std::size_t>(channels), 0.0);
#pragma omp parallel for schedule(static)
    for (int z = 0; z < slices; ++z)
    {
      double* const sums = partial.data() + static_cast<std::size_t>(z) * static_cast<std::size_t>(channels);
      std::uint64_t const first = static_cast<std::uint64_t>(z) * static_cast<std::uint64_t>(sliceElements);
      std::uint64_t j = 0;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          for (int c = 0; c < channels; ++c, ++j)
            sums[c] += expression.eval(first + j, x, y, z, c);
    }
    Eigen::VectorXd result = Eigen::VectorXd::Zero(channels);
    for (int z = 0; z < slices; ++z)
      for (int c = 0; c < channels; ++c)
        result[c] += partial[static_cast<std::size_t>(z) * static_cast<std::size_t>(channels) + c];
    return result;
  }
} // namespace Tarvonix::ImageMath::internal
