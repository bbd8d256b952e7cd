// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/TrackedSharedImageSet.h"

namespace Tarvonix
{
  // Owns the tracking sequences of an image set and the index of the active one, where -1 stands
  // for none.
  TrackedSharedImageSet::TrackedSharedImageSet() = default;
  TrackedSharedImageSet::~TrackedSharedImageSet() = default;

  int TrackedSharedImageSet::addTracking(std::unique_ptr<TrackingSequence> tracking)
  {
    if (!tracking)
      return -1;
    m_trackings.push_back(std::move(tracking));
    // Emitted after the push, so listeners already find the new sequence in the set.
    signalChanged.emitSignal(this);
    return numTracking() - 1;
  }

  TrackingSequence* TrackedSharedImageSet::tracking(int i) const
  {
    if (i < 0 || i >= numTracking())
      return nullptr;
    return m_trackings[static_cast<std::size_t>(i)].get();
  }

  void TrackedSharedImageSet::setUseTracking(int i)
  {
    m_active = (i >= 0 && i < numTracking()) ? i : -1;
  }
} // namespace Tarvonix
