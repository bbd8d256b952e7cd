// SPDX-License-Identifier: Apache-2.0
#include "App/output/CommitDecision.h"

#include "App/output/FileOperations.h"

#include <fmt/format.h>

#include <unistd.h>

namespace Tarvonix::App
{
  namespace
  {
    // Keeps the verdict on one commit in a small text file that several folders name through hard
    // links, so that a line appended through one name is read through each of them. `share` makes
    // the record and its names, `markCommitted` appends the verdict, and `read` compares the
    // content with a header rebuilt from the commit id. Writer and reader both use `header`, so
    // changing its text makes existing records unreadable.
    constexpr char const* g_decisionFirstLine = "tarvonix commit decision 1";
    constexpr char const* g_decisionCommittedLine = "committed";
    constexpr std::uint64_t g_largestRecord = 4096;

    std::string header(std::string const& commit)
    {
      return fmt::format("{}\ncommit\t{}\n", g_decisionFirstLine, commit);
    }
  } // namespace

  bool CommitDecision::share(std::vector<std::filesystem::path> const& folders, std::string const& commit,
                             std::string& error)
  {
    error.clear();
    // False with an empty `error`, as when linking fails: no shared record, but no failure to
    // report. A write or flush failure fills `error`.
    if (folders.empty())
      return false;
    std::filesystem::path const first = folders.front() / g_fileName;
    if (std::string const why = FileOperations::writeOwnerOnly(first, header(commit)); !why.empty())
    {
      error = fmt::format("cannot write {}: {}", first.string(), why);
      return false;
    }
    std::vector<std::filesystem::path> named = {first};
    for (std::size_t i = 1; i < folders.size(); ++i)
    {
      std::filesystem::path const second = folders[i] / g_fileName;
      if (::link(first.c_str(), second.c_str()) != 0)
      {
        // Another file system, or one without hard links: the journals agree by the order of their marks instead.
        for (std::filesystem::path const& made : named)
          ::unlink(made.c_str());
        return false;
      }
      named.push_back(second);
    }
    // The new names reach the disk with their folders, before the journals that rely on them.
    for (std::filesystem::path const& folder : folders)
      if (std::string const why = FileOperations::flushToDisk(folder); !why.empty())
      {
        error = fmt::format("cannot write {}: {}", (folder / g_fileName).string(), why);
        return false;
      }
    return true;
  }

  std::string CommitDecision::markCommitted(std::filesystem::path const& folder)
  {
    std::filesystem::path const file = folder / g_fileName;
    std::string const why = FileOperations::appendLine(file, g_decisionCommittedLine);
    return why.empty() ? why : fmt::format("cannot write {}: {}", file.string(), why);
  }

  CommitDecision::Reading CommitDecision::read(OwnEntry const& folder, std::string const& commit)
  {
    OwnEntry const file = OwnEntry::fileIn(folder, g_fileName);
    if (!file.isOwn())
      return {std::nullopt, file.problem()};
    std::optional<std::string> const text = FileOperations::readOpenFile(file.descriptor(), g_largestRecord);
    std::string const expected = header(commit);
    // The header ends with a line break after the id, so a record of commit "abc" does not pass
    // for one of commit "ab".
    if (!text || !text->starts_with(expected))
      return {std::nullopt, "is not the record of its commit"};
    // What follows the header must be nothing or exactly one "committed" line. A mark cut short
    // while being appended, such as "commi", gives no answer rather than "not committed".
    std::string_view const marks = std::string_view(*text).substr(expected.size());
    if (marks.empty())
      return {false, {}};
    if (marks == std::string(g_decisionCommittedLine) + "\n")
      return {true, {}};
    return {std::nullopt, "is not whole"};
  }
} // namespace Tarvonix::App
