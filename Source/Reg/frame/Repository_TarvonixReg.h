// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixCore/ByteBuffer.h"
#include "TarvonixCore/Cryptography.h"
#include "TarvonixCore/Resource.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Tarvonix
{
  /// The repository "TarvonixReg": the plugin's shader and kernel sources, stored enciphered in the
  /// library and deciphered afresh by every `query`. Resources are named by their bare file names
  /// ("DemonsReg.frag"); requesters may write "TarvonixReg/DemonsReg.frag", which the host's lookup
  /// resolves before it asks the repository.
  ///
  /// Immutable after construction, hence safe to query from any thread.
  class TARVONIX_REG_EXPORT Repository_TarvonixReg : public Resource::Repository
  {
  public:
    /// The stored bytes of one resource, as views into constant data that outlive the repository.
    using Chunks = std::vector<ByteBufferView>;
    using ResourceMap = std::unordered_map<std::string, Chunks>;

    /// Serves the sources built into the library; copies none of their bytes.
    Repository_TarvonixReg();
    ~Repository_TarvonixReg() override;

    /// "TarvonixReg".
    std::string name() const override;
    /// Whether a resource has exactly this name (case-sensitive, without repository prefix).
    bool contains(std::string_view const& name) const override;
    /// The plain text of the resource; nothing for an unknown name. Stored bytes that do not decipher
    /// are logged as an error in the category "Core.Resource.Repository" and give nothing.
    std::optional<ByteBuffer> query(std::string_view const& name) const override;

  protected:
    /// Serves the given stored bytes, each resource being its chunks joined in order, under the same key.
    explicit Repository_TarvonixReg(ResourceMap resources);

  private:
    ResourceMap m_resources;
    Cryptography::MonoCypher::Key m_key;
  };
} // namespace Tarvonix
