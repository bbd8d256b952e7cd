// SPDX-License-Identifier: Apache-2.0
// Loaded into `tarvonix` with LD_PRELOAD by the command tests, to make the file system misbehave as a full disk, a lost
// network share or a file another program holds would:
// - every rename onto the path that TARVONIX_TEST_FAIL_RENAME_ONTO names fails with EIO, and with
//   TARVONIX_TEST_FAIL_RENAME_FROM_PREFIX every rename from a path that begins so (a copy put back) fails too;
// - a rename onto the path that TARVONIX_TEST_KILL_AT_RENAME_ONTO names kills the process before it happens, as a
//   power cut or SIGKILL would;
// - with TARVONIX_TEST_NO_FLOCK set, flock fails with ENOLCK, as on a network share without locks.
// All other calls go through.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

extern "C" __attribute__((visibility("default"))) int rename(char const* from, char const* to)
{
  if (char const* failing = std::getenv("TARVONIX_TEST_FAIL_RENAME_ONTO"); failing && std::strcmp(failing, to) == 0)
  {
    errno = EIO;
    return -1;
  }
  if (char const* prefix = std::getenv("TARVONIX_TEST_FAIL_RENAME_FROM_PREFIX");
      prefix && *prefix && std::strncmp(from, prefix, std::strlen(prefix)) == 0)
  {
    errno = EIO;
    return -1;
  }
  if (char const* killing = std::getenv("TARVONIX_TEST_KILL_AT_RENAME_ONTO"); killing && std::strcmp(killing, to) == 0)
    std::raise(SIGKILL);
  using Rename = int (*)(char const*, char const*);
  static Rename const next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  return next(from, to);
}

extern "C" __attribute__((visibility("default"))) int flock(int descriptor, int operation)
{
  if (std::getenv("TARVONIX_TEST_NO_FLOCK"))
  {
    errno = ENOLCK;
    return -1;
  }
  using Flock = int (*)(int, int);
  static Flock const next = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  return next(descriptor, operation);
}
