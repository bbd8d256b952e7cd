// SPDX-License-Identifier: Apache-2.0
#include "App/output/RunFileList.h"

#include "App/output/EscapedText.h"
#include "App/output/FileOperations.h"
#include "App/output/OwnEntry.h"

#include "TarvonixCore/Cryptography.h"

#include <fmt/format.h>

#include <algorithm>

namespace Tarvonix::App
{
  namespace
  {
    // Writes the list of a run's files that ends a summary, and reads it back. `section` builds
    // the text and closes it with `sealLine`; `read` and `readOwn` get a summary's text in
    // different ways and hand it to `parsed`, which looks for the last heading, takes the inputs
    // above it and the entries below, and recomputes the seal line to set `intact`. `isOfInputs`
    // and `find` then query the result. Writer and reader share the prefix and field constants, so
    // after a change to one, lists already on disk are no longer read in full.
    constexpr char const* g_indent = "  ";
    constexpr std::string_view g_headingStart = "Files of this run";
    constexpr std::string_view g_writtenPrefix = ", written ";
    // Has to begin with " (", since `parsed` ends the written time at the first such pair.
    constexpr char const* g_headingEnd =
        " (a later run of the same inputs into this folder removes those it finds as written here, unless they took "
        "the place of another file; a run of other inputs replaces or removes them only with --overwrite):";
    constexpr std::string_view g_inputsHeading = "Inputs of this run, where they are:";
    constexpr std::string_view g_replacedField = " replaced=yes";
    constexpr std::string_view g_partOfField = "\tpart-of=";
    constexpr std::string_view g_sealField = "blake2b=";
    /// A summary is a page of text: anything larger named so is not one, and is not read whole.
    constexpr std::uint64_t g_largestSummary = 16 << 20;

    bool listable(std::string const& name)
    {
      return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // names would be refused.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      });
    }

    /// The name that the escaped field `field` of a list gives, where it is a plain name of an entry in the summary's
    /// own folder (no separator, no "." or "..", no hidden name); none otherwise. A list holds no control character
    /// but those it escapes.
    std::optional<std::string> plainName(std::string_view field)
    {
      // Control characters are looked for in the raw field, before unescaping, because the name it
      // stands for may rightly hold a tab or a line break.
      std::optional<std::string> name = listable(std::string(field)) ? EscapedText::unescaped(field) : std::nullopt;
      if (!name || name->empty() || name->front() == '.' || name->find('/') != std::string::npos)
        return std::nullopt;
      return name;
    }

    // Used for writing and for checking, so both sides agree on the format down to the closing
    // newline.
    std::string sealLine(std::string const& textBefore)
    {
      return fmt::format("{}{}\t{}{}\n", g_indent, RunFileList::g_summaryName, g_sealField,
                         Cryptography::ContentDigest::of(ByteBufferView(std::string_view(textBefore))));
    }

    // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    std::vector<std::string> linesOf(std::string const& text)
    {
      std::vector<std::string> lines;
      std::size_t start = 0;
      while (start < text.size())
      {
        std::size_t const end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
      }
      return lines;
    }
  } // namespace

  std::string RunFileList::section(std::string const& summaryText, std::string const& written,
                                   std::vector<Entry> const& entries,
                                   std::optional<std::vector<std::string>> const& inputs)
  {
    std::string text = "\n";
    if (inputs)
    {
      text += std::string(g_inputsHeading) + "\n";
      for (std::string const& input : *inputs)
        text += g_indent + EscapedText::escaped(input) + "\n";
    }
    text += fmt::format("{}{}{}{}\n", g_headingStart, g_writtenPrefix, written, g_headingEnd);
    for (Entry const& entry : entries)
    {
      // The summary cannot be listed with a digest of itself; `sealLine` adds its line at the end.
      if (entry.name.empty() || entry.name == g_summaryName)
        continue;
      // Escaped, so that a name with a line break or a tab is listed on its line like any other.
      text += g_indent + EscapedText::escaped(entry.name);
      if (entry.written)
        text += "\t" + entry.written->text() + (entry.replacedAFile ? std::string(g_replacedField) : "");
      // Like the replaced mark, this is written only after an identity; an entry without one is a
      // bare name on its line.
      if (entry.written && !entry.partOf.empty())
        text += std::string(g_partOfField) + EscapedText::escaped(entry.partOf);
      text += "\n";
    }
    // The digest covers `summaryText` and the section so far, so the caller must put the section
    // directly after exactly that text, or `parsed` will not find it intact.
    return text + sealLine(summaryText + text);
  }

  std::string RunFileList::inputKey(std::filesystem::path const& input)
  {
    std::error_code error;
    std::filesystem::path key = std::filesystem::weakly_canonical(std::filesystem::absolute(input, error), error);
    // Where links cannot be resolved, the key is the absolute path with "." and ".." removed by
    // text alone.
    if (error)
      key = std::filesystem::absolute(input, error).lexically_normal();
    return key.string();
  }

  bool RunFileList::isOfInputs(std::vector<std::filesystem::path> const& given) const
  {
    // A list that names no inputs matches no run, not even one given none.
    if (!inputs || inputs->size() != given.size())
      return false;
    for (std::size_t i = 0; i < given.size(); ++i)
      if ((*inputs)[i] != inputKey(given[i]))
        return false;
    return true;
  }

  RunFileList RunFileList::read(std::filesystem::path const& summary)
  {
    return parsed(FileOperations::readRegularFile(summary, g_largestSummary));
  }

  RunFileList RunFileList::readOwn(std::filesystem::path const& folder)
  {
    // Judged and read through one descriptor, so that nothing put under the name meanwhile counts. What is no
    // regular file (a link among them) holds no list at all, as for `read`.
    OwnEntry const summary = OwnEntry::fileIn(OwnEntry::folder(folder), g_summaryName);
    // An entry that is open but not the user's own is still read, so that its names are known.
    std::optional<std::string> const text =
        summary.descriptor() < 0 ? std::nullopt : FileOperations::readOpenFile(summary.descriptor(), g_largestSummary);
    RunFileList list = parsed(text);
    // Overrides what `parsed` found, since a matching digest does not show who wrote the text.
    if (text && !summary.isOwn())
    {
      list.intact = false;
      list.untrusted = summary.problem();
    }
    return list;
  }

  RunFileList RunFileList::parsed(std::optional<std::string> const& text)
  {
    RunFileList list;
    if (!text)
      return list;
    std::vector<std::string> const lines = linesOf(*text);
    // The last section counts: a summary may quote another.
    auto const heading = std::find_if(lines.rbegin(), lines.rend(),
                                      [](std::string const& line) { return line.starts_with(g_headingStart); });
    if (heading == lines.rend())
      return list;
    std::string_view const headingLine = *heading;
    if (std::size_t const at = headingLine.find(g_writtenPrefix); at != std::string_view::npos)
    {
      std::string_view const rest = headingLine.substr(at + g_writtenPrefix.size());
      list.written = rest.substr(0, rest.find(" ("));
    }
    // The inputs stand right above the heading, under their own.
    auto inputsEnd = std::next(heading);
    // Reverse iterators move up the file here: past the indented lines to the first that is not,
    // which must be the inputs heading.
    while (inputsEnd != lines.rend() && inputsEnd->starts_with(g_indent))
      ++inputsEnd;
    if (inputsEnd != lines.rend() && *inputsEnd == g_inputsHeading)
    {
      std::vector<std::string> inputs;
      // Stepping back from there moves down the file, so the inputs come out in the order written,
      // which `isOfInputs` relies on.
      for (auto line = std::prev(inputsEnd); line != heading; --line)
        if (std::optional<std::string> input = EscapedText::unescaped(
                std::string_view(*line).substr(std::char_traits<char>::length(g_indent))))
          inputs.push_back(std::move(*input));
      list.inputs = std::move(inputs);
    }
    // `base()` of the reverse iterator is the line just below the heading; the entries end at the
    // first line without the indent.
    for (auto line = heading.base(); line != lines.end() && line->starts_with(g_indent); ++line)
    {
      std::string const body = line->substr(std::char_traits<char>::length(g_indent));
      std::size_t const tab = body.find('\t');
      // Names are written with their tabs escaped, so the first raw tab ends the name; with no
      // tab, the whole body is the name.
      std::optional<std::string> name = plainName(std::string_view(body).substr(0, tab));
      if (!name)
        continue;
      Entry entry{std::move(*name), std::nullopt, false, {}};
      if (tab != std::string::npos)
      {
        std::string_view record = std::string_view(body).substr(tab + 1);
        // Fields are taken off from the end, in the reverse of the order `section` writes them:
        // part-of, then the replaced mark. What is left must be the bare identity.
        if (std::size_t const partOf = record.find(g_partOfField); partOf != std::string_view::npos)
        {
          entry.partOf = plainName(record.substr(partOf + g_partOfField.size())).value_or(std::string());
          record = record.substr(0, partOf);
        }
        if (record.ends_with(g_replacedField))
        {
          entry.replacedAFile = true;
          record.remove_suffix(g_replacedField.size());
        }
        entry.written = FileIdentity::parse(record);
      }
      // The seal line is indented like an entry and is read as one named "summary.txt"; it is
      // dropped here.
      if (entry.name != g_summaryName)
        list.entries.push_back(std::move(entry));
    }
    // Intact: the last line seals every byte before it.
    std::size_t const lastLine = text->rfind('\n', text->size() >= 2 ? text->size() - 2 : 0);
    // The search starts before the final newline, so it finds the one that ends the line above: in
    // "x\ny\n" it starts at 2, finds 1, and the last line starts at 2.
    std::size_t const sealStart = lastLine == std::string::npos ? 0 : lastLine + 1;
    // The rest of the text must equal the recomputed line exactly, so even a blank line added at
    // the end makes the list not intact.
    list.intact = text->ends_with('\n') && text->compare(sealStart, std::string::npos, sealLine(text->substr(0, sealStart))) == 0;
    return list;
  }

  // Gives the first entry of exactly that name; the pointer leads into `entries` and holds only
  // while that vector is unchanged.
  RunFileList::Entry const* RunFileList::find(std::string const& name) const
  {
    auto const it = std::find_if(entries.begin(), entries.end(), [&name](Entry const& e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
  }
} // namespace Tarvonix::App
