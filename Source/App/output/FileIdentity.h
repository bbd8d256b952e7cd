// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Tarvonix::App
{
  /// What tells one file apart from any other that may later stand under its name: its inode, size and modification
  /// time to the nanosecond (a file replaced, rewritten or touched since shows another), and, where taken, a digest of
  /// its bytes (a copy put over it with its time kept shows another too). Only regular files have one.
  struct FileIdentity
  {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::string digest; ///< BLAKE2b-256 of the content in hex; empty where not taken

    bool operator==(FileIdentity const&) const = default;

    /// The identity of the regular file `path` names itself (a link is not followed; a link, folder, FIFO, device or
    /// missing entry has none), with the digest of its content when `withDigest`.
    static std::optional<FileIdentity> of(std::filesystem::path const& path, bool withDigest);
    /// The identity of whatever entry `path` names but a folder (a link itself, not its target), without digest;
    /// none for a folder or a missing entry. What a commit records of the files it moves, to tell later which
    /// stands where.
    static std::optional<FileIdentity> ofEntry(std::filesystem::path const& path);
    /// As `ofEntry`, for the entry `name` directly in the folder open as `folder`.
    static std::optional<FileIdentity> ofEntryIn(int folder, std::string const& name);
    /// Whether `path` names a regular file with this identity; the digest is read only when there is one to compare
    /// and everything else agrees.
    bool matches(std::filesystem::path const& path) const;

    /// "size=12 modified=1765742830.123456789 inode=5678 blake2b=…" (no digest field without one).
    std::string text() const;
    /// The identity that `text` wrote; none for anything else.
    static std::optional<FileIdentity> parse(std::string_view text);
  };
} // namespace Tarvonix::App
