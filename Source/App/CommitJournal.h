// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "FileIdentity.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// What one commit of staged files does, written into every staging folder that holds files of it before its first
  /// rename and flushed to the disk, so that a commit cut short (the process killed, the power gone) can be undone by
  /// a later run (`CommitRecovery`). Each step names the files it moves with their identities, so that what stands
  /// where tells whether the step was taken. Once every step is through, the journal is marked committed.
  struct CommitJournal
  {
    enum class Kind
    {
      Move,   ///< a staged file renamed onto its target
      Remove, ///< a target parked in a staging folder, to be deleted
    };

    struct Step
    {
      Kind kind = Kind::Move;
      std::filesystem::path target;
      std::filesystem::path staged;               ///< the staged file of a move; empty for a removal
      std::optional<FileIdentity> stagedIdentity; ///< the staged file's identity (a move)
      /// Where the target's former file waits meanwhile: a second name of it, or the parked file of a removal. Set
      /// for every step, so that its folder is the staging folder the step belongs to.
      std::filesystem::path kept;
      std::optional<FileIdentity> former; ///< the target's entry before the commit; none where there was none
    };

    /// The file name of the journal in a staging folder.
    static constexpr char const* g_fileName = ".tarvonix-journal";

    long process = 0; ///< the process that committed
    std::vector<Step> steps;
    bool committed = false;

    /// Writes the journal into `folder` (through a temporary name, renamed when flushed, with the folder flushed
    /// after), so that it is there whole or not at all; the error in words, or empty.
    std::string write(std::filesystem::path const& folder) const;
    /// Marks the journal in `folder` committed, flushed; the error in words, or empty.
    static std::string markCommitted(std::filesystem::path const& folder);
    /// The journal in `folder`; none when there is none or it is not whole.
    static std::optional<CommitJournal> read(std::filesystem::path const& folder);
    /// The staging folders that hold files of the steps, in the order they first appear.
    std::vector<std::filesystem::path> folders() const;
  };
} // namespace Tarvonix::App
