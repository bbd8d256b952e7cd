// SPDX-License-Identifier: Apache-2.0
#include "App/output/StagedResultsFile.h"

#include "App/output/CommitRecovery.h"
#include "App/output/FileOperations.h"

#include <fmt/format.h>

#include <algorithm>
#include <unistd.h>

namespace Tarvonix::App
{
  namespace
  {
    constexpr char const* g_resultsStagingPrefix = ".tarvonix-results.partial-";
    constexpr std::chrono::seconds g_patience{1};
    /// Links followed at most to reach a results file, as the system's own limit on a path.
    constexpr int g_linkHops = 40;
  } // namespace

  StagedResultsFile::StagedResultsFile(std::filesystem::path file)
    : m_file(std::move(file))
    , m_target(resolve(m_file))
  {
    m_folder = m_target.parent_path();
    m_staging = m_folder / fmt::format("{}{}", g_resultsStagingPrefix, ::getpid());
  }

  std::filesystem::path StagedResultsFile::resolve(std::filesystem::path const& file)
  {
    std::error_code error;
    // Each folder is resolved as the file system resolves it (its links first, then ".."), never by its text alone.
    auto const inItsFolder = [&error](std::filesystem::path const& path)
    {
      std::filesystem::path const folder = std::filesystem::weakly_canonical(path.parent_path(), error);
      return error ? path.lexically_normal() : folder / path.filename();
    };
    std::filesystem::path path = inItsFolder(std::filesystem::absolute(file, error));
    // A link is followed also where it leads to no file yet, so that the file is made there and the link stays.
    for (int hop = 0; hop < g_linkHops; ++hop)
    {
      if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)))
        break;
      std::filesystem::path const leadsTo = std::filesystem::read_symlink(path, error);
      if (error)
        break;
      path = inItsFolder(leadsTo.is_absolute() ? leadsTo : path.parent_path() / leadsTo);
    }
    return path;
  }

  StagingPlace StagedResultsFile::stagingPlaceOf(std::filesystem::path const& file)
  {
    std::filesystem::path const resolved = resolve(file);
    return {resolved.parent_path(), g_resultsStagingPrefix, resolved.filename().string()};
  }

  StagedResultsFile::~StagedResultsFile()
  {
    if (!m_prepared || m_keepStaging)
      return;
    std::error_code ignored;
    std::filesystem::remove_all(m_staging, ignored);
  }

  std::string StagedResultsFile::prepare(std::function<void(long)> const& onWait)
  {
    // What killed runs left beside the file is put right before anything else, also by a run that fails later; a
    // folder of this process's number among them is one that a killed run of the same number left.
    if (std::string const error = lock(onWait); !error.empty())
      return error;
    m_lock.release();
    // A name in the way (kept by the recovery, or another user's in a shared folder) is not this run's: it takes
    // another.
    std::string const created =
        CommitRecovery::createStaging(m_folder, g_resultsStagingPrefix, m_stagingLock, m_staging);
    if (created.empty())
    {
      m_prepared = true;
      return {};
    }
    return fmt::format("cannot record results in {}: {}", m_file.string(), created);
  }

  std::string StagedResultsFile::lock(std::function<void(long)> const& onWait)
  {
    if (std::string const error = m_lock.acquire(m_target, g_patience, onWait); !error.empty())
      return error;
    if (!m_lock.unlockedReason().empty() && !std::exchange(m_warnedUnlocked, true))
      m_notices.push_back(fmt::format("warning: results file {} cannot be locked ({}); runs recording into it at the "
                                      "same time may lose records",
                                      m_file.string(), m_lock.unlockedReason()));
    recoverAbandoned();
    return {};
  }

  void StagedResultsFile::recoverAbandoned()
  {
    // Several results files may share the folder, each under its own lock: only this file's commits are ours to put
    // right.
    std::string const name = m_target.filename().string();
    // A commit marked through touches no results file when it is finished (only its copies go), so any run here
    // finishes it: one whose file was renamed since would else wait for a run recording under the new name.
    auto const ours = [&name](CommitJournal const& journal)
    {
      return journal.committed || std::all_of(journal.steps.begin(), journal.steps.end(),
                                              [&name](CommitJournal::Step const& step)
                                              { return isResultsFileOrCompanion(step.target, name); });
    };
    // Other results files' runs work in this folder too: only a staging folder's own lock, or where there are no
    // locks its process being gone, shows that its run is over.
    // Users rename results files: one that a killed run put in place is found by its identity under its name now,
    // and the lock file its former name kept goes once no run holds it.
    std::vector<std::string> lockNotes;
    RecoveryHandling handling{true, m_settle,
                              [this, &lockNotes](std::string const& formerName)
                              {
                                if (ResultsFileLock::removeUnheld(m_folder / formerName))
                                  lockNotes.push_back(
                                      fmt::format("removed {}, the lock file of the name it had",
                                                  ResultsFileLock::lockFileOf(m_folder / formerName).string()));
                              }};
    std::vector<std::string> notes = CommitRecovery::recoverAbandoned(m_folder, g_resultsStagingPrefix,
                                                                      m_prepared ? m_staging : std::filesystem::path(),
                                                                      false, ours, m_followers, handling);
    notes.insert(notes.end(), lockNotes.begin(), lockNotes.end());
    // The file is locked twice in a run (before it and to record): what was kept is named once.
    for (std::string const& note : notes)
      if (m_recoveryNotes.insert(note).second)
        m_notices.push_back(note);
  }

  void StagedResultsFile::committed()
  {
    std::error_code ignored;
    std::filesystem::remove_all(m_staging, ignored);
    m_lock.release();
  }

  void StagedResultsFile::planCommit(FileCommit& commit) const
  {
    std::error_code error;
    for (std::filesystem::directory_iterator it(m_staging, error), end; !error && it != end; it.increment(error))
      commit.move(it->path(), m_folder / it->path().filename());
  }
} // namespace Tarvonix::App
