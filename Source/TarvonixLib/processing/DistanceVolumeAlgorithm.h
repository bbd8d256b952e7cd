// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include <cstdint>
#include <optional>

namespace Tarvonix
{
  class Mesh;

  /// The signed distance volume of a closed mesh (see `MeshVolumes` for the grid): every voxel near the surface
  /// holds the exact distance of its centre to the nearest point of the triangles, negative inside, 0 on the
  /// surface, so the surface lies where the trilinear interpolation crosses 0 (sub-voxel). Output: one float image
  /// set.
  ///
  /// Settings: `setSpacing` (mm, isotropic), `setMarginVoxels` (grid margin), `setUnsigned` (distances without
  /// sign), `setMemoryLimitMB` (a grid larger than the limit is refused with status 1), `setExactBandVoxels` (the
  /// half width of the band of exact distances; beyond it a voxel holds an estimate at most a voxel diagonal above
  /// the true distance, see `MeshVolumes::signedDistance`; 0 makes every voxel exact).
  class TARVONIX_LIB_EXPORT DistanceVolumeAlgorithm : public Algorithm
  {
  public:
    explicit DistanceVolumeAlgorithm(Mesh const* mesh);

    void setSpacing(double spacingMm) { m_spacing = spacingMm; }
    void setMarginVoxels(int margin) { m_margin = margin; }
    void setUnsigned(bool unsignedDistance) { m_unsigned = unsignedDistance; }
    void setMemoryLimitMB(std::optional<std::uint64_t> limit) { m_limitMB = limit; }
    void setExactBandVoxels(int voxels) { m_exactBandVoxels = voxels; }

    /// Status 0 on success, 1 (logged) for a missing mesh, a bad spacing or a refused grid.
    void compute() override;
    OwningDataList takeOutput() override { return std::move(m_output); }

  private:
    Mesh const* m_mesh;
    double m_spacing = 1.0;
    int m_margin;
    bool m_unsigned = false;
    int m_exactBandVoxels;
    std::optional<std::uint64_t> m_limitMB;
    OwningDataList m_output;
  };
} // namespace Tarvonix
