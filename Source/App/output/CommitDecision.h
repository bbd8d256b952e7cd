// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/output/OwnEntry.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// The one record that says whether a commit of files into several staging folders (the output folder's and the
  /// results file's) stands: a single file with a name in each of them (hard links to one inode), marked once, when
  /// every file of the commit is in place. The recovery of each folder reads it by its own name in that folder, so
  /// that the halves of a commit read the same answer whatever became of the paths between them (a folder moved,
  /// renamed or mounted elsewhere after a kill), and no file outside a folder has a say in its recovery. Hard links
  /// need the folders on one file system; where they are not, the journals agree by an order of marks instead
  /// (`CommitJournal::Decision`).
  struct CommitDecision
  {
    /// The record's name in each staging folder of its commit.
    static constexpr char const* g_fileName = ".tarvonix-decision";

    /// Makes the record of the commit `commit` (readable and writable by its owner only) in the first of `folders`,
    /// flushed, and gives it its name in each other one. False where a folder cannot have it (on another file system,
    /// or one without hard links): then no folder keeps it. `error` says why the record could not be made at all.
    static bool share(std::vector<std::filesystem::path> const& folders, std::string const& commit,
                      std::string& error);
    /// Marks the record in `folder` (and so in every folder of its commit) committed, flushed; the error, or empty.
    static std::string markCommitted(std::filesystem::path const& folder);

    /// What the record in a staging folder says.
    struct Reading
    {
      std::optional<bool> committed; ///< none where the record cannot be relied on
      std::string problem;           ///< why not ("is missing", "belongs to another user (uid 4242)", …)
    };
    /// The record of the commit `commit` in the staging folder open as `folder`, read only from a regular file of the
    /// user's own.
    static Reading read(OwnEntry const& folder, std::string const& commit);
  };
} // namespace Tarvonix::App
