// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>

namespace Tarvonix::App
{
  /// An exclusive advisory lock (flock) on a folder itself, held from `acquire` until destruction, so that two runs
  /// never fill one output folder at the same time. It needs no file of its own in the folder, and the kernel drops it
  /// when the process ends in any way, so a killed run never leaves a stale lock behind.
  class FolderLock
  {
  public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(FolderLock const&) = delete;
    FolderLock& operator=(FolderLock const&) = delete;

    /// Takes the lock on the existing `folder` without waiting; the error in words (naming the folder as `name`), or
    /// empty. When another process holds it, the error names that process. A file system that has no such locks (some network shares) is no
    /// error: the folder is then used unlocked, and `unlockedReason` says why.
    std::string acquire(std::filesystem::path const& folder, std::string const& name);
    /// Why the folder could not be locked although nobody else holds it; empty when it is locked.
    std::string const& unlockedReason() const { return m_unlockedReason; }

  private:
    int m_descriptor = -1;
    std::string m_unlockedReason;
  };
} // namespace Tarvonix::App
