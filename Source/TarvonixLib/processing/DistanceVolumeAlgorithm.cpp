// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/DistanceVolumeAlgorithm.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/processing/MeshVolumes.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  // Samples the distance field of a mesh on a regular grid and hands it out as one image set. The
  // grid is placed and checked against the memory limit before the voxel work starts; the inside
  // labels made on it then feed the signed distances. Status 1 stands until the set is in the
  // output.
  DistanceVolumeAlgorithm::DistanceVolumeAlgorithm(Mesh const* mesh)
    : m_mesh(mesh)
    , m_margin(MeshVolumes::kDefaultMarginVoxels)
    , m_exactBandVoxels(MeshVolumes::kDefaultExactBandVoxels)
  {
  }

  void DistanceVolumeAlgorithm::compute()
  {
    constexpr char const* kDistanceVolumeCategory = "DistanceVolumeAlgorithm";
    setStatus(1);
    m_output.clear();
    if (!m_mesh)
      return;
    std::optional<ImageDescriptorWorld> const grid =
        MeshVolumes::gridOf(*m_mesh, m_spacing, m_margin, PixelType::Float);
    if (!grid)
    {
      Log::write(Log::Error, kDistanceVolumeCategory, "Cannot place a distance volume for this mesh at spacing {}",
                 m_spacing);
      return;
    }
    // The limit is for the output; the temporary inside map (a byte per voxel) is not counted.
    std::size_t const bytes = grid->descriptor.byteSize();
    if (!MeshVolumes::fitsLimit(bytes, m_limitMB))
    {
      Log::write(Log::Error, kDistanceVolumeCategory, "A distance volume of {} bytes exceeds the limit of {} MB", bytes,
                 *m_limitMB);
      return;
    }
    auto const inside = MeshVolumes::insideLabels(*m_mesh, *grid);
    auto distances = MeshVolumes::signedDistance(*m_mesh, *grid, *inside, m_exactBandVoxels);
    // Drops the sign in place, so -2.5 becomes 2.5; the surface is then a minimum at 0 and no
    // longer a change of sign.
    if (m_unsigned)
      for (std::size_t i = 0; i < distances->descriptor().numberOfElements(); ++i)
        distances->pointer()[i] = std::abs(distances->pointer()[i]);
    auto set = std::make_unique<SharedImageSet>(std::move(distances));
    // The voxels were measured on this grid, so the set needs the grid's matrix to lie over the
    // mesh.
    set->setMatrix(grid->matrix);
    set->setName(m_mesh->name() + " distance");
    m_output.add(std::move(set));
    setStatus(0);
  }
} // namespace Tarvonix
