// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ExpressionError.h"
#include "Reg/expressions/ImageMathFwd.h"

#include "TarvonixLib/image/ImageDescriptor.h"

#include <fmt/format.h>

#include <cstdint>

/// How nodes that read an operand at other elements than the destination's (channel views, broadcasts) address
/// it: from the voxel position and a descriptor of the operand taken when the node was made.
namespace Tarvonix::ImageMath::internal
{
  /// Whether X is a leaf over a whole typed CPU image (no block view), whose data a node may index itself.
  template <class X>
  inline constexpr bool isTypedImageLeaf = false;
  template <class E>
  inline constexpr bool isTypedImageLeaf<Array<TypedImage<E>, E, false>> = true;
  template <class E>
  inline constexpr bool isTypedImageLeaf<Array<TypedImage<E> const, E, false>> = true;

  /// Whether X is a coordinate operand (which has a value for every channel).
  template <class X>
  inline constexpr bool isCoordinates = false;
  template <class Img>
  inline constexpr bool isCoordinates<Coordinates<Img>> = true;

  /// Number of voxel (x, y, z) in the layout of `d` (x fastest).
  inline std::uint64_t voxelIndexIn(ImageDescriptor const& d, int x, int y, int z)
  {
    auto const width = static_cast<std::uint64_t>(d.width);
    auto const height = static_cast<std::uint64_t>(d.height);
    return (static_cast<std::uint64_t>(z) * height + static_cast<std::uint64_t>(y)) * width +
           static_cast<std::uint64_t>(x);
  }

  /// Element index of channel `c` of voxel (x, y, z) in the layout of `d`.
  inline std::uint64_t elementIndexIn(ImageDescriptor const& d, int x, int y, int z, std::uint64_t c)
  {
    return voxelIndexIn(d, x, y, z) * static_cast<std::uint64_t>(d.channels) + c;
  }

  /// Refuses a typed leaf that a node reads through `addressing` at the voxels of `grid` when the leaf has no
  /// image, its image is laid out otherwise than `addressing` says, or it does not cover the grid.
  template <class Leaf>
  void checkAddressedLeaf(Leaf const& leaf, ImageDescriptor const& addressing, CpuGrid const& grid)
  {
    if (!leaf.image())
      throw MissingCpuCopyError(leaf.cpuCopyError(false));
    ImageDescriptor const& d = leaf.image()->descriptor();
    if (d.width != addressing.width || d.height != addressing.height || d.channels != addressing.channels)
      throw ExpressionError(fmt::format("An image operand of {}x{}x{} pixels with {} channels is no longer laid out "
                                        "as the {}x{} pixels with {} channels it was taken with",
                                        d.width, d.height, d.slices, d.channels, addressing.width, addressing.height,
                                        addressing.channels));
    bool const read = grid.width > 0 && grid.height > 0 && grid.slices > 0 && grid.channels > 0;
    if (read && d.channels < 1)
      throw ExpressionError("An image operand without channels cannot be read");
    if (d.width < grid.width || d.height < grid.height || d.slices < grid.slices)
      throw ExpressionError(fmt::format("An image operand of {}x{}x{} pixels does not cover the destination of "
                                        "{}x{}x{} pixels",
                                        d.width, d.height, d.slices, grid.width, grid.height, grid.slices));
  }
} // namespace Tarvonix::ImageMath::internal
