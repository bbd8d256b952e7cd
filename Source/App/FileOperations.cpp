// SPDX-License-Identifier: Apache-2.0
#include "FileOperations.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarvonix::App::FileOperations
{
  // Small POSIX file helpers that share no state and report failure through their return value: an
  // errno text that is empty on success, a false or an empty optional.
  std::string flushToDisk(std::filesystem::path const& path)
  {
    // A read-only descriptor is enough for fsync and also works for folders, which cannot be
    // opened for writing.
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
      return std::strerror(errno);
    std::string error;
    if (::fsync(descriptor) != 0 && errno != EINVAL) // EINVAL: a file system that cannot sync, nothing to report
      error = std::strerror(errno);
    ::close(descriptor);
    return error;
  }

  std::string renamed(std::filesystem::path const& from, std::filesystem::path const& to)
  {
    return std::rename(from.c_str(), to.c_str()) == 0 ? std::string() : std::strerror(errno);
  }

  bool existsAsEntry(std::filesystem::path const& path)
  {
    std::error_code error;
    // The link itself is looked at, not what it points to, so a dangling link counts as an entry.
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
  }

  std::optional<std::string> readRegularFile(std::filesystem::path const& path, std::uint64_t largestBytes)
  {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from waiting on a pipe without a writer.
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
      return std::nullopt;
    struct stat status = {};
    std::optional<std::string> text;
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) <= largestBytes)
    {
      text.emplace();
      char buffer[65536];
      while (true)
      {
        ssize_t const got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
          continue;
        if (got < 0)
          text.reset();
        if (got <= 0)
          break;
        text->append(buffer, static_cast<std::size_t>(got));
        // The file can grow after fstat, so the limit is checked again per chunk; too long a file
        // gives nothing, not a cut text.
        if (text->size() > largestBytes)
        {
          text.reset();
          break;
        }
      }
    }
    ::close(descriptor);
    return text;
  }
} // namespace Tarvonix::App::FileOperations
