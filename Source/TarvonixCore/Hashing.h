// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/ByteBuffer.h"

#include <cstdint>

namespace Tarvonix::Hashing
{
  /// 64-bit MurmurHash (the 64A variant for 64-bit platforms) of the bytes. Blocks are read as
  /// little-endian words whatever the platform, so a hash is the same on every machine and may be stored
  /// (for example as a cache file name). Not a cryptographic hash. Any alignment of the data works.
  TARVONIX_CORE_EXPORT std::uint64_t murmur64(ByteBufferView data, std::uint64_t seed = 0);
} // namespace Tarvonix::Hashing
