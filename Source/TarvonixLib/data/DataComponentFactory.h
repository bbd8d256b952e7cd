// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentBase.h"

#include <memory>
#include <string_view>

namespace Tarvonix
{
  /// Creates the data components that data files keep (those with a non-empty `DataComponentBase::id`) from their
  /// id, so that a reader can restore them. The list of kinds is fixed in the library: a new storable component
  /// adds its row to `create`.
  class TARVONIX_LIB_EXPORT DataComponentFactory
  {
  public:
    /// A new default component of that id, or null for an id the library does not know.
    static std::unique_ptr<DataComponentBase> create(std::string_view id);
  };
} // namespace Tarvonix
