// SPDX-License-Identifier: Apache-2.0
#include "Reg/frame/Repository_TarvonixReg.h"

#include "Reg/resources/EmbeddedResource.h"
#include "Reg/resources/ResourceKey.h"

#include "TarvonixCore/Log.h"

#include <algorithm>

#ifndef TARVONIX_RESOURCE_KEY
#error "TARVONIX_RESOURCE_KEY must be defined by the build (the key the build step enciphered the resources with)"
#endif

namespace Tarvonix
{
  namespace
  {
    // Answers a resource request by looking up the stored chunks under the name, joining them into
    // one buffer and deciphering that buffer. The default constructor collects the embedded
    // resources and delegates to the constructor that takes a map, so both share the same key
    // setup. No plain text is kept between queries, so each request pays for the joining and
    // deciphering again.
    constexpr char const* RepositoryName = "TarvonixReg";

    // Checked during compilation, so a malformed key stops the build and the value_or fallback in
    // the constructor is never taken.
    static_assert(ResourceKey::fromHex(TARVONIX_RESOURCE_KEY).has_value(),
                  "TARVONIX_RESOURCE_KEY is not 64 hex digits");

    Repository_TarvonixReg::ResourceMap builtInResources()
    {
      Repository_TarvonixReg::ResourceMap resources;
      // Each resource becomes a single chunk that views the embedded bytes. If a name occurs
      // twice, try_emplace keeps the first entry.
      for (EmbeddedResource const& resource : embeddedRegResources())
        resources.try_emplace(std::string(resource.name), Repository_TarvonixReg::Chunks{resource.data});
      return resources;
    }

    ByteBuffer joined(Repository_TarvonixReg::Chunks const& chunks)
    {
      std::size_t size = 0;
      // Adding up the sizes first allows a single allocation: chunks of 3 and 5 bytes give a
      // buffer of 8, the second starting at offset 3.
      for (ByteBufferView chunk : chunks)
        size += chunk.size();
      ByteBuffer buffer(size);
      auto* out = buffer.data();
      for (ByteBufferView chunk : chunks)
        out = std::copy(chunk.begin(), chunk.end(), out);
      return buffer;
    }
  } // namespace

  Repository_TarvonixReg::Repository_TarvonixReg()
    : Repository_TarvonixReg(builtInResources())
  {
  }

  Repository_TarvonixReg::Repository_TarvonixReg(ResourceMap resources)
    : m_resources(std::move(resources))
    , m_key(ResourceKey::fromHex(TARVONIX_RESOURCE_KEY).value_or(Cryptography::MonoCypher::Key{}))
  {
  }

  Repository_TarvonixReg::~Repository_TarvonixReg()
  {
    // Before the map goes, so that no query still running in another thread reads it.
    Resource::removeRepository(this);
  }

  std::string Repository_TarvonixReg::name() const
  {
    return RepositoryName;
  }

  bool Repository_TarvonixReg::contains(std::string_view const& name) const
  {
    // The map is keyed by std::string and its default hash accepts no string_view, hence the
    // temporary copy.
    return m_resources.find(std::string(name)) != m_resources.end();
  }

  std::optional<ByteBuffer> Repository_TarvonixReg::query(std::string_view const& name) const
  {
    auto const it = m_resources.find(std::string(name));
    if (it == m_resources.end())
      return std::nullopt;
    // An empty result has two causes; contains() tells them apart, as it is true when only the
    // deciphering failed.
    if (auto plain = Cryptography::MonoCypher::decrypt(joined(it->second), m_key))
      return plain;
    Log::write(Log::Error, "Core.Resource.Repository", "Error during decryption of resource {} from repository {}",
               name, RepositoryName);
    return std::nullopt;
  }
} // namespace Tarvonix
