// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "CommitJournal.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// Puts right what a run that was killed left in one of its staging folders, so that no file is lost and no folder
  /// keeps half of a commit. Without a journal the run never began to put files in place: the folder holds only its
  /// staged files and goes. With a journal marked committed (in this folder or in another staging folder of the same
  /// commit) the commit was through: the copies of the files it replaced go, and the journals of the other folders
  /// are marked so that they finish too. Otherwise every step of the journal taken in this folder's targets is undone,
  /// newest first, so that they hold what they held before the run; a copy that cannot be put back stays where it is
  /// kept, with the folder.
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

    /// Whether the staging folder of `process` may belong to a run still working, where no lock tells: the process
    /// exists (it may be another program that took its number, which costs only a folder left for later).
    static bool processMayLive(long process);
  };
} // namespace Tarvonix::App
