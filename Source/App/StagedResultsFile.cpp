// SPDX-License-Identifier: Apache-2.0
#include "StagedResultsFile.h"

#include "StagedOutputFolder.h"

#include <fmt/format.h>

#include <unistd.h>

namespace Tarvonix::App
{
  // Stages a results file in a process-named folder beside its destination, then hands each staged
  // entry to a `FileCommit` as a move into the destination folder. The constructor works out the
  // paths and creates nothing. `prepare` must succeed before files are written, and `planCommit`
  // lists what is there at that moment, so it belongs after the last write.
  StagedResultsFile::StagedResultsFile(std::filesystem::path file)
    : m_file(std::move(file))
  {
    std::error_code error;
    // Made absolute before the parent is taken, since a bare name such as "results.csv" has an
    // empty parent path.
    m_folder = StagedOutputFolder::resolve(std::filesystem::absolute(m_file, error).parent_path());
    m_staging = m_folder / fmt::format(".tarvonix-results.partial-{}", ::getpid());
  }

  StagedResultsFile::~StagedResultsFile()
  {
    if (!m_prepared)
      return;
    std::error_code ignored;
    std::filesystem::remove_all(m_staging, ignored);
  }

  std::string StagedResultsFile::prepare()
  {
    std::error_code error;
    // A folder left by a killed run of the same process id holds nothing of this run.
    std::filesystem::remove_all(m_staging, error);
    std::filesystem::create_directory(m_staging, error);
    if (error)
      return fmt::format("cannot record results in {}: {}", m_file.string(), error.message());
    m_prepared = true;
    return {};
  }

  void StagedResultsFile::planCommit(FileCommit& commit) const
  {
    std::error_code error;
    for (std::filesystem::directory_iterator it(m_staging, error), end; !error && it != end; it.increment(error))
      commit.move(it->path(), m_folder / it->path().filename());
  }
} // namespace Tarvonix::App
