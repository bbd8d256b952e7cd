// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/InvertDeformationAlgorithm.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixCore/Log.h"

#include <algorithm>

namespace Tarvonix
{
  namespace
  {
    // Computes a dense displacement field that undoes a deformation, sampled on a chosen grid.
    // `compute` checks the input, settles the grid and passes both to the static `invert`, which
    // solves every voxel independently so that rows can be shared among threads. The result stays
    // in `m_inverse`, from which `takeOutput` builds an image set; with no result the returned
    // list is empty.
    constexpr std::string_view g_invertDeformationCategory = "InvertDeformationAlgorithm";
  }

  InvertDeformationAlgorithm::InvertDeformationAlgorithm(SharedImageSet* input)
    : m_input(input)
  {
  }

  InvertDeformationAlgorithm::~InvertDeformationAlgorithm() = default;

  bool InvertDeformationAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
  {
    SharedImageSet* set = data.singleImageSet();
    if (!set || !set->deformation(-1))
      return false;
    // With a null `algorithm` the call only tests the data.
    if (algorithm)
      *algorithm = new InvertDeformationAlgorithm(set);
    return true;
  }

  std::unique_ptr<GlDenseDeformation> InvertDeformationAlgorithm::invert(Deformation const& deformation,
                                                                         ImageDescriptorWorld grid, int maxIterations,
                                                                         double toleranceMm)
  {
    ImageDescriptor& d = grid.descriptor;
    d.pixelType = PixelType::Float;
    // A single-slice grid stores x and y only: the z part of v still steers the search but is
    // dropped on writing.
    d.channels = d.slices > 1 ? 3 : 2;
    d.shift = 0.0;
    d.scale = 1.0;
    auto inverse = std::make_unique<GlDenseDeformation>(d, grid.matrix);
    MemImage* field = inverse->displacementField().mem();
    if (!field)
      return inverse;
    Eigen::Matrix4d const pixelToWorld = grid.pixelToWorldMatrix();
    // A negative limit becomes 0, which leaves the first-order guess as the result.
    maxIterations = std::max(0, maxIterations);
    // One query on this thread first: a deformation whose CPU state is stale (a dense field written on the GPU)
    // brings it up to date here rather than in the worker threads, which have no GL context.
    deformation.displacement(Eigen::Vector3d::Zero());
    // Rows of all slices form one loop. Voxels need differing numbers of steps, hence the dynamic
    // schedule.
    long long const rows = static_cast<long long>(d.height) * d.slices;
    // A voxel's search queries the deformation up to maxIterations + 1 times, each query `kWorkPerQuery` light
    // elements.
    long long const work = rows * d.width * (static_cast<long long>(maxIterations) + 1);
#pragma omp parallel for schedule(dynamic, 4) num_threads(ImageSampling::loopThreads(work, kWorkPerQuery))
    for (long long row = 0; row < rows; ++row)
    {
      // With a height of 100, row 250 is y = 50 of slice 2.
      int const z = static_cast<int>(row / d.height);
      int const y = static_cast<int>(row % d.height);
      for (int x = 0; x < d.width; ++x)
      {
        Eigen::Vector3d const q = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
        // Fixed point of v = −d(q + v), from the first-order guess v = −d(q).
        Eigen::Vector3d v = -deformation.displacement(q);
        // In one dimension with d(x) = 0.5x and q = 3, v runs -1.5, -0.75, -1.125 and on towards
        // -1, since 2 + d(2) = 3. The change halves each time and first drops below 0.001 at the
        // eleventh step.
        for (int i = 0; i < maxIterations; ++i)
        {
          Eigen::Vector3d const next = -deformation.displacement(q + v);
          double const step = (next - v).norm();
          // Stored before the test, so the newest iterate is kept. The tolerance bounds the last
          // change, not the remaining error.
          v = next;
          if (step < toleranceMm)
            break;
        }
        for (int c = 0; c < d.channels; ++c)
          field->setValueDouble(v[c], x, y, z, c);
      }
    }
    inverse->displacementField().setDirtyMem();
    inverse->setChanged();
    return inverse;
  }

  void InvertDeformationAlgorithm::compute()
  {
    // Set first, so that every early return reports failure and leaves no earlier inverse behind.
    setStatus(Error);
    m_inverse.reset();
    SharedImage const* image = m_input ? m_input->get(-1) : nullptr;
    Deformation const* deformation = image ? image->deformation() : nullptr;
    if (!deformation)
    {
      Log::write(Log::Error, g_invertDeformationCategory, "The input needs an image with a deformation");
      return;
    }
    // Pixels matter only when the grid must come from the image.
    if (!m_targetGrid && !image->img())
    {
      Log::write(Log::Error, g_invertDeformationCategory, "The input image has no pixels to take the grid from");
      return;
    }
    ImageDescriptorWorld const grid = m_targetGrid ? *m_targetGrid : image->descriptorWorld();
    if (!grid.descriptor.isValid())
    {
      Log::write(Log::Error, g_invertDeformationCategory, "The target grid is empty");
      return;
    }
    m_inverse = invert(*deformation, grid, p_maxIterations, p_tolerance);
    setStatus(Success);
  }

  OwningDataList InvertDeformationAlgorithm::takeOutput()
  {
    OwningDataList list;
    if (m_inverse)
    {
      // `m_inverse` is kept, so `inverse()` still works afterwards.
      auto set = std::make_unique<SharedImageSet>(m_inverse->sharedDisplacementField());
      set->setName((m_input ? m_input->name() + " " : std::string()) + "inverse displacement");
      list.add(std::move(set));
    }
    return list;
  }
} // namespace Tarvonix
