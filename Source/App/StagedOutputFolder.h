// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// The output folder of one run, filled in two steps so that it never holds a partial result: the files are written
  /// into a staging folder beside it (".<folder name>.partial-<process id>", on the same file system) and moved into
  /// the folder by `commit` once all are written, each by one rename, so that a reader of the folder sees a file
  /// either whole or not at all, also while another run commits into it. The destructor removes the staging folder
  /// with whatever is left in it, and the parent folders that `prepare` created, so a run that fails or is
  /// interrupted before `commit` leaves the place as it found it (the output folder not even created). Only a
  /// process killed outright leaves a staging folder behind, never a partial file in the folder.
  class StagedOutputFolder
  {
  public:
    explicit StagedOutputFolder(std::filesystem::path folder);
    ~StagedOutputFolder();
    StagedOutputFolder(StagedOutputFolder const&) = delete;
    StagedOutputFolder& operator=(StagedOutputFolder const&) = delete;

    /// Checks that the output folder can take files (an existing folder that may be written, or a place where one
    /// can be made) and creates the staging folder (and the output folder's missing parents); the error in words,
    /// or empty. Meant to run before the work whose files it will hold, so that a bad place fails at once.
    std::string prepare();
    /// Where the files are to be written until `commit`.
    std::filesystem::path const& staging() const { return m_staging; }
    std::filesystem::path const& folder() const { return m_folder; }
    /// Where a file written into the staging folder ends up.
    std::filesystem::path finalPath(std::filesystem::path const& staged) const;

    /// Flushes every staged file to the disk, creates the output folder when missing and moves each file into it,
    /// replacing files of the same names; the error in words, or empty. A file that cannot be flushed (a full disk
    /// that the writer did not notice) or a name taken by a folder stops the commit before anything moved.
    std::string commit();

  private:
    std::filesystem::path m_folder;
    std::filesystem::path m_staging;
    /// The folders that `prepare` made above the staging folder, outermost first; removed again, when still empty,
    /// by a run that does not commit.
    std::vector<std::filesystem::path> m_createdParents;
    bool m_prepared = false;
    bool m_committed = false;
  };
} // namespace Tarvonix::App
