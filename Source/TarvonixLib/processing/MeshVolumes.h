// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/ImageDescriptor.h"
#include "TarvonixLib/image/TypedImage.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Tarvonix
{
  class Mesh;

  /// The volumes of a closed mesh on one common grid: an inside label map and a signed distance map.
  ///
  /// Grid: axes along the mesh's own axes, isotropic spacing s, covering the mesh's bounding box plus a margin of m
  /// voxels on every side, so that distances outside the surface are defined up to m · s mm away from it; the image
  /// is centred on the box (its `matrix()` is the mesh's matrix followed by the shift to the box centre). Inside
  /// means an odd number of surface crossings along the grid's x rows, so a closed surface needs no consistent
  /// winding.
  namespace MeshVolumes
  {
    /// Margin, in voxels, of the grids the mesh volume algorithms make.
    inline constexpr int kDefaultMarginVoxels = 20;
    /// `insideLabels`' fill: an element is a voxel of a row between crossings, a 40th of a light element
    /// (`ImageSampling::loopThreads`).
    inline constexpr double kInsideFillWork = 0.025;
    /// `signedDistance`'s estimate beyond the band: an element is a voxel's copy, a 20th of a light element.
    inline constexpr double kBandFillWork = 0.05;
    /// Half width, in voxels, of the band around the surface where `signedDistance` is exact by default.
    inline constexpr int kDefaultExactBandVoxels = 6;

    /// The grid of `mesh`'s volumes (one-channel descriptor of `pixelType`, spacing s) and its world matrix; none for
    /// a mesh without vertices or a spacing that is not positive.
    TARVONIX_LIB_EXPORT std::optional<ImageDescriptorWorld> gridOf(Mesh const& mesh, double spacing, int marginVoxels,
                                                                   PixelType pixelType);
    /// Whether `bytes` fit within an optional limit in MB (2^20 bytes); no limit fits everything.
    TARVONIX_LIB_EXPORT bool fitsLimit(std::size_t bytes, std::optional<std::uint64_t> limitMB);
    /// 1 inside the mesh, 0 outside, on `grid` (which must be one of `gridOf`'s for this mesh).
    TARVONIX_LIB_EXPORT std::unique_ptr<TypedImage<unsigned char>> insideLabels(Mesh const& mesh,
                                                                                ImageDescriptorWorld const& grid);
    /// The distance of every voxel centre to the nearest point of the surface, negative inside (as given by
    /// `inside`, a label map on the same grid), 0 on the surface.
    ///
    /// Narrow band: the distance is exact (to the triangles) at every voxel within `exactBandVoxels` · s of the
    /// surface, and at some voxels a little beyond. Only there is the surface searched, which is what costs: far
    /// voxels are the expensive queries and the many ones. Every other voxel gets the band width plus its Euclidean
    /// distance to the nearest voxel of the band whose exact distance is within the band width, signed by `inside`.
    /// That value is never below the true distance and at most a voxel diagonal (√3 · s) above it, and it grows
    /// monotonically away from the surface. `exactBandVoxels` ≤ 0 computes exact distances everywhere.
    TARVONIX_LIB_EXPORT std::unique_ptr<TypedImage<float>>
    signedDistance(Mesh const& mesh, ImageDescriptorWorld const& grid, TypedImage<unsigned char> const& inside,
                   int exactBandVoxels = kDefaultExactBandVoxels);
  } // namespace MeshVolumes
} // namespace Tarvonix
