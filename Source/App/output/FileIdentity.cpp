// SPDX-License-Identifier: Apache-2.0
#include "App/output/FileIdentity.h"

#include "TarvonixCore/Cryptography.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Tarvonix::App
{
  namespace
  {
    // Turns a file's inode, size and modification time, and on request a digest of its content,
    // into one value that can be compared, written as text and read back. Where a file is opened,
    // openRegular supplies both descriptor and status, so that status and digest concern the same
    // file. The lookups by entry only examine the name and take no digest. The text form keeps the
    // full nanoseconds, so that a time read back compares equal.
    constexpr std::int64_t g_nsPerSecond = 1'000'000'000;

    FileIdentity identityOf(struct stat const& status)
    {
      return {static_cast<std::uint64_t>(status.st_ino), static_cast<std::uint64_t>(status.st_size),
              static_cast<std::int64_t>(status.st_mtim.tv_sec) * g_nsPerSecond + status.st_mtim.tv_nsec, {}};
    }

    /// The regular file `path` names, opened for reading without following a link, with its status; -1 for
    /// anything else. The entry is looked at before it is opened, so that opening never touches a FIFO or device.
    int openRegular(std::filesystem::path const& path, struct stat& status)
    {
      struct stat entry = {};
      if (::lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode))
        return -1;
      // Should a FIFO or a link take the name after the lstat, O_NONBLOCK keeps the open from
      // waiting for a writer and O_NOFOLLOW makes it fail on the link.
      int const descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (descriptor < 0)
        return -1;
      // Something else may have taken the name in between.
      if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_ino != entry.st_ino ||
          status.st_dev != entry.st_dev)
      {
        ::close(descriptor);
        return -1;
      }
      return descriptor;
    }

    // Reads from the descriptor's current position, so the callers pass one just opened. A read
    // error gives none, not the digest of a part.
    std::optional<std::string> digestOf(int descriptor)
    {
      Cryptography::ContentDigest digest;
      std::vector<std::uint8_t> buffer(1 << 20);
      while (true)
      {
        ssize_t const got = ::read(descriptor, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
          continue;
        if (got < 0)
          return std::nullopt;
        if (got == 0)
          return digest.hex();
        digest.update(ByteBufferView(buffer.data(), static_cast<std::size_t>(got)));
      }
    }

    // The number must fill the whole text: "12x", an empty text, a leading plus sign and a value
    // too large for Number are refused.
    template <class Number>
    bool parseNumber(std::string_view text, Number& value)
    {
      auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      return error == std::errc() && end == text.data() + text.size();
    }
  } // namespace

  std::optional<FileIdentity> FileIdentity::of(std::filesystem::path const& path, bool withDigest)
  {
    struct stat status = {};
    int const descriptor = openRegular(path, status);
    if (descriptor < 0)
      return std::nullopt;
    FileIdentity identity = identityOf(status);
    // Without a digest this holds an empty string, so that none can only mean a failed read.
    std::optional<std::string> digest = withDigest ? digestOf(descriptor) : std::string();
    ::close(descriptor);
    if (!digest)
      return std::nullopt;
    identity.digest = std::move(*digest);
    return identity;
  }

  // Nothing is opened here, so a link or a file the user may not read has an identity too.
  std::optional<FileIdentity> FileIdentity::ofEntry(std::filesystem::path const& path)
  {
    struct stat status = {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode))
      return std::nullopt;
    return identityOf(status);
  }

  std::optional<FileIdentity> FileIdentity::ofEntryIn(int folder, std::string const& name)
  {
    struct stat status = {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode))
      return std::nullopt;
    return identityOf(status);
  }

  bool FileIdentity::matches(std::filesystem::path const& path) const
  {
    struct stat status = {};
    int const descriptor = openRegular(path, status);
    if (descriptor < 0)
      return false;
    FileIdentity found = identityOf(status);
    bool same = found.inode == inode && found.size == size && found.modifiedNs == modifiedNs;
    // A digest that cannot be read is none, which equals no string, so a read error counts as no
    // match.
    if (same && !digest.empty())
      same = digestOf(descriptor) == digest;
    ::close(descriptor);
    return same;
  }

  std::string FileIdentity::text() const
  {
    // The time as seconds and nanoseconds, so that a reader sees the moment it means.
    std::int64_t const seconds = modifiedNs >= 0 ? modifiedNs / g_nsPerSecond : -((-modifiedNs - 1) / g_nsPerSecond) - 1;
    // Seconds are rounded down, so this stays within 0 to 999999999 before 1970 too: modifiedNs -1
    // gives seconds -1 and nanoseconds 999999999, which parse adds up to -1 again.
    std::int64_t const nanoseconds = modifiedNs - seconds * g_nsPerSecond;
    std::string text = fmt::format("size={} modified={}.{:09} inode={}", size, seconds, nanoseconds, inode);
    if (!digest.empty())
      text += " blake2b=" + digest;
    return text;
  }

  // Fields may come in any order, and the last of a repeated one counts. An unknown key or a field
  // without '=', such as the empty one between two spaces, makes the whole text invalid.
  std::optional<FileIdentity> FileIdentity::parse(std::string_view text)
  {
    FileIdentity identity;
    bool hasSize = false, hasTime = false, hasInode = false;
    while (!text.empty())
    {
      std::size_t const space = text.find(' ');
      std::string_view const field = text.substr(0, space);
      text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
      std::size_t const equals = field.find('=');
      if (equals == std::string_view::npos)
        return std::nullopt;
      std::string_view const key = field.substr(0, equals);
      std::string_view const value = field.substr(equals + 1);
      if (key == "size")
        hasSize = parseNumber(value, identity.size);
      else if (key == "inode")
        hasInode = parseNumber(value, identity.inode);
      else if (key == "modified")
      {
        std::size_t const dot = value.find('.');
        std::int64_t seconds = 0, nanoseconds = 0;
        // Nine characters are required, as "5.5" would otherwise mean 5 nanoseconds after the
        // second. The sign is checked because "-12345678" has nine characters too.
        hasTime = dot != std::string_view::npos && value.size() - dot - 1 == 9 &&
                  parseNumber(value.substr(0, dot), seconds) && parseNumber(value.substr(dot + 1), nanoseconds) &&
                  nanoseconds >= 0;
        identity.modifiedNs = seconds * g_nsPerSecond + nanoseconds;
      }
      else if (key == "blake2b")
      {
        // 64 hex digits are the 32 bytes of a BLAKE2b-256; matches compares them as text, so only
        // one spelling is accepted.
        if (value.size() != 64 || value.find_first_not_of("0123456789abcdef") != std::string_view::npos)
          return std::nullopt;
        identity.digest = value;
      }
      else
        return std::nullopt;
    }
    // The digest alone may be missing, as text leaves out an empty one.
    if (!hasSize || !hasTime || !hasInode)
      return std::nullopt;
    return identity;
  }
} // namespace Tarvonix::App
