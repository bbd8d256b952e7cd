// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/LevelLimits.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace Tarvonix;

// Feeds recorded limits to a LevelLimits object and compares its one-line summary with the
// expected text. Levels with the same text are joined into one group, groups are ordered by their
// first level, and an empty text stands for a level that converged. The level numbers and the
// closing remark about the limit appear only when the run has more than one level.
TEST(LevelLimits, TheClosingLineNamesEveryLevelThatStoppedAtALimitAndThatTheLimitHoldsPerLevel)
{
  std::string const fifty = "stopped at the limit of 50 evaluations";
  std::string const short12 = "stopped after 1 of its limit of 5 evaluations: estimating the gradient by central "
                              "differences takes 12 more";
  struct Case
  {
    char const* name;
    int levels;
    std::vector<std::pair<int, std::string>> recorded; ///< level and its limit, in the order the run records them
    std::string expected;
  };
  std::vector<Case> const cases = {
      {"one level says its limit alone", 1, {{1, fifty}}, fifty},
      {"one level that converged", 1, {{1, ""}}, ""},
      {"every level converged", 3, {{1, ""}, {2, ""}, {3, ""}}, ""},
      {"a coarse level alone", 3, {{1, fifty}, {2, ""}, {3, ""}}, "level 1 of 3 " + fifty + " (a limit per level)"},
      {"the finest level alone", 3, {{1, ""}, {2, ""}, {3, fifty}}, "level 3 of 3 " + fifty + " (a limit per level)"},
      {"two levels alike",
       3,
       {{1, fifty}, {2, ""}, {3, fifty}},
       "levels 1 and 3 of 3 " + fifty + " (a limit per level)"},
      {"every level alike",
       4,
       {{1, fifty}, {2, fifty}, {3, fifty}, {4, fifty}},
       "levels 1, 2, 3 and 4 of 4 " + fifty + " (a limit per level)"},
      {"levels that stopped differently",
       3,
       {{1, short12}, {2, fifty}, {3, short12}},
       "levels 1 and 3 of 3 " + short12 + "; level 2 of 3 " + fifty + " (a limit per level)"},
      {"a level recorded again says what it said last",
       2,
       {{1, fifty}, {1, ""}, {2, fifty}},
       "level 2 of 2 " + fifty + " (a limit per level)"},
      {"levels beyond the run's are left out",
       2,
       {{1, fifty}, {3, fifty}},
       "level 1 of 2 " + fifty + " (a limit per level)"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    LevelLimits limits;
    // The order matters for the row that records level 1 twice: the later empty text must replace
    // the limit, leaving only level 2 in the line.
    for (auto const& [level, limit] : c.recorded)
      limits.record(level, limit);
    EXPECT_EQ(limits.describe(c.levels), c.expected);
    // Clearing and asking the same object again shows that no level survives into a following run.
    limits.clear();
    EXPECT_EQ(limits.describe(c.levels), "") << "a cleared record names no level";
  }
}
