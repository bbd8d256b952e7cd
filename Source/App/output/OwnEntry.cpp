// SPDX-License-Identifier: Apache-2.0
#include "App/output/OwnEntry.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarvonix::App
{
  OwnEntry OwnEntry::folder(std::filesystem::path const& path)
  {
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int const openError = descriptor < 0 ? errno : 0;
    OwnEntry entry = judged(descriptor, openError, true);
    // A folder that cannot be opened (another user's, made for its owner only) is named by whose it is; a link is
    // named as one, which O_DIRECTORY may refuse as not a folder before O_NOFOLLOW sees it.
    struct stat status = {};
    if (descriptor >= 0 || ::lstat(path.c_str(), &status) != 0)
      return entry;
    if (S_ISLNK(status.st_mode))
      entry.m_problem = "is a link";
    else if (openError == EACCES && status.st_uid != ::geteuid())
      entry.m_problem = fmt::format("belongs to another user (uid {})", status.st_uid);
    return entry;
  }

  OwnEntry OwnEntry::fileIn(OwnEntry const& folder, std::string const& name)
  {
    if (folder.descriptor() < 0)
      return judged(-1, EBADF, false);
    // Not blocking, so that a FIFO planted under the name is opened and refused rather than waited on.
    int const descriptor = ::openat(folder.descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return judged(descriptor, descriptor < 0 ? errno : 0, false);
  }

  OwnEntry OwnEntry::judged(int descriptor, int openError, bool wantFolder)
  {
    OwnEntry entry;
    entry.m_descriptor = FileDescriptor(descriptor);
    if (descriptor < 0)
    {
      entry.m_missing = openError == ENOENT;
      // O_NOFOLLOW refuses a link with ELOOP; O_DIRECTORY refuses anything but a folder with ENOTDIR.
      entry.m_problem = openError == ENOENT    ? "is missing"
                        : openError == ELOOP   ? "is a link"
                        : openError == ENOTDIR ? "is not a folder"
                                               : fmt::format("cannot be opened: {}", std::strerror(openError));
      return entry;
    }
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0)
      entry.m_problem = fmt::format("cannot be looked at: {}", std::strerror(errno));
    else if (wantFolder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode))
      entry.m_problem = wantFolder ? "is not a folder" : "is not a regular file";
    else if (status.st_uid != ::geteuid())
      entry.m_problem = fmt::format("belongs to another user (uid {})", status.st_uid);
    else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      entry.m_problem =
          fmt::format("may be written by others than its owner (mode {:04o})", status.st_mode & 07777);
    return entry;
  }
} // namespace Tarvonix::App
