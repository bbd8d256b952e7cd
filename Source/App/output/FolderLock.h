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
    /// What `tryLock` found.
    enum class Outcome
    {
      Locked,        ///< this object holds the lock now
      HeldElsewhere, ///< another open of the folder holds it: another process, as a rule
      Unsupported,   ///< the file system has no such locks (some network shares): nobody can hold one
      Failed,        ///< the folder cannot be opened
    };

    FolderLock() = default;
    ~FolderLock();
    FolderLock(FolderLock const&) = delete;
    FolderLock& operator=(FolderLock const&) = delete;

    /// Takes the lock on the existing `folder` without waiting. After `HeldElsewhere`, `holder` names the process
    /// that holds it where the kernel tells; after `Unsupported` and `Failed`, `unlockedReason` says why.
    Outcome tryLock(std::filesystem::path const& folder);
    /// As above, for the folder open as `descriptor` (which stays the caller's).
    Outcome tryLock(int descriptor);
    /// Creates the folder `folder` (which must not exist) already locked by this object, so that no other run ever
    /// sees it unlocked: it is made under a temporary name that no clean-up takes, locked and renamed. It is the
    /// user's own, readable, writable and searchable by its owner only, whatever the umask. The error in
    /// words, or empty; where the file system has no locks the folder is made all the same, and `unlockedReason`
    /// says why it is not locked.
    std::string createLocked(std::filesystem::path const& folder);
    /// Takes the lock on the existing output `folder` without waiting; the error in words (naming the folder as
    /// `name`), or empty. When another process holds it, the error names that process. A file system that has no
    /// such locks is no error: the folder is then used unlocked, and `unlockedReason` says why.
    std::string acquire(std::filesystem::path const& folder, std::string const& name);
    /// Why the folder could not be locked although nobody else holds it; empty when it is locked.
    std::string const& unlockedReason() const { return m_unlockedReason; }
    /// The process that held the lock when `tryLock` found it held, 0 where the kernel does not tell.
    long holder() const { return m_holder; }

    /// The process (other than this one) that holds an flock on the file open as `descriptor`, from the kernel's
    /// table of locks; 0 when it is not listed.
    static long lockHolder(int descriptor);

  private:
    /// Takes the lock through `descriptor`, which this object then owns.
    Outcome lockOpen(int descriptor);

    int m_descriptor = -1;
    long m_holder = 0;
    std::string m_unlockedReason;
  };
} // namespace Tarvonix::App
