// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/output/CommitJournal.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix::App
{
  class FolderLock;

  /// Where a run makes staging folders of one kind: a folder and the prefix of their names.
  struct StagingPlace
  {
    std::filesystem::path folder;
    std::string prefix;
    /// Beside a results file, the file's name: the run that writes there records into it.
    std::string file = {};
  };

  /// Whether `name` is the results file `file` or its companion, which holds its images ("FILE.tvf").
  inline bool isResultsFileOrCompanion(std::string_view name, std::string_view file)
  {
    return !file.empty() && name.starts_with(file) &&
           (name.size() == file.size() || name.substr(file.size()) == ".tvf");
  }

  /// How a run decides the commit of a killed run that no staging folder can decide any more (the half beside its
  /// results file is lost, or its results file was moved out of its folder): as the user tells it.
  enum class Settlement
  {
    None,    ///< it stays, named, until the user decides
    Keep,    ///< the killed run's files and record stay as it put them in place
    PutBack, ///< the files it replaced are put back where their names are free
  };

  /// What recovery may assume of the files a commit put in place, and what the user decided.
  struct RecoveryHandling
  {
    /// A file put in place may have been renamed in its folder since (a results file, which users rename): it is
    /// found by its identity, and a journal's step is taken to name it under its name now. One that left the folder
    /// keeps the staging folder: it may hold what the run wrote, which putting the former file back would not undo.
    bool followRenames = false;
    Settlement settle = Settlement::None;
    /// Told each former name of a file found renamed, once its staging folder is put right.
    std::function<void(std::string const& formerName)> onRenamed = {};
  };

  /// Puts right what a run that was killed left in one of its staging folders, so that no file is lost and no folder
  /// keeps half of a commit. Only a staging folder and records of the user's own are acted on (`OwnEntry`); any other
  /// is kept, and the notes say whose it is. Without a journal the run never began to put files in place: the folder
  /// holds only its staged files and goes. With a commit marked through (`CommitJournal::Decision` says where the mark
  /// is) the copies of the files it replaced go. Otherwise every step of the journal is undone, newest first, so that
  /// the targets hold what they held before the run.
  ///
  /// The journal's names are taken relative to the staging folder as it is reached now: its targets in the folder
  /// that holds it, its copies in the staging folder itself, both reached through the descriptor of the staging
  /// folder that was checked. Recovery reads and writes nothing outside that folder, but for a journal of the earlier
  /// version (which found the other journals of its commit by their paths, and is read as it was) and for a following
  /// journal that was killed in the instant of the marks, which looks for its deciding journal in the places of the
  /// run that recovers it (`partners`) and is kept until a run writing there finds it. The folder goes only when every
  /// step was found done and put right, or not taken; a journal that cannot be read or acted on, a step that cannot be
  /// judged or undone, and copies that the journal does not name keep it, and the notes say which and why.
  class CommitRecovery
  {
  public:
    struct Outcome
    {
      bool removed = false;           ///< the staging folder is gone
      std::vector<std::string> notes; ///< what was done or kept, in words for the user
    };

    /// Recovers `staging`, the staging folder of process `process`, which is over. `mayRecover`, given the folder's
    /// journal, says whether the caller may touch the files it names (it holds their locks); where it may not, the
    /// folder stays as it is and nothing is said. `partners` are the other places where the run that recovers writes
    /// (the staging place beside its results file, for its output folder).
    static Outcome recover(std::filesystem::path const& staging, long process,
                           std::function<bool(CommitJournal const&)> const& mayRecover = {},
                           std::vector<StagingPlace> const& partners = {}, RecoveryHandling const& handling = {});

    /// Recovers every staging folder in `folder` named `prefix` and a process number (exactly: other names are not
    /// this program's) but `own`, whose run is over: one whose lock (`FolderLock`) can be taken, or where the file
    /// system has no locks, one whose process is gone, and any where the caller holds `folder`'s lock
    /// (`folderLocked`), under which no other run works in it. What was done, in words.
    static std::vector<std::string> recoverAbandoned(std::filesystem::path const& folder, std::string_view prefix,
                                                     std::filesystem::path const& own, bool folderLocked,
                                                     std::function<bool(CommitJournal const&)> const& mayRecover = {},
                                                     std::vector<StagingPlace> const& partners = {},
                                                     RecoveryHandling const& handling = {});

    /// The staging folders of the user's own named `prefix` and a process number in `folder` whose commit only their
    /// other half tells (a run killed while marking its files as in place), each in words; a run into `folder` that
    /// could not put them right must not write over their files.
    static std::vector<std::string> pendingFollowers(std::filesystem::path const& folder, std::string_view prefix);

    /// The staging folders of the user's own named `prefix` and a process number in `folder`, each in words with what
    /// it holds, for an error that must say what stays there ("the staging folder … of the run of process 12, with
    /// its journal and the former files of moving.nii.gz and summary.txt").
    static std::vector<std::string> describeAbandoned(std::filesystem::path const& folder, std::string_view prefix);

    /// The process number of a staging folder named `name`: `prefix` followed by digits, maybe with a dash and more
    /// digits after them (a run whose first name was in the way); none for any other name.
    static std::optional<long> processOf(std::string_view name, std::string_view prefix);
    /// The name of the staging folder named `prefix` of process `process` at its `attempt`th try (counted from 0): the
    /// process number, then for each later try a dash and the try, as `processOf` reads it back. Another entry under
    /// one name (a folder another user made in a shared folder) only makes the run take the next.
    static std::string stagingName(std::string_view prefix, long process, int attempt);
    /// How many names a run tries for a staging folder before it gives up.
    static constexpr int g_stagingNameAttempts = 64;
    /// Creates this process's staging folder named `prefix` in `folder` and locks it with `lock`, taking the next name
    /// (`stagingName`) while one is in the way; `staging` is the name tried last. Empty when made, else why not.
    static std::string createStaging(std::filesystem::path const& folder, std::string_view prefix, FolderLock& lock,
                                     std::filesystem::path& staging);

    /// Whether the staging folder of `process` may belong to a run still working, where no lock tells: the process
    /// exists (it may be another program that took its number, which costs only a folder left for later).
    static bool processMayLive(long process);
  };
} // namespace Tarvonix::App
