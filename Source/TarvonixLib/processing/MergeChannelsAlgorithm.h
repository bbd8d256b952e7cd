// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <memory>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;

  /// Merges image sets into one multi-channel set: frame f of the result holds the channels of frame f of every
  /// input, in input order (an input of k channels gives k consecutive channels). The inverse of
  /// `SplitChannelsAlgorithm`.
  ///
  /// The inputs have the same number of frames, and frame f of each the same width, height, slices, element type,
  /// shift and scale. The result takes pose, spacing, mask, deformation, modality and timestamp of the first input's
  /// frames, the first input's modality and name. Runs on the CPU copies.
  ///
  /// Status 0 on success; 1 (logged) without inputs, on empty sets or on inputs that do not agree.
  class TARVONIX_LIB_EXPORT MergeChannelsAlgorithm : public Algorithm
  {
  public:
    explicit MergeChannelsAlgorithm(std::vector<SharedImageSet*> inputs);
    /// The channels of `first`, then those of `second`; both are only read.
    MergeChannelsAlgorithm(SharedImageSet const& first, SharedImageSet const& second);
    ~MergeChannelsAlgorithm() override;

    /// Two or more image sets.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void compute() override;
    /// The merged set of the last `compute`.
    OwningDataList takeOutput() override;

  private:
    std::vector<SharedImageSet const*> m_inputs;
    std::unique_ptr<SharedImageSet> m_output;
  };
} // namespace Tarvonix
