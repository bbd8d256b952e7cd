// SPDX-License-Identifier: Apache-2.0
#include "App/settings/CommandLine.h"

#include <gtest/gtest.h>

using namespace Tarvonix::App;

namespace
{
  // The fields are the name, the placeholder of the value, the help text, whether the option may
  // be repeated, and a short name. An empty placeholder declares a flag that takes no value.
  std::vector<OptionSpec> const kSpecs = {
      {"config", "FILE", "parameter file"},
      {"set", "KEY=VALUE", "one parameter", true},
      {"print-config", "", "print"},
      {"help", "", "show help", false, 'h'},
  };
}

TEST(CommandLine, ParsesValuesFlagsAndPositionalArguments)
{
  // "--set=k=1" is split at its first equals sign only, which leaves k=1 as the value. The bare --
  // ends the options and is dropped, so --odd-file becomes an argument instead of an unknown
  // option.
  ParseResult r = parseCommandLine(
      {"Reg.X", "--config", "a.xml", "--set=k=1", "in.nii", "--set", "b/c=2", "--print-config", "--", "--odd-file"},
      kSpecs);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.line.value("config"), "a.xml");
  EXPECT_EQ(r.line.values("set"), (std::vector<std::string>{"k=1", "b/c=2"}));
  EXPECT_TRUE(r.line.has("print-config"));
  EXPECT_EQ(r.line.positional(), (std::vector<std::string>{"Reg.X", "in.nii", "--odd-file"}));
}

TEST(CommandLine, RejectsWhatItDoesNotUnderstandNamingTheOption)
{
  struct Case
  {
    std::vector<std::string> args;
    char const* error;
  };
  // A missing value and an empty one get different messages, and giving --config twice is an error
  // because only set is declared repeatable.
  Case const cases[] = {
      {{"--confg", "a.xml"}, "unknown option --confg; did you mean --config a.xml?"},
      {{"--config"}, "option --config expects a value (FILE)"},
      {{"--config", "a", "--config", "b"}, "option --config given more than once"},
      {{"--print-config=yes"}, "option --print-config takes no value"},
      {{"--config", ""}, "option --config expects a value (FILE), not an empty one"},
      {{"--config="}, "option --config expects a value (FILE), not an empty one"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(parseCommandLine(c.args, kSpecs).error, c.error);
}

TEST(CommandLine, HelpIsMadeFromTheDeclarations)
{
  std::string const help = formatOptionHelp(kSpecs);
  EXPECT_NE(help.find("--config FILE"), std::string::npos);
  // The word in parentheses is not part of the declared text; it is added for an option that may
  // be repeated.
  EXPECT_NE(help.find("one parameter (repeatable)"), std::string::npos);
}

TEST(CommandLine, ADeclaredShortNameStandsForItsOptionAndOtherDashedTextStaysAnArgument)
{
  // The first -h is the option, the one after -- an argument. -x and a lone dash match no declared
  // short name and stay arguments.
  ParseResult const r = parseCommandLine({"Reg.X", "-h", "-x", "-", "--", "-h"}, kSpecs);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.line.has("help"));
  EXPECT_EQ(r.line.positional(), (std::vector<std::string>{"Reg.X", "-x", "-", "-h"}));
  EXPECT_NE(formatOptionHelp(kSpecs).find("    -h, --help  "), std::string::npos) << formatOptionHelp(kSpecs);
}
