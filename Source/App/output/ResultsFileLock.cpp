// SPDX-License-Identifier: Apache-2.0
#include "App/output/ResultsFileLock.h"

#include "App/output/FileDescriptor.h"
#include "App/output/FolderLock.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Tarvonix::App
{
  namespace
  {
    constexpr std::chrono::milliseconds g_retryInterval{20};

    /// Whether a tarvonix run holds the lock file open as `descriptor` (opened with O_PATH where it cannot be read):
    /// the holder's command name is public, whoever's process it is.
    bool heldByRun(int descriptor)
    {
      long const holder = FolderLock::lockHolder(descriptor);
      std::ifstream command(fmt::format("/proc/{}/comm", holder));
      std::string name;
      return holder > 0 && std::getline(command, name) && name == "tarvonix";
    }

    /// What another user's lock file (uid `owner`) that a run of theirs holds is, in words.
    std::string heldByOtherUsersRun(uid_t owner)
    {
      return fmt::format("another user's tarvonix run (uid {}) holds it: it is that user's lock file, which only "
                         "their runs use; run again once that run is done",
                         owner);
    }
  } // namespace

  std::string ResultsFileLock::whyNotOpened(int error) const
  {
    // What is in the way says more than the system's word for it: a link, or another user's entry in a shared
    // folder (which the system refuses to follow or open as "Permission denied").
    struct stat status = {};
    if (::lstat(m_lockFile.c_str(), &status) != 0)
      return std::strerror(error);
    std::string const whose = status.st_uid == ::geteuid()
                                  ? std::string()
                                  : fmt::format(" that belongs to another user (uid {})", status.st_uid);
    if (S_ISLNK(status.st_mode))
      return fmt::format("it is a link{}, not a lock file; nothing was followed", whose);
    if (!whose.empty() && S_ISREG(status.st_mode))
    {
      // Not to be read, but its locks are seen through a descriptor that only names it.
      FileDescriptor const named(::open(m_lockFile.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (named.isOpen() && heldByRun(named.get()))
        return heldByOtherUsersRun(status.st_uid);
    }
    return whose.empty()
               ? std::string(std::strerror(error))
               : fmt::format("it is {}{}, not a lock file", S_ISREG(status.st_mode) ? "a file" : "an entry", whose);
  }

  std::string ResultsFileLock::whyNotOwn(int descriptor) const
  {
    // Another user's file under the lock's name is theirs whatever its mode: holding it, any of their processes
    // would keep this run waiting, and it is not this run's to lock or remove.
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0)
      return std::strerror(errno);
    if (status.st_uid != ::geteuid())
      return heldByRun(descriptor)
                 ? heldByOtherUsersRun(status.st_uid)
                 : fmt::format("it is a file that belongs to another user (uid {}), not a lock file", status.st_uid);
    return {};
  }

  long ResultsFileLock::runHolding(int descriptor)
  {
    // The lock file is the user's own and writable by its owner alone, so its holder is a run of the user's (or of
    // root); a process of anyone else is not named as a run.
    long const holder = FolderLock::lockHolder(descriptor);
    struct stat status = {};
    if (holder <= 0 || ::stat(fmt::format("/proc/{}", holder).c_str(), &status) != 0 || status.st_uid != ::geteuid())
      return 0;
    return holder;
  }

  void ResultsFileLock::removeIfOwn(int descriptor) const
  {
    // A lock file that another user made (in a shared folder) is theirs: it stays, and locks as well.
    struct stat status = {};
    if (::fstat(descriptor, &status) == 0 && status.st_uid == ::geteuid())
      ::unlink(m_lockFile.c_str());
  }

  ResultsFileLock::~ResultsFileLock()
  {
    release();
  }

  std::string ResultsFileLock::acquire(std::filesystem::path const& file, std::chrono::milliseconds patience,
                                       std::function<void(long)> const& onWait)
  {
    release();
    m_lockFile = lockFileOf(file);
    auto const start = std::chrono::steady_clock::now();
    bool told = false;
    while (true)
    {
      int const descriptor = ::open(m_lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (descriptor < 0)
        return fmt::format("cannot lock {} ({}): {}", file.string(), m_lockFile.string(), whyNotOpened(errno));
      if (std::string const why = whyNotOwn(descriptor); !why.empty())
      {
        ::close(descriptor);
        return fmt::format("cannot lock {} ({}): {}; it was left as it is", file.string(), m_lockFile.string(), why);
      }
      if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
      {
        // The holder before may have removed the file between our open and our lock: then lock the one now there.
        struct stat locked = {}, named = {};
        if (::fstat(descriptor, &locked) == 0 && ::lstat(m_lockFile.c_str(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
        {
          m_descriptor = descriptor;
          return {};
        }
        ::close(descriptor);
        continue;
      }
      int const why = errno;
      if (why != EWOULDBLOCK)
      {
        m_unlockedReason = std::strerror(why);
        removeIfOwn(descriptor);
        ::close(descriptor);
        return {};
      }
      long const holder = runHolding(descriptor);
      ::close(descriptor);
      if (!told && std::chrono::steady_clock::now() - start >= patience)
      {
        told = true;
        if (onWait)
          onWait(holder);
      }
      std::this_thread::sleep_for(g_retryInterval);
    }
  }

  std::filesystem::path ResultsFileLock::lockFileOf(std::filesystem::path const& file)
  {
    return file.parent_path() / ("." + file.filename().string() + ".lock");
  }

  bool ResultsFileLock::removeUnheld(std::filesystem::path const& file)
  {
    std::filesystem::path const lockFile = lockFileOf(file);
    int const descriptor = ::open(lockFile.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
      return false;
    struct stat locked = {}, named = {};
    // Removed under its lock, as a holder removes it: a run that opened it meanwhile locks the file now there.
    bool const removed = ::fstat(descriptor, &locked) == 0 && locked.st_uid == ::geteuid() &&
                         ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 && ::lstat(lockFile.c_str(), &named) == 0 &&
                         locked.st_dev == named.st_dev && locked.st_ino == named.st_ino &&
                         ::unlink(lockFile.c_str()) == 0;
    ::close(descriptor);
    return removed;
  }

  void ResultsFileLock::release()
  {
    if (m_descriptor < 0)
      return;
    // Removed while held, so that no one locks a file that is about to go unnoticed (see `acquire`).
    removeIfOwn(m_descriptor);
    ::close(m_descriptor);
    m_descriptor = -1;
  }
} // namespace Tarvonix::App
