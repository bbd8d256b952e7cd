// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/output/FileIdentity.h"
#include "App/output/OwnEntry.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix::App
{
  struct JournalReading;

  /// What one commit of staged files does in one staging folder, written into that folder before the commit's first
  /// rename and flushed to the disk, so that a commit cut short (the process killed, the power gone) can be undone by
  /// a later run (`CommitRecovery`). Each step names the files it moves with their identities, so that what stands
  /// where tells whether the step was taken. Once every step of the commit is through, the commit is marked done (how,
  /// `decision` says).
  ///
  /// Every file is named relative to the staging folder that holds the journal: a target by its name in the folder
  /// that holds the staging folder, a staged file and a kept copy by their names in the staging folder. A later run
  /// so finds them by whatever path it reaches the folder (moved, renamed, mounted elsewhere), and a journal cannot
  /// name a file anywhere else: one that tries is not read. The journal is readable and writable by its owner only.
  struct CommitJournal
  {
    enum class Kind
    {
      Move,   ///< a staged file renamed onto its target
      Remove, ///< a target parked in the staging folder, to be deleted
    };

    /// How the staging folders of one commit (the output folder's and the results file's) agree whether it is
    /// through, without any of them trusting a path to another: what a file outside a folder says never decides
    /// what the folder's recovery does.
    enum class Decision
    {
      Own,     ///< the commit has this staging folder alone: the journal's own mark decides
      Shared,  ///< the decision record (`CommitDecision`), one file named in every staging folder of the commit
      /// The folders are on different file systems, so no file can be in both: this journal's mark decides for all.
      Decides,
      /// As `Decides`, for the other folders: a journal marked "deciding" and not yet committed follows the deciding
      /// journal, which recovery looks for only where the run recovering it writes (`CommitRecovery`).
      Follows,
      /// A journal of the earlier version: the commit is through when any journal of it is marked, found by the
      /// paths of `others`.
      Paths,
    };

    struct Step
    {
      Kind kind = Kind::Move;
      std::string target;                         ///< its name in the folder that holds the staging folder
      std::string staged;                         ///< the staged file's name (a move); empty for a removal
      std::optional<FileIdentity> stagedIdentity; ///< the staged file's identity (a move)
      /// The name under which the target's former file waits meanwhile: a second name of it, or the parked file of a
      /// removal.
      std::string kept;
      std::optional<FileIdentity> former; ///< the target's entry before the commit; none where there was none
    };

    /// The file name of the journal in a staging folder.
    static constexpr char const* g_fileName = ".tarvonix-journal";
    /// The journal is written under this name first, and renamed once it is on the disk whole.
    static constexpr char const* g_temporaryName = ".tarvonix-journal.new";
    /// Kept copies are named so in their staging folder.
    static constexpr std::string_view g_keptPrefix = ".previous-";

    long process = 0;   ///< the process that committed
    std::string commit; ///< what the journals of one commit share, and no other commit's do
    /// The commit's other staging folders, as they were reached when it began. Only a journal of the earlier version
    /// (`Decision::Paths`) looks for them there, and only at folders of the user's own; otherwise they are named to
    /// the user, never followed.
    std::vector<std::filesystem::path> others;
    Decision decision = Decision::Own;
    std::vector<Step> steps;
    bool deciding = false; ///< a following journal: the deciding journal is about to be, or is, marked committed
    bool committed = false;
    /// A deciding journal: every following journal of its commit is marked committed, so none needs its outcome.
    bool released = false;
    /// A deciding journal whose commit a later run put right (finished or undone, as `committed` says): its folder
    /// holds nothing else, and stays as the outcome that a following journal marked "deciding" may still need.
    bool settled = false;

    /// Writes the journal into `folder` (through a temporary name, renamed when flushed, with the folder flushed
    /// after), so that it is there whole or not at all; the error in words, or empty.
    std::string write(std::filesystem::path const& folder) const;
    /// Marks the journal in `folder` committed, flushed; the error in words, or empty.
    static std::string markCommitted(std::filesystem::path const& folder);
    /// Marks the following journal in `folder` as one whose deciding journal is about to be marked committed.
    static std::string markDeciding(std::filesystem::path const& folder);
    /// Marks the deciding journal in `folder` as one that no following journal needs any more.
    static std::string markReleased(std::filesystem::path const& folder);
    /// Marks the deciding journal in `folder` as put right, kept only for its outcome.
    static std::string markSettled(std::filesystem::path const& folder);
    /// The journal in the staging folder open as `folder`, read only from a regular file of the user's own (not
    /// through a link). A journal of the first version, one that is not whole and one that names anything but plain
    /// names of the folders involved are unreadable.
    static JournalReading read(OwnEntry const& folder);
    /// As above, in the folder `folder` names, which must be the user's own too.
    static JournalReading read(std::filesystem::path const& folder);
    /// A new commit's identifier, unlike any other's.
    static std::string newCommitId();
  };

  /// What `CommitJournal::read` found.
  struct JournalReading
  {
    enum class State
    {
      Missing,    ///< no journal: the commit never began to put files in place
      Unreadable, ///< a journal that cannot be acted on; `problem` says why
      Read,
    };
    State state = State::Missing;
    std::optional<CommitJournal> journal;
    std::string problem; ///< "is not whole", "names \"../x\" as a file that a step replaces, …", …
  };
} // namespace Tarvonix::App
