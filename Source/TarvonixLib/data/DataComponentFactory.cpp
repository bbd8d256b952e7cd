// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/DataComponentFactory.h"

#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/TimestampDataComponent.h"

namespace Tarvonix
{
  // Maps a stored id to a default-constructed component by exact, case-sensitive comparison. Any
  // other id, the empty one included, gives null, so callers must check the result.
  std::unique_ptr<DataComponentBase> DataComponentFactory::create(std::string_view id)
  {
    if (id == "TimestampDataComponent")
      return std::make_unique<TimestampDataComponent>();
    if (id == "GatingMetadata")
      return std::make_unique<GatingMetadata>();
    return nullptr;
  }
} // namespace Tarvonix
