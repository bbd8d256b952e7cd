// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Resource.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace Tarvonix::Resource
{
  namespace
  {
    struct Entry
    {
      Repository const* repository = nullptr;
      std::string name;
    };

    // Queries hold the shared lock while they run, so that removing a repository waits until
    // no thread is still inside it.
    struct Registry
    {
      std::shared_mutex mutex;
      std::vector<Entry> entries;
    };

    Registry& registry()
    {
      // Never destroyed: repositories owned by objects with static storage (or by plugins torn
      // down late) unregister themselves during exit, in an order we do not control.
      static Registry& instance = *new Registry;
      return instance;
    }

    /// The repository a request addresses and the name to ask it with, or null when the
    /// request has no prefix naming a registered repository.
    Entry const* findPrefixed(std::vector<Entry> const& entries, std::string_view request, std::string_view& bare)
    {
      auto const slash = request.find('/');
      if (slash == std::string_view::npos)
        return nullptr;
      auto const prefix = request.substr(0, slash);
      auto const it = std::find_if(entries.begin(), entries.end(), [&](Entry const& e) { return e.name == prefix; });
      if (it == entries.end())
        return nullptr;
      bare = request.substr(slash + 1);
      return &*it;
    }

    /// The repository that answers a request, and the name to ask it with; null when none does.
    Repository const* resolve(std::vector<Entry> const& entries, std::string_view request, std::string_view& bare)
    {
      if (auto const* entry = findPrefixed(entries, request, bare))
        return entry->repository;
      bare = request;
      for (auto const& entry : entries)
      {
        if (entry.repository->contains(request))
          return entry.repository;
      }
      return nullptr;
    }
  } // namespace

  Repository::~Repository()
  {
    removeRepository(this);
  }

  void addRepository(Repository const* repository)
  {
    if (!repository)
      return;
    auto name = repository->name();
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    auto const known = std::any_of(r.entries.begin(), r.entries.end(),
                                   [repository](Entry const& e) { return e.repository == repository; });
    if (!known)
      r.entries.push_back({repository, std::move(name)});
  }

  void removeRepository(Repository const* repository)
  {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    std::erase_if(r.entries, [repository](Entry const& e) { return e.repository == repository; });
  }

  std::optional<ByteBuffer> query(std::string_view name)
  {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    std::string_view bare;
    if (auto const* repository = resolve(r.entries, name, bare))
      return repository->query(bare);
    return std::nullopt;
  }

  bool contains(std::string_view name)
  {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    std::string_view bare;
    if (auto const* entry = findPrefixed(r.entries, name, bare))
      return entry->repository->contains(bare);
    return std::any_of(r.entries.begin(), r.entries.end(),
                       [name](Entry const& e) { return e.repository->contains(name); });
  }

  std::vector<std::string> repositories()
  {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    std::vector<std::string> names;
    names.reserve(r.entries.size());
    for (auto const& entry : r.entries)
      names.push_back(entry.name);
    return names;
  }

  MemoryRepository::MemoryRepository(std::string name, Texts texts)
    : m_name(std::move(name))
    , m_texts(std::move(texts))
  {
  }

  MemoryRepository::~MemoryRepository()
  {
    // Before the texts go, so that no query still running in another thread reads them.
    removeRepository(this);
  }

  std::string MemoryRepository::name() const
  {
    return m_name;
  }

  bool MemoryRepository::contains(std::string_view const& name) const
  {
    return m_texts.find(name) != m_texts.end();
  }

  std::optional<ByteBuffer> MemoryRepository::query(std::string_view const& name) const
  {
    auto const it = m_texts.find(name);
    if (it == m_texts.end())
      return std::nullopt;
    return ByteBuffer(std::string_view(it->second));
  }
} // namespace Tarvonix::Resource
