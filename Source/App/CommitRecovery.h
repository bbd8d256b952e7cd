// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "CommitJournal.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix::App
{
  /// Puts right what a run that was killed left in one of its staging folders, so that no file is lost and no folder
  /// keeps half of a commit. Without a journal the run never began to put files in place: the folder holds only its
  /// staged files and goes. With a journal marked committed (in this folder or in another staging folder of the same
  /// commit) the commit was through: the copies of the files it replaced go, and the journals of the other folders
  /// are marked so that they finish too. Otherwise every step of the journal is undone, newest first, so that the
  /// targets hold what they held before the run.
  ///
  /// The journal's names are taken relative to the staging folder as it is reached now: its targets in the folder
  /// that holds it, its copies in the staging folder itself. The folder goes only when every step was found done and
  /// put right, or not taken; a journal that cannot be read or acted on, a step that cannot be judged or undone, and
  /// copies that the journal does not name keep it, and the notes say which and why.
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
    /// folder stays as it is and nothing is said.
    static Outcome recover(std::filesystem::path const& staging, long process,
                           std::function<bool(CommitJournal const&)> const& mayRecover = {});

    /// Recovers every staging folder in `folder` named `prefix` and a process number (exactly: other names are not
    /// this program's) but `own`, whose run is over: one whose lock (`FolderLock`) can be taken, or where the file
    /// system has no locks, one whose process is gone, and any where the caller holds `folder`'s lock
    /// (`folderLocked`), under which no other run works in it. What was done, in words.
    static std::vector<std::string> recoverAbandoned(std::filesystem::path const& folder, std::string_view prefix,
                                                     std::filesystem::path const& own, bool folderLocked,
                                                     std::function<bool(CommitJournal const&)> const& mayRecover = {});

    /// The staging folders named `prefix` and a process number in `folder`, each in words with what it holds, for an
    /// error that must say what stays there ("the staging folder … of the run of process 12, with its journal and the
    /// former files of moving.nii.gz and summary.txt").
    static std::vector<std::string> describeAbandoned(std::filesystem::path const& folder, std::string_view prefix);

    /// The process number of a staging folder named `name`: `prefix` followed by digits only; none for any other name.
    static std::optional<long> processOf(std::string_view name, std::string_view prefix);

    /// Whether the staging folder of `process` may belong to a run still working, where no lock tells: the process
    /// exists (it may be another program that took its number, which costs only a folder left for later).
    static bool processMayLive(long process);
  };
} // namespace Tarvonix::App
