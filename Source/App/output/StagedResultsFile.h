// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/output/CommitRecovery.h"
#include "App/output/FileCommit.h"
#include "App/output/FolderLock.h"
#include "App/output/ResultsFileLock.h"

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Tarvonix::App
{
  /// A results file that a run records into, written in two steps like the run's output folder: the new file and its
  /// companions are written into a staging folder beside it (".tarvonix-results.partial-<process id>", so on its file
  /// system) and put in place in the same commit as the run's other files, so that a run keeps both its outputs and
  /// its record, or neither. A results file given through a link is updated where the link leads; the link stays.
  ///
  /// Between `lock` (before the file is read) and the destructor, the run holds the results file's lock, so that
  /// runs recording at once never lose one another's records. The destructor removes the staging folder with whatever
  /// is left in it, unless a commit could not put back what it replaced there.
  class StagedResultsFile
  {
  public:
    explicit StagedResultsFile(std::filesystem::path file);
    ~StagedResultsFile();
    StagedResultsFile(StagedResultsFile const&) = delete;
    StagedResultsFile& operator=(StagedResultsFile const&) = delete;

    /// Where the results file `file` really is: where its links lead (also a link to no file yet, so that the file is
    /// made there and the link stays), in its folder as the file system resolves it.
    static std::filesystem::path resolve(std::filesystem::path const& file);

    /// Recovers, under the file's lock (`onWait` as for `lock`), what runs killed while committing into the file left
    /// beside it, and creates the staging folder there (the file's folder must exist); the error in words, or empty.
    std::string prepare(std::function<void(long holder)> const& onWait);
    /// Takes the results file's lock, waiting for another run's commit (`onWait` is told once the wait lasts over a
    /// second), and recovers what runs killed while committing into the file left; the error in words, or empty.
    std::string lock(std::function<void(long holder)> const& onWait);
    /// What `prepare` and `lock` did about the staging folders of killed runs, in words; and a warning where the
    /// file cannot be locked.
    std::vector<std::string> takeNotices() { return std::exchange(m_notices, {}); }
    /// The results file as the user named it.
    std::filesystem::path const& file() const { return m_file; }
    /// The results file where it really is: where a link leads.
    std::filesystem::path const& target() const { return m_target; }
    /// Where this run and killed runs make their staging folders beside the results file `file`.
    static StagingPlace stagingPlaceOf(std::filesystem::path const& file);
    /// The staging place of the output folder the run writes with this file: a commit's half kept beside the file
    /// for a following half there goes once that is put right.
    void setFollowerPlace(StagingPlace place) { m_followers = {std::move(place)}; }
    /// How the recovery decides a killed run's commit whose results file left its folder (`Settlement`).
    void setSettlement(Settlement settle) { m_settle = settle; }
    /// Where the results file and its companions are to be written until the commit.
    std::filesystem::path const& staging() const { return m_staging; }
    /// Adds to `commit` the moves of every file written into the staging folder into the results file's folder.
    void planCommit(FileCommit& commit) const;
    /// After the commit that put the new file in place: removes the staging folder and lets go of the lock.
    void committed();
    /// Keeps the staging folder after the run: a commit could not put back what it replaced, and the copies are there.
    void keepStaging() { m_keepStaging = true; }

  private:
    void recoverAbandoned();

    std::filesystem::path m_file;
    std::filesystem::path m_target;
    std::filesystem::path m_folder;
    std::filesystem::path m_staging;
    ResultsFileLock m_lock;
    FolderLock m_stagingLock;
    std::vector<std::string> m_notices;
    /// What the recovery of staging folders here has said, so that what it keeps is named once per run.
    std::set<std::string> m_recoveryNotes;
    std::vector<StagingPlace> m_followers;
    Settlement m_settle = Settlement::None;
    bool m_prepared = false;
    bool m_keepStaging = false;
    bool m_warnedUnlocked = false;
  };
} // namespace Tarvonix::App
