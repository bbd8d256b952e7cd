// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentList.h"

#include <vector>

namespace Tarvonix
{
  /// One component list per frame of an image set (per-frame timestamps of a device, for instance), kept beside the
  /// components of the set as a whole. `element(i)` of a frame that has no list yet creates an empty one, so callers
  /// never see a gap; the owning set removes a frame's list with the frame. Copying clones every component.
  class TARVONIX_LIB_EXPORT ElementwiseDataComponentList
  {
  public:
    /// The list of frame i (i >= 0), created empty when needed.
    DataComponentList& element(int i);
    /// The list of frame i; an empty list when frame i has none yet (or i is negative).
    DataComponentList const& element(int i) const;

    /// Number of frames that have a list (the highest such frame + 1).
    int size() const { return static_cast<int>(m_elements.size()); }
    /// Whether no frame holds any component.
    bool empty() const;
    /// Forgets the list of frame i; later frames move down by one.
    void erase(int i);
    void clear() { m_elements.clear(); }

  private:
    std::vector<DataComponentList> m_elements;
  };
} // namespace Tarvonix
