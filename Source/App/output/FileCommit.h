// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/output/CommitJournal.h"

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
  /// flushed, and once all steps are through the commit is marked committed: a commit cut short by a kill can be put
  /// right by a later run (`CommitRecovery`). Where putting back fails, the kept copies stay (`keptCopies`).
  ///
  /// Staging folders of one commit agree whether it is through without trusting a path to one another, also after one
  /// of them was moved: on one file system they share one decision record (`CommitDecision`), marked in one write.
  /// Across file systems the journal of one folder (`decideIn`) decides: the others are marked "deciding" before it is
  /// marked committed and committed after, so that only a kill in that instant leaves them to look for it; once they
  /// are, it is marked released, and until then its recovery keeps its outcome for them.
  class FileCommit
  {
  public:
    /// `staged` replaces `target` (or becomes it); `staged` must lie in a folder of its own inside the target's folder
    /// (so on its file system), where the replaced file can be kept meanwhile.
    void move(std::filesystem::path staged, std::filesystem::path target);
    /// `target` is removed by the commit; it is parked in `parking` (a folder inside the target's folder) until then.
    void remove(std::filesystem::path target, std::filesystem::path parking);
    /// The staging folder whose journal decides for the others where they share no decision record: the one that a
    /// run recovering them all visits last, so that the others still find it (by default the last one).
    void decideIn(std::filesystem::path staging) { m_deciding = std::move(staging); }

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
    /// Chooses where each former file waits, takes the identities and writes the journals with their decision; the
    /// error, or empty.
    std::string writeJournal();
    /// Marks the commit through, in the order that `m_decisions` asks for.
    void markCommitted() const;
    /// Undoes the first `done` steps, newest first; what could not be undone, in words.
    std::string undo(std::size_t done) const;

    std::vector<Step> m_steps;
    std::filesystem::path m_deciding;
    /// How each staging folder's journal is marked, in the order of `stagingFolders`.
    std::vector<CommitJournal::Decision> m_decisions;
    bool m_keptCopies = false;
  };
} // namespace Tarvonix::App
