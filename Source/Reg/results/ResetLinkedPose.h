// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <string>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;

  /// Re-bases the poses of two or more 3-D image sets on the first: it gets the identity and every other set
  /// M_i' = M_i · M_0⁻¹, which keeps each set's pose relative to the first (poses map world to image).
  class TARVONIX_REG_EXPORT ResetLinkedPose : public Algorithm
  {
  public:
    explicit ResetLinkedPose(std::vector<SharedImageSet*> sets);
    ~ResetLinkedPose() override;

    /// At least two items, all 3-D image sets, the first one's pose not the identity.
    static bool createCompatible(DataList const& data, Algorithm** out);
    static std::string inputDescription() { return "two or more volumes, the first one not at the identity pose"; }

    void compute() override;

  private:
    std::vector<SharedImageSet*> m_sets; // not owned
  };
} // namespace Tarvonix
