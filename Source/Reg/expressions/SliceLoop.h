// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ElementRules.h"
#include "Reg/expressions/ImageMathFwd.h"
#include "Reg/expressions/LaneEvaluation.h"
#include "Reg/expressions/RunEvaluation.h"

#include "TarvonixLib/image/ImageDescriptor.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <Eigen/Core>

namespace Tarvonix::ImageMath::internal
{
  /// Fewest slices for which a typed assignment opens a parallel team; thinner images (every 2-D image among
  /// them) run on the calling thread alone.
  inline constexpr int kParallelSlices = 9;

  /// An element evaluated and stored, in light elements (`ImageSampling::loopThreads`): a 50th for a scaled sum of
  /// two images, a tenth with a clamp and an exponential; the heavier one counts.
  inline constexpr double kElementWork = 0.1;
  /// An element of a copy of stored elements, a memmove's: no more than a copy into a combined image (a hundredth).
  inline constexpr double kCopyWork = 0.01;
  /// An element of a sum, a 50th of a light element.
  inline constexpr double kSumWork = 0.02;

  /// The team of a loop over `slices` slices holding `elements` elements in all, each costing `work` light elements:
  /// a thread per share of the work (`ImageSampling::loopThreads`), no more than there are slices.
  inline int sliceTeam(int slices, std::int64_t elements, double work)
  {
    return std::max(1, std::min(slices, ImageSampling::loopThreads(elements, work)));
  }

  /// Elements of one slice, formed in 64-bit arithmetic.
  inline std::int64_t sliceElementCount(ImageDescriptor const& d)
  {
    return static_cast<std::int64_t>(d.channels) * (static_cast<std::int64_t>(d.width) * d.height);
  }

  /// The element path: evaluates `expression` for every element of a destination laid out as `destination` and
  /// stores the results into `data` by the store rules: (value + shift) * scale unless `useStoredValues`, then
  /// the conversion to T.
  ///
  /// Slices are shared among an OpenMP team under the static schedule (one contiguous run per thread) when there
  /// are at least `kParallelSlices` of them, else run on the calling thread; the team has a thread per share of the
  /// elements (`ImageSampling::loopThreads`). Within a slice rows, columns and channels follow in that order, each
  /// element's operands read before the element is stored, so an expression over the destination itself gives what
  /// it gives into a separate image.
  template <class T, class X>
  void runElementLoop(X const& expression, T* data, ImageDescriptor const& destination, bool useStoredValues)
  {
    int const slices = destination.slices;
    int const height = destination.height;
    int const width = destination.width;
    int const channels = destination.channels;
    double const shift = destination.shift;
    double const scale = destination.scale;
    std::int64_t const sliceElements = sliceElementCount(destination);
    int const team = sliceTeam(slices, slices * sliceElements, kElementWork);
#pragma omp parallel if (slices >= kParallelSlices) num_threads(team)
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

  /// The lane path for expressions that read only the running index (`LaneEvaluable`): the same slices, threads
  /// and stored elements as `runElementLoop`, each slice evaluated in blocks of `kLanes` consecutive elements
  /// (which may span voxels and rows), the rest of the slice element by element.
  template <class T, LaneEvaluable X>
  void runLaneLoop(X const& expression, T* data, ImageDescriptor const& destination, bool useStoredValues)
  {
    int const slices = destination.slices;
    int const width = destination.width;
    int const channels = destination.channels;
    double const shift = destination.shift;
    double const scale = destination.scale;
    auto const sliceElements = static_cast<std::uint64_t>(std::max<std::int64_t>(sliceElementCount(destination), 0));
    // Channel of the next block's first element: advanced by kLanes mod channels per block.
    int const channelStep = channels > 0 ? kLanes % channels : 0;
    int const team = sliceTeam(slices, static_cast<std::int64_t>(slices * sliceElements), kElementWork);
#pragma omp parallel if (slices >= kParallelSlices) num_threads(team)
    {
#pragma omp for schedule(static)
      for (int z = 0; z < slices; ++z)
      {
        std::uint64_t const first = static_cast<std::uint64_t>(z) * sliceElements;
        std::uint64_t const end = first + sliceElements;
        std::uint64_t i = first;
        LaneChannels lanes{0, channels};
        for (; i + kLanes <= end; i += kLanes)
        {
          double values[kLanes];
          expression.template evalLanes<kLanes>(i, lanes, values);
          storeLanes(values, data + i, useStoredValues, shift, scale);
          lanes.first += channelStep;
          if (lanes.first >= channels)
            lanes.first -= channels;
        }
        for (; i < end; ++i)
        {
          std::uint64_t const j = i - first;
          auto const c = static_cast<int>(j % static_cast<std::uint64_t>(channels));
          std::uint64_t const voxel = j / static_cast<std::uint64_t>(channels);
          auto const x = static_cast<int>(voxel % static_cast<std::uint64_t>(width));
          auto const y = static_cast<int>(voxel / static_cast<std::uint64_t>(width));
          double const value = expression.eval(i, x, y, z, c);
          data[i] = storeElement<T>(valueToStored(value, useStoredValues, shift, scale));
        }
      }
    }
  }

  /// Copies the elements of a typed image of the destination's type and layout as they are stored, bit for bit
  /// (NaN payloads included): the copy of an image whose leaf and destination both use stored values. Slices
  /// are scheduled as by `runElementLoop`; an image copied onto itself is left as it is.
  template <class T>
  void copyStoredElements(T const* source, T* data, ImageDescriptor const& destination)
  {
    int const slices = destination.slices;
    auto const sliceElements = static_cast<std::uint64_t>(std::max<std::int64_t>(sliceElementCount(destination), 0));
    if (source == data)
      return;
    int const team = sliceTeam(slices, static_cast<std::int64_t>(slices * sliceElements), kCopyWork);
#pragma omp parallel for schedule(static) if (slices >= kParallelSlices) num_threads(team)
    for (int z = 0; z < slices; ++z)
    {
      std::uint64_t const first = static_cast<std::uint64_t>(z) * sliceElements;
      std::memmove(data + first, source + first, sliceElements * sizeof(T));
    }
  }

  /// The typed kernel: evaluates `expression` into every element of the destination (see `runElementLoop` for
  /// the order and the store rules). Expressions that read only the running index take the lane path, a copy of
  /// stored elements between images of one type the bit copy; all three store the same elements.
  template <class T, class X>
  void runSliceLoop(X const& expression, T* data, ImageDescriptor const& destination, bool useStoredValues)
  {
    if constexpr (std::is_same_v<X, Array<TypedImage<T>, T, false>> ||
                  std::is_same_v<X, Array<TypedImage<T> const, T, false>>)
    {
      if (useStoredValues && expression.useStoredValues())
      {
        copyStoredElements(expression.data(), data, destination);
        return;
      }
    }
    if constexpr (LaneEvaluable<X>)
      runLaneLoop(expression, data, destination, useStoredValues);
    else
      runElementLoop(expression, data, destination, useStoredValues);
  }

  /// Evaluates the n channels of `expression` (n = `channels.size()`) at every voxel of a destination laid out
  /// as `destination` and stores expression channel l into image channel `channels[l]` by the store rules; the
  /// image's other channels are not touched. The expression sees an n-channel grid: channel l of voxel v has the
  /// element index v * n + l. Slices are scheduled as by `runSliceLoop`; a repeated channel keeps the later value.
  template <class T, class X>
  void runChannelViewLoop(X const& expression, T* data, ImageDescriptor const& destination,
                          std::vector<std::size_t> const& channels, bool useStoredValues)
  {
    int const slices = destination.slices;
    int const height = destination.height;
    int const width = destination.width;
    auto const imageChannels = static_cast<std::uint64_t>(std::max(destination.channels, 0));
    auto const n = static_cast<std::uint64_t>(channels.size());
    std::size_t const* const target = channels.data();
    double const shift = destination.shift;
    double const scale = destination.scale;
    auto const sliceVoxels =
        static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0));
    int const team = sliceTeam(slices, static_cast<std::int64_t>(slices * sliceVoxels * n), kElementWork);
#pragma omp parallel if (slices >= kParallelSlices) num_threads(team)
    {
#pragma omp for schedule(static)
      for (int z = 0; z < slices; ++z)
      {
        std::uint64_t voxel = static_cast<std::uint64_t>(z) * sliceVoxels;
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x, ++voxel)
            for (std::uint64_t l = 0; l < n; ++l)
            {
              double const value = expression.eval(voxel * n + l, x, y, z, static_cast<int>(l));
              data[voxel * imageChannels + target[l]] =
                  storeElement<T>(valueToStored(value, useStoredValues, shift, scale));
            }
      }
    }
  }

  /// Voxels per block of a sum: the unit whose partial sums are formed in voxel order and then added in block
  /// order. It is fixed, not derived from the team size, so a sum is the same for every number of threads.
  inline constexpr std::int64_t kSumBlockVoxels = 4096;

  /// Adds the values of the voxels `first` to `last` - 1 of a grid of `width` x `height` voxels per slice (x
  /// fastest) to `sums`, each channel in ascending voxel order, evaluating them in runs that end at the end of a
  /// row, at `last` or when a run buffer is full. `Channels` is the channel count when it is known at compile time,
  /// so that the running sums stay in registers, else 0.
  template <int Channels, class X>
  void addRunSums(X const& expression, std::int64_t first, std::int64_t last, std::int64_t width, std::int64_t height,
                  int channels, double* sums)
  {
    alignas(64) double values[kRunElements];
    int const maxVoxels = runVoxelsFor(channels);
    auto x = static_cast<int>(first % width);
    auto y = static_cast<int>((first / width) % height);
    auto z = static_cast<int>(first / (width * height));
    for (std::int64_t v = first; v < last;)
    {
      auto const count = static_cast<int>(std::min<std::int64_t>({width - x, last - v, maxVoxels}));
      expression.evalRun(VoxelRun{static_cast<std::uint64_t>(v), x, y, z, count, channels, channels}, values);
      if constexpr (Channels > 0)
      {
        double running[Channels];
        std::copy_n(sums, Channels, running);
        for (int i = 0; i < count; ++i)
        {
#pragma GCC unroll 4
          for (int c = 0; c < Channels; ++c)
            running[c] += values[c * count + i];
        }
        std::copy_n(running, Channels, sums);
      }
      else
        for (int c = 0; c < channels; ++c)
        {
          double running = sums[c];
          double const* const plane = values + static_cast<std::size_t>(c) * static_cast<std::size_t>(count);
          for (int i = 0; i < count; ++i)
            running += plane[i];
          sums[c] = running;
        }
      v += count;
      x += count;
      if (x == width)
      {
        x = 0;
        if (++y == height)
        {
          y = 0;
          ++z;
        }
      }
    }
  }

  /// Per-channel sums of `expression` over every voxel of `grid`, in double. The voxels (x fastest, then y, then
  /// z) are cut into blocks of `kSumBlockVoxels`; the blocks are shared among an OpenMP team a few at a time, as
  /// threads become free (so that a thread held up by other work on the machine does not hold up the sum), each
  /// summed into partial sums of its own in ascending voxel order with the channels of a voxel evaluated one after
  /// another (so channel broadcasts read their operand once per voxel), and the partial sums are then added in
  /// block order. The result is therefore the same bits for any number of threads and any sharing. A grid
  /// without voxels gives zeros, one without channels an empty vector.
  ///
  /// Within a block, expressions that read only the running index are evaluated in blocks of lanes, other
  /// expressions whose nodes all evaluate runs of voxels in runs along the rows; both add the same values to each
  /// channel in the same order as element by element, so every path gives the same bits.
  template <class X>
  Eigen::VectorXd sumVoxels(X const& expression, ImageDescriptor const& grid)
  {
    std::int64_t const width = std::max(grid.width, 0);
    std::int64_t const height = std::max(grid.height, 0);
    std::int64_t const slices = std::max(grid.slices, 0);
    int const channels = std::max(grid.channels, 0);
    std::int64_t const voxels = width * height * slices;
    std::int64_t const blocks = (voxels + kSumBlockVoxels - 1) / kSumBlockVoxels;
    auto const stride = static_cast<std::size_t>(channels);
    std::vector<double> partial(static_cast<std::size_t>(blocks) * stride, 0.0);
    // Eight blocks per hand-out keep the hand-outs few next to the work. The team takes a thread per share of the
    // elements, no more than there are hand-outs (the result is the same for any team, and a small grid sums faster
    // than a team starts).
    auto const team = static_cast<int>(
        std::clamp<std::int64_t>((blocks + 7) / 8, 1, ImageSampling::loopThreads(voxels * channels, kSumWork)));
#pragma omp parallel for schedule(dynamic, 8) num_threads(team)
    for (std::int64_t b = 0; b < blocks; ++b)
    {
      double* const sums = partial.data() + static_cast<std::size_t>(b) * stride;
      std::int64_t const first = b * kSumBlockVoxels;
      std::int64_t const last = std::min(first + kSumBlockVoxels, voxels);
      auto x = static_cast<int>(first % width);
      auto y = static_cast<int>((first / width) % height);
      auto z = static_cast<int>(first / (width * height));
      std::int64_t v = first;
      if constexpr (LaneEvaluable<X>)
      {
        // Whole blocks of lanes, then the voxels left, element by element. The values are added to their
        // channels' partial sums in the same element order as on the element path, so the sums are the same bits.
        auto const end = static_cast<std::uint64_t>(last) * stride;
        auto element = static_cast<std::uint64_t>(first) * stride;
        LaneChannels lanes{0, channels};
        if (channels == 1)
        {
          // One running sum, kept in a register rather than in the partial sums' memory.
          double sum = sums[0];
          for (; element + kLanes <= end; element += kLanes)
          {
            double values[kLanes];
            expression.template evalLanes<kLanes>(element, lanes, values);
#pragma GCC unroll 16
            for (int l = 0; l < kLanes; ++l)
              sum += values[l];
          }
          sums[0] = sum;
        }
        for (; channels > 1 && element + kLanes <= end; element += kLanes)
        {
          double values[kLanes];
          expression.template evalLanes<kLanes>(element, lanes, values);
          for (int l = 0; l < kLanes; ++l)
          {
            sums[lanes.first] += values[l];
            if (++lanes.first == channels)
              lanes.first = 0;
          }
        }
        for (; element < end; ++element)
        {
          auto const voxel = static_cast<std::int64_t>(element / stride);
          auto const c = static_cast<int>(element % stride);
          sums[c] +=
              expression.eval(element, static_cast<int>(voxel % width), static_cast<int>((voxel / width) % height),
                              static_cast<int>(voxel / (width * height)), c);
        }
        v = last;
      }
      else if constexpr (RunEvaluable<X>)
      {
        if (channels > 0 && channels <= kRunElements)
        {
          switch (channels)
          {
          case 2:
            addRunSums<2>(expression, first, last, width, height, channels, sums);
            break;
          case 3:
            addRunSums<3>(expression, first, last, width, height, channels, sums);
            break;
          case 4:
            addRunSums<4>(expression, first, last, width, height, channels, sums);
            break;
          default:
            addRunSums<0>(expression, first, last, width, height, channels, sums);
            break;
          }
          v = last;
        }
      }
      for (; v < last; ++v)
      {
        std::uint64_t const element = static_cast<std::uint64_t>(v) * stride;
        for (int c = 0; c < channels; ++c)
          sums[c] += expression.eval(element + static_cast<std::uint64_t>(c), x, y, z, c);
        if (++x == width)
        {
          x = 0;
          if (++y == height)
          {
            y = 0;
            ++z;
          }
        }
      }
    }
    Eigen::VectorXd result = Eigen::VectorXd::Zero(channels);
    for (std::int64_t b = 0; b < blocks; ++b)
      for (int c = 0; c < channels; ++c)
        result[c] += partial[static_cast<std::size_t>(b) * stride + static_cast<std::size_t>(c)];
    return result;
  }
} // namespace Tarvonix::ImageMath::internal
