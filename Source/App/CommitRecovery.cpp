// SPDX-License-Identifier: Apache-2.0
#include "CommitRecovery.h"

#include "FileOperations.h"
#include "FolderLock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <set>

namespace Tarvonix::App
{
  namespace
  {
    /// The names of the entries of `staging` that look like kept copies.
    std::vector<std::string> keptCopiesIn(std::filesystem::path const& staging)
    {
      std::vector<std::string> names;
      std::error_code error;
      for (std::filesystem::directory_iterator it(staging, error), end; !error && it != end; it.increment(error))
        if (std::string name = it->path().filename().string(); name.starts_with(CommitJournal::g_keptPrefix))
          names.push_back(std::move(name));
      // Directory iteration has no fixed order; sorting makes the notes read the same each time.
      std::sort(names.begin(), names.end());
      return names;
    }

    // Joins names as in a sentence: "a", "a and b", "a, b and c". An empty list gives an empty
    // text.
    std::string namesOf(std::vector<std::string> const& names)
    {
      std::string text;
      for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
      return text;
    }

    // Ends with the process, so that callers can go on with a clause about the run, such as ",
    // which was killed before it put files in place".
    std::string stagingOf(std::filesystem::path const& staging, long process)
    {
      return fmt::format("the staging folder {} of the run of process {}", staging.string(), process);
    }

    /// Copies in `staging` that no step of `journal` names: not this commit's to judge, so they keep the folder.
    std::vector<std::string> unlistedCopies(std::filesystem::path const& staging, CommitJournal const& journal)
    {
      std::vector<std::string> unlisted;
      // A copy counts as listed only where a step's kept path equals its bare file name.
      for (std::string const& name : keptCopiesIn(staging))
        if (std::none_of(journal.steps.begin(), journal.steps.end(),
                         [&name](CommitJournal::Step const& step) { return step.kept == name; }))
          unlisted.push_back(name);
      return unlisted;
    }

    /// The other staging folders of the commit that `journal` (in `staging`) belongs to, with their journals: only
    /// folders (not links) whose journal names the same commit.
    std::vector<std::filesystem::path> siblingsOf(std::filesystem::path const& staging, CommitJournal const& journal)
    {
      std::vector<std::filesystem::path> siblings;
      for (std::filesystem::path const& other : journal.others)
      {
        std::error_code error;
        // symlink_status does not follow links, so a link to a folder is passed over here, as is a
        // path that can't be examined.
        if (other == staging || !std::filesystem::is_directory(std::filesystem::symlink_status(other, error)))
          continue;
        JournalReading const theirs = CommitJournal::read(other);
        // The path alone proves nothing, since another run's folder may stand there; the commit in
        // its journal has to match too.
        if (theirs.journal && theirs.journal->commit == journal.commit)
          siblings.push_back(other);
      }
      return siblings;
    }

    /// Finishes a commit that the journals say was through: the former files go.
    CommitRecovery::Outcome finish(std::filesystem::path const& staging, CommitJournal const& journal, long process)
    {
      // The other folders are marked before this one is removed. This folder may hold the only
      // committed mark, and once it is gone, a later recovery of a sibling would find no mark and
      // undo its half of a commit that was through.
      for (std::filesystem::path const& other : siblingsOf(staging, journal))
        if (JournalReading const theirs = CommitJournal::read(other); theirs.journal && !theirs.journal->committed)
          static_cast<void>(CommitJournal::markCommitted(other));
      std::filesystem::path const folder = staging.parent_path();
      std::vector<std::string> files;
      // Only moves are named: a removal leaves no file in place to speak of.
      for (CommitJournal::Step const& step : journal.steps)
        if (step.kind == CommitJournal::Kind::Move)
          files.push_back((folder / step.target).string());
      std::string const said = fmt::format(
          "finished the commit of the run of process {}, which was killed after it had put its files in "
          "place{}",
          process,
          files.empty() ? std::string()
                        : fmt::format(": {} {} as it wrote {}", namesOf(files), files.size() == 1 ? "stays" : "stay",
                                      files.size() == 1 ? "it" : "them"));
      if (std::vector<std::string> const unlisted = unlistedCopies(staging, journal); !unlisted.empty())
        return {false,
                {said, fmt::format("kept {}: it holds {}, which its journal does not name", stagingOf(staging, process),
                                   namesOf(unlisted))}};
      std::error_code error;
      // This deletes the former files along with the journal, after which the commit can't be
      // undone any more.
      std::filesystem::remove_all(staging, error);
      if (error)
        return {false, {said, fmt::format("could not remove {}: {}", stagingOf(staging, process), error.message())}};
      return {true, {said}};
    }

    /// What undoing one step found.
    enum class StepOutcome
    {
      NotTaken, ///< the step never changed its target: nothing to undo
      PutBack,  ///< its target holds again what it held before
      Failed,   ///< it could not be judged or undone; the note says why
    };

    /// Undoes the steps of `journal` in `staging`, newest first.
    CommitRecovery::Outcome undo(std::filesystem::path const& staging, CommitJournal const& journal, long process)
    {
      // Targets are looked up in the folder that holds the staging folder, kept and staged files
      // in the staging folder itself.
      std::filesystem::path const folder = staging.parent_path();
      std::vector<std::string> restored;
      std::vector<std::string> failures;

      // The journal does not record how far the run came, so each step is judged by comparing the
      // identities of what stands at its target, kept and staged paths now. A step that an earlier
      // attempt already undid is therefore found as not taken, and undoing can be repeated.
      auto const undoStep = [&](CommitJournal::Step const& step) -> StepOutcome
      {
        std::filesystem::path const target = folder / step.target;
        std::filesystem::path const kept = staging / step.kept;
        auto const failed = [&](std::string const& why)
        {
          failures.push_back(fmt::format("could not put back {}: {}", target.string(), why));
          return StepOutcome::Failed;
        };
        auto const keptAs = [&] { return fmt::format("its former file is kept as {}", kept.string()); };
        auto const putBack = [&]
        {
          // One rename both puts the former file back and replaces the run's file, if that stands
          // at the target, so the target need not be removed first.
          if (std::string const why = FileOperations::renamed(kept, target); !why.empty())
            return failed(fmt::format("{}; {}", why, keptAs()));
          return StepOutcome::PutBack;
        };

        // Three questions decide most cases: what is at the target now, whether the former file
        // waits at its kept path, and whether it still stands at the target. Both flags are false
        // for a step without a former file.
        std::optional<FileIdentity> const now = FileIdentity::ofEntry(target);
        bool const keptThere = step.former && FileIdentity::ofEntry(kept) == step.former;
        bool const targetIsFormer = step.former && now == step.former;
        if (step.kind == CommitJournal::Kind::Remove)
        {
          // The former file is parked. It goes back only to a free target; if anything stands
          // there now, that is left alone and the copy stays where it is.
          if (keptThere)
            return now ? failed("another file took its place; " + keptAs()) : putBack();
          // The former file still stands at its target, so the removal never happened.
          if (targetIsFormer)
            return StepOutcome::NotTaken;
          return failed(fmt::format("neither it nor its copy {} is as the run left it", kept.string()));
        }

        // The staged identity found at the target proves that the rename was done.
        bool const moved = now && now == step.stagedIdentity;
        bool const stillStaged = FileIdentity::ofEntry(staging / step.staged) == step.stagedIdentity;
        // The former file must be found at its kept path before the run's file is replaced;
        // otherwise the target is left as it is.
        if (moved && step.former)
          return keptThere ? putBack()
                           : failed(fmt::format("its former file is not where it was kept ({})", kept.string()));
        if (moved)
        {
          // The run's own file where there was none: it goes.
          std::error_code error;
          std::filesystem::remove(target, error);
          return error ? failed(error.message()) : StepOutcome::PutBack;
        }
        if (keptThere)
        {
          // The staged file never reached its target: the former file has a second name, or was moved aside.
          if (targetIsFormer)
          {
            std::error_code error;
            // Both names belong to the same file here, and a POSIX rename between two names of one
            // file does nothing and would leave the kept name behind. So the second name is
            // deleted, and the target counts as never changed.
            std::filesystem::remove(kept, error);
            return error ? failed(error.message()) : StepOutcome::NotTaken;
          }
          // The former file was moved aside and the staged one did not arrive. It goes back only
          // if the target is still free.
          return now ? failed("another file took its place; " + keptAs()) : putBack();
        }
        // With a former file, the target must still hold it. Without one, an empty target is as it
        // was before, and a file found there is not the run's as long as the staged file is still
        // in staging, so it is left alone.
        if (step.former ? targetIsFormer : (!now || stillStaged))
          return StepOutcome::NotTaken;
        // The first wording can only concern a step with a former file: without one, a staged file
        // still in place was already judged as not taken above.
        return failed(stillStaged ? fmt::format("it is not the file it was, and its former file is not where it was "
                                                "kept ({})",
                                                kept.string())
                                  : fmt::format("neither it nor the run's staged file {} is as the run left it",
                                                (staging / step.staged).string()));
      };

      // The order matters when steps share a target. Say step 1 parked A and step 2 moved a new
      // file onto A: undoing 2 first deletes the new file and frees A, so that 1 can put the old
      // one back. The other way round, step 1 would find another file in its place and fail. A
      // failed step does not stop the loop; the remaining ones are still tried.
      for (auto step = journal.steps.rbegin(); step != journal.steps.rend(); ++step)
        if (undoStep(*step) == StepOutcome::PutBack)
          restored.push_back((folder / step->target).string());

      CommitRecovery::Outcome outcome;
      std::reverse(restored.begin(), restored.end()); // in the order the run put them in place
      if (!restored.empty())
        outcome.notes.push_back(fmt::format("put back {} as {} before the run of process {}, which was killed while "
                                            "putting its files in place",
                                            namesOf(restored), restored.size() == 1 ? "it was" : "they were", process));
      // One failure keeps the whole folder, with its journal and the copies not put back, so
      // nothing that could still be restored by hand or by a later attempt is deleted.
      if (!failures.empty())
      {
        outcome.notes.insert(outcome.notes.end(), failures.begin(), failures.end());
        outcome.notes.push_back(
            fmt::format("kept {}, which holds what could not be put back", stagingOf(staging, process)));
        return outcome;
      }
      if (std::vector<std::string> const unlisted = unlistedCopies(staging, journal); !unlisted.empty())
      {
        outcome.notes.push_back(fmt::format("kept {}: it holds {}, which its journal does not name",
                                            stagingOf(staging, process), namesOf(unlisted)));
        return outcome;
      }
      std::error_code error;
      std::filesystem::remove_all(staging, error);
      outcome.removed = !error;
      if (error)
        outcome.notes.push_back(fmt::format("could not remove {}: {}", stagingOf(staging, process), error.message()));
      else if (restored.empty())
        outcome.notes.push_back(
            fmt::format("removed {}, which was killed before it put files in place", stagingOf(staging, process)));
      return outcome;
    }
  } // namespace

  CommitRecovery::Outcome CommitRecovery::recover(std::filesystem::path const& staging, long process,
                                                  std::function<bool(CommitJournal const&)> const& mayRecover)
  {
    JournalReading const reading = CommitJournal::read(staging);
    // Only a journal that is missing allows the folder to be deleted here. One that is there but
    // can't be used is handled below and keeps the folder, because files may already have been put
    // in place.
    if (reading.state == JournalReading::State::Missing)
    {
      // The journal is written whole before the first rename: without one, nothing was put in place. Copies of
      // replaced files without one come from elsewhere, and may be the only ones.
      if (!keptCopiesIn(staging).empty())
        return {false,
                {fmt::format("kept {}: a run (process {}) that was killed while putting its files in place left copies "
                             "of the files it replaced there, and no record of where they belong",
                             staging.string(), process)}};
      std::error_code error;
      std::filesystem::remove_all(staging, error);
      if (error)
        return {false, {fmt::format("could not remove {}: {}", stagingOf(staging, process), error.message())}};
      return {true,
              {fmt::format("removed {}, which was killed before it put files in place", stagingOf(staging, process))}};
    }
    if (!reading.journal)
      return {false,
              {fmt::format("kept {}: its journal {}, so nothing in it was acted on", stagingOf(staging, process),
                           reading.problem)}};
    CommitJournal const& journal = *reading.journal;
    // Asked before anything is changed. An empty function means yes; a refusal gives an outcome
    // with no notes and the folder not removed.
    if (mayRecover && !mayRecover(journal))
      return {};
    // A mark in any one folder of the commit is enough. Folders are marked one at a time, so a run
    // may die with only some of them marked; undoing this one while another is finished would
    // leave half a commit.
    bool committed = journal.committed;
    for (std::filesystem::path const& other : siblingsOf(staging, journal))
      if (JournalReading const theirs = CommitJournal::read(other); theirs.journal && theirs.journal->committed)
        committed = true;
    return committed ? finish(staging, journal, process) : undo(staging, journal, process);
  }

  std::optional<long> CommitRecovery::processOf(std::string_view name, std::string_view prefix)
  {
    if (!name.starts_with(prefix))
      return std::nullopt;
    std::string_view const digits = name.substr(prefix.size());
    long process = 0;
    // The digit test is needed because from_chars would accept a minus sign and would stop quietly
    // at trailing characters: after the prefix, "12" gives 12, while "-12", "12x" and an empty
    // rest give none. A number too large for long is refused by the error code.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        std::from_chars(digits.data(), digits.data() + digits.size(), process).ec != std::errc())
      return std::nullopt;
    return process;
  }

  std::vector<std::string> CommitRecovery::recoverAbandoned(std::filesystem::path const& folder,
                                                             std::string_view prefix, std::filesystem::path const& own,
                                                             bool folderLocked,
                                                             std::function<bool(CommitJournal const&)> const& mayRecover)
  {
    // The folders are collected before any is recovered, because recovery deletes folders and a
    // running directory iteration need not cope with that.
    std::vector<std::pair<long, std::filesystem::path>> abandoned;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
      std::optional<long> const process = processOf(it->path().filename().string(), prefix);
      if (!process || it->path() == own || it->is_symlink() || !it->is_directory())
        continue;
      abandoned.emplace_back(*process, it->path());
    }
    // Orders by process number and then by path, so 9 comes before 10.
    std::sort(abandoned.begin(), abandoned.end());

    std::vector<std::string> notes;
    for (auto const& [process, staging] : abandoned)
    {
      // A run holds its staging folder's lock while it lives; holding it here keeps two recoveries apart.
      FolderLock lock;
      FolderLock::Outcome const outcome = lock.tryLock(staging);
      // A lock held elsewhere means that someone is at work there, and the folder is skipped in
      // every case. With the lock taken, recovery goes ahead. With any other outcome it goes ahead
      // only if the caller holds the lock of the whole folder or the process is gone.
      if (outcome == FolderLock::Outcome::HeldElsewhere ||
          (outcome != FolderLock::Outcome::Locked && !folderLocked && processMayLive(process)))
        continue;
      Outcome const recovered = recover(staging, process, mayRecover);
      notes.insert(notes.end(), recovered.notes.begin(), recovered.notes.end());
    }
    return notes;
  }

  std::vector<std::string> CommitRecovery::describeAbandoned(std::filesystem::path const& folder,
                                                             std::string_view prefix)
  {
    // Only looks and changes nothing. It takes no lock and does not ask whether the process still
    // runs, so the folder of a working run is listed too.
    std::vector<std::string> descriptions;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
      std::optional<long> const process = processOf(it->path().filename().string(), prefix);
      if (!process || it->is_symlink() || !it->is_directory())
        continue;
      JournalReading const reading = CommitJournal::read(it->path());
      std::vector<std::string> formerOf;
      if (reading.journal)
        for (CommitJournal::Step const& step : reading.journal->steps)
          if (step.former && FileOperations::existsAsEntry(it->path() / step.kept))
            formerOf.push_back(step.target);
      std::vector<std::string> const copies = keptCopiesIn(it->path());
      std::string holds;
      // Tells three cases apart: no journal, a journal that can't be used, whose problem completes
      // the sentence, and a usable one, where former files are named by their targets and only if
      // their copy is still there.
      if (reading.state == JournalReading::State::Missing)
        holds = copies.empty() ? "with the files it staged" : "with copies of replaced files (" + namesOf(copies) + ")";
      else if (!reading.journal)
        holds = fmt::format("whose journal {}", reading.problem);
      else
        holds = formerOf.empty() ? "with its journal"
                                 : fmt::format("with its journal and the former {} of {}",
                                               formerOf.size() == 1 ? "file" : "files", namesOf(formerOf));
      descriptions.push_back(fmt::format("{}, {}", stagingOf(it->path(), *process), holds));
    }
    // Sorted as text, so for one prefix process 12 comes before process 9.
    std::sort(descriptions.begin(), descriptions.end());
    return descriptions;
  }

  bool CommitRecovery::processMayLive(long process)
  {
    // Signal 0 sends nothing and only checks the process. Failing for lack of permission still
    // proves that it exists, so ESRCH alone counts as gone. Numbers of 0 and below must not reach
    // kill, where they stand for process groups.
    return process > 0 && (::kill(static_cast<pid_t>(process), 0) == 0 || errno != ESRCH);
  }
} // namespace Tarvonix::App
