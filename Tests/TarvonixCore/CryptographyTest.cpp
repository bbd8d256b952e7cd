// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Cryptography.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

using namespace Tarvonix;
using Cryptography::MonoCypher;

namespace
{
  // Builds a repeatable key whose bytes step by 7 and wrap modulo 256: seed 1 gives 1, 8, 15 and
  // so on. Different seeds give different keys, because the first byte is the seed itself.
  MonoCypher::Key makeKey(std::uint8_t seed)
  {
    MonoCypher::Key key;
    for (std::size_t i = 0; i < key.size(); ++i)
      key[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return key;
  }

  // The standard fixes the output of mt19937 for a given seed, so the same arguments give the same
  // bytes on each run. Each byte is the low 8 bits of one generated number.
  ByteBuffer randomBytes(std::size_t size, unsigned seed)
  {
    std::mt19937 generator(seed);
    ByteBuffer bytes(size);
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(generator());
    return bytes;
  }
} // namespace

TEST(CryptographyTest, RoundTripRestoresThePlainBytesOfAnySize)
{
  auto const key = makeKey(1);
  // Sizes 0, 1, 28 and 100000; the empty input encrypts to exactly Overhead bytes.
  ByteBuffer const plains[] = {ByteBuffer(), ByteBuffer(std::string_view("x")),
                               ByteBuffer(std::string_view("#version 330\nvoid main() {}\n")), randomBytes(100'000, 5)};
  for (auto const& plain : plains)
  {
    SCOPED_TRACE(plain.size());
    auto const data = MonoCypher::encrypt(plain, key);
    EXPECT_EQ(data.size(), plain.size() + MonoCypher::Overhead);
    auto const decrypted = MonoCypher::decrypt(data, key);
    ASSERT_TRUE(decrypted.has_value());
    EXPECT_EQ(*decrypted, plain);
  }
}

TEST(CryptographyTest, EachEncryptionUsesAFreshNonceUnlessOneIsGiven)
{
  auto const key = makeKey(2);
  ByteBuffer const plain(std::string_view("same text twice"));

  auto const first = MonoCypher::encrypt(plain, key);
  auto const second = MonoCypher::encrypt(plain, key);
  // The nonce is stored with the data, so the outputs differ although text and key are equal, and
  // decrypt() needs nothing but the key.
  EXPECT_FALSE(first == second);
  EXPECT_EQ(MonoCypher::decrypt(second, key), plain);

  MonoCypher::Nonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i)
    nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto const fixed = MonoCypher::encrypt(plain, key, nonce);
  EXPECT_EQ(fixed, MonoCypher::encrypt(plain, key, nonce)) << "a given nonce makes the output reproducible";
  // Stored layout: nonce first, then ciphertext and tag.
  EXPECT_EQ(ByteBufferView(fixed.data(), MonoCypher::NonceSize), ByteBufferView(nonce.data(), nonce.size()));
  // Skips the nonce, so that plain text is compared with the bytes standing in its place.
  EXPECT_FALSE(ByteBufferView(fixed.data() + MonoCypher::NonceSize, plain.size()) == ByteBufferView(plain));
  EXPECT_EQ(MonoCypher::decrypt(fixed, key), plain);
}

TEST(CryptographyTest, DamagedTruncatedOrForeignDataDecryptToNothing)
{
  auto const key = makeKey(3);
  ByteBuffer const plain(std::string_view("uniform sampler3D u_image;"));
  auto const good = MonoCypher::encrypt(plain, key);
  ASSERT_TRUE(MonoCypher::decrypt(good, key).has_value());

  // The returned lambda captures index by value because it is called long after flip() has
  // returned.
  auto const flip = [](std::size_t index) { return [index](ByteBuffer& data) { data[index] ^= 0x01; }; };
  struct Case
  {
    char const* what;
    std::function<void(ByteBuffer&)> damage;
  };
  // Lengths below Overhead cannot hold a nonce and a tag. Exactly Overhead is the valid length of
  // an empty message, so that case has to fail on the tag instead.
  Case const cases[] = {
      {"first nonce byte flipped", flip(0)},
      {"last nonce byte flipped", flip(MonoCypher::NonceSize - 1)},
      {"ciphertext byte flipped", flip(MonoCypher::NonceSize + 3)},
      {"tag byte flipped", flip(good.size() - 1)},
      {"last byte cut off", [](ByteBuffer& data) { data.resize(data.size() - 1); }},
      {"one byte appended", [](ByteBuffer& data) { data.append(ByteBufferView(std::string_view("!"))); }},
      {"shorter than nonce and tag", [](ByteBuffer& data) { data.resize(MonoCypher::Overhead - 1); }},
      {"only nonce and tag", [](ByteBuffer& data) { data.resize(MonoCypher::Overhead); }},
      {"nothing at all", [](ByteBuffer& data) { data.resize(0); }},
      {"plain text instead", [&plain](ByteBuffer& data) { data = plain; }},
  };
  for (auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Each case damages its own copy, so the effects do not add up.
    ByteBuffer damaged = good;
    c.damage(damaged);
    EXPECT_EQ(MonoCypher::decrypt(damaged, key), std::nullopt);
  }

  auto otherKey = key;
  // Changes a single bit of the key; the data stays intact.
  otherKey[31] ^= 0x80;
  EXPECT_EQ(MonoCypher::decrypt(good, otherKey), std::nullopt) << "wrong key";
  EXPECT_EQ(MonoCypher::decrypt(ByteBufferView(), key), std::nullopt) << "null view";
}

TEST(CryptographyTest, WorksFromManyThreadsAtOnce)
{
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (unsigned t = 0; t < 8; ++t)
  {
    threads.emplace_back(
        [t, &failures]
        {
          auto const key = makeKey(static_cast<std::uint8_t>(t));
          for (unsigned i = 0; i < 50; ++i)
          {
            // Sizes run from 64 to 113. With i below 50, the seeds t * 100 + i never repeat
            // between threads: thread 1 uses 100 to 149.
            auto const plain = randomBytes(64 + i, t * 100 + i);
            // A failed decryption yields nullopt, which is unequal to plain and so counts as a
            // failure too.
            if (MonoCypher::decrypt(MonoCypher::encrypt(plain, key), key) != plain)
              ++failures;
          }
        });
  }
  // Destroying a jthread joins it, so the threads have finished before failures is read.
  threads.clear();
  EXPECT_EQ(failures, 0);
}
