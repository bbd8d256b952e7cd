// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "CommitJournal.h"

#include <filesystem>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// Puts a run's staged files in place all together or not at all. Each staged file is renamed onto its target (one
  /// rename, so that a reader sees the old file or the new one, never a part); the file it replaces is first kept
  /// under another name in the staging folder of the staged file, and files that the commit removes are parked there
  /// too. When any step fails, every step before it is undone: the targets hold what they held before. What was kept
  /// is deleted once the commit is through.
  ///
  /// Before the first rename a `CommitJournal` of its steps is written into each staging folder involved and
  /// flushed, and once all steps are through it is marked committed: a commit cut short by a kill can be put right
  /// by a later run (`CommitRecovery`). Where putting back fails, the kept copies stay (`keptCopies`).
  class FileCommit
  {
  public:
    /// `staged` replaces `target` (or becomes it); `staged` must lie in a folder of its own inside the target's folder
    /// (so on its file system), where the replaced file can be kept meanwhile.
    void move(std::filesystem::path staged, std::filesystem::path target);
    /// `target` is removed by the commit; it is parked in `parking` (a folder inside the target's folder) until then.
    void remove(std::filesystem::path target, std::filesystem::path parking);

    /// Flushes the staged files, checks that nothing stands in the way, writes the journal and carries out every
    /// step; the error in words, or empty. After an error the targets are as they were, or the error says which
    /// could not be put back and where the copies are kept.
    [[nodiscard]] std::string run();
    /// Whether a failed `run` could not put everything back: its staging folders hold the only copies of files it
    /// replaced, and must stay.
    bool keptCopies() const { return m_keptCopies; }

  private:
    struct Step
    {
      std::filesystem::path from;   ///< the staged file; empty for a removal
      std::filesystem::path target;
      std::filesystem::path keepIn; ///< the folder where the target's former file waits until the commit is through
      std::filesystem::path keptAs; ///< where it waits (chosen before the first step)
      bool kept = false;            ///< the former file waits there now
      bool keptByLink = false;      ///< as a second name for it: the target itself still holds it
      std::optional<FileIdentity> fromIdentity;
      std::optional<FileIdentity> former;
    };

    std::string checkBeforeMoving() const;
    /// The staging folders that the steps keep files in, in the order they first appear.
    std::vector<std::filesystem::path> stagingFolders() const;
    /// Chooses where each former file waits, takes the identities and writes the journal; the error, or empty.
    std::string writeJournal();
    /// Undoes the first `done` steps, newest first; what could not be undone, in words.
    std::string undo(std::size_t done) const;

    std::vector<Step> m_steps;
    bool m_keptCopies = false;
  };
} // namespace Tarvonix::App
