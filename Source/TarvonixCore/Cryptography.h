// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/ByteBuffer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Tarvonix::Cryptography
{
  /// Authenticated symmetric cipher for resources stored inside libraries (XChaCha20-Poly1305,
  /// IETF variant, no associated data).
  ///
  /// Stored layout: the 24-byte nonce, then the ciphertext (as long as the plain text), then the
  /// 16-byte authentication tag. Any change to the stored bytes, or a different key, makes
  /// `decrypt` fail instead of returning wrong bytes.
  ///
  /// All functions are thread-safe.
  class TARVONIX_CORE_EXPORT MonoCypher
  {
  public:
    static constexpr std::size_t KeySize = 32;
    static constexpr std::size_t NonceSize = 24;
    static constexpr std::size_t TagSize = 16;
    /// Bytes an enciphered buffer has beyond its plain text.
    static constexpr std::size_t Overhead = NonceSize + TagSize;

    using Key = std::array<std::uint8_t, KeySize>;
    using Nonce = std::array<std::uint8_t, NonceSize>;

    /// The plain bytes, or nothing when the data are damaged, shorter than `Overhead`, or were
    /// enciphered with another key. Failure is not logged: the caller knows what it was reading.
    static std::optional<ByteBuffer> decrypt(ByteBufferView data, Key const& key);

    /// Enciphers with a fresh random nonce. Throws `std::runtime_error` only when libsodium
    /// cannot start (no usable random source), as does the overload below.
    static ByteBuffer encrypt(ByteBufferView plain, Key const& key);

    /// Enciphers with the given nonce, for reproducible build outputs. A nonce must never be
    /// used twice with the same key for different plain texts: that reveals both.
    static ByteBuffer encrypt(ByteBufferView plain, Key const& key, Nonce const& nonce);
  };

  /// A 256-bit BLAKE2b digest of a stream of bytes, fed in pieces: what proves that a file holds the bytes it held
  /// when it was recorded (a hand edit, a copy over it or a truncation changes it). Not keyed.
  class TARVONIX_CORE_EXPORT ContentDigest
  {
  public:
    ContentDigest();
    ~ContentDigest();
    ContentDigest(ContentDigest const&) = delete;
    ContentDigest& operator=(ContentDigest const&) = delete;

    void update(ByteBufferView bytes);
    /// The digest of everything fed so far, as 64 lower-case hex digits; ends the digest (update no more).
    std::string hex();

    /// The digest of `bytes` at once.
    static std::string of(ByteBufferView bytes);

  private:
    struct State;
    std::unique_ptr<State> m_state;
  };
} // namespace Tarvonix::Cryptography
