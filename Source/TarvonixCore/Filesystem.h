// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include "TarvonixCore/ByteBuffer.h"
#include "TarvonixCore/NotCopyable.h"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Paths, folders, files and URLs over std::filesystem. Nothing here throws on a file-system error:
/// failures come back as return values (false, an empty path or list, an empty optional).
namespace Tarvonix::Filesystem
{
  class Directory;

  /// A file-system path; purely lexical unless a function says it looks at the disk.
  /// Text in and out is UTF-8 with '/' separators.
  class TARVONIX_CORE_EXPORT Path
  {
  public:
    Path() = default;
    Path(std::string const& path);
    Path(char const* path);
    explicit Path(std::filesystem::path path);

    std::string string() const;
    std::filesystem::path const& stdPath() const { return m_path; }
    bool isEmpty() const { return m_path.empty(); }

    /// Last component; trailing separators are ignored ("a/b/" gives "b"). Empty for a root.
    std::string filename() const;
    /// Text after the last dot of the file name, without the dot: "scan.nii.gz" gives "gz". Empty when
    /// there is no dot, and for hidden files with no further dot (".profile").
    std::string extension() const;
    /// File name without its last extension: "scan.nii.gz" gives "scan.nii".
    std::string baseName() const;
    /// File name without any extension, i.e. up to its first dot: "scan.nii.gz" gives "scan". The dot
    /// that starts a hidden file's name does not count (".config.xml" gives ".config").
    std::string fullBaseName() const;
    /// The folder the path names an entry of: "a/b/c.txt" gives "a/b". Empty for a bare name; a root
    /// is its own parent.
    Directory parentPath() const;

    /// Removes "." and resolvable ".." components, repeated and trailing separators.
    [[nodiscard]] Path makeNormalized() const;
    /// Normalised absolute form, relative paths taken against the current working directory.
    /// Does not resolve links. On failure the path comes back normalised only.
    [[nodiscard]] Path makeAbsolute() const;
    /// The path relative to `base`, both made absolute first ("." when they are equal). Lexical only.
    /// When no relative path exists (different roots) the absolute path is returned.
    [[nodiscard]] Path makeRelativeTo(Directory const& base) const;

    bool isAbsolute() const { return m_path.is_absolute(); }
    /// Whether anything exists at the path (file, folder or other).
    bool exists() const;

    /// Component-wise comparison: "a//b" equals "a/b", but "a/b/" does not.
    friend bool operator==(Path const& a, Path const& b) { return a.m_path == b.m_path; }
    friend std::strong_ordering operator<=>(Path const& a, Path const& b) { return a.m_path <=> b.m_path; }

  private:
    std::filesystem::path m_path;
  };

  /// Appends `b`; an absolute `b` replaces `a` (as std::filesystem does).
  TARVONIX_CORE_EXPORT Path operator/(Path const& a, Path const& b);

  /// A path that names a folder.
  class TARVONIX_CORE_EXPORT Directory : public Path
  {
  public:
    using Path::Path;
    explicit Directory(Path const& path)
      : Path(path)
    {
    }

    enum SortOption : int
    {
      Unsorted = 0,   ///< the order of the file system
      SortByName = 1, ///< by file name, byte by byte, ascending
    };

    /// Whether a folder exists at the path (a link to a folder counts).
    bool exists() const;
    /// Creates the folder and every missing parent. True when the folder exists afterwards.
    bool create() const;
    /// The regular files directly in the folder (not in subfolders), as paths that start with this one.
    /// Empty when the folder cannot be read.
    std::vector<Path> scan(SortOption order = SortByName) const;

    /// The working directory of the process; empty when it cannot be determined.
    static Directory current();
    /// Changes the working directory of the whole process. True on success.
    static bool setCurrent(Directory const& directory);
  };

  /// A path that names a regular file.
  class TARVONIX_CORE_EXPORT File : public Path
  {
  public:
    using Path::Path;
    explicit File(Path const& path)
      : Path(path)
    {
    }

    /// Whether a regular file exists at the path (a link to one counts).
    bool exists() const;
    /// Size in bytes; empty when the path is not a readable regular file.
    std::optional<std::uint64_t> size() const;
    /// Deletes the file. True when a file was deleted.
    bool remove() const;
    /// The whole content; empty when the file cannot be read.
    std::optional<ByteBuffer> readAll() const;
    /// Creates or replaces the file with `data`. True when everything was written.
    bool writeAll(ByteBufferView data) const;
    /// Creates or replaces the file with `parts`, one after the other; the system's reason in words when that fails
    /// ("No space left on device"), else empty.
    std::string write(std::initializer_list<ByteBufferView> parts) const;
  };

  /// A URL split into its parts, "scheme://host/path?query#fragment". Parsing never fails: text without
  /// a scheme is all path (a one-letter prefix such as "C:" is a drive letter, not a scheme).
  class TARVONIX_CORE_EXPORT Url
  {
  public:
    Url() = default;
    explicit Url(std::string text);

    std::string const& text() const { return m_text; }
    /// Lower case; empty when the text has none.
    std::string const& scheme() const { return m_scheme; }
    /// The part after "//" up to the path, as written.
    std::string const& host() const { return m_host; }
    /// As written, still percent-encoded.
    std::string const& path() const { return m_path; }
    /// The part after '?' up to '#', as written; empty when there is none.
    std::string const& query() const { return m_query; }
    std::string const& fragment() const { return m_fragment; }

    bool isLocalFile() const { return m_scheme == "file"; }
    /// For "file" URLs the percent-decoded local path ("file:///tmp/a%20b.tvf" gives "/tmp/a b.tvf";
    /// "file:///C:/x" gives "C:/x"; a host other than "localhost" gives "//host/path"). Empty for any
    /// other scheme.
    Path localFilePath() const;

    /// Replaces "%XY" escapes by their bytes; malformed escapes are kept as written.
    static std::string percentDecode(std::string_view text);

  private:
    std::string m_text;
    std::string m_scheme;
    std::string m_host;
    std::string m_path;
    std::string m_query;
    std::string m_fragment;
  };

  /// Makes `name` usable as a file name on every platform: each character outside [A-Za-z0-9._-] becomes
  /// `replacement` (one per character, also for multi-byte UTF-8 characters). A replacement that is not
  /// portable itself is replaced by '_' (with a warning).
  TARVONIX_CORE_EXPORT std::string makePortableFilename(std::string_view name, char replacement = '_');

  /// The system's folder for temporary files; empty when there is none.
  TARVONIX_CORE_EXPORT Directory temporaryDirectory();

  /// A new, empty folder with a unique name in the temporary folder, removed with all its content on
  /// destruction.
  class TARVONIX_CORE_EXPORT TemporaryDirectory : private Utils::NotCopyable
  {
  public:
    explicit TemporaryDirectory(std::string_view prefix = "tarvonix");
    ~TemporaryDirectory();

    /// Whether the folder was created; when not, `directory()` is empty.
    bool isValid() const { return !m_directory.isEmpty(); }
    Directory const& directory() const { return m_directory; }

  private:
    Directory m_directory;
  };

  /// Makes a folder the working directory for its lifetime and then restores the previous one, on every
  /// way out of a scope. The working directory belongs to the whole process: no other thread should
  /// resolve relative paths meanwhile.
  class TARVONIX_CORE_EXPORT ScopedCurrentDirectory : private Utils::NotCopyable
  {
  public:
    explicit ScopedCurrentDirectory(Directory const& directory);
    ~ScopedCurrentDirectory();

    /// Whether the change took place.
    bool isActive() const { return m_active; }

  private:
    Directory m_previous;
    bool m_active = false;
  };
} // namespace Tarvonix::Filesystem
