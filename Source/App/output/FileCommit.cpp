// SPDX-License-Identifier: Apache-2.0
#include "App/output/FileCommit.h"

#include "App/output/CommitDecision.h"
#include "App/output/FileOperations.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarvonix::App
{
  using FileOperations::existsAsEntry;
  using FileOperations::flushToDisk;
  using FileOperations::renamed;

  void FileCommit::move(std::filesystem::path staged, std::filesystem::path target)
  {
    Step step;
    step.keepIn = staged.parent_path();
    step.from = std::move(staged);
    step.target = std::move(target);
    m_steps.push_back(std::move(step));
  }

  void FileCommit::remove(std::filesystem::path target, std::filesystem::path parking)
  {
    Step step;
    step.target = std::move(target);
    step.keepIn = std::move(parking);
    m_steps.push_back(std::move(step));
  }

  std::string FileCommit::checkBeforeMoving() const
  {
    std::set<std::filesystem::path> targets;
    for (Step const& step : m_steps)
    {
      if (!targets.insert(step.target).second)
        return fmt::format("cannot write {}: two files of the run have that name", step.target.string());
      // The journal names every file relative to the staging folder, which lies in the target's folder.
      if (step.keepIn.parent_path() != step.target.parent_path())
        return fmt::format("cannot write {}: its staging folder {} is not in its folder", step.target.string(),
                           step.keepIn.string());
      if (step.from.empty())
        continue;
      if (std::string const name = step.from.filename().string(); name == CommitJournal::g_fileName ||
                                                                    name == CommitJournal::g_temporaryName ||
                                                                    name == CommitDecision::g_fileName)
        return fmt::format("cannot write {}: the name is reserved for the run's own records", step.target.string());
      if (std::string const why = flushToDisk(step.from); !why.empty())
        return fmt::format("cannot write {}: {}", step.target.string(), why);
      std::error_code error;
      if (std::filesystem::is_directory(std::filesystem::symlink_status(step.target, error)))
        return fmt::format("cannot write {}: a folder of that name is in the way", step.target.string());
    }
    return {};
  }

  std::vector<std::filesystem::path> FileCommit::stagingFolders() const
  {
    std::vector<std::filesystem::path> folders;
    for (Step const& step : m_steps)
      if (std::find(folders.begin(), folders.end(), step.keepIn) == folders.end())
        folders.push_back(step.keepIn);
    return folders;
  }

  std::string FileCommit::writeJournal()
  {
    std::set<std::filesystem::path> taken;
    for (Step& step : m_steps)
    {
      // A name in the staging folder that nothing uses yet.
      for (int i = 0;; ++i)
      {
        step.keptAs =
            step.keepIn / fmt::format("{}{}-{}", CommitJournal::g_keptPrefix, i, step.target.filename().string());
        if (!existsAsEntry(step.keptAs) && taken.insert(step.keptAs).second)
          break;
      }
      step.former = FileIdentity::ofEntry(step.target);
      if (!step.from.empty())
      {
        step.fromIdentity = FileIdentity::ofEntry(step.from);
        if (!step.fromIdentity)
          return fmt::format("cannot write {}: its staged file is missing", step.target.string());
      }
      else if (!step.former)
        return fmt::format("cannot remove {} in place: it is missing; the files the run would have replaced are as "
                           "they were",
                           step.target.string());
    }

    // How the staging folders agree whether the commit is through: one folder's journal alone, one record that all
    // of them hold, or, across file systems, the journal of the deciding folder.
    std::vector<std::filesystem::path> const folders = stagingFolders();
    std::string const commit = CommitJournal::newCommitId();
    m_decisions.assign(folders.size(), CommitJournal::Decision::Own);
    if (folders.size() > 1)
    {
      std::string error;
      bool const shared = CommitDecision::share(folders, commit, error);
      if (!error.empty())
        return error;
      std::filesystem::path const deciding =
          std::find(folders.begin(), folders.end(), m_deciding) != folders.end() ? m_deciding : folders.back();
      for (std::size_t i = 0; i < folders.size(); ++i)
        m_decisions[i] = shared                    ? CommitJournal::Decision::Shared
                         : folders[i] == deciding ? CommitJournal::Decision::Decides
                                                  : CommitJournal::Decision::Follows;
    }

    // Each staging folder gets the steps whose files it holds, named relative to it.
    for (std::size_t i = 0; i < folders.size(); ++i)
    {
      std::filesystem::path const& folder = folders[i];
      CommitJournal journal;
      journal.process = ::getpid();
      journal.commit = commit;
      journal.decision = m_decisions[i];
      for (std::filesystem::path const& other : folders)
        if (other != folder)
          journal.others.push_back(other);
      for (Step const& step : m_steps)
        if (step.keepIn == folder)
          journal.steps.push_back({step.from.empty() ? CommitJournal::Kind::Remove : CommitJournal::Kind::Move,
                                   step.target.filename().string(), step.from.filename().string(), step.fromIdentity,
                                   step.keptAs.filename().string(), step.former});
      if (std::string const error = journal.write(folder); !error.empty())
        return error;
    }
    return {};
  }

  void FileCommit::markCommitted() const
  {
    // A mark that cannot be written leaves the commit to be undone by the next run, which costs the run's result but
    // no file: the marks' errors are not the commit's.
    std::vector<std::filesystem::path> const folders = stagingFolders();
    using Decision = CommitJournal::Decision;
    auto const markEach = [&](Decision decision, std::string (*mark)(std::filesystem::path const&))
    {
      for (std::size_t i = 0; i < folders.size(); ++i)
        if (m_decisions[i] == decision)
          static_cast<void>(mark(folders[i]));
    };
    if (!folders.empty() && m_decisions.front() == Decision::Shared)
    {
      static_cast<void>(CommitDecision::markCommitted(folders.front()));
      return;
    }
    markEach(Decision::Follows, &CommitJournal::markDeciding);
    markEach(Decision::Decides, &CommitJournal::markCommitted);
    markEach(Decision::Own, &CommitJournal::markCommitted);
    markEach(Decision::Follows, &CommitJournal::markCommitted);
    markEach(Decision::Decides, &CommitJournal::markReleased);
  }

  std::string FileCommit::run()
  {
    if (std::string const error = checkBeforeMoving(); !error.empty())
      return error;
    if (std::string const error = writeJournal(); !error.empty())
      return error;

    std::set<std::filesystem::path> touchedFolders;
    for (std::size_t i = 0; i < m_steps.size(); ++i)
    {
      Step& step = m_steps[i];
      std::string why;
      if (step.from.empty())
      {
        // A removal parks the file, so that a later failure can bring it back.
        if ((why = renamed(step.target, step.keptAs)).empty())
          step.kept = true;
      }
      else
      {
        // The former file stays in place under its name while the new one is renamed over it: a second name for it
        // (a hard link) keeps it for an undo. A file system without hard links moves it aside instead.
        if (step.former)
        {
          step.keptByLink = ::link(step.target.c_str(), step.keptAs.c_str()) == 0;
          if (step.keptByLink || (why = renamed(step.target, step.keptAs)).empty())
            step.kept = true;
          // What was kept must be the file judged before the commit: another process may have put its own there.
          if (step.kept && FileIdentity::ofEntry(step.keptAs) != step.former)
            why = FileOperations::tookTheName(step.keptAs, "replace");
        }
        // The run's file replaces only the file judged before the commit, and takes a free name only where nothing
        // was to be replaced (or the former file was moved aside), so that a file someone puts there meanwhile is
        // never replaced unseen.
        if (why.empty())
          why = step.former && step.keptByLink ? FileOperations::replacedIfStill(step.from, step.target, *step.former)
                                               : FileOperations::renamedWhereFree(step.from, step.target);
      }
      if (!why.empty())
      {
        std::string const verb = step.from.empty() ? "remove" : "put";
        std::string const undone = undo(i);
        m_keptCopies = !undone.empty();
        return fmt::format("cannot {} {} in place: {}; {}", verb, step.target.string(), why,
                           undone.empty() ? "the files the run would have replaced are as they were" : "and " + undone);
      }
      touchedFolders.insert(step.target.parent_path());
    }

    // From here the commit stands: a run that finds it marked finishes it instead of undoing it.
    markCommitted();
    std::error_code ignored;
    for (Step const& step : m_steps)
      if (step.kept)
        std::filesystem::remove(step.keptAs, ignored);
    // The renames themselves reach the disk with their folders.
    for (std::filesystem::path const& folder : touchedFolders)
      flushToDisk(folder);
    return {};
  }

  std::string FileCommit::undo(std::size_t done) const
  {
    std::string failed;
    auto note = [&failed](char const* verb, Step const& step, std::string const& why)
    {
      failed += fmt::format("{}could not {} {} ({}{})", failed.empty() ? "" : ", ", verb, step.target.string(), why,
                            step.kept ? ", its former file is kept as " + step.keptAs.string() : std::string());
    };
    // The step that failed may have kept its target's file already. An undo replaces or removes only the run's own
    // file: one that another process put under a name meanwhile stays, and so does the former file's copy.
    for (std::size_t i = done + 1; i-- > 0;)
    {
      Step const& step = m_steps[i];
      bool const moved = i < done;
      std::error_code error;
      if (step.from.empty())
      {
        if (moved && step.kept)
          if (std::string const why = FileOperations::renamedWhereFree(step.keptAs, step.target); !why.empty())
            note("put back", step, why);
        continue;
      }
      if (step.kept)
      {
        // Where the rename over the target failed, a hard link left the target as it was.
        if (!moved && step.keptByLink)
        {
          std::filesystem::remove(step.keptAs, error);
          continue;
        }
        // Moved aside and not replaced, the name should be free; replaced, it should hold the run's file.
        if (std::string const why = moved
                                        ? FileOperations::replacedIfStill(step.keptAs, step.target, *step.fromIdentity)
                                        : FileOperations::renamedWhereFree(step.keptAs, step.target);
            !why.empty())
          note("put back", step, why);
      }
      else if (moved)
      {
        if (FileIdentity::ofEntry(step.target) != step.fromIdentity)
          note("remove", step, FileOperations::tookTheName(step.target, "remove"));
        else if (!std::filesystem::remove(step.target, error) && error)
          note("remove", step, FileOperations::refusalOf(error.value(), {step.target}));
      }
    }
    return failed;
  }
} // namespace Tarvonix::App
