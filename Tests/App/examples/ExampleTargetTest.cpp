// SPDX-License-Identifier: Apache-2.0
// What scripts/run-example builds (the target "example"), read from the build tree's own listing of the commands
// that building a target from nothing runs (`ninja -t commands`): the command-line host, every plugin it loads from
// its plugin folder and the example makers, and nothing of the test programs and benchmarks.
#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using Tarvonix::Testing::quoted;

namespace ExampleTargetTestFile
{
  namespace
  {
    /// What building a target from nothing makes, as the build tree lists it.
    struct BuildListing
    {
      std::size_t steps = 0;
      std::set<std::string> outputs; ///< every "-o PATH" of the commands, relative to the build folder
    };

    BuildListing listingOf(std::string const& target)
    {
      Tarvonix::Testing::CommandRun const run = Tarvonix::Testing::runShell(
          quoted(TARVONIX_MAKE_PROGRAM) + " -C " + quoted(TARVONIX_BUILD_DIR) + " -t commands " + target);
      EXPECT_EQ(run.exitCode, 0) << run.output;
      BuildListing listing;
      std::istringstream lines(run.output);
      for (std::string line; std::getline(lines, line);)
      {
        ++listing.steps;
        std::istringstream words(line);
        for (std::string word; words >> word;)
          if (word == "-o" && words >> word)
            listing.outputs.insert(word);
      }
      return listing;
    }

    /// The linked programs and libraries of a listing that lie in `folder` ("bin/", "lib/plugins/").
    std::set<std::string> linkedIn(BuildListing const& listing, std::string const& folder)
    {
      std::set<std::string> linked;
      for (std::string const& output : listing.outputs)
        if (output.starts_with(folder) && output.find('/', folder.size()) == std::string::npos)
          linked.insert(output);
      return linked;
    }
  } // namespace

  TEST(ExampleTarget, BuildsTheHostItsPluginsAndTheExampleMakersButNoTestOrBenchmark)
  {
    if (std::string(TARVONIX_GENERATOR).find("Ninja") == std::string::npos)
      GTEST_SKIP() << "the listing is read from Ninja; this tree is built by " << TARVONIX_GENERATOR;
    BuildListing const example = listingOf("example");
    BuildListing const everything = listingOf("all");
    ASSERT_GT(example.steps, 0u);
    EXPECT_LT(example.steps, everything.steps);

    // Test programs, their plugins and support library, and the benchmarks are built in these folders.
    for (std::string const& output : example.outputs)
      EXPECT_FALSE(output.starts_with("Tests/") || output.starts_with("Bench/")) << output;

    // The host, the makers, and the tool that builds the plugin's shaders and kernels into it.
    std::set<std::string> const programs = {"bin/tarvonix",
                                            "bin/tarvonix-embed-resources",
                                            "bin/tarvonix-make-example-brain-pair",
                                            "bin/tarvonix-make-example-breathing",
                                            "bin/tarvonix-make-example-mesh-pair",
                                            "bin/tarvonix-make-example-pair",
                                            "bin/tarvonix-make-example-sequence"};
    EXPECT_EQ(linkedIn(example, "bin/"), programs);
    // Every plugin of the whole build's plugin folder, which tarvonix loads by default.
    std::set<std::string> const plugins = linkedIn(everything, "lib/plugins/");
    EXPECT_FALSE(plugins.empty());
    EXPECT_EQ(linkedIn(example, "lib/plugins/"), plugins);
    std::cout << "the example builds in " << example.steps << " steps, the whole tree in " << everything.steps << "\n";
  }
} // namespace ExampleTargetTestFile
