// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace Tarvonix::App
{
  /// An exclusive lock on a results file, held from before it is read until its new version is in place, so that
  /// runs recording into one file at once each add their record to what the one before them wrote, and none is lost.
  /// The lock is an flock on a lock file beside the results file (".NAME.lock"), which the holder removes when it lets
  /// go; a waiter that locked a file removed meanwhile tries again on the new one. The kernel drops the lock when the
  /// process ends in any way. Only a lock file of the user's own is used (made readable and writable by its owner
  /// alone): another user's under its name, of any mode, fails the lock naming its owner.
  class ResultsFileLock
  {
  public:
    ResultsFileLock() = default;
    ~ResultsFileLock();
    ResultsFileLock(ResultsFileLock const&) = delete;
    ResultsFileLock& operator=(ResultsFileLock const&) = delete;

    /// Waits for the lock of the results file `file` (its folder must exist); `onWait` is told the holder (0 where
    /// unknown) once the wait has lasted `patience`. The error in words, or empty; a file system without such locks
    /// is no error: the file is then used unlocked, and `unlockedReason` says why.
    std::string acquire(std::filesystem::path const& file, std::chrono::milliseconds patience,
                        std::function<void(long holder)> const& onWait);
    /// The lock file of the results file `file`: ".NAME.lock" beside it.
    static std::filesystem::path lockFileOf(std::filesystem::path const& file);
    /// Removes the lock file of the results file `file` where it is the user's own and no process holds it: one
    /// that a killed run left under a name no run records into any more. Whether it was removed.
    static bool removeUnheld(std::filesystem::path const& file);
    /// Lets go of the lock (removing the lock file); nothing when none is held.
    void release();
    bool held() const { return m_descriptor >= 0; }
    std::string const& unlockedReason() const { return m_unlockedReason; }

  private:
    /// Removes the lock file, open as `descriptor`, where it is the user's own.
    void removeIfOwn(int descriptor) const;
    /// Why the lock file open as `descriptor` is not one to lock (another user's), or empty.
    std::string whyNotOwn(int descriptor) const;
    /// The process that holds the lock file open as `descriptor` where it is known to be a run (a process of this
    /// user's); 0 otherwise.
    static long runHolding(int descriptor);
    /// Why the lock file could not be opened with the system's `error`, naming what is in its place.
    std::string whyNotOpened(int error) const;

    std::filesystem::path m_lockFile;
    int m_descriptor = -1;
    std::string m_unlockedReason;
  };
} // namespace Tarvonix::App
