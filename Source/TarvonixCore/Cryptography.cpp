// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Cryptography.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

namespace Tarvonix::Cryptography
{
  // Implements the cipher and the digest on top of libsodium. These checks tie the sizes written
  // out in the header to the library's, so the header needs no sodium include. Encryption and
  // decryption share one set of offsets for nonce, ciphertext and tag. Each entry point makes sure
  // that the library is initialised first: decryption then returns nothing on failure, while
  // encryption and the digest's constructor throw. A digest is constructed, updated any number of
  // times and finished once.
  static_assert(MonoCypher::KeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  static_assert(MonoCypher::NonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  static_assert(MonoCypher::TagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

  namespace
  {
    /// Initialises libsodium once per process; false if it cannot run on this machine.
    bool sodiumReady()
    {
      static std::once_flag once;
      static bool ready = false;
      // sodium_init returns 0 on success, 1 when it was already initialised and -1 on failure. A
      // failure is remembered, not retried.
      std::call_once(once, [] { ready = sodium_init() >= 0; });
      return ready;
    }
  } // namespace

  std::optional<ByteBuffer> MonoCypher::decrypt(ByteBufferView data, Key const& key)
  {
    // The length test must precede the subtraction below, which would wrap around for shorter
    // input.
    if (data.size() < Overhead || !sodiumReady())
      return std::nullopt;

    auto const* nonce = data.data();
    auto const* cipher = data.data() + NonceSize;
    // For 45 stored bytes the overhead is 40, so 5 plain bytes start at offset 24 and the tag at
    // offset 29.
    std::size_t const plainSize = data.size() - Overhead;
    auto const* tag = cipher + plainSize;

    ByteBuffer plain(plainSize);
    // A non-zero result means that the tag does not match; the output buffer is then discarded.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, cipher, plainSize, tag, nullptr, 0,
                                                            nonce, key.data()) != 0)
      return std::nullopt;
    return plain;
  }

  ByteBuffer MonoCypher::encrypt(ByteBufferView plain, Key const& key)
  {
    if (!sodiumReady())
      throw std::runtime_error("libsodium cannot be initialised");
    Nonce nonce;
    // The nonce need not be secret. It travels in front of the ciphertext, so decryption needs
    // only the key.
    randombytes_buf(nonce.data(), nonce.size());
    return encrypt(plain, key, nonce);
  }

  ByteBuffer MonoCypher::encrypt(ByteBufferView plain, Key const& key, Nonce const& nonce)
  {
    if (!sodiumReady())
      throw std::runtime_error("libsodium cannot be initialised");

    ByteBuffer data(plain.size() + Overhead);
    std::copy(nonce.begin(), nonce.end(), data.begin());
    auto* cipher = data.data() + NonceSize;
    auto* tag = cipher + plain.size();
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(cipher, tag, nullptr, plain.data(), plain.size(), nullptr, 0,
                                                        nullptr, nonce.data(), key.data());
    return data;
  }

  struct ContentDigest::State
  {
    crypto_generichash_state hash;
  };

  ContentDigest::ContentDigest()
    : m_state(std::make_unique<State>())
  {
    if (!sodiumReady())
      throw std::runtime_error("libsodium cannot start");
    crypto_generichash_init(&m_state->hash, nullptr, 0, crypto_generichash_BYTES);
  }

  // Defaulted here, where State is complete, because the unique_ptr has to delete it.
  ContentDigest::~ContentDigest() = default;

  void ContentDigest::update(ByteBufferView bytes)
  {
    crypto_generichash_update(&m_state->hash, bytes.data(), bytes.size());
  }

  std::string ContentDigest::hex()
  {
    std::array<unsigned char, crypto_generichash_BYTES> digest{};
    // Finalising consumes the state, so this can be called only once per digest.
    crypto_generichash_final(&m_state->hash, digest.data(), digest.size());
    // sodium_bin2hex also writes a terminating zero: 32 bytes need 65 characters, and the last is
    // removed again.
    std::string text(2 * digest.size() + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), digest.data(), digest.size());
    text.pop_back();
    return text;
  }

  std::string ContentDigest::of(ByteBufferView bytes)
  {
    ContentDigest digest;
    digest.update(bytes);
    return digest.hex();
  }
} // namespace Tarvonix::Cryptography
