// SPDX-License-Identifier: Apache-2.0
#include "App/output/CommitRecovery.h"

#include "App/output/CommitDecision.h"
#include "App/output/EscapedText.h"
#include "App/output/FileDescriptor.h"
#include "App/output/FileOperations.h"
#include "App/output/FolderLock.h"
#include "App/output/OwnEntry.h"

#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarvonix::App
{
  namespace
  {
    std::string namesOf(std::vector<std::string> const& names)
    {
      std::string text;
      for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
      return text;
    }

    std::string stagingOf(std::filesystem::path const& staging, long process)
    {
      return fmt::format("the staging folder {} of the run of process {}", staging.string(), process);
    }

    struct CloseListing
    {
      void operator()(DIR* listing) const { ::closedir(listing); }
    };

    /// The names of the entries of the folder open as `folder`.
    std::vector<std::string> entriesOf(int folder)
    {
      std::vector<std::string> names;
      // A descriptor of its own for the listing, which closes it.
      int const listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
      if (listed < 0)
        return names;
      std::unique_ptr<DIR, CloseListing> const listing(::fdopendir(listed));
      if (!listing)
      {
        ::close(listed);
        return names;
      }
      ::rewinddir(listing.get());
      while (dirent const* entry = ::readdir(listing.get()))
        if (std::string_view const name = entry->d_name; name != "." && name != "..")
          names.emplace_back(name);
      std::sort(names.begin(), names.end());
      return names;
    }

    /// The names of the entries of the folder open as `staging` that look like kept copies.
    std::vector<std::string> keptCopiesIn(int staging)
    {
      std::vector<std::string> names = entriesOf(staging);
      std::erase_if(names, [](std::string const& name) { return !name.starts_with(CommitJournal::g_keptPrefix); });
      return names;
    }

    /// Where the file that a move step put in place stands now in the folder open as `folder`: still in place (or
    /// never moved out of the staging folder open as `staging`), under another name in the folder, gone from it, or
    /// not to be told: its name holds a file of another identity (touched, edited, replaced, or moved away and back).
    /// Or gone while the file it replaced is back in the folder and kept no more: a run put it back and was killed
    /// before it marked so.
    struct Whereabouts
    {
      enum class Kind
      {
        InPlace,
        Renamed,
        Left,
        Changed,
        PutBack,
      };
      Kind kind = Kind::InPlace;
      std::string name; ///< its name now, where renamed
    };
    Whereabouts whereaboutsOf(int folder, int staging, CommitJournal::Step const& step)
    {
      if (step.kind != CommitJournal::Kind::Move || !step.stagedIdentity ||
          FileIdentity::ofEntryIn(folder, step.target) == step.stagedIdentity ||
          FileIdentity::ofEntryIn(staging, step.staged) == step.stagedIdentity)
        return {};
      std::vector<std::string> const names = entriesOf(folder);
      for (std::string const& name : names)
        if (FileIdentity::ofEntryIn(folder, name) == step.stagedIdentity)
          return {Whereabouts::Kind::Renamed, name};
      // Only recovery moves a kept copy back out of the staging folder.
      if (step.former && FileIdentity::ofEntryIn(staging, step.kept) != step.former)
        for (std::string const& name : names)
          if (FileIdentity::ofEntryIn(folder, name) == step.former)
            return {Whereabouts::Kind::PutBack, name};
      struct stat status = {};
      bool const taken = ::fstatat(folder, step.target.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
      return {taken ? Whereabouts::Kind::Changed : Whereabouts::Kind::Left, {}};
    }

    /// What the staging folder open as `staging`, whose journal `reading` read, holds, in words ("with its journal
    /// and the former files of moving.nii.gz and summary.txt").
    std::string holdingsOf(OwnEntry const& staging, JournalReading const& reading)
    {
      std::vector<std::string> formerOf;
      if (reading.journal)
        for (CommitJournal::Step const& step : reading.journal->steps)
          if (step.former && FileIdentity::ofEntryIn(staging.descriptor(), step.kept))
            formerOf.push_back(step.target);
      std::vector<std::string> const copies = keptCopiesIn(staging.descriptor());
      if (reading.state == JournalReading::State::Missing)
        return copies.empty() ? "with the files it staged" : "with copies of replaced files (" + namesOf(copies) + ")";
      if (!reading.journal)
        return fmt::format("whose journal {}", reading.problem);
      return formerOf.empty() ? "with its journal"
                              : fmt::format("with its journal and the former {} of {}",
                                            formerOf.size() == 1 ? "file" : "files", namesOf(formerOf));
    }

    /// Up to how many entries under staging names that are not the user's are named one by one.
    constexpr std::size_t g_foreignNamedEach = 3;

    /// How a user decides a commit that no staging folder decides any more, for the notes.
    constexpr char const* g_settleHint = "give --settle-killed keep to keep the files as the killed run put them in "
                                         "place, or --settle-killed put-back to put the earlier ones back";

    /// The same, where the file the run put in place was changed since: putting back would replace it.
    constexpr char const* g_changedHint = "give --settle-killed keep to keep the files as the killed run put them in "
                                          "place, or move that file aside and give --settle-killed put-back to put "
                                          "the earlier ones back";

    /// A staging folder of the user's own, open, and the folder that holds it, reached from it: recovery acts on both
    /// through their descriptors, and names them by their paths as reached now.
    struct OpenStaging
    {
      OwnEntry folder;
      FileDescriptor holder;
      std::filesystem::path path;
      long process = 0;

      int own() const { return folder.descriptor(); }
      std::filesystem::path target(std::string const& name) const { return path.parent_path() / name; }
      std::filesystem::path inside(std::string const& name) const { return path / name; }
      std::string shown() const { return stagingOf(path, process); }
    };

    /// Removes the staging folder: what it holds (files, as a run makes it), then the folder itself, which must still
    /// be the one that was opened; the error in words, or empty.
    std::string removeStaging(OpenStaging const& staging)
    {
      for (std::string const& name : entriesOf(staging.own()))
        if (::unlinkat(staging.own(), name.c_str(), 0) != 0 &&
            (errno != EISDIR || ::unlinkat(staging.own(), name.c_str(), AT_REMOVEDIR) != 0))
          return fmt::format("{}: {}", name, std::strerror(errno));
      struct stat opened = {}, named = {};
      std::string const name = staging.path.filename().string();
      if (::fstat(staging.own(), &opened) != 0 ||
          ::fstatat(staging.holder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return "another entry took its name";
      if (::unlinkat(staging.holder.get(), name.c_str(), AT_REMOVEDIR) != 0)
        return std::strerror(errno);
      return {};
    }

    /// Whether a following half of the deciding `journal` was a staging folder in one of `places` (as the journal
    /// names it: the path is compared, never followed) that is not there any more: put right since.
    bool followerGone(CommitJournal const& journal, std::vector<StagingPlace> const& places)
    {
      return std::any_of(places.begin(), places.end(),
                         [&journal](StagingPlace const& place)
                         {
                           return std::any_of(journal.others.begin(), journal.others.end(),
                                              [&place](std::filesystem::path const& other)
                                              {
                                                return other.parent_path() == place.folder &&
                                                       CommitRecovery::processOf(other.filename().string(),
                                                                                 place.prefix) &&
                                                       !FileOperations::existsAsEntry(place.folder / other.filename());
                                              });
                         });
    }

    /// Whether the deciding half of a commit must stay, once put right, for a following half that may have been
    /// marked "deciding": not where every following half is known to be through (`released`) or is gone from the
    /// place of the run that recovers it (`followers`), nor where the run was killed before all of its files were in
    /// place (`allTaken` false), since the marks come after the last step.
    bool mustKeepOutcome(CommitJournal const& journal, bool allTaken, std::vector<StagingPlace> const& followers)
    {
      return journal.decision == CommitJournal::Decision::Decides && !journal.released && allTaken &&
             !journal.steps.empty() && !followerGone(journal, followers);
    }

    /// Keeps the staging folder with its journal alone, marked settled: what it holds besides goes. The note says
    /// why it stays and which run removes it; the error in words instead where it cannot be settled.
    std::string settle(OpenStaging const& staging, CommitJournal const& journal, std::string& note)
    {
      for (std::string const& name : entriesOf(staging.own()))
        if (name != CommitJournal::g_fileName && ::unlinkat(staging.own(), name.c_str(), 0) != 0 &&
            (errno != EISDIR || ::unlinkat(staging.own(), name.c_str(), AT_REMOVEDIR) != 0))
          return fmt::format("could not remove {} from {}: {}", name, staging.shown(), std::strerror(errno));
      if (!journal.settled)
        if (std::string const why = CommitJournal::markSettled(staging.path); !why.empty())
          return fmt::format("kept {}: {}", staging.shown(), why);
      std::vector<std::string> others;
      for (std::filesystem::path const& other : journal.others)
        others.push_back(other.string());
      note = fmt::format("kept {} with its journal alone: it tells the other half of its commit{} that {}; a run "
                         "into that folder that records into this results file reads it and then removes it",
                         staging.shown(), others.empty() ? "" : " (" + namesOf(others) + " when it began)",
                         journal.committed ? "the run's files stand" : "the files the run replaced were put back");
      return {};
    }

    /// Removes a deciding half that stayed for its outcome alone, once no following half needs it, opening the folder
    /// that holds it where that is not open yet; the note says what became of it and, in `keptFor`, for what it was
    /// kept ("its commit for DIR, put right since").
    CommitRecovery::Outcome removeKeptOutcome(OpenStaging& staging, std::string const& keptFor)
    {
      if (!staging.holder.isOpen())
        staging.holder = FileDescriptor(::openat(staging.own(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      std::string const why = staging.holder.isOpen() ? removeStaging(staging) : std::strerror(errno);
      if (!why.empty())
        return {false, {fmt::format("could not remove {}: {}", staging.shown(), why)}};
      return {true, {fmt::format("removed {}, which kept the outcome of {}", staging.shown(), keptFor)}};
    }

    /// Copies in the staging folder that no step of `journal` names: not this commit's to judge, so they keep the
    /// folder.
    std::vector<std::string> unlistedCopies(OpenStaging const& staging, CommitJournal const& journal)
    {
      std::vector<std::string> unlisted;
      for (std::string const& name : keptCopiesIn(staging.own()))
        if (std::none_of(journal.steps.begin(), journal.steps.end(),
                         [&name](CommitJournal::Step const& step) { return step.kept == name; }))
          unlisted.push_back(name);
      return unlisted;
    }

    /// The other staging folders of a commit of the earlier version, which named them by their paths: only folders
    /// of the user's own (not links) whose journal of the same version names the same commit. A current journal
    /// never counts, so that no journal of the earlier version decides a current commit.
    std::vector<std::filesystem::path> siblingsOf(OpenStaging const& staging, CommitJournal const& journal)
    {
      std::vector<std::filesystem::path> siblings;
      for (std::filesystem::path const& other : journal.others)
      {
        if (other == staging.path)
          continue;
        JournalReading const theirs = CommitJournal::read(other);
        if (theirs.journal && theirs.journal->commit == journal.commit &&
            theirs.journal->decision == CommitJournal::Decision::Paths)
          siblings.push_back(other);
      }
      return siblings;
    }

    /// The names under which the staging folders of `journal`'s commit may be in `place`: the process's first name,
    /// and the plain names of its other folders as the journal recorded them where they are staging names there.
    std::vector<std::string> candidateNames(StagingPlace const& place, CommitJournal const& journal)
    {
      std::vector<std::string> names{CommitRecovery::stagingName(place.prefix, journal.process, 0)};
      for (std::filesystem::path const& other : journal.others)
        if (std::string name = other.filename().string();
            CommitRecovery::processOf(name, place.prefix) == journal.process &&
            std::find(names.begin(), names.end(), name) == names.end())
          names.push_back(std::move(name));
      return names;
    }

    /// The deciding half of a following journal's commit, where it was found.
    struct DecidingHalf
    {
      std::filesystem::path path;
      CommitJournal journal;
      StagingPlace place;
      /// Where the files its commit put in place stand now, step by step (a results file renamed or moved since).
      std::vector<Whereabouts> whereabouts;
    };

    /// The deciding half of the commit of the following `journal`, looked for in the places of the run that recovers
    /// it only (by name, in folders of the user's own).
    std::optional<DecidingHalf> decidingHalfOf(CommitJournal const& journal, std::vector<StagingPlace> const& partners)
    {
      for (StagingPlace const& place : partners)
        for (std::string const& name : candidateNames(place, journal))
        {
          OwnEntry const folder = OwnEntry::folder(place.folder / name);
          if (!folder.isOwn())
            continue;
          JournalReading theirs = CommitJournal::read(folder);
          if (!theirs.journal || theirs.journal->commit != journal.commit ||
              theirs.journal->decision != CommitJournal::Decision::Decides)
            continue;
          DecidingHalf half{place.folder / name, std::move(*theirs.journal), place, {}};
          FileDescriptor const holder(::openat(folder.descriptor(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          for (CommitJournal::Step const& step : half.journal.steps)
            half.whereabouts.push_back(holder.isOpen() ? whereaboutsOf(holder.get(), folder.descriptor(), step)
                                                       : Whereabouts());
          return half;
        }
      return std::nullopt;
    }

    /// Whether the commit of `journal` was through, as far as its staging folder can tell; where it cannot, the note
    /// that keeps the folder.
    struct Verdict
    {
      std::optional<bool> committed;
      std::string keptBecause;
    };
    Verdict verdictOf(OpenStaging const& staging, CommitJournal const& journal,
                      std::vector<StagingPlace> const& partners, Settlement settle)
    {
      using Decision = CommitJournal::Decision;
      switch (journal.decision)
      {
      case Decision::Own:
      case Decision::Decides:
        return {journal.committed, {}};
      case Decision::Paths:
      {
        bool committed = journal.committed;
        for (std::filesystem::path const& other : siblingsOf(staging, journal))
          if (JournalReading const theirs = CommitJournal::read(other); theirs.journal && theirs.journal->committed)
            committed = true;
        return {committed, {}};
      }
      case Decision::Shared:
      {
        CommitDecision::Reading const record = CommitDecision::read(staging.folder, journal.commit);
        if (record.committed)
          return {record.committed, {}};
        return {std::nullopt, fmt::format("kept {}: its decision record {}, so nothing in it was acted on",
                                          staging.shown(), record.problem)};
      }
      case Decision::Follows:
        break;
      }
      // Marked "deciding" and not committed: killed right where the deciding journal was marked, or about to be.
      if (journal.committed || !journal.deciding)
        return {journal.committed, {}};
      // The deciding half's name is its process's, or, where that was in the way, the one the journal recorded; only
      // the name is taken, looked for in the partner's place. Put right already, it stays for this, settled.
      if (auto const deciding = decidingHalfOf(journal, partners))
      {
        // Its outcome holds once that half is put right; until then, it holds only where the run that recovers this
        // folder puts that half right too, which it does where the results file is where it was, or renamed to the
        // file that run records into. Else the record could keep a result whose files went, or the other way round.
        if (deciding->journal.settled || deciding->journal.committed)
          return {deciding->journal.committed, {}};
        auto const recordedHere = [&deciding](std::string const& name)
        { return isResultsFileOrCompanion(name, deciding->place.file); };
        std::string const killed = fmt::format("kept {}: the run was killed while marking its files as in place, "
                                               "which only the other half of its commit tells ({}); ",
                                               staging.shown(), deciding->path.string());
        // That half put its results file back already (a run recording into it was killed before it marked so): the
        // commit is undone there, and these files follow.
        auto const putBack =
            std::find_if(deciding->whereabouts.begin(), deciding->whereabouts.end(),
                         [](Whereabouts const& where) { return where.kind == Whereabouts::Kind::PutBack; });
        if (putBack != deciding->whereabouts.end())
        {
          if (settle != Settlement::Keep)
            return {false, {}};
          return {std::nullopt,
                  fmt::format("{}that half put back {} as it was before the run, so --settle-killed keep would keep "
                              "files whose record is gone: run into this folder without it, or with --settle-killed "
                              "put-back, to put back the earlier files here too",
                              killed, (deciding->place.folder / putBack->name).string())};
        }
        for (std::size_t i = 0; i < deciding->whereabouts.size(); ++i)
        {
          Whereabouts const& where = deciding->whereabouts[i];
          std::filesystem::path const putAs = deciding->place.folder / deciding->journal.steps[i].target;
          if (where.kind == Whereabouts::Kind::InPlace && !recordedHere(deciding->journal.steps[i].target))
            return {std::nullopt, fmt::format("{}a run into this folder that records into {} puts both right", killed,
                                              putAs.string())};
          std::string const renamedTo = (deciding->place.folder / where.name).string();
          if (where.kind == Whereabouts::Kind::Renamed && !recordedHere(where.name))
            return {std::nullopt,
                    fmt::format("{}the results file it put in place as {} is {} now, and a run into this folder that "
                                "records into {} puts both right",
                                killed, putAs.string(), renamedTo, renamedTo)};
          if (where.kind == Whereabouts::Kind::Left && settle == Settlement::None)
            return {std::nullopt,
                    fmt::format("{}the results file it put in place as {} is not in its folder any more (moved "
                                "elsewhere or removed since) and may hold the run's record: move it back and run into "
                                "this folder recording into it, or {}",
                                killed, putAs.string(), g_settleHint)};
          if (where.kind == Whereabouts::Kind::Changed && settle == Settlement::None)
            return {std::nullopt,
                    fmt::format("{}{} is not the file it put in place there (changed, replaced, or moved away and "
                                "back since), so whether it holds the run's record is not known: {}",
                                killed, putAs.string(), g_changedHint)};
          if (where.kind == Whereabouts::Kind::Changed && settle == Settlement::PutBack)
            return {std::nullopt,
                    fmt::format("{}putting back the earlier files would leave {}, which is not the file it put in "
                                "place there (changed, replaced, or moved away and back since) and may hold the run's "
                                "record: move it aside and run again, or give --settle-killed keep",
                                killed, putAs.string())};
          if ((where.kind == Whereabouts::Kind::Left || where.kind == Whereabouts::Kind::Changed) &&
              settle == Settlement::Keep)
          {
            // The deciding half records the user's word first, so that its own recovery keeps the record too.
            if (std::string const why = CommitJournal::markCommitted(deciding->path); !why.empty())
              return {std::nullopt, fmt::format("{}it cannot be marked as kept: {}", killed, why)};
            return {true, {}};
          }
          if (where.kind == Whereabouts::Kind::Left)
            return {false, {}};
        }
        return {deciding->journal.committed, {}};
      }
      std::vector<std::string> others;
      for (std::filesystem::path const& other : journal.others)
        others.push_back(other.string());
      // The user decides only a commit whose other half is lost: one still where the run left it decides itself, once
      // a run records into the results file beside it.
      if (settle != Settlement::None)
      {
        auto const standing =
            std::find_if(journal.others.begin(), journal.others.end(),
                         [](std::filesystem::path const& other) { return FileOperations::existsAsEntry(other); });
        if (standing == journal.others.end())
          return {settle == Settlement::Keep, {}};
        return {std::nullopt,
                fmt::format("kept {}: the run was killed while marking its files as in place, which only the other "
                            "half of its commit tells, and that half is not lost ({}): --settle-killed acts only "
                            "where it is; a run into this folder that records into the results file beside it puts "
                            "both right",
                            staging.shown(), standing->string())};
      }
      return {std::nullopt,
              fmt::format("kept {}: the run was killed while marking its files as in place, which only the other "
                          "half of its commit tells{}; a run into this folder that records into the results file "
                          "beside that half puts it right; where that half is lost, {}",
                          staging.shown(), others.empty() ? "" : " (" + namesOf(others) + " when it began)",
                          g_settleHint)};
    }

    /// Once the following half of a commit is put right, its deciding half need not stay for it: where that was put
    /// right already and kept for its outcome alone it goes, else it is marked released, so that its own recovery
    /// removes it.
    void releaseDecidingHalf(CommitJournal const& journal, std::vector<StagingPlace> const& partners,
                             std::vector<std::string>& notes)
    {
      auto const deciding = decidingHalfOf(journal, partners);
      if (!deciding)
        return;
      std::filesystem::path const& path = deciding->path;
      CommitJournal const& theirs = deciding->journal;
      if (!theirs.settled)
      {
        static_cast<void>(CommitJournal::markReleased(path));
        return;
      }
      OpenStaging staging{OwnEntry::folder(path), FileDescriptor(), path, theirs.process};
      if (!staging.folder.isOwn())
        return;
      notes.push_back(removeKeptOutcome(staging, "that commit for this folder").notes.front());
    }

    /// Finishes a commit that was through: the former files go.
    CommitRecovery::Outcome finish(OpenStaging const& staging, CommitJournal const& journal,
                                   std::vector<StagingPlace> const& partners, Settlement asked)
    {
      // A commit of the earlier version tells its other folders, which found it by their paths.
      if (journal.decision == CommitJournal::Decision::Paths)
        for (std::filesystem::path const& other : siblingsOf(staging, journal))
          if (JournalReading const theirs = CommitJournal::read(other); theirs.journal && !theirs.journal->committed)
            static_cast<void>(CommitJournal::markCommitted(other));
      // Only files that stand where the run put them stay as it wrote them: one moved out of the folder since is
      // the user's wherever it went.
      std::vector<std::string> files;
      for (CommitJournal::Step const& step : journal.steps)
        if (step.kind == CommitJournal::Kind::Move &&
            (!step.stagedIdentity || FileIdentity::ofEntryIn(staging.holder.get(), step.target) == step.stagedIdentity))
          files.push_back(staging.target(step.target).string());
      std::string const said = fmt::format(
          "finished the commit of the run of process {}, which was killed after it had put its files in "
          "place{}",
          staging.process,
          files.empty() ? std::string()
                        : fmt::format(": {} {} as it wrote {}", namesOf(files), files.size() == 1 ? "stays" : "stay",
                                      files.size() == 1 ? "it" : "them"));
      std::vector<std::string> notes{said};
      // The user's word decides only a commit that no staging folder decides; this one was through.
      if (asked == Settlement::PutBack && !files.empty())
        notes.push_back(fmt::format("--settle-killed put-back did not put back the files that the run of process {} "
                                    "replaced: its commit was marked through, so it stands; --settle-killed decides "
                                    "only a commit that no staging folder decides any more",
                                    staging.process));
      if (std::vector<std::string> const unlisted = unlistedCopies(staging, journal); !unlisted.empty())
      {
        notes.push_back(
            fmt::format("kept {}: it holds {}, which its journal does not name", staging.shown(), namesOf(unlisted)));
        return {false, notes};
      }
      if (mustKeepOutcome(journal, true, partners))
      {
        std::string note;
        std::string const why = settle(staging, journal, note);
        notes.push_back(why.empty() ? note : why);
        return {false, notes};
      }
      if (std::string const why = removeStaging(staging); !why.empty())
      {
        notes.push_back(fmt::format("could not remove {}: {}", staging.shown(), why));
        return {false, notes};
      }
      return {true, notes};
    }

    /// What undoing one step found.
    enum class StepOutcome
    {
      NotTaken,   ///< the step never changed its target: nothing to undo
      PutBack,    ///< its target holds again the file it held before
      WasPutBack, ///< a run killed before it marked so had put back its target's former file already
      Removed,    ///< its target, which the run had added, is gone again
      Failed,     ///< it could not be judged or undone; the note says why
    };

    /// Undoes the steps of `journal` in the staging folder, newest first. `whereNow` says, step by step, whether the
    /// file a step put in place left its folder or was changed since (where renames are followed), else `InPlace`.
    CommitRecovery::Outcome undo(OpenStaging const& staging, CommitJournal const& journal,
                                 std::vector<StagingPlace> const& partners, RecoveryHandling const& handling,
                                 std::vector<Whereabouts::Kind> const& whereNow)
    {
      std::vector<std::string> restored, removed, failures, putBackBefore;
      int const folder = staging.holder.get();
      int const own = staging.own();

      auto const undoStep = [&](CommitJournal::Step const& step, Whereabouts::Kind stepWhereNow) -> StepOutcome
      {
        std::filesystem::path const target = staging.target(step.target);
        std::filesystem::path const kept = staging.inside(step.kept);
        auto const failed = [&](std::string const& why)
        {
          failures.push_back(fmt::format("could not put back {}: {}", target.string(), why));
          return StepOutcome::Failed;
        };
        auto const keptAs = [&] { return fmt::format("its former file is kept as {}", kept.string()); };
        auto const putBack = [&]
        {
          if (::renameat(own, step.kept.c_str(), folder, step.target.c_str()) != 0)
            return failed(fmt::format("{}; {}", FileOperations::refusalOf(errno, {target, kept}), keptAs()));
          return StepOutcome::PutBack;
        };

        std::optional<FileIdentity> const now = FileIdentity::ofEntryIn(folder, step.target);
        bool const keptThere = step.former && FileIdentity::ofEntryIn(own, step.kept) == step.former;
        bool const targetIsFormer = step.former && now == step.former;
        if (step.kind == CommitJournal::Kind::Remove)
        {
          if (keptThere)
            return now ? failed("another file took its place; " + keptAs()) : putBack();
          if (targetIsFormer)
            return StepOutcome::NotTaken;
          return failed(fmt::format("neither it nor its copy {} is as the run left it", kept.string()));
        }

        if (stepWhereNow == Whereabouts::Kind::PutBack)
          return StepOutcome::WasPutBack;
        bool const moved = now && now == step.stagedIdentity;
        bool const stillStaged = FileIdentity::ofEntryIn(own, step.staged) == step.stagedIdentity;
        if (moved && step.former)
          return keptThere ? putBack()
                           : failed(fmt::format("its former file is not where it was kept ({})", kept.string()));
        if (stepWhereNow == Whereabouts::Kind::Changed)
          return failed(fmt::format("it is not the file the run put in place there (changed, replaced, or moved away "
                                    "and back since) and may hold what the run wrote{}; {}",
                                    keptThere ? "; " + keptAs() : "",
                                    handling.settle == Settlement::PutBack
                                        ? "putting the former file back would replace it: move it aside and run "
                                          "again, or give --settle-killed keep"
                                        : g_changedHint));
        if (stepWhereNow == Whereabouts::Kind::Left)
        {
          // The run's file left the folder with what it wrote (a results file moved elsewhere): putting the former
          // file back under its name would not undo that, so the user decides.
          if (handling.settle != Settlement::PutBack)
            return failed(fmt::format("the file the run put in place there is not in the folder any more (moved "
                                      "elsewhere or removed since) and may hold what the run wrote{}; {}",
                                      keptThere ? "; " + keptAs() : "", g_settleHint));
          if (!step.former)
            return StepOutcome::NotTaken;
          if (!keptThere)
            return failed(fmt::format("its former file is not where it was kept ({})", kept.string()));
          return now ? failed("another file took its place; " + keptAs()) : putBack();
        }
        if (moved)
        {
          // The run's own file where there was none: it goes.
          if (::unlinkat(folder, step.target.c_str(), 0) != 0)
          {
            failures.push_back(fmt::format("could not remove {}, which the run had added: {}", target.string(),
                                           FileOperations::refusalOf(errno, {target})));
            return StepOutcome::Failed;
          }
          return StepOutcome::Removed;
        }
        if (keptThere)
        {
          // The staged file never reached its target: the former file has a second name, or was moved aside.
          if (targetIsFormer)
          {
            if (::unlinkat(own, step.kept.c_str(), 0) != 0)
              return failed(std::strerror(errno));
            return StepOutcome::NotTaken;
          }
          return now ? failed("another file took its place; " + keptAs()) : putBack();
        }
        if (step.former ? targetIsFormer : (!now || stillStaged))
          return StepOutcome::NotTaken;
        return failed(stillStaged ? fmt::format("it is not the file it was, and its former file is not where it was "
                                                "kept ({})",
                                                kept.string())
                                  : fmt::format("neither it nor the run's staged file {} is as the run left it",
                                                staging.inside(step.staged).string()));
      };

      bool allTaken = true;
      for (auto step = journal.steps.rbegin(); step != journal.steps.rend(); ++step)
      {
        StepOutcome const outcome =
            undoStep(*step, whereNow[static_cast<std::size_t>(journal.steps.rend() - step - 1)]);
        allTaken = allTaken && outcome != StepOutcome::NotTaken;
        if (outcome == StepOutcome::PutBack)
          restored.push_back(staging.target(step->target).string());
        else if (outcome == StepOutcome::Removed)
          removed.push_back(staging.target(step->target).string());
        else if (outcome == StepOutcome::WasPutBack)
          putBackBefore.push_back(staging.target(step->target).string());
      }

      CommitRecovery::Outcome outcome;
      // In the order the run put them in place.
      std::reverse(restored.begin(), restored.end());
      std::reverse(removed.begin(), removed.end());
      if (!restored.empty())
        outcome.notes.push_back(fmt::format("put back {} as {} before the run of process {}, which was killed while "
                                            "putting its files in place",
                                            namesOf(restored), restored.size() == 1 ? "it was" : "they were",
                                            staging.process));
      if (!removed.empty())
        outcome.notes.push_back(fmt::format("removed {}, which the run of process {} had added before it was killed "
                                            "while putting its files in place",
                                            namesOf(removed), staging.process));
      if (!putBackBefore.empty())
      {
        std::reverse(putBackBefore.begin(), putBackBefore.end());
        outcome.notes.push_back(fmt::format("{} {} again as before the run of process {}: a run that put {} back was "
                                            "killed before it marked so",
                                            namesOf(putBackBefore), putBackBefore.size() == 1 ? "is" : "are",
                                            staging.process, putBackBefore.size() == 1 ? "it" : "them"));
      }
      // The user's word decides only a commit that no staging folder decides; this one was not through.
      if (handling.settle == Settlement::Keep && (!restored.empty() || !removed.empty() || !putBackBefore.empty()))
        outcome.notes.push_back(fmt::format("--settle-killed keep did not keep the files of the run of process {}: it "
                                            "was killed before its commit was marked through, so the commit was "
                                            "undone; --settle-killed decides only a commit that no staging folder "
                                            "decides any more",
                                            staging.process));
      if (!failures.empty())
      {
        outcome.notes.insert(outcome.notes.end(), failures.begin(), failures.end());
        outcome.notes.push_back(fmt::format("kept {}, which holds what could not be put back", staging.shown()));
        return outcome;
      }
      if (std::vector<std::string> const unlisted = unlistedCopies(staging, journal); !unlisted.empty())
      {
        outcome.notes.push_back(
            fmt::format("kept {}: it holds {}, which its journal does not name", staging.shown(), namesOf(unlisted)));
        return outcome;
      }
      if (mustKeepOutcome(journal, allTaken, partners))
      {
        std::string note;
        std::string const why = settle(staging, journal, note);
        outcome.notes.push_back(why.empty() ? note : why);
        return outcome;
      }
      std::string const why = removeStaging(staging);
      outcome.removed = why.empty();
      if (!why.empty())
        outcome.notes.push_back(fmt::format("could not remove {}: {}", staging.shown(), why));
      else if (restored.empty() && removed.empty() && putBackBefore.empty())
        outcome.notes.push_back(
            fmt::format("removed {}, which was killed before it put files in place", staging.shown()));
      return outcome;
    }

    /// Recovers the staging folder open as `folder`, reached as `path`.
    CommitRecovery::Outcome recoverOpen(OwnEntry folder, std::filesystem::path const& path, long process,
                                        std::function<bool(CommitJournal const&)> const& mayRecover,
                                        std::vector<StagingPlace> const& partners, RecoveryHandling const& handling)
    {
      if (!folder.isOwn())
        return {
            false,
            {fmt::format("kept {}: it {}, so nothing in it was acted on", stagingOf(path, process), folder.problem())}};
      OpenStaging staging{std::move(folder), FileDescriptor(), path, process};
      staging.holder = FileDescriptor(::openat(staging.own(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!staging.holder.isOpen())
        return {false,
                {fmt::format("kept {}: the folder that holds it cannot be opened: {}", staging.shown(),
                             std::strerror(errno))}};

      JournalReading const reading = CommitJournal::read(staging.folder);
      if (reading.state == JournalReading::State::Missing)
      {
        // The journal is written whole before the first rename: without one, nothing was put in place. Copies of
        // replaced files without one come from elsewhere, and may be the only ones.
        if (!keptCopiesIn(staging.own()).empty())
          return {false,
                  {fmt::format("kept {}: a run (process {}) that was killed while putting its files in place left "
                               "copies of the files it replaced there, and no record of where they belong",
                               path.string(), process)}};
        if (std::string const why = removeStaging(staging); !why.empty())
          return {false, {fmt::format("could not remove {}: {}", staging.shown(), why)}};
        return {true, {fmt::format("removed {}, which was killed before it put files in place", staging.shown())}};
      }
      if (!reading.journal)
        return {
            false,
            {fmt::format("kept {}: its journal {}, so nothing in it was acted on", staging.shown(), reading.problem)}};
      CommitJournal journal = *reading.journal;
      // A file put in place and renamed in its folder since is the step's target under its name now, so that only a
      // run that holds that name's lock acts on it, and puts its former file back there.
      std::vector<std::string> renamedFrom, renamedNotes;
      // Where each step's file is now, once renamed ones are taken under their names now: in place, left, changed.
      std::vector<Whereabouts::Kind> whereNow(journal.steps.size(), Whereabouts::Kind::InPlace);
      // A journal kept settled was put right already: what stands under its names now is no longer its files.
      if (handling.followRenames && !journal.settled)
        for (std::size_t i = 0; i < journal.steps.size(); ++i)
        {
          CommitJournal::Step& step = journal.steps[i];
          Whereabouts const where = whereaboutsOf(staging.holder.get(), staging.own(), step);
          if (where.kind == Whereabouts::Kind::PutBack)
          {
            // Put back under the name it has now: that name's lock holder acts on it, and the old name's lock goes.
            whereNow[i] = where.kind;
            if (where.name != step.target)
              renamedFrom.push_back(std::exchange(step.target, where.name));
          }
          else if (where.kind != Whereabouts::Kind::Renamed)
            whereNow[i] = where.kind;
          else
          {
            renamedNotes.push_back(fmt::format("found the file that the run of process {} put in place as {} renamed "
                                               "to {}",
                                               process, staging.target(step.target).string(),
                                               staging.target(where.name).string()));
            renamedFrom.push_back(std::exchange(step.target, where.name));
          }
        }
      bool const anyLeft = std::any_of(
          whereNow.begin(), whereNow.end(),
          [](Whereabouts::Kind kind) { return kind == Whereabouts::Kind::Left || kind == Whereabouts::Kind::Changed; });
      if (mayRecover && !mayRecover(journal))
        return {};
      // The user keeps what a run whose results file left the folder put in place: its journal says so first, so
      // that the other half of its commit follows. A deciding half released while not committed was followed by an
      // other half that put its files back: keeping the record would keep it without them.
      // So was one whose following halves are gone from their folders while it was never marked: a following half
      // stands only through this half's mark.
      bool const followersGone =
          !journal.others.empty() && std::all_of(journal.others.begin(), journal.others.end(),
                                                 [](std::filesystem::path const& other) {
                                                   return FileOperations::existsAsEntry(other.parent_path()) &&
                                                          !FileOperations::existsAsEntry(other);
                                                 });
      bool const otherHalfPutBack = journal.decision == CommitJournal::Decision::Decides && !journal.committed &&
                                    (journal.released || (handling.settle == Settlement::Keep && followersGone));
      if (anyLeft && handling.settle == Settlement::Keep && otherHalfPutBack)
        return {false,
                {fmt::format("kept {}: the other half of its commit put the earlier files back already, so "
                             "--settle-killed keep would keep a record of files that are gone; --settle-killed "
                             "put-back puts back the former results file where its name is free",
                             staging.shown())}};
      // A following half not marked "deciding" is undone by its own recovery, whatever this half says: keeping this
      // one would keep a record of files that go, and lose the former results file.
      if (anyLeft && handling.settle == Settlement::Keep && !journal.committed &&
          journal.decision == CommitJournal::Decision::Decides)
        for (std::filesystem::path const& other : journal.others)
          if (JournalReading const theirs = CommitJournal::read(other);
              theirs.journal && theirs.journal->commit == journal.commit &&
              theirs.journal->decision == CommitJournal::Decision::Follows && !theirs.journal->deciding &&
              !theirs.journal->committed)
            return {
                false,
                {fmt::format(
                    "kept {}: the other half of its commit ({}) was killed before it reached its commit, "
                    "so the next run into {} puts back the earlier files there, and --settle-killed keep "
                    "would keep a record of files that go; a run into that folder that records into {} "
                    "with --settle-killed put-back puts both back",
                    staging.shown(), other.string(), other.parent_path().string(),
                    staging.target(journal.steps.empty() ? std::string() : journal.steps.front().target).string())}};
      if (anyLeft && handling.settle == Settlement::Keep && !journal.committed &&
          (journal.decision == CommitJournal::Decision::Own || journal.decision == CommitJournal::Decision::Decides))
      {
        if (std::string const why = CommitJournal::markCommitted(staging.path); !why.empty())
          return {false, {fmt::format("kept {}: {}", staging.shown(), why)}};
        journal.committed = true;
      }
      if (journal.decision == CommitJournal::Decision::Decides && journal.settled)
      {
        // Kept for a following half that a run writing there has put right since: it goes.
        if (followerGone(journal, partners))
          return removeKeptOutcome(staging,
                                   fmt::format("its commit for {}, put right since", partners.front().folder.string()));
        std::string note;
        std::string const why = settle(staging, journal, note);
        return {false, {why.empty() ? note : why}};
      }
      Verdict const verdict = verdictOf(staging, journal, partners, handling.settle);
      if (!verdict.committed)
        return {false, {verdict.keptBecause}};
      CommitRecovery::Outcome outcome = *verdict.committed ? finish(staging, journal, partners, handling.settle)
                                                           : undo(staging, journal, partners, handling, whereNow);
      if (outcome.removed && journal.decision == CommitJournal::Decision::Follows)
        releaseDecidingHalf(journal, partners, outcome.notes);
      outcome.notes.insert(outcome.notes.begin(), renamedNotes.begin(), renamedNotes.end());
      if (handling.onRenamed)
        for (std::string const& name : renamedFrom)
          handling.onRenamed(name);
      return outcome;
    }
    /// Removes the deciding halves in `partners` that stay only for the outcome of a commit whose following half was
    /// a staging folder named `prefix` in `folder` (as the journal names it: the path is compared, never followed)
    /// that is not there any more: put right by a run that did not visit them, it needs them no longer. Only under
    /// `folder`'s lock, so that no run is about to make that staging folder.
    void removeOutcomesFor(std::filesystem::path const& folder, std::string_view prefix,
                           std::vector<StagingPlace> const& partners, std::vector<std::string>& notes)
    {
      for (StagingPlace const& place : partners)
      {
        std::error_code error;
        for (std::filesystem::directory_iterator it(place.folder, error), end; !error && it != end; it.increment(error))
        {
          std::filesystem::path const path = it->path();
          std::optional<long> const process = CommitRecovery::processOf(path.filename().string(), place.prefix);
          if (!process)
            continue;
          OpenStaging staging{OwnEntry::folder(path), FileDescriptor(), path, *process};
          if (!staging.folder.isOwn())
            continue;
          JournalReading const reading = CommitJournal::read(staging.folder);
          if (!reading.journal || reading.journal->decision != CommitJournal::Decision::Decides ||
              !reading.journal->settled)
            continue;
          if (!followerGone(*reading.journal, {{folder, std::string(prefix)}}))
            continue;
          notes.push_back(removeKeptOutcome(staging, fmt::format("its commit for {}, put right since", folder.string()))
                              .notes.front());
        }
      }
    }
  } // namespace

  CommitRecovery::Outcome CommitRecovery::recover(std::filesystem::path const& staging, long process,
                                                  std::function<bool(CommitJournal const&)> const& mayRecover,
                                                  std::vector<StagingPlace> const& partners,
                                                  RecoveryHandling const& handling)
  {
    return recoverOpen(OwnEntry::folder(staging), staging, process, mayRecover, partners, handling);
  }

  std::optional<long> CommitRecovery::processOf(std::string_view name, std::string_view prefix)
  {
    if (!name.starts_with(prefix))
      return std::nullopt;
    std::string_view digits = name.substr(prefix.size());
    auto const isNumber = [](std::string_view text)
    { return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos; };
    if (std::size_t const dash = digits.find('-'); dash != std::string_view::npos)
    {
      if (!isNumber(digits.substr(dash + 1)))
        return std::nullopt;
      digits = digits.substr(0, dash);
    }
    long process = 0;
    if (!isNumber(digits) || std::from_chars(digits.data(), digits.data() + digits.size(), process).ec != std::errc())
      return std::nullopt;
    return process;
  }

  std::string CommitRecovery::stagingName(std::string_view prefix, long process, int attempt)
  {
    return attempt == 0 ? fmt::format("{}{}", prefix, process) : fmt::format("{}{}-{}", prefix, process, attempt);
  }

  std::string CommitRecovery::createStaging(std::filesystem::path const& folder, std::string_view prefix,
                                            FolderLock& lock, std::filesystem::path& staging)
  {
    std::string created;
    for (int attempt = 0; attempt < g_stagingNameAttempts; ++attempt)
    {
      staging = folder / stagingName(prefix, ::getpid(), attempt);
      if (FileOperations::existsAsEntry(staging))
        continue;
      created = lock.createLocked(staging);
      if (created.empty() || !FileOperations::existsAsEntry(staging))
        return created;
    }
    if (created.empty())
      created = fmt::format("the names {} and {} more are in the way", staging.filename().string(),
                            g_stagingNameAttempts - 1);
    return created;
  }

  std::vector<std::string> CommitRecovery::recoverAbandoned(std::filesystem::path const& folder,
                                                            std::string_view prefix, std::filesystem::path const& own,
                                                            bool folderLocked,
                                                            std::function<bool(CommitJournal const&)> const& mayRecover,
                                                            std::vector<StagingPlace> const& partners,
                                                            RecoveryHandling const& handling)
  {
    std::vector<std::pair<long, std::filesystem::path>> abandoned;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
      std::optional<long> const process = processOf(it->path().filename().string(), prefix);
      // A link or a file under such a name is judged too (and named as what it is), never followed.
      if (!process || it->path() == own)
        continue;
      abandoned.emplace_back(*process, it->path());
    }
    std::sort(abandoned.begin(), abandoned.end());

    std::vector<std::string> notes;
    std::vector<std::pair<std::filesystem::path, std::string>> foreign; // each with why it is not the user's
    for (auto const& [process, path] : abandoned)
    {
      // A run holds its staging folder's lock while it lives; holding it here keeps two recoveries apart. The lock is
      // taken on the folder that is then judged, another user's too, so that a run still working is left alone
      // without a word whoever it is.
      OwnEntry staging = OwnEntry::folder(path);
      FolderLock lock;
      FolderLock::Outcome const outcome =
          staging.descriptor() >= 0 ? lock.tryLock(staging.descriptor()) : FolderLock::Outcome::Failed;
      if (outcome == FolderLock::Outcome::HeldElsewhere ||
          (outcome != FolderLock::Outcome::Locked && !folderLocked && processMayLive(process)))
        continue;
      if (!staging.isOwn())
      {
        foreign.emplace_back(path, staging.problem());
        continue;
      }
      Outcome const recovered = recoverOpen(std::move(staging), path, process, mayRecover, partners, handling);
      notes.insert(notes.end(), recovered.notes.begin(), recovered.notes.end());
    }
    // Folders under staging names that are not the user's are named each where they are few; many (planted in a
    // shared folder) are counted in one line, so that they do not bury what the run says.
    if (foreign.size() <= g_foreignNamedEach)
      for (auto const& [path, problem] : foreign)
        notes.push_back(fmt::format("kept {}: it {}, so nothing in it was acted on",
                                    stagingOf(path, processOf(path.filename().string(), prefix).value_or(0)), problem));
    else
    {
      std::set<std::string> problems;
      std::vector<std::string> first;
      for (auto const& [path, problem] : foreign)
      {
        problems.insert(problem);
        if (first.size() < g_foreignNamedEach)
          first.push_back(EscapedText::escaped(path.filename().string()));
      }
      std::vector<std::string> reasons(problems.begin(), problems.end());
      std::string const more = reasons.size() > g_foreignNamedEach
                                   ? fmt::format(" or one of {} other reasons", reasons.size() - g_foreignNamedEach)
                                   : std::string();
      reasons.resize(std::min(reasons.size(), g_foreignNamedEach));
      notes.push_back(fmt::format("kept {} entries under staging names in {} ({} and {} more), each of which {}{}, so "
                                  "nothing in them was acted on",
                                  foreign.size(), folder.string(), String::join(first, ", "),
                                  foreign.size() - first.size(), String::join(reasons, " or "), more));
    }
    if (folderLocked)
      removeOutcomesFor(folder, prefix, partners, notes);
    return notes;
  }

  std::vector<std::string> CommitRecovery::pendingFollowers(std::filesystem::path const& folder,
                                                            std::string_view prefix)
  {
    std::vector<std::string> pending;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
      std::optional<long> const process = processOf(it->path().filename().string(), prefix);
      if (!process)
        continue;
      OwnEntry const staging = OwnEntry::folder(it->path());
      if (!staging.isOwn())
        continue;
      JournalReading const reading = CommitJournal::read(staging);
      if (reading.journal && reading.journal->decision == CommitJournal::Decision::Follows &&
          reading.journal->deciding && !reading.journal->committed)
      {
        std::vector<std::string> others;
        for (std::filesystem::path const& other : reading.journal->others)
          others.push_back(other.parent_path().string());
        pending.push_back(fmt::format("{}, {} (its results file's folder when it began: {})",
                                      stagingOf(it->path(), *process), holdingsOf(staging, reading), namesOf(others)));
      }
    }
    std::sort(pending.begin(), pending.end());
    return pending;
  }

  std::vector<std::string> CommitRecovery::describeAbandoned(std::filesystem::path const& folder,
                                                             std::string_view prefix)
  {
    std::vector<std::string> descriptions;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
      std::optional<long> const process = processOf(it->path().filename().string(), prefix);
      if (!process || it->is_symlink() || !it->is_directory())
        continue;
      // Another user's folder is not this user's to put right.
      OwnEntry const staging = OwnEntry::folder(it->path());
      if (!staging.isOwn())
        continue;
      descriptions.push_back(
          fmt::format("{}, {}", stagingOf(it->path(), *process), holdingsOf(staging, CommitJournal::read(staging))));
    }
    std::sort(descriptions.begin(), descriptions.end());
    return descriptions;
  }

  bool CommitRecovery::processMayLive(long process)
  {
    return process > 0 && (::kill(static_cast<pid_t>(process), 0) == 0 || errno != ESRCH);
  }
} // namespace Tarvonix::App
