// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "FileCommit.h"
#include "FolderLock.h"

#include <filesystem>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// The output folder of one run, filled in two steps so that it never holds a partial result or a mix of two runs.
  /// The folder is taken where it really is (links and ".." resolved) and locked for the whole run. Files are written
  /// into a staging folder inside it (".tarvonix.partial-<process id>", so on its file system) and put in place by
  /// `commit` once all are written, each by one rename, together with the removal of the files an earlier run left
  /// there that this run does not write (named by the list in the earlier run's "summary.txt"): a folder shows one
  /// run. The destructor removes the staging folder, and the folders that `prepare` created when nothing was
  /// committed, so a run that fails or is interrupted leaves the place as it found it. Only a process killed outright
  /// leaves a staging folder behind; the next run into the folder removes it.
  class StagedOutputFolder
  {
  public:
    explicit StagedOutputFolder(std::filesystem::path folder);
    ~StagedOutputFolder();
    StagedOutputFolder(StagedOutputFolder const&) = delete;
    StagedOutputFolder& operator=(StagedOutputFolder const&) = delete;

    /// Where the files of a folder given as `folder` land: an absolute path with links and ".." resolved as the
    /// file system resolves them, for the part that exists, and lexically for the part that does not.
    static std::filesystem::path resolve(std::filesystem::path const& folder);

    /// Checks that the output folder can take files (an existing folder that may be written, or a place where one
    /// can be made), creates it with its missing parents, locks it and creates the staging folder in it; the error in
    /// words, or empty. Meant to run before the work whose files it will hold, so that a bad place fails at once.
    std::string prepare();
    /// A warning for the user that `prepare` found (the folder's file system cannot lock it), or empty.
    std::string const& warning() const { return m_warning; }

    /// Where the files are to be written until `commit`.
    std::filesystem::path const& staging() const { return m_staging; }
    /// The folder as the user named it.
    std::filesystem::path const& folder() const { return m_folder; }
    /// Where a file written into the staging folder ends up, after `commit`: as the user's path names it where that
    /// still leads there.
    std::filesystem::path finalPath(std::filesystem::path const& staged) const;

    /// Adds to `commit` the moves of the `staged` files into the folder and the removal of the files that the
    /// earlier run into the folder wrote and these do not replace, except for the `inputs` of this run.
    void planCommit(FileCommit& commit, std::vector<std::filesystem::path> const& staged,
                    std::vector<std::filesystem::path> const& inputs) const;
    /// Carries out `commit` (planned with `planCommit`, maybe with other files of the run); the error, or empty.
    std::string commit(FileCommit& commit);

  private:
    std::filesystem::path m_folder;
    std::filesystem::path m_resolved;
    std::filesystem::path m_shownFolder; ///< the folder as `finalPath` names it, known at commit
    std::filesystem::path m_staging;
    FolderLock m_lock;
    std::string m_warning;
    /// The folders that `prepare` made, outermost first; removed again, when still empty, by a run that does not
    /// commit.
    std::vector<std::filesystem::path> m_createdFolders;
    bool m_prepared = false;
    bool m_committed = false;
  };
} // namespace Tarvonix::App
