// SPDX-License-Identifier: Apache-2.0
// Loaded into `tarvonix` with LD_PRELOAD by the command tests, to make the file system misbehave as a full disk, a lost
// network share or a file another program holds would:
// - every rename onto the path that TARVONIX_TEST_FAIL_RENAME_ONTO names fails with EIO, and with
//   TARVONIX_TEST_FAIL_RENAME_FROM_CONTAINING every rename from a path that contains what it says (".previous-": a
//   copy put back) fails too;
// - a rename onto a path that ends with what TARVONIX_TEST_KILL_AT_RENAME_ONTO says (a staging folder's name holds
//   the process id) kills the process before it happens, as a power cut or SIGKILL would, and one onto a path that
//   ends with what TARVONIX_TEST_INTERRUPT_TWICE_AT_RENAME_ONTO says raises SIGINT twice before it, as Ctrl-C pressed
//   twice does;
// - before the first rename onto a path that ends with what TARVONIX_TEST_RUN_BEFORE_RENAME_ONTO says, the shell
//   command TARVONIX_TEST_RUN_COMMAND runs (the process is killed where it fails), as another process acting in that
//   moment would; renameat2 meets the faults of rename too;
// - with TARVONIX_TEST_NO_FLOCK set, flock fails with ENOLCK, as on a network share without locks;
// - the first flock on a folder whose path contains what TARVONIX_TEST_HOLD_FLOCK_ON says waits, as a process that
//   the scheduler stops there would: it creates the file TARVONIX_TEST_HOLD_ARRIVED names and goes on once the file
//   TARVONIX_TEST_HOLD_RELEASE names exists, so that a test runs other processes in that moment without timing;
// - every write into a regular file whose path contains what TARVONIX_TEST_NO_SPACE_FOR_PATHS_CONTAINING says fails
//   with ENOSPC, as on a full disk (write and writev, which the streams of the C++ library and zlib use);
// - a write of data that begin with what TARVONIX_TEST_KILL_AT_WRITING says ("committed": a mark of the commit) into a
//   file whose path contains what TARVONIX_TEST_KILL_AT_WRITING_INTO says kills the process before it happens, or
//   right after it with TARVONIX_TEST_KILL_AFTER_WRITING set;
// - a hard link whose new name contains what TARVONIX_TEST_NO_HARD_LINKS_CONTAINING says fails with EXDEV, as between
//   two file systems.
// All other calls go through.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{
  /// The faults of a rename of `from` onto `to`: -1 (with errno set) where it fails, else 0 and it goes on.
  int faultBeforeRename(char const* from, char const* to)
  {
    if (char const* failing = std::getenv("TARVONIX_TEST_FAIL_RENAME_ONTO"); failing && std::strcmp(failing, to) == 0)
    {
      errno = EIO;
      return -1;
    }
    if (char const* part = std::getenv("TARVONIX_TEST_FAIL_RENAME_FROM_CONTAINING");
        part && *part && std::strstr(from, part))
    {
      errno = EIO;
      return -1;
    }
    auto const endsWith = [to](char const* variable)
    {
      char const* tail = std::getenv(variable);
      std::size_t const length = std::strlen(to), tailLength = tail ? std::strlen(tail) : 0;
      return tailLength > 0 && length >= tailLength && std::strcmp(to + length - tailLength, tail) == 0;
    };
    if (endsWith("TARVONIX_TEST_KILL_AT_RENAME_ONTO"))
      std::raise(SIGKILL);
    if (endsWith("TARVONIX_TEST_INTERRUPT_TWICE_AT_RENAME_ONTO"))
    {
      // A user pressing Ctrl-C twice: the second time after the first was handled.
      std::raise(SIGINT);
      ::usleep(300'000);
      std::raise(SIGINT);
    }
    static bool ran = false;
    if (char const* command = std::getenv("TARVONIX_TEST_RUN_COMMAND");
        command && *command && !ran && endsWith("TARVONIX_TEST_RUN_BEFORE_RENAME_ONTO"))
    {
      ran = true;
      if (std::system(command) != 0)
        std::raise(SIGKILL);
    }
    return 0;
  }
} // namespace

extern "C" __attribute__((visibility("default"))) int rename(char const* from, char const* to)
{
  if (faultBeforeRename(from, to) != 0)
    return -1;
  using Rename = int (*)(char const*, char const*);
  static Rename const next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  return next(from, to);
}

extern "C" __attribute__((visibility("default"))) int renameat2(int fromFolder, char const* from, int toFolder,
                                                                char const* to, unsigned int flags)
{
  // The faults name absolute paths, as the commit gives them.
  if (faultBeforeRename(from, to) != 0)
    return -1;
  using Renameat2 = int (*)(int, char const*, int, char const*, unsigned int);
  static Renameat2 const next = reinterpret_cast<Renameat2>(dlsym(RTLD_NEXT, "renameat2"));
  return next(fromFolder, from, toFolder, to, flags);
}

namespace
{
  /// The path of the open file `descriptor`; empty where it cannot be told.
  std::string pathOf(int descriptor)
  {
    char path[PATH_MAX] = {};
    std::string const link = "/proc/self/fd/" + std::to_string(descriptor);
    ssize_t const length = ::readlink(link.c_str(), path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
  }

  /// Holds the first flock on a folder named as TARVONIX_TEST_HOLD_FLOCK_ON says until the test releases it.
  void holdIfAsked(int descriptor)
  {
    static bool held = false;
    char const* part = std::getenv("TARVONIX_TEST_HOLD_FLOCK_ON");
    char const* arrived = std::getenv("TARVONIX_TEST_HOLD_ARRIVED");
    char const* release = std::getenv("TARVONIX_TEST_HOLD_RELEASE");
    struct stat status = {};
    if (held || !part || !*part || !arrived || !release || ::fstat(descriptor, &status) != 0 ||
        !S_ISDIR(status.st_mode) || pathOf(descriptor).find(part) == std::string::npos)
      return;
    held = true;
    if (FILE* file = std::fopen(arrived, "w"))
      std::fclose(file);
    while (::access(release, F_OK) != 0)
      ::usleep(10'000);
  }
} // namespace

extern "C" __attribute__((visibility("default"))) int flock(int descriptor, int operation)
{
  holdIfAsked(descriptor);
  if (std::getenv("TARVONIX_TEST_NO_FLOCK"))
  {
    errno = ENOLCK;
    return -1;
  }
  using Flock = int (*)(int, int);
  static Flock const next = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  return next(descriptor, operation);
}

namespace
{
  /// Whether the disk is full for a write into `descriptor`: a regular file whose path contains the text named.
  bool noSpaceFor(int descriptor)
  {
    char const* part = std::getenv("TARVONIX_TEST_NO_SPACE_FOR_PATHS_CONTAINING");
    struct stat status = {};
    if (!part || !*part || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
      return false;
    return pathOf(descriptor).find(part) != std::string::npos;
  }
} // namespace

namespace
{
  /// Whether writing `data` into `descriptor` is where the test kills the process.
  bool killsAtWriting(int descriptor, void const* data, size_t size)
  {
    char const* text = std::getenv("TARVONIX_TEST_KILL_AT_WRITING");
    char const* into = std::getenv("TARVONIX_TEST_KILL_AT_WRITING_INTO");
    std::size_t const length = text ? std::strlen(text) : 0;
    return length > 0 && into && *into && size >= length && std::memcmp(data, text, length) == 0 &&
           pathOf(descriptor).find(into) != std::string::npos;
  }
} // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int descriptor, void const* data, size_t size)
{
  if (size > 0 && noSpaceFor(descriptor))
  {
    errno = ENOSPC;
    return -1;
  }
  bool const kills = killsAtWriting(descriptor, data, size);
  bool const after = std::getenv("TARVONIX_TEST_KILL_AFTER_WRITING") != nullptr;
  if (kills && !after)
    std::raise(SIGKILL);
  using Write = ssize_t (*)(int, void const*, size_t);
  static Write const next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  ssize_t const written = next(descriptor, data, size);
  if (kills)
    std::raise(SIGKILL);
  return written;
}

extern "C" __attribute__((visibility("default"))) int link(char const* from, char const* to)
{
  if (char const* part = std::getenv("TARVONIX_TEST_NO_HARD_LINKS_CONTAINING"); part && *part && std::strstr(to, part))
  {
    errno = EXDEV;
    return -1;
  }
  using Link = int (*)(char const*, char const*);
  static Link const next = reinterpret_cast<Link>(dlsym(RTLD_NEXT, "link"));
  return next(from, to);
}

extern "C" __attribute__((visibility("default"))) ssize_t writev(int descriptor, iovec const* parts, int count)
{
  if (count > 0 && noSpaceFor(descriptor))
  {
    errno = ENOSPC;
    return -1;
  }
  using Writev = ssize_t (*)(int, iovec const*, int);
  static Writev const next = reinterpret_cast<Writev>(dlsym(RTLD_NEXT, "writev"));
  return next(descriptor, parts, count);
}
