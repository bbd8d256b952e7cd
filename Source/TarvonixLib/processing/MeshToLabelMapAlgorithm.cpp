// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/MeshToLabelMapAlgorithm.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/processing/MeshVolumes.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  // Turns a mesh into a label map by chaining the MeshVolumes helpers: gridOf lays out the voxels,
  // fitsLimit checks their byte size, and insideLabels fills them. Settings must be made before
  // compute, which leaves the output empty on failure.
  MeshToLabelMapAlgorithm::MeshToLabelMapAlgorithm(Mesh const* mesh)
    : m_mesh(mesh)
    , m_margin(MeshVolumes::kDefaultMarginVoxels)
  {
  }

  void MeshToLabelMapAlgorithm::compute()
  {
    constexpr char const* kMeshToLabelMapCategory = "MeshToLabelMapAlgorithm";
    setStatus(1);
    m_output.clear();
    if (!m_mesh)
      return;
    std::optional<ImageDescriptorWorld> const grid =
        MeshVolumes::gridOf(*m_mesh, m_spacing, m_margin, PixelType::UnsignedByte);
    if (!grid)
    {
      Log::write(Log::Error, kMeshToLabelMapCategory, "Cannot place a label map for this mesh at spacing {}",
                 m_spacing);
      return;
    }
    // Checked before the labels are allocated. Without a limit this test passes, so m_limitMB
    // holds a value wherever it is dereferenced below.
    if (!MeshVolumes::fitsLimit(grid->descriptor.byteSize(), m_limitMB))
    {
      Log::write(Log::Error, kMeshToLabelMapCategory, "A label map of {} bytes exceeds the limit of {} MB",
                 grid->descriptor.byteSize(), *m_limitMB);
      return;
    }
    // The labels carry spacing but no pose, so the grid's matrix is set separately.
    auto set = std::make_unique<SharedImageSet>(MeshVolumes::insideLabels(*m_mesh, *grid));
    set->setMatrix(grid->matrix);
    set->setModality(Data::LabelMap);
    set->setName(m_mesh->name() + " labels");
    m_output.add(std::move(set));
    setStatus(0);
  }
} // namespace Tarvonix
