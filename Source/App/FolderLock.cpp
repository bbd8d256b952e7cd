// SPDX-License-Identifier: Apache-2.0
#include "FolderLock.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Tarvonix::App
{
  // Locks a folder through an flock on an open descriptor of it. `acquire` turns the outcome of
  // `tryLock` into an error text or an empty string; `tryLock` leaves the holder's process number
  // or the system's reason in members for it. The process number is looked up in /proc/locks only
  // when the lock is held elsewhere, and 0 means that none was found. The lock lasts as long as
  // `m_descriptor` stays open.
  long FolderLock::lockHolder(int descriptor)
  {
    // Lines such as "1: FLOCK  ADVISORY  WRITE 4994 fe:00:10953048 0 EOF".
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0)
      return 0;
    // The kernel writes the device in hex and the inode in decimal: major 254, minor 0 and inode
    // 10953048 give "fe:00:10953048".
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
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
    {
      // An earlier descriptor is closed only once the new lock is held, so a failed try leaves the
      // earlier lock alone.
      if (m_descriptor >= 0)
        ::close(m_descriptor);
      m_descriptor = descriptor;
      m_unlockedReason.clear();
      return Outcome::Locked;
    }
    // Saved at once, since the calls below can overwrite errno.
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
    // No error: the run goes on without a lock, and `m_unlockedReason` keeps the reason.
    case Outcome::Unsupported:
      break;
    }
    return {};
  }
} // namespace Tarvonix::App
