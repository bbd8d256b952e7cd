// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/ByteBuffer.h"

#include <span>
#include <string_view>

namespace Tarvonix
{
  /// One source file built into the plugin: its bare file name and its enciphered bytes, which are
  /// constant data of the library.
  struct EmbeddedResource
  {
    std::string_view name;
    ByteBufferView data;
  };

  /// The plugin's shader and kernel sources in the order the build lists them. Defined in the C++
  /// source that tarvonix-embed-resources writes during the build.
  std::span<EmbeddedResource const> embeddedRegResources();
} // namespace Tarvonix
