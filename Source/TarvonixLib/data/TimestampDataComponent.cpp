// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/TimestampDataComponent.h"

#include "TarvonixCore/Properties.h"

#include <charconv>

namespace Tarvonix
{
  namespace
  {
    void readCount(Properties const& properties, char const* key, std::uint64_t& value)
    {
      std::string text;
      if (!properties.param(key, text))
        return;
      std::uint64_t parsed = 0;
      auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (error == std::errc() && end == text.data() + text.size())
        value = parsed;
    }
  } // namespace

  void TimestampDataComponent::configuration(Properties& properties) const
  {
    properties.setParam("deviceTimestamp", std::to_string(deviceTimestamp));
    properties.setParam("arrivalTimestamp", std::to_string(arrivalTimestamp));
  }

  void TimestampDataComponent::configure(Properties const& properties)
  {
    readCount(properties, "deviceTimestamp", deviceTimestamp);
    readCount(properties, "arrivalTimestamp", arrivalTimestamp);
  }
} // namespace Tarvonix
