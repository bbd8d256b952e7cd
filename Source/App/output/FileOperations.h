// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/output/FileIdentity.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Tarvonix::App::FileOperations
{
  /// Writes a file's or folder's data through to the disk, so that an error the writer could not see (space that runs
  /// out only when the data leave the cache, a quota) shows before the file replaces anything, and a rename reaches
  /// the disk with its folder; the error in words, or empty.
  std::string flushToDisk(std::filesystem::path const& path);
  /// Renames `from` onto `to` (one step: a reader sees the old entry or the new one); the error in words, or empty.
  std::string renamed(std::filesystem::path const& from, std::filesystem::path const& to);
  /// Renames `from` to `to` where no entry has that name (one step, also against another process adding one); the
  /// error in words, naming the owner of an entry that took the name, or empty. On a file system that cannot rename
  /// so, the name is looked at just before a plain rename.
  std::string renamedWhereFree(std::filesystem::path const& from, std::filesystem::path const& to);
  /// Puts `from` in place of the file `to` that `expected` describes (one step: a reader sees the old entry or the
  /// new one): the two are exchanged, and where the entry that came out is another file (one put there meanwhile) it
  /// gets its name back. Where `to` is gone the name is taken only while free; a file system that cannot exchange
  /// looks just before a plain rename. The error in words, naming the owner of a file that took the name, or empty.
  /// On success `from` names the file that `to` held.
  std::string replacedIfStill(std::filesystem::path const& from, std::filesystem::path const& to,
                              FileIdentity const& expected);
  /// Why the run leaves `entry`, a file that took one of its names while it put its files in place: naming its owner
  /// where that is another user; `leaves` says what the run does not do ("replace", "remove").
  std::string tookTheName(std::filesystem::path const& entry, std::string_view leaves);
  /// The system's `error` for renaming, replacing or removing `entries`, in words: where the system refused because
  /// one of them belongs to another user in a folder where only a file's owner may rename or remove it (mode 1777),
  /// the words name it and its owner (which the folder's owner may do too).
  std::string refusalOf(int error, std::initializer_list<std::filesystem::path> entries);
  /// Whether `path` names an entry of any kind (a dangling link too).
  bool existsAsEntry(std::filesystem::path const& path);
  /// The whole content of the regular file that `path` names itself (a link is not followed); none for anything else,
  /// for a file that cannot be read and for one larger than `largestBytes`.
  std::optional<std::string> readRegularFile(std::filesystem::path const& path, std::uint64_t largestBytes);
  /// The whole content of the regular file open as `descriptor`, read from its start; none as for `readRegularFile`.
  std::optional<std::string> readOpenFile(int descriptor, std::uint64_t largestBytes);
  /// Writes `text` as the whole content of `path` (created, or emptied first; never through a link), readable and
  /// writable by its owner only whatever the umask, and flushes it to the disk; the error in words, or empty.
  std::string writeOwnerOnly(std::filesystem::path const& path, std::string_view text);
  /// Appends `line` and a line break to the existing file `path` (never through a link) in one write, and flushes
  /// it to the disk; the error in words, or empty.
  std::string appendLine(std::filesystem::path const& path, std::string_view line);
} // namespace Tarvonix::App::FileOperations
