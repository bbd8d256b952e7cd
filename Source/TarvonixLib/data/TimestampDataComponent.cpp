// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/TimestampDataComponent.h"

#include "TarvonixCore/Properties.h"

namespace Tarvonix
{
  // Writes the two clock values of a frame to properties and reads them back; the keys must match
  // in both methods for a stored value to be found again.
  void TimestampDataComponent::configuration(Properties& properties) const
  {
    properties.setParam("deviceTimestamp", deviceTimestamp);
    properties.setParam("arrivalTimestamp", arrivalTimestamp);
  }

  void TimestampDataComponent::configure(Properties const& properties)
  {
    properties.param("deviceTimestamp", deviceTimestamp);
    properties.param("arrivalTimestamp", arrivalTimestamp);
  }
} // namespace Tarvonix
