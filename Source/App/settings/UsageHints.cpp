// SPDX-License-Identifier: Apache-2.0
#include "App/settings/UsageHints.h"

#include "TarvonixCore/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace Tarvonix::App::UsageHints
{
  std::size_t editDistance(std::string_view a, std::string_view b)
  {
    std::string const x = String::toLower(a);
    std::string const y = String::toLower(b);
    std::vector<std::size_t> row(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j)
      row[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i)
    {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= y.size(); ++j)
      {
        std::size_t const above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[y.size()];
  }

  std::string shellWord(std::string const& text)
  {
    return text.find_first_of(" \t") == std::string::npos ? text : "'" + text + "'";
  }

  std::vector<std::string> nearestNames(std::string_view wanted, std::vector<std::string> const& candidates)
  {
    if (wanted.empty())
      return {};
    std::size_t const tolerated = std::max<std::size_t>(2, wanted.size() / 3);
    std::vector<std::pair<std::size_t, std::string>> scored;
    for (std::string const& name : candidates)
    {
      std::size_t const dot = name.rfind('.');
      // The part after the last dot counts as much as the whole: a prefix left out is no slip of the name.
      std::size_t distance = editDistance(wanted, name);
      if (dot != std::string::npos)
        distance = std::min(distance, editDistance(wanted, std::string_view(name).substr(dot + 1)));
      if (distance <= tolerated)
        scored.emplace_back(distance, name);
    }
    std::sort(scored.begin(), scored.end());
    // A name that matches but for case stands alone; else those about as near as the nearest.
    std::size_t const reach = scored.empty() || scored.front().first == 0 ? 0 : scored.front().first + 1;
    std::vector<std::string> nearest;
    for (std::size_t i = 0; i < scored.size() && i < 3 && scored[i].first <= reach; ++i)
      nearest.push_back(scored[i].second);
    return nearest;
  }

  std::string didYouMean(std::vector<std::string> const& names)
  {
    if (names.empty())
      return {};
    std::string text = names.front();
    for (std::size_t i = 1; i < names.size(); ++i)
      text += (i + 1 == names.size() ? " or " : ", ") + names[i];
    return "; did you mean " + text + "?";
  }

  namespace
  {
    /// Whether `arg` reads as a single-dash option: a dash and letters ("-o", "-verbose"), not a negative number,
    /// a lone dash or a path.
    bool looksLikeDashedOption(std::string const& arg)
    {
      return arg.size() >= 2 && arg[0] == '-' && std::isalpha(static_cast<unsigned char>(arg[1])) &&
             std::all_of(arg.begin() + 1, arg.end(),
                         [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '-'; });
    }

    /// Whether `value` reads as a setting, KEY=VALUE, rather than a path or a word: a file of that name is a path.
    bool looksLikeAssignment(std::string const& value)
    {
      std::size_t const equals = value.find('=');
      std::error_code error;
      return equals != std::string::npos && equals > 0 && !std::filesystem::exists(value, error);
    }

    /// Whether `option` could take `value`: the option of KEY=VALUE takes a setting, an option of named choices
    /// ("keep|put-back") one of them, and any other option any value, since a path or a name may hold '=' and a new
    /// output folder does not exist yet. A flag takes no value, so the word after it is an input, which it does not
    /// rule out.
    bool takes(OptionSpec const& option, std::string const& value)
    {
      std::string_view const metavar = option.metavar;
      if (metavar.empty())
        return true;
      if (metavar == "KEY=VALUE")
        return looksLikeAssignment(value);
      if (metavar.find('|') != std::string_view::npos)
      {
        for (std::string_view rest = metavar; !rest.empty();)
        {
          std::size_t const bar = rest.find('|');
          if (rest.substr(0, bar) == value)
            return true;
          rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        }
        return false;
      }
      return true;
    }

    /// The options that `word` (an option's name without dashes, given with `next` after it) probably stands for,
    /// as "; did you mean --output OUT?"; the value is shown when a single option that takes one is meant and it
    /// takes that value ("--sett Mode=FFD" means "--set Mode=FFD", not "--settle-killed"), else its kind of value.
    std::string meantOption(std::string const& word, std::string const& next, std::vector<OptionSpec> const& options)
    {
      bool const valueFollows = !next.empty() && !next.starts_with("-");
      std::vector<OptionSpec const*> meant;
      // A letter stands for the options it starts, and so does a shortened name ("out" for "output").
      for (OptionSpec const& option : options)
        if (option.name.starts_with(word))
          meant.push_back(&option);
      if (word.size() == 1 && meant.size() > 1 && valueFollows)
        std::erase_if(meant, [](OptionSpec const* option) { return option->metavar.empty(); });
      // A lengthened name ("output-dir", "config_file") stands for the longest option it begins with.
      if (meant.empty())
        for (OptionSpec const& option : options)
          if (word.size() > option.name.size() + 1 && word.starts_with(option.name) &&
              (word[option.name.size()] == '-' || word[option.name.size()] == '_') &&
              (meant.empty() || option.name.size() > meant.front()->name.size()))
            meant.assign(1, &option);
      auto const fitting = [&](std::vector<OptionSpec const*> const& found)
      {
        std::vector<OptionSpec const*> fit = found;
        if (valueFollows)
          std::erase_if(fit, [&next](OptionSpec const* option) { return !takes(*option, next); });
        return fit;
      };
      std::vector<OptionSpec const*> near;
      if (word.size() > 1)
      {
        std::vector<std::string> names;
        for (OptionSpec const& option : options)
          names.emplace_back(option.name);
        for (std::string const& name : nearestNames(word, names))
          for (OptionSpec const& option : options)
            if (option.name == name)
              near.push_back(&option);
      }
      // The name decides first; the value then picks among the options it could stand for, and where none of
      // those takes it, a near name that does ("--sett" for "--set", given a setting) is the likelier slip.
      if (meant.empty())
        meant = near;
      if (std::vector<OptionSpec const*> const fit = fitting(meant); !fit.empty())
        meant = fit;
      else if (std::vector<OptionSpec const*> const nearFit = fitting(near); !nearFit.empty())
        meant = nearFit;
      std::vector<std::string> texts;
      for (OptionSpec const* option : meant)
      {
        std::string value;
        if (meant.size() == 1 && !option->metavar.empty() && valueFollows)
          value = " " + (takes(*option, next) ? shellWord(next) : std::string(option->metavar));
        texts.push_back(fmt::format("--{}{}", option->name, value));
      }
      return didYouMean(texts);
    }
  } // namespace

  std::string unknownDashedWord(std::vector<std::string> const& args, std::vector<OptionSpec> const& options)
  {
    for (std::size_t i = 0; i < args.size(); ++i)
    {
      std::string const& arg = args[i];
      if (arg == "--")
        return {};
      if (arg.starts_with("--"))
      {
        // The value of an option, given apart, is no option however it reads.
        auto const option =
            std::find_if(options.begin(), options.end(), [&](OptionSpec const& s) { return arg.substr(2) == s.name; });
        if (option != options.end() && !option->metavar.empty())
          ++i;
        continue;
      }
      if (!looksLikeDashedOption(arg))
        continue;
      bool const declared = arg.size() == 2 && std::any_of(options.begin(), options.end(),
                                                           [&](OptionSpec const& s) { return s.shortName == arg[1]; });
      std::error_code error;
      if (!declared && !std::filesystem::exists(arg, error))
        return "unknown option " + arg + meantOption(arg.substr(1), i + 1 < args.size() ? args[i + 1] : "", options);
    }
    return {};
  }

  std::string forUnknownOption(std::string const& name, std::string const& next, std::vector<OptionSpec> const& options)
  {
    return meantOption(name, next, options);
  }

  std::string forSetWithoutAssignment(std::vector<std::string> const& args, std::string const& value)
  {
    for (std::size_t i = 0; i + 2 < args.size(); ++i)
    {
      if (args[i] != "--set" || args[i + 1] != value)
        continue;
      // "KEY VALUE", "KEY = VALUE" and "KEY =VALUE" all mean KEY=VALUE.
      std::string next = args[i + 2];
      if (next == "=" && i + 3 < args.size())
        next = args[i + 3];
      else if (next.starts_with("="))
        next.erase(0, 1);
      if (!next.empty() && !next.starts_with("-"))
        return fmt::format("; did you mean --set {}?", shellWord(value + "=" + next));
    }
    return "; write it as one word, --set KEY=VALUE";
  }

  std::string forSetWithValueApart(std::vector<std::string> const& args, std::string const& assignment)
  {
    if (!assignment.ends_with("="))
      return {};
    for (std::size_t i = 0; i + 2 < args.size(); ++i)
    {
      if (args[i] != "--set" || args[i + 1] != assignment || args[i + 2].starts_with("-"))
        continue;
      // An empty value is a value; a word after it that is no file is what the user meant to give.
      std::error_code error;
      if (std::filesystem::exists(args[i + 2], error))
        return {};
      return fmt::format("--set {} gives {} an empty value and takes '{}' for an input; did you mean --set {}?",
                         shellWord(assignment), assignment.substr(0, assignment.size() - 1), args[i + 2],
                         shellWord(assignment + args[i + 2]));
    }
    return {};
  }
} // namespace Tarvonix::App::UsageHints
