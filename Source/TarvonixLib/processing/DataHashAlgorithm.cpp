// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/DataHashAlgorithm.h"

#include "TarvonixCore/Hashing.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// Appends a value to the header bytes in little-endian order, so that the hash is the same everywhere.
    template <typename T>
    void appendLittleEndian(std::vector<std::uint8_t>& bytes, T value)
    {
      std::array<std::uint8_t, sizeof(T)> raw{};
      std::memcpy(raw.data(), &value, sizeof(T));
      if constexpr (std::endian::native == std::endian::big)
        std::reverse(raw.begin(), raw.end());
      bytes.insert(bytes.end(), raw.begin(), raw.end());
    }
  } // namespace

  std::uint64_t DataHashAlgorithm::compute(SharedImageSet const& set)
  {
    // Each part is hashed with the hash so far as its seed: the frames' order matters and no two parts can
    // exchange bytes unnoticed.
    std::vector<std::uint8_t> header;
    appendLittleEndian<std::int32_t>(header, set.size());
    std::uint64_t hash = Hashing::murmur64(ByteBufferView(header.data(), header.size()));
    for (int i = 0; i < set.size(); ++i)
    {
      SharedImage* frame = set.get(i);
      MemImage const* pixels = frame->mem(); // brings a CPU copy up to date when the GPU one is newer
      ImageDescriptor const& d = frame->descriptor();
      header.clear();
      appendLittleEndian<std::int32_t>(header, static_cast<std::int32_t>(d.pixelType));
      appendLittleEndian<std::int32_t>(header, d.width);
      appendLittleEndian<std::int32_t>(header, d.height);
      appendLittleEndian<std::int32_t>(header, d.slices);
      appendLittleEndian<std::int32_t>(header, d.channels);
      for (int axis = 0; axis < 3; ++axis)
        appendLittleEndian<double>(header, d.spacing[axis]);
      hash = Hashing::murmur64(ByteBufferView(header.data(), header.size()), hash);
      if (pixels)
        hash = Hashing::murmur64(ByteBufferView(pixels->data(), d.byteSize()), hash);
    }
    return hash;
  }
} // namespace Tarvonix
