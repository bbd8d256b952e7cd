// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Multinomial.h"

#include <gtest/gtest.h>

#include <set>

using namespace Tarvonix;

TEST(Multinomial, DistinctDrawsFollowTheWeightsAndRepeatWithTheSeed)
{
  Multinomial sampler({1.0, 0.0, 1.0, 1.0, 1.0});
  sampler.setSeed(42);
  // Four distinct draws from four positive weights must give each index once, so the set is fixed
  // while the order depends on the seed.
  std::vector<int> const first = sampler.multisample(4, true);
  EXPECT_EQ(std::set<int>(first.begin(), first.end()), (std::set<int>{0, 2, 3, 4})) << "zero weight never drawn";
  EXPECT_EQ(sampler.multisample(10, true).size(), 4u) << "at most the positive categories";
  // The draws in between moved the generator on, so it is seeded again before comparing.
  sampler.setSeed(42);
  EXPECT_EQ(sampler.multisample(4, true), first);
  EXPECT_EQ(sampler.multisample(7, false).size(), 7u);
  EXPECT_TRUE(Multinomial({0.0, -1.0}).multisample(1, true).empty());
}
