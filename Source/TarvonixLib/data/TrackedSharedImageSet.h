// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/TrackingSequence.h"

#include <memory>
#include <vector>

namespace Tarvonix
{
  /// An image sequence with any number of tracking sequences: per-frame poses from a tracker or an estimate. One of
  /// them may be active (`useTracking`); the frames' own matrices stay as they are, so a tracking sequence can be
  /// switched on, compared and dropped without losing the recorded poses.
  class TARVONIX_LIB_EXPORT TrackedSharedImageSet : public SharedImageSet
  {
  public:
    TrackedSharedImageSet();
    ~TrackedSharedImageSet() override;

    /// Takes over a tracking sequence; a null one is ignored. Returns its index, or -1.
    int addTracking(std::unique_ptr<TrackingSequence> tracking);
    int numTracking() const { return static_cast<int>(m_trackings.size()); }
    /// Tracking sequence i, null for an index out of range.
    TrackingSequence* tracking(int i) const;

    /// Index of the active tracking sequence, -1 when none is.
    int useTracking() const { return m_active; }
    /// Activates sequence i; -1 (or any index out of range) activates none.
    void setUseTracking(int i);
    /// The active tracking sequence, or null.
    TrackingSequence* activeTracking() const { return tracking(m_active); }

  private:
    std::vector<std::unique_ptr<TrackingSequence>> m_trackings;
    int m_active = -1;
  };
} // namespace Tarvonix
