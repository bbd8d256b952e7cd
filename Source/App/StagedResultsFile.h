// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "FileCommit.h"

#include <filesystem>
#include <string>

namespace Tarvonix::App
{
  /// A results file that a run records into, written in two steps like the run's output folder: the new file and its
  /// companions are written into a staging folder beside it (".tarvonix-results.partial-<process id>", so on its file
  /// system) and put in place in the same commit as the run's other files, so that a run keeps both its outputs and
  /// its record, or neither. The destructor removes the staging folder with whatever is left in it.
  class StagedResultsFile
  {
  public:
    explicit StagedResultsFile(std::filesystem::path file);
    ~StagedResultsFile();
    StagedResultsFile(StagedResultsFile const&) = delete;
    StagedResultsFile& operator=(StagedResultsFile const&) = delete;

    /// Creates the staging folder beside the file (whose folder must exist); the error in words, or empty.
    std::string prepare();
    /// The results file as the user named it.
    std::filesystem::path const& file() const { return m_file; }
    /// Where the results file and its companions are to be written until the commit.
    std::filesystem::path const& staging() const { return m_staging; }
    /// Adds to `commit` the moves of every file written into the staging folder into the results file's folder.
    void planCommit(FileCommit& commit) const;

  private:
    std::filesystem::path m_file;
    std::filesystem::path m_folder;
    std::filesystem::path m_staging;
    bool m_prepared = false;
  };
} // namespace Tarvonix::App
