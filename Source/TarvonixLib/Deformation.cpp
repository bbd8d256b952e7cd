// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/Deformation.h"

namespace Tarvonix
{
  // Gives deformations their defaults: zero displacement, change events that carry the sender, and
  // copies whose signal starts fresh, without the source's listeners.
  Deformation::Deformation(Deformation const&) {}

  Deformation::~Deformation() = default;

  Eigen::Vector3d Deformation::displacement(Eigen::Vector3d const&) const
  {
    return Eigen::Vector3d::Zero();
  }

  void Deformation::notifyChanged(int type)
  {
    signalDeformationChanged.emitSignal(DeformationEvent{this, type});
  }
} // namespace Tarvonix
