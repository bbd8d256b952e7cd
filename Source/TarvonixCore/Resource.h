// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/ByteBuffer.h"
#include "TarvonixCore/NotCopyable.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Named resources (shader sources, kernels, ...) served by repositories that libraries register
/// with the process-wide lookup.
///
/// A requester names a resource either as "Repository/name", which asks only the repository of
/// that name with the bare "name", or by the bare name alone, which asks every registered
/// repository in registration order; the first one that contains the name answers.
namespace Tarvonix::Resource
{
  /// Source of named resources. Registered repositories are queried from any thread, so the
  /// operations must be safe to call concurrently; they must not add or remove repositories.
  ///
  /// The destructor unregisters the repository. Because the base destructor runs after the
  /// derived parts are gone, a repository that may be queried while it is being destroyed must
  /// call `removeRepository(this)` first thing in its own destructor; that call waits for
  /// queries in progress.
  class TARVONIX_CORE_EXPORT Repository : private Utils::NotCopyable
  {
  public:
    Repository() = default;
    virtual ~Repository();

    /// Name used as the prefix in "Repository/name" requests; read once, when it is added.
    virtual std::string name() const = 0;
    /// Whether the repository holds exactly this (bare, case-sensitive) name.
    virtual bool contains(std::string_view const& name) const = 0;
    /// The bytes of the named resource, or nothing when it is absent or cannot be read.
    virtual std::optional<ByteBuffer> query(std::string_view const& name) const = 0;
  };

  /// Makes the repository's resources reachable through `query`. The caller keeps ownership and
  /// must keep the repository alive until it is removed (destroying it removes it). Adding a
  /// repository that is already registered, or null, changes nothing.
  TARVONIX_CORE_EXPORT void addRepository(Repository const* repository);
  /// Unregisters the repository; harmless for one that is not registered.
  TARVONIX_CORE_EXPORT void removeRepository(Repository const* repository);

  /// Looks a resource up as described for this namespace. Thread-safe.
  TARVONIX_CORE_EXPORT std::optional<ByteBuffer> query(std::string_view name);
  /// Whether `query` would find a repository holding the name. Thread-safe.
  TARVONIX_CORE_EXPORT bool contains(std::string_view name);
  /// Names of the registered repositories in registration order, for diagnostics.
  TARVONIX_CORE_EXPORT std::vector<std::string> repositories();

  /// Repository of plain texts held in memory; for tests and for resources generated at run time.
  /// Immutable after construction, hence safe to query from any thread.
  class TARVONIX_CORE_EXPORT MemoryRepository : public Repository
  {
  public:
    using Texts = std::map<std::string, std::string, std::less<>>;

    MemoryRepository(std::string name, Texts texts);
    ~MemoryRepository() override;

    std::string name() const override;
    bool contains(std::string_view const& name) const override;
    std::optional<ByteBuffer> query(std::string_view const& name) const override;

  private:
    std::string m_name;
    Texts m_texts;
  };
} // namespace Tarvonix::Resource
