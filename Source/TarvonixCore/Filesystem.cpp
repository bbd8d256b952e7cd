// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Filesystem.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace Tarvonix::Filesystem
{
  namespace fs = std::filesystem;

  namespace
  {
    constexpr char const* kFilesystemCategory = "Core.Filesystem";

    /// "a/b/" names the same entry as "a/b"; the standard library gives the former an empty file name.
    fs::path withoutTrailingSeparator(fs::path const& path)
    {
      fs::path result = path;
      // The test for a relative part ends the loop at a root such as "/", whose parent is itself.
      while (result.has_relative_path() && !result.has_filename())
        result = result.parent_path();
      return result;
    }

    bool isPortable(char c)
    {
      // Spelled out as ASCII ranges so that the result does not depend on the locale; bytes of
      // multi-byte UTF-8 characters fail.
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
             c == '-';
    }

    bool isSchemeCharacter(char c)
    {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
             c == '.';
    }

    bool isDriveLetterPath(std::string_view path)
    {
      auto const isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
      // Accepts "/C:" and "/C:/data" but not "/C:x".
      return path.size() >= 3 && path[0] == '/' && isLetter(path[1]) && path[2] == ':' &&
             (path.size() == 3 || path[3] == '/');
    }
  } // namespace

  Path::Path(std::string const& path)
    : m_path(path)
  {
  }

  Path::Path(char const* path)
    : m_path(path ? path : "")
  {
  }

  Path::Path(fs::path path)
    : m_path(std::move(path))
  {
  }

  std::string Path::string() const
  {
#ifdef _WIN32
    return m_path.generic_string();
#else
    // The generic form would merge the leading "//" of a network path; the native form already uses '/'.
    return m_path.native();
#endif
  }

  std::string Path::filename() const
  {
    return withoutTrailingSeparator(m_path).filename().string();
  }

  std::string Path::extension() const
  {
    std::string extension = withoutTrailingSeparator(m_path).extension().string();
    // Only the last suffix counts, and it loses its dot: "a.tar.gz" gives "gz". A hidden name such
    // as ".profile" has no extension.
    return extension.empty() ? extension : extension.substr(1);
  }

  std::string Path::baseName() const
  {
    return withoutTrailingSeparator(m_path).stem().string();
  }

  std::string Path::fullBaseName() const
  {
    std::string const name = filename();
    // The search below would cut ".." down to ".".
    if (name == "." || name == "..")
      return name;
    // Starts at the second character so that a leading dot stays part of the name: "a.tar.gz"
    // gives "a", ".config.json" gives ".config".
    std::size_t const dot = name.find('.', 1);
    return dot == std::string::npos ? name : name.substr(0, dot);
  }

  Directory Path::parentPath() const
  {
    // The separator goes first, or the parent of "a/b/" would be "a/b" instead of "a".
    return Directory(withoutTrailingSeparator(m_path).parent_path());
  }

  Path Path::makeNormalized() const
  {
    if (m_path.empty())
      return *this;
    // Works on the text alone: "a/../b/" becomes "b" even if "a" is a symbolic link that leads
    // elsewhere.
    return Path(withoutTrailingSeparator(m_path.lexically_normal()));
  }

  Path Path::makeAbsolute() const
  {
    // An empty path means no path and must not turn into a real location.
    if (m_path.empty())
      return *this;
    std::error_code error;
    fs::path absolute = fs::absolute(m_path, error);
    if (error)
      return makeNormalized();
    return Path(std::move(absolute)).makeNormalized();
  }

  Path Path::makeRelativeTo(Directory const& base) const
  {
    Path const absolute = makeAbsolute();
    // "/a/b/c" seen from "/a/d" gives "../b/c". The result is empty when no relative form exists,
    // as between two drives or with an empty base, and the absolute path is returned instead.
    fs::path relative = absolute.m_path.lexically_relative(base.makeAbsolute().m_path);
    if (relative.empty())
      return absolute;
    return Path(std::move(relative));
  }

  bool Path::exists() const
  {
    // The overload with an error code does not throw for file system errors; an entry that cannot
    // be examined counts as absent.
    std::error_code error;
    return !m_path.empty() && fs::exists(m_path, error);
  }

  Path operator/(Path const& a, Path const& b)
  {
    // Follows the standard library's rule: an absolute right-hand path replaces the left one.
    return Path(a.stdPath() / b.stdPath());
  }

  bool Directory::exists() const
  {
    std::error_code error;
    return !isEmpty() && fs::is_directory(stdPath(), error);
  }

  bool Directory::create() const
  {
    if (isEmpty())
      return false;
    std::error_code error;
    fs::create_directories(stdPath(), error);
    // Asks for the outcome instead of using the call's result, which is false when the directory
    // was there already.
    return exists();
  }

  std::vector<Path> Directory::scan(SortOption order) const
  {
    std::vector<Path> files;
    std::error_code error;
    fs::directory_iterator it(stdPath(), error);
    if (error)
      return files;
    // A failing increment moves the iterator to the end, so the loop stops and the files found so
    // far are kept.
    for (; it != fs::directory_iterator(); it.increment(error))
    {
      // Kept apart from the listing's error: an entry whose type cannot be read is skipped without
      // being reported as an aborted listing.
      std::error_code statusError;
      if (it->is_regular_file(statusError))
        files.emplace_back(it->path());
    }
    if (error)
      Log::write(Log::Warning, kFilesystemCategory, "Listing of '{}' stopped early: {}", string(), error.message());
    // Compares the native characters, so "B" sorts before "a". Without this option the order is
    // whatever the file system delivers.
    if (order == SortByName)
      std::sort(files.begin(), files.end(),
                [](Path const& a, Path const& b) { return a.stdPath().native() < b.stdPath().native(); });
    return files;
  }

  Directory Directory::current()
  {
    std::error_code error;
    fs::path current = fs::current_path(error);
    return error ? Directory() : Directory(std::move(current));
  }

  bool Directory::setCurrent(Directory const& directory)
  {
    if (directory.isEmpty())
      return false;
    std::error_code error;
    // The working directory belongs to the whole process, so this affects relative paths in other
    // threads too.
    fs::current_path(directory.stdPath(), error);
    return !error;
  }

  bool File::exists() const
  {
    std::error_code error;
    return !isEmpty() && fs::is_regular_file(stdPath(), error);
  }

  std::optional<std::uint64_t> File::size() const
  {
    if (!exists())
      return std::nullopt;
    std::error_code error;
    std::uintmax_t const size = fs::file_size(stdPath(), error);
    if (error)
      return std::nullopt;
    return static_cast<std::uint64_t>(size);
  }

  bool File::remove() const
  {
    // Restricts removal to regular files; fs::remove alone would also delete an empty directory.
    if (!exists())
      return false;
    std::error_code error;
    return fs::remove(stdPath(), error) && !error;
  }

  std::optional<ByteBuffer> File::readAll() const
  {
    std::optional<std::uint64_t> const expectedSize = size();
    if (!expectedSize)
      return std::nullopt;
    std::ifstream stream(stdPath(), std::ios::binary);
    if (!stream)
      return std::nullopt;
    ByteBuffer buffer(static_cast<std::size_t>(*expectedSize));
    stream.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    // If the file shrank from 10 to 7 bytes after its size was taken, only the 7 bytes read are
    // kept.
    buffer.resize(static_cast<std::size_t>(stream.gcount()));
    // A file that grew since its size was taken is read to its end.
    char chunk[4096];
    // The last, partly filled chunk makes read fail although it delivered bytes, hence the test of
    // gcount.
    while (stream.read(chunk, sizeof(chunk)) || stream.gcount() > 0)
      buffer.append(ByteBufferView(chunk, static_cast<std::size_t>(stream.gcount())));
    // Reaching the end also puts the stream in a failed state, so only bad() tells a real read
    // error.
    if (stream.bad())
      return std::nullopt;
    return buffer;
  }

  bool File::writeAll(ByteBufferView data) const
  {
    return !isEmpty() && write({data}).empty();
  }

  std::string File::write(std::initializer_list<ByteBufferView> parts) const
  {
    if (isEmpty())
      return "no file name given";
    // The system's calls, not a stream: a stream says that a write failed, not why.
    auto const reason = [] { return std::error_code(errno, std::generic_category()).message(); };
    // Truncates an existing file at once, so a later failure leaves it incomplete. The process's
    // umask reduces the mode 0666.
    int const descriptor = ::open(stdPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // The reason comes from errno and must be fetched before another call can change it.
    if (descriptor < 0)
      return reason();
    std::string error;
    for (ByteBufferView const part : parts)
      for (std::size_t done = 0; error.empty() && done < part.size();)
      {
        // The system may accept fewer bytes than offered: after 4096 of 10000 the next round
        // offers the remaining 5904. An interrupted call is simply repeated.
        ssize_t const written = ::write(descriptor, part.data() + done, part.size() - done);
        if (written < 0 && errno == EINTR)
          continue;
        // Zero bytes taken counts as an error too, since the loop would otherwise never advance.
        if (written <= 0)
          error = written < 0 ? reason() : "the file takes no more data";
        else
          done += static_cast<std::size_t>(written);
      }
    // Closing can report a write error that was delayed. It runs after a failed write as well, and
    // the first error is the one returned.
    if (::close(descriptor) != 0 && error.empty())
      error = reason();
    return error;
  }

  Url::Url(std::string text)
    : m_text(std::move(text))
  {
    std::string_view rest = m_text;

    std::size_t const colon = rest.find(':');
    // At least two characters are required, so that the drive letter in "C:/data" is not taken for
    // a scheme.
    bool const hasScheme = colon != std::string_view::npos && colon >= 2 &&
                           std::isalpha(static_cast<unsigned char>(rest[0])) &&
                           std::all_of(rest.begin(), rest.begin() + colon, isSchemeCharacter);
    if (!hasScheme)
    {
      // Without a scheme nothing is split off; a '?' or '#' stays in the path.
      m_path = m_text;
      return;
    }
    m_scheme = String::toLower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);

    // The fragment is cut off before the query because a '?' behind '#' belongs to the fragment:
    // "ab:c#d?e" has the fragment "d?e" and no query.
    if (std::size_t const hash = rest.find('#'); hash != std::string_view::npos)
    {
      m_fragment = rest.substr(hash + 1);
      rest = rest.substr(0, hash);
    }
    if (std::size_t const question = rest.find('?'); question != std::string_view::npos)
    {
      m_query = rest.substr(question + 1);
      rest = rest.substr(0, question);
    }
    if (rest.starts_with("//"))
    {
      rest.remove_prefix(2);
      std::size_t const slash = rest.find('/');
      m_host = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    m_path = rest;
  }

  Path Url::localFilePath() const
  {
    if (!isLocalFile())
      return {};
    // Decoded only after the text was split, so "%23" becomes a '#' in the file name and does not
    // start a fragment.
    std::string path = percentDecode(m_path);
    // Turns "/C:/data" into "C:/data".
    if (isDriveLetterPath(path))
      path.erase(0, 1);
    if (!m_host.empty() && String::toLower(m_host) != "localhost")
      path = "//" + percentDecode(m_host) + path;
    return Path(path);
  }

  std::string Url::percentDecode(std::string_view text)
  {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
      // Both digits must lie inside the text. An incomplete or invalid sequence such as "%4" or
      // "%zz" is copied unchanged.
      if (text[i] == '%' && i + 2 < text.size())
      {
        int const high = String::hexDigitValue(text[i + 1]);
        int const low = String::hexDigitValue(text[i + 2]);
        if (high >= 0 && low >= 0)
        {
          // "%41" gives 4 * 16 + 1 = 65, the letter 'A'. The index then skips the two digits, and
          // the loop steps past the percent sign.
          decoded.push_back(static_cast<char>(high * 16 + low));
          i += 2;
          continue;
        }
      }
      decoded.push_back(text[i]);
    }
    return decoded;
  }

  std::string makePortableFilename(std::string_view name, char replacement)
  {
    if (!isPortable(replacement))
    {
      Log::write(Log::Warning, kFilesystemCategory, "Replacement character '{}' is not portable itself; using '_'",
                 replacement);
      replacement = '_';
    }
    std::string result;
    result.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i)
    {
      char const c = name[i];
      if (isPortable(c))
      {
        result.push_back(c);
        continue;
      }
      // A character gets one replacement however many bytes it has: a space followed by a two-byte
      // letter gives "__".
      result.push_back(replacement);
      // The continuation bytes of a UTF-8 sequence belong to the character just replaced.
      if (static_cast<unsigned char>(c) >= 0xC0)
        while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80)
          ++i;
    }
    return result;
  }

  Directory temporaryDirectory()
  {
    std::error_code error;
    fs::path path = fs::temp_directory_path(error);
    return error ? Directory() : Directory(std::move(path));
  }

  TemporaryDirectory::TemporaryDirectory(std::string_view prefix)
  {
    Directory const parent = temporaryDirectory();
    // Leaves the directory empty, which is how a failed construction shows.
    if (parent.isEmpty())
      return;
    std::random_device entropy;
    // Two draws of the random device fill the upper and lower half of the 64-bit seed.
    std::mt19937_64 engine((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
    // A name taken by someone else just costs another draw; create_directory reports whether it made it.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
      Directory const candidate(parent / fmt::format("{}-{:016x}", makePortableFilename(prefix), engine()));
      std::error_code error;
      // True only if this call made the directory. An existing one must not be adopted, because
      // the destructor deletes the directory with its contents.
      if (fs::create_directory(candidate.stdPath(), error))
      {
        m_directory = candidate;
        return;
      }
      // Errors other than a taken name, such as missing permission, would recur with the next name
      // as well.
      if (error && error != std::errc::file_exists)
        break;
    }
    Log::write(Log::Warning, kFilesystemCategory, "Could not create a temporary folder in '{}'", parent.string());
  }

  TemporaryDirectory::~TemporaryDirectory()
  {
    if (m_directory.isEmpty())
      return;
    std::error_code error;
    fs::remove_all(m_directory.stdPath(), error);
    if (error)
      Log::write(Log::Warning, kFilesystemCategory, "Could not remove temporary folder '{}': {}", m_directory.string(),
                 error.message());
  }

  ScopedCurrentDirectory::ScopedCurrentDirectory(Directory const& directory)
    : m_previous(Directory::current())
  {
    // Does not switch when the previous directory is unknown, since there would be no way back.
    m_active = !m_previous.isEmpty() && Directory::setCurrent(directory);
  }

  ScopedCurrentDirectory::~ScopedCurrentDirectory()
  {
    // Restores only after a successful switch. Nested scopes must end in reverse order, or an
    // inner one would bring back a directory the outer one has already left.
    if (m_active && !Directory::setCurrent(m_previous))
      Log::write(Log::Warning, kFilesystemCategory, "Could not restore the working directory '{}'",
                 m_previous.string());
  }
} // namespace Tarvonix::Filesystem
