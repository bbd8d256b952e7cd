// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// The output folder of one run, filled in two steps so that it never holds a partial result: the files are written
  /// into a staging folder beside it (".<folder name>.partial-<process id>", on the same file system) and moved into
  /// the folder by `commit` once all are written. The destructor removes the staging folder with whatever is left in
  /// it, so a run that fails or is interrupted before `commit` leaves the output folder as it found it (not even
  /// created). Only a process killed outright leaves a staging folder behind, never a partial file in the folder.
  class StagedOutputFolder
  {
  public:
    explicit StagedOutputFolder(std::filesystem::path folder);
    ~StagedOutputFolder();
    StagedOutputFolder(StagedOutputFolder const&) = delete;
    StagedOutputFolder& operator=(StagedOutputFolder const&) = delete;

    /// Creates the staging folder (and the output folder's parents); the error in words, or empty.
    std::string prepare();
    /// Where the files are to be written until `commit`.
    std::filesystem::path const& staging() const { return m_staging; }
    std::filesystem::path const& folder() const { return m_folder; }
    /// Where a file written into the staging folder ends up.
    std::filesystem::path finalPath(std::filesystem::path const& staged) const;

    /// Creates the output folder when missing and moves every entry of the staging folder into it, replacing files
    /// of the same names; the error in words, or empty.
    std::string commit();

  private:
    std::filesystem::path m_folder;
    std::filesystem::path m_staging;
    bool m_prepared = false;
  };
} // namespace Tarvonix::App
