// SPDX-License-Identifier: Apache-2.0
#include "CommitJournal.h"

#include "FileOperations.h"

#include "TarvonixCore/Filesystem.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>

namespace Tarvonix::App
{
  namespace
  {
    // Turns a commit's steps into a small text file and back, so that a later run can tell what
    // was to be moved where. The file is a first line, a process line, one tab-separated line per
    // step and an end line, with a committed line appended after it later. Writing escapes the
    // paths, and reading reverses that and gives back nothing at all as soon as one line does not
    // fit. A folder's journal has to be written before it is marked committed, since the mark
    // counts only after the end line.
    constexpr char const* g_firstLine = "tarvonix commit journal 1";
    constexpr char const* g_endLine = "end";
    constexpr char const* g_committedLine = "committed";
    constexpr char const* g_none = "none";
    /// The journal is written under this name first, and renamed once it is on the disk whole.
    constexpr char const* g_temporaryName = ".tarvonix-journal.new";

    /// A path as one field: tabs, line breaks and other control characters (which file names may hold) escaped.
    std::string escaped(std::string const& text)
    {
      std::string out;
      for (char c : text)
      {
        // The cast to unsigned matters: where char is signed, bytes of 0x80 and above would be
        // negative and pass the test below 0x20, which would break up UTF-8 names. As it is they
        // go through unchanged. A tab in a name becomes the four characters \x09, so it can't be
        // taken for a field separator.
        auto const byte = static_cast<unsigned char>(c);
        if (c == '\\')
          out += "\\\\";
        else if (byte < 0x20 || byte == 0x7f)
          out += fmt::format("\\x{:02x}", byte);
        else
          out += c;
      }
      return out;
    }

    // The inverse of escaped. It is strict: a backslash that starts neither a doubled backslash
    // nor \x with two hex digits makes the whole field invalid.
    std::optional<std::string> unescaped(std::string_view text)
    {
      std::string out;
      for (std::size_t i = 0; i < text.size(); ++i)
      {
        if (text[i] != '\\')
        {
          out += text[i];
          continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\')
        {
          out += '\\';
          ++i;
          continue;
        }
        unsigned value = 0;
        // An escape takes four characters, so i + 3 must still be inside the text. Comparing the
        // end pointer makes sure that both digits were read: for \x9z the parse stops after the 9
        // and the field is refused.
        if (i + 3 >= text.size() || text[i + 1] != 'x' ||
            std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16).ptr != text.data() + i + 4)
          return std::nullopt;
        out += static_cast<char>(value);
        // Skips three characters here; the loop's own increment skips the fourth.
        i += 3;
      }
      return out;
    }

    // Splits at every tab and keeps empty fields, so even an empty line gives one field and
    // callers may read fields[0] unchecked. The views point into the caller's line and are good
    // only until that line changes.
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

    // Only absolute paths are accepted; an empty or relative one makes the step invalid.
    std::optional<std::filesystem::path> parsePath(std::string_view field)
    {
      std::optional<std::string> text = unescaped(field);
      if (!text || text->empty() || text->front() != '/')
        return std::nullopt;
      return std::filesystem::path(*text);
    }

    // Reads the field order that write puts out, and the exact field count is part of the match. A
    // move must name its staged file's identity but may have "none" as its former one, for a
    // target that did not exist. A removal must have a former identity, since there has to be
    // something to remove.
    std::optional<CommitJournal::Step> parseStep(std::vector<std::string_view> const& fields)
    {
      CommitJournal::Step step;
      if (fields[0] == "move" && fields.size() == 6)
      {
        auto target = parsePath(fields[1]), staged = parsePath(fields[2]), kept = parsePath(fields[4]);
        if (!target || !staged || !kept || !parseIdentity(fields[3], step.stagedIdentity) || !step.stagedIdentity ||
            !parseIdentity(fields[5], step.former))
          return std::nullopt;
        step.kind = CommitJournal::Kind::Move;
        step.target = *target;
        step.staged = *staged;
        step.kept = *kept;
        return step;
      }
      if (fields[0] == "remove" && fields.size() == 4)
      {
        auto target = parsePath(fields[1]), kept = parsePath(fields[2]);
        if (!target || !kept || !parseIdentity(fields[3], step.former) || !step.former)
          return std::nullopt;
        step.kind = CommitJournal::Kind::Remove;
        step.target = *target;
        step.kept = *kept;
        return step;
      }
      return std::nullopt;
    }
  } // namespace

  std::string CommitJournal::write(std::filesystem::path const& folder) const
  {
    std::string text = fmt::format("{}\nprocess\t{}\n", g_firstLine, process);
    for (Step const& step : steps)
    {
      if (step.kind == Kind::Move)
        text += fmt::format("move\t{}\t{}\t{}\t{}\t{}\n", escaped(step.target.string()), escaped(step.staged.string()),
                            identityField(step.stagedIdentity), escaped(step.kept.string()),
                            identityField(step.former));
      else
        text += fmt::format("remove\t{}\t{}\t{}\n", escaped(step.target.string()), escaped(step.kept.string()),
                            identityField(step.former));
    }
    // Without this line read refuses the journal, so a text that was cut off is never taken for a
    // shorter commit.
    text += std::string(g_endLine) + "\n";

    std::filesystem::path const file = folder / g_fileName;
    std::filesystem::path const temporary = folder / g_temporaryName;
    if (std::string const why = Filesystem::File(temporary).write({ByteBufferView(std::string_view(text))});
        !why.empty())
      return fmt::format("cannot write {}: {}", temporary.string(), why);
    // The order matters: the contents are flushed before the rename, so that the final name can't
    // come to stand for a file whose data never reached the disk. The folder is flushed last,
    // because the rename is a change to the folder.
    if (std::string const why = FileOperations::flushToDisk(temporary); !why.empty())
      return fmt::format("cannot write {}: {}", temporary.string(), why);
    if (std::string const why = FileOperations::renamed(temporary, file); !why.empty())
      return fmt::format("cannot write {}: {}", file.string(), why);
    if (std::string const why = FileOperations::flushToDisk(folder); !why.empty())
      return fmt::format("cannot write {}: {}", file.string(), why);
    return {};
  }

  std::string CommitJournal::markCommitted(std::filesystem::path const& folder)
  {
    std::filesystem::path const file = folder / g_fileName;
    {
      // Opened for appending, so the steps already on the disk are not rewritten.
      std::ofstream out(file, std::ios::binary | std::ios::app);
      out << g_committedLine << '\n';
      // Closing pushes out what the stream still buffers, so a write error may show only now; the
      // test has to come after it.
      out.close();
      if (!out)
        return "cannot write " + file.string();
    }
    if (std::string const why = FileOperations::flushToDisk(file); !why.empty())
      return fmt::format("cannot write {}: {}", file.string(), why);
    return {};
  }

  std::optional<CommitJournal> CommitJournal::read(std::filesystem::path const& folder)
  {
    std::ifstream in(folder / g_fileName, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != g_firstLine)
      return std::nullopt;
    CommitJournal journal;
    bool ended = false;
    while (std::getline(in, line))
    {
      std::vector<std::string_view> const fields = fieldsOf(line);
      // After the end line only the committed line may follow. Seeing it twice is harmless, as it
      // sets the same flag again.
      if (ended)
      {
        if (line != g_committedLine)
          return std::nullopt;
        journal.committed = true;
      }
      else if (line == g_endLine)
        ended = true;
      else if (fields[0] == "process" && fields.size() == 2)
      {
        if (std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), journal.process).ec != std::errc())
          return std::nullopt;
      }
      else if (std::optional<Step> step = parseStep(fields))
        journal.steps.push_back(std::move(*step));
      else
        return std::nullopt;
    }
    if (!ended)
      return std::nullopt;
    return journal;
  }

  std::vector<std::filesystem::path> CommitJournal::folders() const
  {
    std::vector<std::filesystem::path> folders;
    // A linear search instead of a set, to keep the order of first appearance: kept files in /b,
    // /a and /b give /b, /a.
    for (Step const& step : steps)
      if (std::find(folders.begin(), folders.end(), step.kept.parent_path()) == folders.end())
        folders.push_back(step.kept.parent_path());
    return folders;
  }
} // namespace Tarvonix::App
