// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// Puts a run's staged files in place all together or not at all. Each staged file is renamed onto its target (one
  /// rename, so that a reader sees the old file or the new one, never a part); the file it replaces is first kept
  /// under another name in a folder beside the staged file, and files that the commit removes are parked there too.
  /// When any step fails, every step before it is undone: the targets hold what they held before. What was kept is
  /// deleted once the commit is through.
  class FileCommit
  {
  public:
    /// `staged` replaces `target` (or becomes it); `staged` must lie on the target's file system, in a folder of its
    /// own where the replaced file can be kept meanwhile.
    void move(std::filesystem::path staged, std::filesystem::path target);
    /// `target` is removed by the commit; it is parked in `parking` (a folder on its file system) until then.
    void remove(std::filesystem::path target, std::filesystem::path parking);

    /// Flushes the staged files, checks that nothing stands in the way and carries out every step; the error in
    /// words, or empty. After an error the targets are as they were (or the error says which could not be put back).
    [[nodiscard]] std::string run();

  private:
    struct Step
    {
      std::filesystem::path from;   ///< the staged file; empty for a removal
      std::filesystem::path target;
      std::filesystem::path keepIn; ///< the folder where the target's former file waits until the commit is through
      std::filesystem::path keptAs; ///< where it waits, once it does
      bool keptByLink = false;      ///< a second name for it: the target itself still holds it
    };

    std::string checkBeforeMoving() const;
    /// Undoes the first `done` steps, newest first; what could not be undone, in words.
    std::string undo(std::size_t done) const;

    std::vector<Step> m_steps;
  };
} // namespace Tarvonix::App
