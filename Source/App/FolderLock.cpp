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
  namespace
  {
    /// The process that holds an flock on the file of `descriptor`, from the kernel's table of locks (lines such as
    /// "1: FLOCK  ADVISORY  WRITE 4994 fe:00:10953048 0 EOF"); 0 when it is not listed.
    long lockHolder(int descriptor)
    {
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
  } // namespace

  FolderLock::~FolderLock()
  {
    if (m_descriptor >= 0)
      ::close(m_descriptor);
  }

  std::string FolderLock::acquire(std::filesystem::path const& folder, std::string const& name)
  {
    int const descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
      return fmt::format("cannot open output folder {}: {}", name, std::strerror(errno));
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0)
    {
      int const why = errno;
      std::string error;
      if (why == EWOULDBLOCK)
      {
        long const holder = lockHolder(descriptor);
        error = fmt::format("output folder {} is in use by another tarvonix run{}; wait for it to end or choose "
                            "another folder",
                            name, holder > 0 ? fmt::format(" (process {})", holder) : std::string());
      }
      else
        m_unlockedReason = std::strerror(why);
      ::close(descriptor);
      return error;
    }
    m_descriptor = descriptor;
    return {};
  }
} // namespace Tarvonix::App
