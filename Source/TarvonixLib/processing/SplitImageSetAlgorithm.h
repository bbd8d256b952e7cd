// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <memory>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;

  /// Splits an image set into one image set per frame, in frame order: set f holds frame f itself (shared, so its
  /// pixels, pose, mask and deformation stay one object with the input's frame), takes the input's modality and
  /// is named "<input name> frame <f>". Nothing is copied, so GPU-only frames stay on the GPU.
  ///
  /// Status 0 on success; 1 (logged) without an input or with an empty set.
  class TARVONIX_LIB_EXPORT SplitImageSetAlgorithm : public Algorithm
  {
  public:
    explicit SplitImageSetAlgorithm(SharedImageSet* input);
    ~SplitImageSetAlgorithm() override;

    /// One image set.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void compute() override;
    /// The per-frame sets of the last `compute`, in frame order.
    OwningDataList takeOutput() override;

  private:
    SharedImageSet* m_input = nullptr;
    std::vector<std::unique_ptr<SharedImageSet>> m_output;
  };
} // namespace Tarvonix
