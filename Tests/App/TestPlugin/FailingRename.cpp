// SPDX-License-Identifier: Apache-2.0
// Loaded into `tarvonix` with LD_PRELOAD by the command tests, to make one rename fail as a full disk, a lost network
// share or a file another program holds would: every rename onto the path that TARVONIX_TEST_FAIL_RENAME_ONTO names
// fails with EIO; all others go through.
#include <cerrno>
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
  using Rename = int (*)(char const*, char const*);
  static Rename const next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  return next(from, to);
}
