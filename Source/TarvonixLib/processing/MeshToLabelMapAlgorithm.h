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

  /// The label map of a closed mesh (see `MeshVolumes` for the grid): 1 in the voxels whose centre lies inside the
  /// surface, 0 elsewhere. Output: one unsigned 8-bit image set of modality LabelMap.
  /// Settings as `DistanceVolumeAlgorithm`'s: spacing, margin, memory limit.
  class TARVONIX_LIB_EXPORT MeshToLabelMapAlgorithm : public Algorithm
  {
  public:
    explicit MeshToLabelMapAlgorithm(Mesh const* mesh);

    void setSpacing(double spacingMm) { m_spacing = spacingMm; }
    void setMarginVoxels(int margin) { m_margin = margin; }
    void setMemoryLimitMB(std::optional<std::uint64_t> limit) { m_limitMB = limit; }

    /// Status 0 on success, 1 (logged) for a missing mesh, a bad spacing or a refused grid.
    void compute() override;
    OwningDataList takeOutput() override { return std::move(m_output); }

  private:
    Mesh const* m_mesh;
    double m_spacing = 1.0;
    int m_margin;
    std::optional<std::uint64_t> m_limitMB;
    OwningDataList m_output;
  };
} // namespace Tarvonix
