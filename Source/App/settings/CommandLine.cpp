// SPDX-License-Identifier: Apache-2.0
#include "App/settings/CommandLine.h"

#include "App/settings/UsageHints.h"

#include <algorithm>

namespace Tarvonix::App
{
  // Turns raw argument strings into options and positionals by checking them against a table of
  // declared options, and renders the same table as aligned help text. The parser walks the
  // arguments left to right, stores what it accepts in the parsed line and stops at the first
  // error, so a failed result still holds whatever was stored before it. Options are kept as
  // name/value pairs in the order given, which the lookups scan and the parser itself consults to
  // catch repeats. A short name is stored under its long name, so lookups take the long one.
  bool ParsedCommandLine::has(std::string_view name) const
  {
    return std::any_of(m_options.begin(), m_options.end(), [&](auto const& o) { return o.first == name; });
  }

  std::optional<std::string> ParsedCommandLine::value(std::string_view name) const
  {
    // Searching from the back lets the latest occurrence win. A flag yields an empty string rather
    // than nothing, because the parser stores "" for it.
    for (auto it = m_options.rbegin(); it != m_options.rend(); ++it)
      if (it->first == name)
        return it->second;
    return std::nullopt;
  }

  std::vector<std::string> ParsedCommandLine::values(std::string_view name) const
  {
    std::vector<std::string> result;
    for (auto const& [key, value] : m_options)
      if (key == name)
        result.push_back(value);
    return result;
  }

  namespace
  {
    /// The option whose short name `arg` is ("-h"); null when it is none.
    OptionSpec const* declaredShortOption(std::string const& arg, std::vector<OptionSpec> const& specs)
    {
      // Exactly two characters are required, so "-hv" is not split into two flags, and "--" stays
      // free to end the options.
      if (arg.size() != 2 || arg[0] != '-' || arg[1] == '-')
        return nullptr;
      auto const declared =
          std::find_if(specs.begin(), specs.end(), [&](OptionSpec const& s) { return s.shortName == arg[1]; });
      return declared == specs.end() ? nullptr : &*declared;
    }
  } // namespace

  ParseResult parseCommandLine(std::vector<std::string> const& args, std::vector<OptionSpec> const& specs)
  {
    ParseResult result;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
      std::string const& arg = args[i];
      OptionSpec const* const shortOption = optionsEnded ? nullptr : declaredShortOption(arg, specs);
      // An undeclared single-dash argument such as "-5" lands here as a positional, not as an
      // error. After "--" everything does, even a second "--".
      if (!shortOption && (optionsEnded || !arg.starts_with("--")))
      {
        result.line.addPositional(arg);
        continue;
      }
      if (arg == "--")
      {
        optionsEnded = true;
        continue;
      }
      std::string name = shortOption ? std::string(shortOption->name) : arg.substr(2);
      std::optional<std::string> inlineValue;
      // Only the first '=' splits, so "--set=a=b" gives the name "set" and the value "a=b".
      if (auto const eq = name.find('='); !shortOption && eq != std::string::npos)
      {
        inlineValue = name.substr(eq + 1);
        name.resize(eq);
      }
      auto const declared = std::find_if(specs.begin(), specs.end(), [&](OptionSpec const& s) { return s.name == name; });
      if (declared == specs.end())
      {
        std::string const next = inlineValue ? *inlineValue : i + 1 < args.size() ? args[i + 1] : std::string();
        result.error = "unknown option --" + name + UsageHints::forUnknownOption(name, next, specs);
        return result;
      }
      if (declared->metavar.empty())
      {
        if (inlineValue)
        {
          result.error = "option --" + name + " takes no value";
          return result;
        }
        // Flags leave before the repeat check below, so giving one twice is accepted and stores it
        // twice.
        result.line.add(name, "");
        continue;
      }
      if (!inlineValue)
      {
        if (i + 1 >= args.size())
        {
          result.error = "option --" + name + " expects a value (" + std::string(declared->metavar) + ")";
          return result;
        }
        // The next argument is consumed whatever it looks like: a value option followed by "--"
        // takes "--" as its value.
        inlineValue = args[++i];
      }
      // An empty value names no file, folder or setting: `--output ''` is a slip, not a request.
      if (inlineValue->empty())
      {
        result.error =
            "option --" + name + " expects a value (" + std::string(declared->metavar) + "), not an empty one";
        return result;
      }
      if (!declared->repeatable && result.line.has(name))
      {
        result.error = "option --" + name + " given more than once";
        return result;
      }
      result.line.add(name, *inlineValue);
    }
    return result;
  }

  std::string formatOptionHelp(std::vector<OptionSpec> const& specs)
  {
    std::vector<std::string> heads;
    std::size_t width = 0;
    for (OptionSpec const& s : specs)
    {
      std::string head =
          (s.shortName != '\0' ? std::string("-") + s.shortName + ", " : "") + "--" + std::string(s.name);
      if (!s.metavar.empty())
        head += " " + std::string(s.metavar);
      width = std::max(width, head.size());
      heads.push_back(std::move(head));
    }
    // Long help texts continue on further lines under the first, so the table stays readable in a terminal.
    constexpr std::size_t kLineWidth = 110;
    // With "--config FILE" as the widest head (13 characters), help starts after 4 + 13 + 2 = 19
    // columns.
    std::size_t const indent = 4 + width + 2;
    std::string text;
    for (std::size_t i = 0; i < specs.size(); ++i)
    {
      std::string help(specs[i].help);
      if (specs[i].repeatable)
        help += " (repeatable)";
      std::string line = "    " + heads[i] + std::string(width - heads[i].size() + 2, ' ');
      bool lineHasWords = false;
      for (std::string_view rest = help; !rest.empty();)
      {
        std::size_t const space = rest.find(' ');
        std::string_view const word = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        // The 1 counts the joining space. A word too long for any line is still placed whole,
        // because a line without words never breaks.
        if (lineHasWords && line.size() + 1 + word.size() > kLineWidth)
        {
          text += line + '\n';
          line = std::string(indent, ' ');
          lineHasWords = false;
        }
        line += (lineHasWords ? " " : "") + std::string(word);
        lineHasWords = true;
      }
      text += line + '\n';
    }
    return text;
  }
} // namespace Tarvonix::App
