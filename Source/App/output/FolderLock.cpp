// SPDX-License-Identifier: Apache-2.0
#include "App/output/FolderLock.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace Tarvonix::App
{
  long FolderLock::lockHolder(int descriptor)
  {
    // Lines such as "1: FLOCK  ADVISORY  WRITE 4994 fe:00:10953048 0 EOF".
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0)
      return 0;
    std::string const file = fmt::format("{:02x}:{:02x}:{}", major(status.st_dev), minor(status.st_dev), status.st_ino);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
    {
      std::istringstream fields(line);
      std::string number, kind, advisory, mode, device;
      long pid = 0;
      if (fields >> number >> kind >> advisory >> mode >> pid >> device && kind == "FLOCK" && device == file &&
          pid != ::getpid())
        return pid;
    }
    return 0;
  }

  FolderLock::~FolderLock()
  {
    if (m_descriptor >= 0)
      ::close(m_descriptor);
  }

  FolderLock::Outcome FolderLock::tryLock(std::filesystem::path const& folder)
  {
    int const descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
    {
      m_unlockedReason = std::strerror(errno);
      return Outcome::Failed;
    }
    return lockOpen(descriptor);
  }

  FolderLock::Outcome FolderLock::tryLock(int descriptor)
  {
    // A second descriptor of the same open folder: the lock lasts as long as this object, whatever the caller does.
    int const own = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
    {
      m_unlockedReason = std::strerror(errno);
      return Outcome::Failed;
    }
    return lockOpen(own);
  }

  FolderLock::Outcome FolderLock::lockOpen(int descriptor)
  {
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
    {
      if (m_descriptor >= 0)
        ::close(m_descriptor);
      m_descriptor = descriptor;
      m_unlockedReason.clear();
      return Outcome::Locked;
    }
    int const why = errno;
    Outcome outcome = Outcome::Unsupported;
    if (why == EWOULDBLOCK)
    {
      m_holder = lockHolder(descriptor);
      outcome = Outcome::HeldElsewhere;
    }
    else
      m_unlockedReason = std::strerror(why);
    ::close(descriptor);
    return outcome;
  }

  std::string FolderLock::createLocked(std::filesystem::path const& folder)
  {
    // The temporary name ends in ".new-" and random digits, which no staging folder's name matches.
    std::filesystem::path const temporary =
        folder.parent_path() / fmt::format("{}.new-{:08x}", folder.filename().string(), std::random_device()());
    // The user's own: in a shared folder nobody else may read what the run stages, or add to it.
    if (::mkdir(temporary.c_str(), 0700) != 0)
      return fmt::format("cannot create {}: {}", folder.string(), std::strerror(errno));
    int const descriptor = ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat made = {};
    std::string why = descriptor < 0 ? std::strerror(errno) : std::string();
    if (why.empty() && (::fstat(descriptor, &made) != 0 || made.st_uid != ::geteuid()))
      why = "another user's folder took its place";
    else if (why.empty() && ::fchmod(descriptor, 0700) != 0) // the umask may have taken the owner's rights too
      why = std::strerror(errno);
    if (!why.empty())
    {
      bool const othersFolder = descriptor >= 0 && made.st_uid != ::geteuid();
      if (descriptor >= 0)
        ::close(descriptor);
      if (!othersFolder)
        ::rmdir(temporary.c_str());
      return fmt::format("cannot create {}: {}", folder.string(), why);
    }
    if (Outcome const locked = lockOpen(descriptor); locked == Outcome::Failed || locked == Outcome::HeldElsewhere)
    {
      ::rmdir(temporary.c_str());
      return fmt::format("cannot create {}: {}", folder.string(),
                         locked == Outcome::Failed ? m_unlockedReason : "another process locked it");
    }
    // Never onto a folder of that name that is there meanwhile, which a plain rename would replace when empty.
    int result = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) // a file system without that flag
    {
      struct stat status = {};
      if (::lstat(folder.c_str(), &status) == 0)
        errno = EEXIST;
      else
        result = ::rename(temporary.c_str(), folder.c_str());
    }
    if (result != 0)
    {
      std::string const reason =
          errno == EEXIST || errno == ENOTEMPTY ? "something of that name is in the way" : std::strerror(errno);
      if (m_descriptor >= 0)
        ::close(std::exchange(m_descriptor, -1));
      ::rmdir(temporary.c_str());
      return fmt::format("cannot create {}: {}", folder.string(), reason);
    }
    return {};
  }

  std::string FolderLock::acquire(std::filesystem::path const& folder, std::string const& name)
  {
    switch (tryLock(folder))
    {
    case Outcome::Failed:
      return fmt::format("cannot open output folder {}: {}", name, m_unlockedReason);
    case Outcome::HeldElsewhere:
      return fmt::format("output folder {} is in use by another tarvonix run{}; wait for it to end or choose another "
                         "folder",
                         name, m_holder > 0 ? fmt::format(" (process {})", m_holder) : std::string());
    case Outcome::Locked:
    case Outcome::Unsupported:
      break;
    }
    return {};
  }
} // namespace Tarvonix::App
