// SPDX-License-Identifier: Apache-2.0
#include "CommitRecovery.h"

#include "FileOperations.h"
#include "FolderLock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>

namespace Tarvonix::App
{
  namespace
  {
    constexpr std::string_view g_keptPrefix = ".previous-";

    bool holdsKeptCopies(std::filesystem::path const& staging)
    {
      std::error_code error;
      for (std::filesystem::directory_iterator it(staging, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with(g_keptPrefix))
          return true;
      return false;
    }

    std::string namesOf(std::vector<std::filesystem::path> const& files)
    {
      std::string names;
      for (std::size_t i = 0; i < files.size(); ++i)
        names += (i == 0 ? "" : i + 1 == files.size() ? " and " : ", ") + files[i].string();
      return names;
    }

    /// Finishes a commit that the journals say was through: the former files go.
    CommitRecovery::Outcome finish(std::filesystem::path const& staging, CommitJournal const& journal, long process)
    {
      for (std::filesystem::path const& other : journal.folders())
        if (other != staging)
          if (std::optional<CommitJournal> const theirs = CommitJournal::read(other); theirs && !theirs->committed)
            static_cast<void>(CommitJournal::markCommitted(other));
      std::error_code error;
      std::filesystem::remove_all(staging, error);
      return {!error,
              {fmt::format("finished the commit of the run of process {}, which was killed after it had put its files "
                           "in place",
                           process)}};
    }

    /// Undoes the steps of `journal` taken in `staging`'s targets, newest first.
    CommitRecovery::Outcome undo(std::filesystem::path const& staging, CommitJournal const& journal, long process)
    {
      std::vector<std::filesystem::path> restored;
      std::vector<std::string> failures;
      auto const putBack = [&](CommitJournal::Step const& step) {
        if (std::string const why = FileOperations::renamed(step.kept, step.target); !why.empty())
          failures.push_back(fmt::format("could not put back {} ({}): its former file is kept as {}",
                                         step.target.string(), why, step.kept.string()));
        else
          restored.push_back(step.target);
      };
      auto const elsewhere = [&](CommitJournal::Step const& step) {
        failures.push_back(fmt::format("could not put back {}: another file took its place; its former file is kept "
                                       "as {}",
                                       step.target.string(), step.kept.string()));
      };
      for (auto step = journal.steps.rbegin(); step != journal.steps.rend(); ++step)
      {
        if (step->kept.parent_path() != staging)
          continue;
        std::optional<FileIdentity> const target = FileIdentity::ofEntry(step->target);
        bool const keptThere = step->former && FileIdentity::ofEntry(step->kept) == step->former;
        if (step->kind == CommitJournal::Kind::Remove)
        {
          if (keptThere)
            target ? elsewhere(*step) : putBack(*step);
          continue;
        }
        bool const moved = target && target == step->stagedIdentity;
        if (moved && step->former)
        {
          if (keptThere)
            putBack(*step);
          else
            failures.push_back(fmt::format("could not put back {}: its former file is not where it was kept ({})",
                                           step->target.string(), step->kept.string()));
        }
        else if (moved)
        {
          // The run's own file where there was none: it goes.
          std::error_code error;
          std::filesystem::remove(step->target, error);
          if (error)
            failures.push_back(fmt::format("could not remove {}: {}", step->target.string(), error.message()));
          else
            restored.push_back(step->target);
        }
        else if (keptThere)
        {
          std::error_code error;
          if (target == step->former)
            std::filesystem::remove(step->kept, error); // a second name of the file still in place
          else if (!target)
            putBack(*step); // moved aside where the file system has no second names
          else
            elsewhere(*step);
        }
      }

      CommitRecovery::Outcome outcome;
      if (!failures.empty())
      {
        outcome.notes = std::move(failures);
        outcome.notes.push_back(fmt::format("kept {}, which holds them", staging.string()));
        return outcome;
      }
      std::error_code error;
      std::filesystem::remove_all(staging, error);
      outcome.removed = !error;
      std::reverse(restored.begin(), restored.end()); // in the order the run put them in place
      if (restored.empty())
        outcome.notes.push_back(fmt::format("removed the staging folder {} of the run of process {}, which was "
                                            "killed before it put files in place",
                                            staging.string(), process));
      else
        outcome.notes.push_back(fmt::format("put back {} as {} before the run of process {}, which was killed while "
                                            "putting its files in place",
                                            namesOf(restored), restored.size() == 1 ? "it was" : "they were",
                                            process));
      return outcome;
    }
  } // namespace

  CommitRecovery::Outcome CommitRecovery::recover(std::filesystem::path const& staging, long process,
                                                  std::function<bool(CommitJournal const&)> const& mayRecover)
  {
    std::optional<CommitJournal> const journal = CommitJournal::read(staging);
    if (!journal)
    {
      // The journal is written whole before the first rename: without one, nothing was put in place. Copies of
      // replaced files without one come from elsewhere, and may be the only ones.
      if (holdsKeptCopies(staging))
        return {false,
                {fmt::format("kept {}: a run (process {}) that was killed while putting its files in place left copies "
                             "of the files it replaced there, and no record of where they belong",
                             staging.string(), process)}};
      std::error_code error;
      std::filesystem::remove_all(staging, error);
      return {!error,
              {fmt::format("removed the staging folder {} of the run of process {}, which was killed before it put "
                           "files in place",
                           staging.string(), process)}};
    }
    if (mayRecover && !mayRecover(*journal))
      return {};
    bool committed = journal->committed;
    for (std::filesystem::path const& other : journal->folders())
      if (std::optional<CommitJournal> const theirs = other != staging ? CommitJournal::read(other) : std::nullopt)
        committed = committed || theirs->committed;
    return committed ? finish(staging, *journal, process) : undo(staging, *journal, process);
  }

  std::vector<std::string> CommitRecovery::recoverAbandoned(std::filesystem::path const& folder,
                                                             std::string_view prefix, std::filesystem::path const& own,
                                                             bool folderLocked,
                                                             std::function<bool(CommitJournal const&)> const& mayRecover)
  {
    std::vector<std::pair<long, std::filesystem::path>> abandoned;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
      std::string const name = it->path().filename().string();
      std::string_view const digits = std::string_view(name).substr(std::min(name.size(), prefix.size()));
      long process = 0;
      if (!name.starts_with(prefix) || digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
          std::from_chars(digits.data(), digits.data() + digits.size(), process).ec != std::errc() ||
          it->path() == own || it->is_symlink() || !it->is_directory())
        continue;
      abandoned.emplace_back(process, it->path());
    }
    std::sort(abandoned.begin(), abandoned.end());

    std::vector<std::string> notes;
    for (auto const& [process, staging] : abandoned)
    {
      // A run holds its staging folder's lock while it lives; holding it here keeps two recoveries apart.
      FolderLock lock;
      FolderLock::Outcome const outcome = lock.tryLock(staging);
      if (outcome == FolderLock::Outcome::HeldElsewhere ||
          (outcome != FolderLock::Outcome::Locked && !folderLocked && processMayLive(process)))
        continue;
      Outcome const recovered = recover(staging, process, mayRecover);
      notes.insert(notes.end(), recovered.notes.begin(), recovered.notes.end());
    }
    return notes;
  }

  bool CommitRecovery::processMayLive(long process)
  {
    return process > 0 && (::kill(static_cast<pid_t>(process), 0) == 0 || errno != ESRCH);
  }
} // namespace Tarvonix::App
