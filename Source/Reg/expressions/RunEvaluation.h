// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>

/// Evaluation of a run of consecutive voxels of one row at once (the run path of the CPU sums), for expressions
/// whose nodes read their operands at other elements than the running index, or at positions: coordinates,
/// channel views, broadcasts and channel combinations, with the element-wise nodes, image leaves and constants
/// around them. Such a node declares `kRunEvaluable` and offers `evalRun`, which computes, value by value,
/// exactly the double operations of `eval` for every channel of every voxel of the run; what depends only on the
/// row or the channel is looked up once per run instead of once per element.
///
/// Nodes whose channels all hold the same value at a voxel (broadcasts, constants) also declare `kRunUniform`
/// and offer `evalRunUniform`, which writes that value once per voxel: the operators apply it to every channel
/// of the other operand without copying it to each channel first.
namespace Tarvonix::ImageMath::internal
{
  /// Values a run buffer holds: the voxels of a run times the channels each is evaluated for.
  inline constexpr int kRunElements = 512;

  /// Consecutive voxels of one row of the grid and how a node is asked for them. The node writes channel c of
  /// voxel v (0 <= v < `count`) to out[c * count + v], `channels` channels in all, so that count * channels
  /// values are written; callers keep that at most `kRunElements`. Evaluated alone, that value is the node's
  /// `eval` at element index (voxel + v) * stride + c and position (x + v, y, z).
  struct VoxelRun
  {
    /// The first voxel's number in the layout the node is read in (its element index divided by `stride`).
    std::uint64_t voxel = 0;
    int x = 0;
    int y = 0;
    int z = 0;
    int count = 0;
    /// Channels 0 to channels - 1 are evaluated.
    int channels = 0;
    /// Elements per voxel of the layout the node is read in.
    int stride = 0;

    std::uint64_t elementIndex(int v, int c) const
    {
      return (voxel + static_cast<std::uint64_t>(v)) * static_cast<std::uint64_t>(stride) +
             static_cast<std::uint64_t>(c);
    }

    /// The same voxels read in another layout (an operand's), for `channelsRead` of its channels.
    VoxelRun inLayout(std::uint64_t firstVoxel, int channelsRead, int layoutStride) const
    {
      return VoxelRun{firstVoxel, x, y, z, count, channelsRead, layoutStride};
    }

    /// The voxels `first` to first + voxels - 1 of this run.
    VoxelRun part(int first, int voxels) const
    {
      return VoxelRun{voxel + static_cast<std::uint64_t>(first), x + first, y, z, voxels, channels, stride};
    }

    std::size_t size() const { return static_cast<std::size_t>(count) * static_cast<std::size_t>(channels); }
  };

  /// Whether `X` evaluates runs of voxels (`X::kRunEvaluable`).
  template <class X>
  concept RunEvaluable = requires
  {
    {
      X::kRunEvaluable
      } -> std::convertible_to<bool>;
  }
  &&X::kRunEvaluable;

  /// Whether `X` writes the one value of all its channels at a voxel (`X::kRunUniform`): `evalRunUniform(run,
  /// out)` writes out[v] for v < run.count, what `evalRun` writes to every channel.
  template <class X>
  concept RunUniform = RunEvaluable<X> && requires
  {
    {
      X::kRunUniform
      } -> std::convertible_to<bool>;
  } && X::kRunUniform;

  /// Voxels per run when each is evaluated for `channels` channels: as many as a run buffer holds (at least one).
  inline int runVoxelsFor(int channels)
  {
    return std::max(kRunElements / std::max(channels, 1), 1);
  }

  /// Evaluates `run` element by element through `node.eval`, for nodes whose operands would not fit a buffer.
  template <class X>
  void evalRunByElements(X const& node, VoxelRun const& run, double* out)
  {
    for (int c = 0; c < run.channels; ++c)
      for (int v = 0; v < run.count; ++v)
        out[static_cast<std::size_t>(c) * static_cast<std::size_t>(run.count) + static_cast<std::size_t>(v)] =
            node.eval(run.elementIndex(v, c), run.x + v, run.y, run.z, c);
  }
} // namespace Tarvonix::ImageMath::internal
