// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/output/FileDescriptor.h"

#include <filesystem>
#include <string>

namespace Tarvonix::App
{
  /// A folder or regular file that the user running this program made and nobody else can change: owned by this
  /// user, not writable by group or others, reached without following a link, as a run makes its staging folders and
  /// their records. Only such an entry is ever acted on by what a killed run left (the rule that version-control
  /// tools apply to a repository that someone else owns): in a shared folder another user may plant anything under
  /// the names a run uses. The check is made on the open descriptor, and the entry is read and acted on through it,
  /// so that nothing put under its name meanwhile counts.
  class OwnEntry
  {
  public:
    /// The folder that `path` names itself.
    static OwnEntry folder(std::filesystem::path const& path);
    /// The regular file `name` directly in the folder open as `folder`, opened for reading.
    static OwnEntry fileIn(OwnEntry const& folder, std::string const& name);

    /// Whether the entry is there, of the kind asked for and the user's own.
    bool isOwn() const { return m_problem.empty(); }
    /// Whether there is no entry of that name.
    bool missing() const { return m_missing; }
    /// Why the entry is not to be acted on ("belongs to another user (uid 4242)", "may be written by others than its
    /// owner (mode 0777)", "is a link", "is missing", …); empty when it is the user's own.
    std::string const& problem() const { return m_problem; }
    /// The open entry (also one that is not the user's, for a look at its lock); -1 where it could not be opened.
    int descriptor() const { return m_descriptor.get(); }

  private:
    /// Judges the entry open as `descriptor` (or the error of opening it, `openError`), which should be a folder or a
    /// regular file as `wantFolder` says.
    static OwnEntry judged(int descriptor, int openError, bool wantFolder);

    FileDescriptor m_descriptor;
    std::string m_problem;
    bool m_missing = false;
  };
} // namespace Tarvonix::App
