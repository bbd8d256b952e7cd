// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/algorithms/Algorithm.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  /// An algorithm with two actions; "undo" answers with the status it is told to.
  class WithActions : public Algorithm
  {
  public:
    WithActions()
    {
      // The comma operator counts the call and then returns `undoStatus`. The lambda captures
      // `this`, so it reads the value at the time of the run and a test can change it after
      // construction.
      registerAction("undo", "Undo", [this] { return ++undone, undoStatus; });
      registerAction("other", "Other", [] { return 0; });
      // Repeats the id on purpose: the entry keeps its second place in the list but takes the new
      // text and the new callback, which returns 7 instead of 0.
      registerAction("other", "Other again", [] { return 7; });
    }
    void compute() override { setStatus(0); }

    int undone = 0;
    int undoStatus = 0;
  };
} // namespace

TEST(AlgorithmActions, AreListedInOrderAndTheirResultBecomesTheStatus)
{
  WithActions algorithm;
  ASSERT_EQ(algorithm.actions().size(), 2u) << "a second registration of an id replaces the first";
  EXPECT_EQ(algorithm.actions()[0].id, "undo");
  EXPECT_EQ(algorithm.actions()[1].text, "Other again");

  algorithm.undoStatus = 3;
  ASSERT_TRUE(algorithm.runAction("undo"));
  EXPECT_EQ(algorithm.undone, 1);
  EXPECT_EQ(algorithm.status(), 3);
  ASSERT_TRUE(algorithm.runAction("other"));
  EXPECT_EQ(algorithm.status(), 7);
  // An unknown id is reported through the return value alone; the 7 from the previous action
  // stays.
  EXPECT_FALSE(algorithm.runAction("missing"));
  EXPECT_EQ(algorithm.status(), 7) << "an unknown id leaves the status";
}
