// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/settings/CommandLine.h"

#include <string>
#include <string_view>
#include <vector>

/// What a command line that tarvonix cannot take probably meant, for the common slips of a newcomer. Each function
/// gives the text to add to the refusal ("did you mean --output OUT?"), or an empty text when it sees no likely aim.
namespace Tarvonix::App::UsageHints
{
  /// The number of single-character edits that turn `a` into `b`, case ignored.
  std::size_t editDistance(std::string_view a, std::string_view b);

  /// An argument as a shell takes it: quoted when it holds a blank.
  std::string shellWord(std::string const& text);

  /// The names among `candidates` that `wanted` is probably a slip for, nearest first and at most three: the same name
  /// in another case, or a name that ends in `wanted` after a dot ("ImageRegistration" for "Reg.ImageRegistration"),
  /// alone; else those a few edits away (at most a third of its length, and at least two), within one edit of the
  /// nearest.
  std::vector<std::string> nearestNames(std::string_view wanted, std::vector<std::string> const& candidates);

  /// "; did you mean A or B?" for `nearestNames`; empty without any.
  std::string didYouMean(std::vector<std::string> const& names);

  /// The first argument of `args` (before "--") that reads as a single-dash option that `options` do not declare
  /// ("-o", "-verbose") and names no file: "unknown option -o; did you mean --output OUT?", with the long option
  /// it probably stands for and the value that follows it when that option takes one. Empty when there is none.
  std::string unknownDashedWord(std::vector<std::string> const& args, std::vector<OptionSpec> const& options);

  /// For a long option that `options` do not declare (`--ouput`, `--out`), given its name without dashes and the
  /// argument after it (or the value after its '='): "; did you mean --output OUT?", with the options that the
  /// name shortens or the nearest names.
  std::string forUnknownOption(std::string const& name, std::string const& next, std::vector<OptionSpec> const& options);

  /// For a `--set` value without '=' (`--set Mode FFD`, `--set Mode = FFD`, `--set Mode =FFD`): the assignment
  /// meant, from the arguments that followed the value in `args` ("--set Mode=FFD").
  std::string forSetWithoutAssignment(std::vector<std::string> const& args, std::string const& value);

  /// For a `--set` value that ends with '=' and is followed by a word that names no file (`--set Mode= FFD`): the
  /// slip and the assignment meant. Empty when the assignment is complete or the next word is a file.
  std::string forSetWithValueApart(std::vector<std::string> const& args, std::string const& assignment);
} // namespace Tarvonix::App::UsageHints
