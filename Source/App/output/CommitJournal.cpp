// SPDX-License-Identifier: Apache-2.0
#include "App/output/CommitJournal.h"

#include "App/output/EscapedText.h"
#include "App/output/FileOperations.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>

namespace Tarvonix::App
{
  namespace
  {
    using EscapedText::escaped;
    using EscapedText::unescaped;

    // Writes and parses the text journal that describes the steps of a commit in one staging
    // folder. `write` puts down the whole plan, closed by an "end" line, and the mark methods then
    // append single lines that record progress, so a journal must be written before it is marked.
    // `read` goes through the same lines in order, and hands out a journal only when the
    // structure, the names and the sequence of marks all hold; otherwise it returns a problem in
    // words.
    constexpr char const* g_firstLine = "tarvonix commit journal 3";
    /// Journals of the second version found the other journals of their commit by the paths of their "other" lines.
    constexpr char const* g_firstLineOfVersion2 = "tarvonix commit journal 2";
    /// Journals of the first version named every file by its absolute path.
    constexpr char const* g_firstLineOfVersion1 = "tarvonix commit journal 1";
    constexpr char const* g_endLine = "end";
    constexpr char const* g_committedLine = "committed";
    constexpr char const* g_decidingLine = "deciding";
    constexpr char const* g_releasedLine = "released";
    constexpr char const* g_settledLine = "settled";
    // Stands in an identity field for an absent identity, since the field itself has to be there
    // for the count to match.
    constexpr char const* g_none = "none";

    // `write` looks up the word for a value here and `read` the value for a word, so both
    // directions stay in step through this one table.
    constexpr std::pair<CommitJournal::Decision, char const*> g_decisionNames[] = {
        {CommitJournal::Decision::Own, "own"},
        {CommitJournal::Decision::Shared, "shared"},
        {CommitJournal::Decision::Decides, "decides"},
        {CommitJournal::Decision::Follows, "follows"},
    };
    /// A journal is a page of text: anything larger named so is not one, and is not read whole.
    constexpr std::uint64_t g_largestJournal = 1 << 20;

    // Splits at tabs and keeps empty fields: "a\t\tb" gives "a", "" and "b". There is at least one
    // field even for an empty line, so callers may use `fields[0]` unchecked. The views point into
    // the text behind `line`, which must outlive them.
    std::vector<std::string_view> fieldsOf(std::string_view line)
    {
      std::vector<std::string_view> fields;
      while (true)
      {
        std::size_t const tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
          return fields;
        line.remove_prefix(tab + 1);
      }
    }

    std::string identityField(std::optional<FileIdentity> const& identity)
    {
      return identity ? identity->text() : g_none;
    }

    /// An identity field: `identity` is set to the one it names, or reset for "none"; false for anything else.
    bool parseIdentity(std::string_view field, std::optional<FileIdentity>& identity)
    {
      if (field == g_none)
      {
        identity.reset();
        return true;
      }
      identity = FileIdentity::parse(field);
      return identity.has_value();
    }

    /// The name of an entry directly in a folder: no separator, not "." or "..", no NUL.
    bool plainName(std::string_view name)
    {
      return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
             name.find('\0') == std::string_view::npos;
    }

    /// What a name field holds: empty (with `problem` set) where it is not a name the step may act on.
    enum class Role
    {
      Target,
      Staged,
      Kept,
    };
    std::string parseName(std::string_view field, Role role, std::string& problem)
    {
      std::optional<std::string> name = unescaped(field);
      if (!name)
      {
        // Replaces a problem found earlier, whereas a refused name below is noted only when none
        // is set yet, so the first refused name is the one reported.
        problem = "is not whole";
        return {};
      }
      // Judged after unescaping, because the plain text is the name that a step would act on.
      bool sound = plainName(*name);
      // Staging folders have names that start so; a step that could target one might replace or
      // remove the folder that holds the journal itself.
      if (role == Role::Target)
        sound = sound && !name->starts_with(".tarvonix");
      else if (role == Role::Staged)
        sound = sound && *name != CommitJournal::g_fileName;
      else
        sound = sound && name->starts_with(CommitJournal::g_keptPrefix);
      if (!sound && problem.empty())
        problem = fmt::format("names \"{}\" as {}", escaped(*name),
                              role == Role::Target   ? "a file that a step replaces, which is not the name of a file "
                                                       "directly in the folder"
                              : role == Role::Staged ? "a staged file, which is not the name of a file directly in the "
                                                       "staging folder"
                                                     : "where a step keeps a copy, which is not the name of a copy "
                                                       "directly in the staging folder");
      return sound ? *name : std::string();
    }

    /// A step line; none where it is not one. A step that names anything but plain names sets `problem`.
    std::optional<CommitJournal::Step> parseStep(std::vector<std::string_view> const& fields, std::string& problem)
    {
      CommitJournal::Step step;
      // The count includes the leading word and the order is that of `write`: target, staged name,
      // staged identity, kept name, former identity. A change to one needs the same change in the
      // other.
      if (fields[0] == "move" && fields.size() == 6)
      {
        step.kind = CommitJournal::Kind::Move;
        step.target = parseName(fields[1], Role::Target, problem);
        step.staged = parseName(fields[2], Role::Staged, problem);
        step.kept = parseName(fields[4], Role::Kept, problem);
        // The staged file's identity is required, but `former` may be "none".
        if (!parseIdentity(fields[3], step.stagedIdentity) || !step.stagedIdentity ||
            !parseIdentity(fields[5], step.former))
          return std::nullopt;
        // Returned even when a name was refused and left empty; `problem` is set then, which keeps
        // `read` from handing out the journal.
        return step;
      }
      if (fields[0] == "remove" && fields.size() == 4)
      {
        step.kind = CommitJournal::Kind::Remove;
        step.target = parseName(fields[1], Role::Target, problem);
        step.kept = parseName(fields[2], Role::Kept, problem);
        // Unlike a move, a removal must say which file it is about, so "none" is refused here.
        if (!parseIdentity(fields[3], step.former) || !step.former)
          return std::nullopt;
        return step;
      }
      return std::nullopt;
    }
  } // namespace

  // Builds the text in memory, writes it under a temporary name, renames that to the journal's
  // name and flushes the folder. A run killed halfway therefore leaves no partly written text
  // under the name that `read` opens. The first failure ends the sequence and is returned in
  // words.
  std::string CommitJournal::write(std::filesystem::path const& folder) const
  {
    auto const named = std::find_if(std::begin(g_decisionNames), std::end(g_decisionNames),
                                    [this](auto const& entry) { return entry.first == decision; });
    // `Decision::Paths`, which `read` gives to version 2 journals, has no word in the table, so
    // such a journal cannot be written back.
    if (named == std::end(g_decisionNames))
      return fmt::format("cannot write {}: a journal of the earlier version is not written any more",
                         (folder / g_fileName).string());
    // Tabs and line breaks separate fields and lines here, so free text such as names and paths
    // goes through `escaped`.
    std::string text = fmt::format("{}\nprocess\t{}\ncommit\t{}\ndecision\t{}\n", g_firstLine, process,
                                   escaped(commit), named->second);
    for (std::filesystem::path const& other : others)
      text += fmt::format("other\t{}\n", escaped(other.string()));
    for (Step const& step : steps)
    {
      if (step.kind == Kind::Move)
        text += fmt::format("move\t{}\t{}\t{}\t{}\t{}\n", escaped(step.target), escaped(step.staged),
                            identityField(step.stagedIdentity), escaped(step.kept), identityField(step.former));
      else
        text +=
            fmt::format("remove\t{}\t{}\t{}\n", escaped(step.target), escaped(step.kept), identityField(step.former));
    }
    // Separates the plan from the marks: `read` accepts no marks before this line and no steps
    // after it.
    text += std::string(g_endLine) + "\n";

    std::filesystem::path const file = folder / g_fileName;
    std::filesystem::path const temporary = folder / g_temporaryName;
    if (std::string const why = FileOperations::writeOwnerOnly(temporary, text); !why.empty())
      return fmt::format("cannot write {}: {}", temporary.string(), why);
    if (std::string const why = FileOperations::renamed(temporary, file); !why.empty())
      return fmt::format("cannot write {}: {}", file.string(), why);
    // The rename changes an entry of the folder, so the folder is what has to be flushed for the
    // new name to last.
    if (std::string const why = FileOperations::flushToDisk(folder); !why.empty())
      return fmt::format("cannot write {}: {}", file.string(), why);
    return {};
  }

  namespace
  {
    // Adds a mark behind the "end" line and leaves the plan above untouched. The order of marks is
    // not checked here: one appended out of turn makes `read` refuse the whole journal.
    std::string appendMark(std::filesystem::path const& folder, char const* line)
    {
      std::filesystem::path const file = folder / CommitJournal::g_fileName;
      std::string const why = FileOperations::appendLine(file, line);
      return why.empty() ? why : fmt::format("cannot write {}: {}", file.string(), why);
    }
  } // namespace

  std::string CommitJournal::markCommitted(std::filesystem::path const& folder)
  {
    return appendMark(folder, g_committedLine);
  }

  std::string CommitJournal::markDeciding(std::filesystem::path const& folder)
  {
    return appendMark(folder, g_decidingLine);
  }

  std::string CommitJournal::markReleased(std::filesystem::path const& folder)
  {
    return appendMark(folder, g_releasedLine);
  }

  std::string CommitJournal::markSettled(std::filesystem::path const& folder)
  {
    return appendMark(folder, g_settledLine);
  }

  // Opens the folder and goes on only if it is the user's own; otherwise the journal counts as
  // unreadable, not as absent.
  JournalReading CommitJournal::read(std::filesystem::path const& folder)
  {
    OwnEntry const opened = OwnEntry::folder(folder);
    if (!opened.isOwn())
      return {JournalReading::State::Unreadable, std::nullopt, "is in a folder that " + opened.problem()};
    return read(opened);
  }

  // Parses in one pass: the plan up to "end", then the marks. A missing file returns the default
  // reading without a problem. Once a file is there the state is `Unreadable`, and it becomes
  // `Read` only at the very end, so each early return refuses the journal.
  JournalReading CommitJournal::read(OwnEntry const& folder)
  {
    JournalReading reading;
    OwnEntry const file = OwnEntry::fileIn(folder, g_fileName);
    if (file.missing())
      return reading;
    reading.state = JournalReading::State::Unreadable;
    if (!file.isOwn())
    {
      reading.problem = file.problem();
      return reading;
    }
    std::optional<std::string> const text = FileOperations::readOpenFile(file.descriptor(), g_largestJournal);
    if (!text)
    {
      reading.problem = "is not a file that can be read";
      return reading;
    }
    // These views point into `text`, which has to stay alive and unchanged until parsing is over.
    std::vector<std::string_view> lines;
    for (std::string_view rest = *text; !rest.empty();)
    {
      std::size_t const end = rest.find('\n');
      // The last line needs its line break too. A journal that ends in "end\ncommi" was cut off
      // during an append and is refused as a whole.
      if (end == std::string_view::npos)
      {
        reading.problem = "is not whole";
        return reading;
      }
      lines.push_back(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    CommitJournal journal;
    bool const current = !lines.empty() && lines.front() == g_firstLine;
    if (!current && !(!lines.empty() && lines.front() == g_firstLineOfVersion2))
    {
      reading.problem = !lines.empty() && lines.front() == g_firstLineOfVersion1
                            ? "was written by an earlier version of tarvonix, whose journals name files by paths "
                              "that may no longer lead to them"
                            : "is not a journal of tarvonix";
      return reading;
    }
    // Version 2 has no "decision" line, so the value is set here and `decided` starts out true.
    if (!current)
      journal.decision = Decision::Paths;
    bool ended = false;
    bool decided = !current; // a current journal says how its commit is decided
    std::string problem;
    for (std::size_t i = 1; i < lines.size(); ++i)
    {
      std::string_view const line = lines[i];
      std::vector<std::string_view> const fields = fieldsOf(line);
      bool sound = true;
      if (ended)
      {
        // Marks: "deciding" only on a following journal and only before "committed"; "released" and "settled"
        // only on a deciding journal, and nothing but "settled" after "settled".
        bool const decides = journal.decision == Decision::Decides;
        // Example for a following journal: "deciding" then "committed" is accepted, while
        // "committed" then "deciding" is refused.
        if (line == g_committedLine)
          sound = !journal.settled;
        else if (line == g_releasedLine)
          sound = decides && !journal.settled;
        else if (line == g_settledLine)
          sound = decides;
        else
          sound = line == g_decidingLine && journal.decision == Decision::Follows && !journal.committed;
        // A mark once seen stays set, so a repeated "committed" line reads like a single one.
        journal.committed = journal.committed || line == g_committedLine;
        journal.released = journal.released || line == g_releasedLine;
        journal.settled = journal.settled || line == g_settledLine;
        journal.deciding = journal.deciding || line == g_decidingLine;
      }
      else if (line == g_endLine)
        ended = true;
      else if (fields[0] == "process" && fields.size() == 2)
        sound =
            std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), journal.process).ec == std::errc();
      else if (fields[0] == "commit" && fields.size() == 2)
      {
        std::optional<std::string> commit = unescaped(fields[1]);
        sound = commit.has_value();
        // An undecodable id becomes empty and fails through `sound`; an id that decodes to nothing
        // is caught after the loop.
        journal.commit = commit.value_or("");
      }
      else if (fields[0] == "decision" && fields.size() == 2 && current && !decided)
      {
        auto const named = std::find_if(std::begin(g_decisionNames), std::end(g_decisionNames),
                                        [&fields](auto const& entry) { return fields[1] == entry.second; });
        // Once `decided` is true, another "decision" line no longer enters this branch, matches no
        // step either and is refused.
        sound = decided = named != std::end(g_decisionNames);
        if (sound)
          journal.decision = named->first;
      }
      else if (fields[0] == "other" && fields.size() == 2)
      {
        std::optional<std::string> other = unescaped(fields[1]);
        // Absolute paths only, as a relative one would depend on the working directory of the
        // process that reads the journal.
        sound = other && other->starts_with('/');
        if (sound)
          journal.others.emplace_back(*other);
      }
      else if (std::optional<Step> step = parseStep(fields, problem))
        journal.steps.push_back(std::move(*step));
      else
        sound = false;
      if (!sound)
      {
        reading.problem = "is not whole";
        return reading;
      }
    }
    // A refused name does not stop the loop, so a journal that is also incomplete is reported as
    // not whole, and the name is reported only for one that is otherwise complete.
    if (!ended || !decided || journal.commit.empty())
      reading.problem = "is not whole";
    else if (!problem.empty())
      reading.problem = problem;
    else
    {
      reading.state = JournalReading::State::Read;
      reading.journal = std::move(journal);
    }
    return reading;
  }

  // Joins four random values of eight hexadecimal digits each into 32 digits. Leading zeros are
  // kept, so 42 becomes "0000002a". The id is not empty, which `read` demands, and holds no
  // character that needs escaping in a tab-separated line.
  std::string CommitJournal::newCommitId()
  {
    std::random_device random;
    std::string id;
    for (int i = 0; i < 4; ++i)
      id += fmt::format("{:08x}", random());
    return id;
  }
} // namespace Tarvonix::App
