// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix::App
{
  /// One declared option: the parser, the help text and the defaults all come from this table.
  struct OptionSpec
  {
    std::string_view name;    ///< long name without dashes, e.g. "config"
    std::string_view metavar; ///< empty for a flag, e.g. "FILE" for a value
    std::string_view help;
    bool repeatable = false;
    char shortName = '\0'; ///< e.g. 'h' for "-h"; none when '\0'
  };

  /// A parsed command line: the sub-command, its option values and the positional arguments.
  class ParsedCommandLine
  {
  public:
    bool has(std::string_view name) const;
    /// The last value given for an option, if any.
    std::optional<std::string> value(std::string_view name) const;
    /// All values of a repeatable option, in the order given.
    std::vector<std::string> values(std::string_view name) const;
    std::vector<std::string> const& positional() const { return m_positional; }

    void add(std::string name, std::string value) { m_options.emplace_back(std::move(name), std::move(value)); }
    void addPositional(std::string value) { m_positional.push_back(std::move(value)); }

  private:
    std::vector<std::pair<std::string, std::string>> m_options;
    std::vector<std::string> m_positional;
  };

  /// Parses `--name VALUE`, `--name=VALUE`, flags and the declared short names (`-h`) against the declarations;
  /// anything else not starting with "--" is positional, and "--" ends option parsing. Unknown options, missing and
  /// empty values are errors that name the option, never silently ignored.
  struct ParseResult
  {
    ParsedCommandLine line;
    std::string error; ///< empty on success
  };
  ParseResult parseCommandLine(std::vector<std::string> const& args, std::vector<OptionSpec> const& specs);

  /// "  --config FILE    Parameter tree to apply" lines ("  -h, --help  ..." for an option with a short name), aligned.
  std::string formatOptionHelp(std::vector<OptionSpec> const& specs);
} // namespace Tarvonix::App
