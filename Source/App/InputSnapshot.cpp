// SPDX-License-Identifier: Apache-2.0
#include "InputSnapshot.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

namespace Tarvonix::App
{
  // Copies each frame's matrix, deformation address and change count in set order, so that
  // comparing two snapshots compares frame with frame. A frame without a deformation gets a null
  // address and count 0.
  InputSnapshot InputSnapshot::of(SharedImageSet const& set)
  {
    InputSnapshot snapshot;
    for (int i = 0; i < set.size(); ++i)
    {
      SharedImage const* frame = set.get(i);
      Deformation const* deformation = frame->deformation();
      snapshot.m_frames.push_back({frame->matrix(), deformation, deformation ? deformation->changeCount() : 0});
    }
    return snapshot;
  }
} // namespace Tarvonix::App
