// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Hashing.h"

#include <bit>
#include <cstring>

namespace Tarvonix::Hashing
{
  namespace
  {
    constexpr std::uint64_t Multiplier = 0xc6a4a7935bd1e995ULL;
    constexpr int Shift = 47;

    /// Reads eight bytes as a little-endian word; memcpy because the data may have any alignment.
    std::uint64_t readLittleEndian64(std::uint8_t const* bytes)
    {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes, sizeof(word));
      if constexpr (std::endian::native == std::endian::big)
      {
        std::uint64_t swapped = 0;
        for (int i = 0; i < 8; ++i)
          swapped |= ((word >> (8 * i)) & 0xffu) << (8 * (7 - i));
        word = swapped;
      }
      return word;
    }
  } // namespace

  std::uint64_t murmur64(ByteBufferView data, std::uint64_t seed)
  {
    std::size_t const size = data.size();
    std::uint64_t hash = seed ^ (static_cast<std::uint64_t>(size) * Multiplier);

    std::size_t const blockBytes = size & ~std::size_t{7};
    for (std::size_t offset = 0; offset < blockBytes; offset += 8)
    {
      std::uint64_t k = readLittleEndian64(data.data() + offset);
      k *= Multiplier;
      k ^= k >> Shift;
      k *= Multiplier;
      hash ^= k;
      hash *= Multiplier;
    }

    // The 1 to 7 trailing bytes fill the low end of one more word, first byte lowest.
    std::size_t const tailBytes = size - blockBytes;
    if (tailBytes > 0)
    {
      std::uint8_t const* tail = data.data() + blockBytes;
      for (std::size_t i = tailBytes; i-- > 0;)
        hash ^= static_cast<std::uint64_t>(tail[i]) << (8 * i);
      hash *= Multiplier;
    }

    hash ^= hash >> Shift;
    hash *= Multiplier;
    hash ^= hash >> Shift;
    return hash;
  }
} // namespace Tarvonix::Hashing
