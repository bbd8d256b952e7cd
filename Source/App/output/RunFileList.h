// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/output/FileIdentity.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// The files one run put in its output folder, listed at the end of its "summary.txt" with what identifies each as
  /// written (its `FileIdentity` with a digest of its bytes) and whether it took the place of a file that was there
  /// before. The next run into the folder removes only what is provably that run's and nothing else: a listed file
  /// that still matches its record and replaced nothing.
  ///
  /// A file that belongs with another ends its line with "<TAB>part-of=<that file's name>".
  ///
  /// Above the files, the list names the run's inputs where they really are (links and ".." resolved), in the order
  /// given: the next run removes or replaces the files without leave only where it runs on the same inputs, so that a
  /// run of other inputs does not take away an earlier result unasked.
  ///
  /// The summary's last line ("  summary.txt<TAB>blake2b=…") holds a digest of every byte before it, so that a list
  /// written or changed by anything but `tarvonix` is told apart (`intact`): such a list removes nothing.
  class RunFileList
  {
  public:
    /// The name of the summary file whose end holds the list.
    static constexpr char const* g_summaryName = "summary.txt";

    struct Entry
    {
      std::string name;                    ///< a plain file name in the folder
      std::optional<FileIdentity> written; ///< what the run wrote under it; none where the list does not say
      bool replacedAFile = false;          ///< it took the place of a file that was there before (an input, a user's)
      /// The file it belongs with (a MetaImage data file names its header), with which it is kept or removed; empty
      /// for a file that stands alone.
      std::string partOf;
    };

    /// When the run wrote the list ("2026-12-14 20:07:10 UTC"); empty where it does not say.
    std::string written;
    std::vector<Entry> entries;
    /// The inputs of the run that wrote the list, each where it really is; none where the list does not say (one
    /// written before lists held them).
    std::optional<std::vector<std::string>> inputs;
    /// Whether the summary is as `tarvonix` wrote it (its own digest agrees with its bytes) and, where read with
    /// `readOwn`, the user's own.
    bool intact = false;
    /// Why a list read with `readOwn` proves nothing whatever its digest says ("belongs to another user (uid 4242)",
    /// "may be written by others than its owner (mode 0666)"); empty for the user's own, and where there is no
    /// summary that is a regular file (a link is not read).
    std::string untrusted;

    /// The section that ends a summary: the run's `inputs` (where given), the heading with `written`, a line per
    /// entry, and the summary's own line with the digest of `summaryText` followed by everything before that line.
    /// Names are escaped (`EscapedText`), so that one with a line break or a tab is listed like any other.
    static std::string section(std::string const& summaryText, std::string const& written,
                               std::vector<Entry> const& entries,
                               std::optional<std::vector<std::string>> const& inputs = std::nullopt);
    /// How a list names an input given as `input`: where it really is, links and ".." resolved, for the part that
    /// exists.
    static std::string inputKey(std::filesystem::path const& input);
    /// Whether the list was written by a run of `inputs` (in that order), as `inputKey` names them.
    bool isOfInputs(std::vector<std::filesystem::path> const& inputs) const;
    /// The list at the end of the summary file `summary`: none when it has no such section, or when `summary` is not
    /// a regular file (a link is not followed). Only plain names of entries in the summary's own folder are taken (no
    /// separator, no "." or "..", no hidden name), and only as `section` writes them (escaped, so that a control
    /// character in the list itself is not a name's).
    static RunFileList read(std::filesystem::path const& summary);
    /// The list in the summary of `folder` as proof of what an earlier run wrote there: only a summary that the user
    /// running this program made and nobody else can change (`OwnEntry`) proves anything, since its digest anyone can
    /// compute. Another summary is read for the names it lists but is not `intact`, and `untrusted` says why.
    static RunFileList readOwn(std::filesystem::path const& folder);
    /// The entry of `name`, or null.
    Entry const* find(std::string const& name) const;

  private:
    /// The list in the summary text `text`; empty where there is none.
    static RunFileList parsed(std::optional<std::string> const& text);
  };
} // namespace Tarvonix::App
