// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/ShaderSource.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Resource.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::GL;

TEST(ShaderSourceTest, GeneratedTextGoesAfterTheVersionAndExtensionLinesWithTheLineNumberingKept)
{
  struct Case
  {
    char const* name;
    char const* source;
    char const* expected;
  };
  Case const cases[] = {
      {"own version", "#version 330 core\nvoid main() {}\n",
       "#version 330 core\n#define X 1\n#line 2\nvoid main() {}\n"},
      {"no version", "void main() {}\n", "#version 450 core\n#define X 1\n#line 1\nvoid main() {}\n"},
      {"extensions and comments after the version",
       "// header\n#version 430\n#extension GL_ARB_foo : enable\n\n// note\nuniform float a;\n",
       "// header\n#version 430\n#extension GL_ARB_foo : enable\n\n// note\n#define X 1\n#line 6\nuniform float a;\n"},
      {"extension without version", "#extension GL_ARB_foo : require\nint a;",
       "#version 450 core\n#extension GL_ARB_foo : require\n#define X 1\n#line 2\nint a;"},
      {"indented directives", "  #  version 410\n\t#extension E : enable\nint a;\n",
       "  #  version 410\n\t#extension E : enable\n#define X 1\n#line 3\nint a;\n"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(ShaderSource::insertAfterHeader(c.source, "#define X 1"), c.expected) << c.name;
}

TEST(ShaderSourceTest, IncludesResolveInTheIncludersRepositoryFirstAndOnlyOnce)
{
  Resource::MemoryRepository first("IncA",
                                   {{"Common.glh", "float fromA();\n"},
                                    {"Main.frag", "#include \"Common.glh\"\n#include <Common.glh>\nvoid main();\n"},
                                    {"Nested.glh", "#include \"IncB/Deep.glh\"\nint nested;\n"}});
  Resource::MemoryRepository second("IncB", {{"Common.glh", "float fromB();\n"}, {"Deep.glh", "int deep;\n"}});
  Resource::addRepository(&first);
  Resource::addRepository(&second);

  EXPECT_EQ(ShaderSource::resolveIncludes("#include \"Common.glh\"\nint a;\n", "IncB/Main.frag"),
            "float fromB();\n\nint a;\n");
  EXPECT_EQ(ShaderSource::resolveIncludes(ShaderSource::load("IncA/Main.frag").value(), "IncA/Main.frag"),
            "float fromA();\n\n\nvoid main();\n");
  EXPECT_EQ(ShaderSource::resolveIncludes("#include \"Nested.glh\"\n", "IncA/X.frag"), "int deep;\n\nint nested;\n\n");

  Log::ScopedCapture capture;
  EXPECT_FALSE(ShaderSource::resolveIncludes("#include \"Missing.glh\"\n", "IncA/Main.frag"));
  EXPECT_TRUE(capture.sink().containsText("'Missing.glh' not found"));
  EXPECT_FALSE(ShaderSource::resolveIncludes("#include Common.glh\n", "IncA/Main.frag"));
  EXPECT_TRUE(capture.sink().containsText("Malformed include"));
}

TEST(ShaderSourceTest, SelfIncludingTextsStopInsteadOfRecursingForever)
{
  Resource::MemoryRepository loop("IncLoop",
                                  {{"A.glh", "#include \"B.glh\"\na\n"}, {"B.glh", "#include \"A.glh\"\nb\n"}});
  Resource::addRepository(&loop);
  // Each resource is taken in once, so a cycle ends after one round.
  EXPECT_EQ(ShaderSource::resolveIncludes("#include \"A.glh\"\n", "IncLoop/Main.frag"), "\nb\n\na\n\n");
}
