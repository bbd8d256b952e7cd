// SPDX-License-Identifier: Apache-2.0
#include "Reg/frame/RegAlgorithmControllerFactory.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  class AnyAlgorithm : public Algorithm
  {
  public:
    void compute() override {}
  };
} // namespace

TEST(RegAlgorithmControllerFactory, IsNamedRegAndLeavesEveryAlgorithmToTheOtherFactories)
{
  RegAlgorithmControllerFactory const factory;
  EXPECT_EQ(factory.name(), "Reg");
  AnyAlgorithm algorithm;
  EXPECT_EQ(factory.create(&algorithm), nullptr);
  EXPECT_EQ(factory.create(nullptr), nullptr);
}
