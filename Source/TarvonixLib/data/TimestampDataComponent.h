// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentBase.h"

#include <cstdint>
#include <string>

namespace Tarvonix
{
  /// The two clocks of a frame that arrived from a device: when the device took it and when the application received
  /// it, both in the device's and the application's own units (usually milliseconds), as unsigned 64-bit counts.
  /// Kept per frame in the set's element-wise components; the set's own `timestamp(i)` is in seconds.
  class TARVONIX_LIB_EXPORT TimestampDataComponent : public DataComponent<TimestampDataComponent>
  {
  public:
    TimestampDataComponent() = default;
    TimestampDataComponent(std::uint64_t device, std::uint64_t arrival)
      : deviceTimestamp(device)
      , arrivalTimestamp(arrival)
    {
    }

    std::string id() const override { return "TimestampDataComponent"; }
    /// "deviceTimestamp" and "arrivalTimestamp", unsigned 64-bit.
    void configuration(Properties& properties) const override;
    void configure(Properties const& properties) override;

    std::uint64_t deviceTimestamp = 0;
    std::uint64_t arrivalTimestamp = 0;
  };
} // namespace Tarvonix
