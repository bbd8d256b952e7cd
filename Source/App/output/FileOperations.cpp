// SPDX-License-Identifier: Apache-2.0
#include "App/output/FileOperations.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarvonix::App::FileOperations
{
  // Renames, reads, writes and flushes files through system calls and puts failures into words for
  // the user. Functions that change or flush something return an empty string on success, while
  // the readers return none on failure. renamedWhereFree and replacedIfStill rely on renameat2 to
  // act in one step, and look at the name before a plain rename where it answers EINVAL. Refused
  // renames are explained by refusalOf, and names taken meanwhile by tookTheName.
  std::string flushToDisk(std::filesystem::path const& path)
  {
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
      return std::strerror(errno);
    std::string error;
    if (::fsync(descriptor) != 0 && errno != EINVAL) // EINVAL: a file system that cannot sync, nothing to report
      error = std::strerror(errno);
    ::close(descriptor);
    return error;
  }

  std::string refusalOf(int error, std::initializer_list<std::filesystem::path> entries)
  {
    std::string const said = std::strerror(error);
    if (error != EPERM && error != EACCES)
      return said;
    // The first entry that fits is named, so the callers put the target before the source; one
    // that does not exist fails the lstat and is passed over.
    for (std::filesystem::path const& entry : entries)
    {
      struct stat status = {}, folder = {};
      // A bare name such as "a.txt" has an empty parent path, which stat would refuse; its folder
      // is the current one.
      std::filesystem::path const holder = entry.parent_path().empty() ? "." : entry.parent_path();
      if (::lstat(entry.c_str(), &status) == 0 && status.st_uid != ::geteuid() &&
          ::stat(holder.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 && folder.st_uid != ::geteuid())
        return fmt::format("{}: {} belongs to another user (uid {}), and in this folder only a file's owner or "
                           "the folder's owner may rename, replace or remove it",
                           said, entry.string(), status.st_uid);
    }
    return said;
  }

  std::string renamed(std::filesystem::path const& from, std::filesystem::path const& to)
  {
    return std::rename(from.c_str(), to.c_str()) == 0 ? std::string() : refusalOf(errno, {to, from});
  }

  std::string renamedWhereFree(std::filesystem::path const& from, std::filesystem::path const& to)
  {
    int result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // The comma expression sets errno to EEXIST and yields -1, so a name found taken here is
    // reported just like one the kernel refused.
    if (result != 0 && errno == EINVAL) // a file system without that flag: a look just before the rename
      result = existsAsEntry(to) ? (errno = EEXIST, -1) : std::rename(from.c_str(), to.c_str());
    if (result == 0)
      return {};
    int const error = errno;
    if (error != EEXIST)
      return refusalOf(error, {to, from});
    return tookTheName(to, "replace");
  }

  // `expected` must come without a digest, as ofEntry takes none and the comparison includes that
  // field.
  std::string replacedIfStill(std::filesystem::path const& from, std::filesystem::path const& to,
                              FileIdentity const& expected)
  {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0)
    {
      int const error = errno;
      // ENOENT does not tell which of the two names is missing; only while `from` still exists can
      // it be the target.
      if (error == ENOENT && existsAsEntry(from)) // the file to replace was removed meanwhile: the name is free
        return renamedWhereFree(from, to);
      if (error != EINVAL)
        return refusalOf(error, {to, from});
      // A file system that cannot exchange: a look just before a plain rename.
      if (FileIdentity::ofEntry(to) != expected)
        return tookTheName(to, "replace");
      return renamed(from, to);
    }
    // After the exchange the old target stands under `from`. A rename leaves inode, size and
    // modification time alone, so its identity can still be compared.
    if (FileIdentity::ofEntry(from) == expected)
      return {};
    // Another file came out: it gets its name back.
    std::string const why = tookTheName(from, "replace");
    // The words in `why` are made before this second exchange, while the other file is still found
    // under `from`; afterwards that name holds the run's own file again.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0)
      return fmt::format("{}, and could not give that file its name back: {}; it is {} now", why, std::strerror(errno),
                         from.string());
    return why;
  }

  // The owner is that of the entry itself, also for a link. If the entry has vanished or belongs
  // to this user, the general sentence is used.
  std::string tookTheName(std::filesystem::path const& entry, std::string_view leaves)
  {
    struct stat status = {};
    if (::lstat(entry.c_str(), &status) == 0 && status.st_uid != ::geteuid())
      return fmt::format("another user (uid {}) put a file under its name while the run put its files in place, which "
                         "the run does not {}",
                         status.st_uid, leaves);
    return fmt::format("a file took its name while the run put its files in place, which the run does not {}", leaves);
  }

  // A lookup that fails, for instance because a folder on the way may not be searched, answers
  // false too.
  bool existsAsEntry(std::filesystem::path const& path)
  {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
  }

  std::optional<std::string> readRegularFile(std::filesystem::path const& path, std::uint64_t largestBytes)
  {
    // O_NONBLOCK keeps the open from waiting on a FIFO; readOpenFile then turns away what is not a
    // regular file.
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
      return std::nullopt;
    std::optional<std::string> text = readOpenFile(descriptor, largestBytes);
    ::close(descriptor);
    return text;
  }

  std::optional<std::string> readOpenFile(int descriptor, std::uint64_t largestBytes)
  {
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > largestBytes)
      return std::nullopt;
    std::string text;
    char buffer[65536];
    for (off_t offset = 0;;)
    {
      // Reading at an explicit offset starts at the beginning wherever the descriptor stands, and
      // leaves its position unchanged for the caller.
      ssize_t const got = ::pread(descriptor, buffer, sizeof buffer, offset);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return std::nullopt;
      if (got == 0)
        return text;
      text.append(buffer, static_cast<std::size_t>(got));
      offset += got;
      // The file may grow after the fstat, so the limit is checked again: with largestBytes
      // 100000, a second full buffer brings the text to 131072 bytes and ends the read. Exactly
      // largestBytes is still accepted.
      if (text.size() > largestBytes)
        return std::nullopt;
    }
  }

  std::string writeOwnerOnly(std::filesystem::path const& path, std::string_view text)
  {
    int const descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
      return std::strerror(errno);
    std::string error;
    // The mode given to open() passes through the umask, and a file that was there keeps its own.
    if (::fchmod(descriptor, 0600) != 0)
      error = std::strerror(errno);
    // The mode is set before the first byte goes out, and nothing is written if that failed. A
    // write may take only part of the text, so `done` marks where the next one goes on.
    for (std::size_t done = 0; error.empty() && done < text.size();)
    {
      ssize_t const written = ::write(descriptor, text.data() + done, text.size() - done);
      if (written < 0 && errno == EINTR)
        continue;
      // A write of 0 bytes counts as an error, since repeating it could go on forever.
      if (written <= 0)
        error = written < 0 ? std::strerror(errno) : "the file takes no more data";
      else
        done += static_cast<std::size_t>(written);
    }
    if (error.empty() && ::fsync(descriptor) != 0 && errno != EINVAL)
      error = std::strerror(errno);
    // Closing can still report a failed write on some file systems; an earlier error is kept, as
    // it is nearer to the cause.
    if (::close(descriptor) != 0 && error.empty())
      error = std::strerror(errno);
    return error;
  }

  std::string appendLine(std::filesystem::path const& path, std::string_view line)
  {
    // Without O_CREAT a missing file is an error, and O_APPEND puts the data at the end even if
    // another process has added to the file.
    int const descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
      return std::strerror(errno);
    // Joined first, so that the line and its break go out in the same write.
    std::string const text = std::string(line) + "\n";
    std::string error;
    if (::write(descriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      error = errno != 0 ? std::strerror(errno) : "the file takes no more data";
    else if (::fsync(descriptor) != 0 && errno != EINVAL)
      error = std::strerror(errno);
    ::close(descriptor);
    return error;
  }
} // namespace Tarvonix::App::FileOperations
