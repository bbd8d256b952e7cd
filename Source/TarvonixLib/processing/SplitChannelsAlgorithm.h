// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <memory>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;

  /// Splits the channels of an image set into one single-channel image set per channel, in channel order: set c
  /// holds channel c of every frame. Each new frame keeps its frame's pose, spacing, element type, shift and scale,
  /// modality and timestamp, and shares its mask and deformation; each set keeps the input's modality and is named
  /// "<input name> channel <c>". Runs on the CPU copies.
  ///
  /// Status 0 on success; 1 (logged) without an input, with an empty set or with frames without channels. Frames
  /// must agree in channel count (else status 1).
  class TARVONIX_LIB_EXPORT SplitChannelsAlgorithm : public Algorithm
  {
  public:
    explicit SplitChannelsAlgorithm(SharedImageSet* input);
    ~SplitChannelsAlgorithm() override;

    /// One image set.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void compute() override;
    /// The per-channel sets of the last `compute`, in channel order.
    OwningDataList takeOutput() override;

  private:
    SharedImageSet* m_input = nullptr;
    std::vector<std::unique_ptr<SharedImageSet>> m_output;
  };
} // namespace Tarvonix
