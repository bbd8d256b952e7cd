// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Hashing.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

using namespace Tarvonix;
using Hashing::murmur64;

namespace
{
  ByteBuffer countingBytes(std::size_t size)
  {
    ByteBuffer bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
  }
} // namespace

TEST(HashingTest, Murmur64GivesTheStoredValues)
{
  // Hashes name cache files on disk, so they must never change.
  struct Case
  {
    std::string text;
    std::uint64_t seed;
    std::uint64_t hash;
  };
  Case const cases[] = {
      {"", 0, 0x0ULL},
      {"", 1, 0xc6a4a7935bd064dcULL},
      {"a", 0, 0x071717d2d36b6b11ULL},
      {"abc", 0, 0x9cc9c33498a95efbULL},
      {"Hello, world!", 0, 0xa0fe1b7e284d2b19ULL},
      {"The quick brown fox jumps over the lazy dog", 0, 0x5589ca33042a861bULL},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x029a7747a564bd84ULL},
  };
  for (Case const& c : cases)
    EXPECT_EQ(murmur64(ByteBufferView(c.text), c.seed), c.hash) << '"' << c.text << "\" seed " << c.seed;

  ByteBuffer const bytes = countingBytes(16);
  EXPECT_EQ(murmur64(bytes), 0xe6709e192441a2f3ULL);
  EXPECT_EQ(murmur64(bytes, 42), 0xaf41b78118ccbae5ULL);
}

TEST(HashingTest, DifferentSeedsGiveDifferentHashes)
{
  ByteBuffer const bytes = countingBytes(100);
  std::set<std::uint64_t> hashes;
  for (std::uint64_t seed = 0; seed < 64; ++seed)
    hashes.insert(murmur64(bytes, seed));
  EXPECT_EQ(hashes.size(), 64u);
}

TEST(HashingTest, EverySingleBitChangesTheHash)
{
  // 21 bytes: two full blocks and a tail, so flips reach both code paths.
  ByteBuffer bytes = countingBytes(21);
  std::set<std::uint64_t> hashes{murmur64(bytes)};
  for (std::size_t byte = 0; byte < bytes.size(); ++byte)
    for (int bit = 0; bit < 8; ++bit)
    {
      bytes[byte] ^= static_cast<std::uint8_t>(1u << bit);
      hashes.insert(murmur64(bytes));
      bytes[byte] ^= static_cast<std::uint8_t>(1u << bit);
    }
  EXPECT_EQ(hashes.size(), 1u + 21u * 8u);
}

TEST(HashingTest, EveryTailLengthCountsItsBytesAndItsLength)
{
  ByteBuffer bytes = countingBytes(16);
  for (std::uint8_t& byte : bytes)
    ++byte; // no zero byte, so that no prefix equals a run of zeros
  std::set<std::uint64_t> hashes;
  for (std::size_t size = 0; size <= 16; ++size)
  {
    hashes.insert(murmur64(ByteBufferView(bytes.data(), size)));
    // Trailing zero bytes add nothing to the mixed words, so only the length tells these apart.
    ByteBuffer zeros(size);
    hashes.insert(murmur64(zeros));
  }
  EXPECT_EQ(hashes.size(), 2u * 17u - 1u) << "only the empty input is shared by both series";
}

TEST(HashingTest, UnalignedDataGivesTheSameHashAsAnAlignedCopy)
{
  ByteBuffer const aligned = countingBytes(45);
  std::uint64_t const expected = murmur64(aligned);
  for (std::size_t offset = 1; offset < 8; ++offset)
  {
    ByteBuffer shifted(offset);
    shifted.append(aligned);
    EXPECT_EQ(murmur64(ByteBufferView(shifted.data() + offset, aligned.size())), expected) << "offset " << offset;
  }
}
