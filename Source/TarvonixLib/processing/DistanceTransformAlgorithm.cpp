// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/DistanceTransformAlgorithm.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/processing/DistanceTransform.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  // Turns a label map's current image into a float image of exact distances, with its voxels other
  // than 0 as the mask. A run first sets status 1 and clears the output, so each early return
  // reports failure with an empty list. The label set is held by plain pointer and must outlive
  // the run.
  DistanceTransformAlgorithm::DistanceTransformAlgorithm(SharedImageSet const* labels)
    : m_labels(labels)
  {
  }

  void DistanceTransformAlgorithm::compute()
  {
    constexpr char const* kDistanceTransformAlgorithmCategory = "DistanceTransformAlgorithm";
    setStatus(1);
    m_output.clear();
    auto const* mask =
        m_labels && !m_labels->empty() ? dynamic_cast<TypedImage<unsigned char> const*>(m_labels->mem()) : nullptr;
    if (!mask)
    {
      Log::write(Log::Error, kDistanceTransformAlgorithmCategory,
                 "The distance transform needs an unsigned 8-bit label map");
      return;
    }
    std::unique_ptr<TypedImage<float>> distances;
    if (m_mode == ToMask || m_mode == Signed)
      distances = DistanceTransform::computeExact(*mask, m_mode == Signed, 0);
    else if (m_mode == ToBackground)
    {
      // Swaps mask and background in a copy, since the input is const: 0, 3, 0 becomes 1, 0, 1. A
      // map without any 0 leaves no voxel to measure to, so the result is null.
      TypedImage<unsigned char> background = *mask;
      for (std::size_t i = 0; i < background.descriptor().numberOfElements(); ++i)
        background.pointer()[i] = background.pointer()[i] ? 0 : 1;
      distances = DistanceTransform::computeExact(background, false, 0);
    }
    else
      Log::write(Log::Error, kDistanceTransformAlgorithmCategory, "Unknown distance transform mode {}", m_mode);
    if (!distances)
      return;
    auto set = std::make_unique<SharedImageSet>(std::move(distances));
    set->setMatrix(m_labels->matrix());
    m_output.add(std::move(set));
    setStatus(0);
  }
} // namespace Tarvonix
