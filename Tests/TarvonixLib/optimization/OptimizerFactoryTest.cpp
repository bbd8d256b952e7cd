// SPDX-License-Identifier: Apache-2.0
#include "../OptimizerTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::OptimizerTest;

// Checks the factory that turns a type number, or a Properties configuration holding one, into an
// optimiser. NLopt's algorithms and the separate BFGS and XNES classes share one range of numbers,
// so a number alone settles which class is made. An optimiser can write its configuration, from
// which the factory builds its equal. Requests it cannot meet give a null pointer and a log
// record, which a capture opened beforehand counts.
TEST(OptimizerFactory, NumbersChooseTheOptimiserKind)
{
  struct Case
  {
    int type;
    std::string nameContains;
    bool isNL;
  };
  std::vector<Case> const cases = {
      {34, "BOBYQA", true}, {0, "DIRECT", true}, {28, "Nelder-Mead", true}, {44, "BFGS", false}, {45, "XNES", false}};
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.type);
    std::unique_ptr<Optimizer> optimizer = OptimizerFactory::create(c.type, 6);
    // An assertion that ends the test, because the lines below dereference the pointer.
    ASSERT_TRUE(optimizer);
    EXPECT_EQ(optimizer->type(), c.type);
    EXPECT_EQ(optimizer->dimension(), 6);
    EXPECT_NE(optimizer->name().find(c.nameContains), std::string::npos) << optimizer->name();
    EXPECT_EQ(dynamic_cast<OptimizerNL*>(optimizer.get()) != nullptr, c.isNL);
    EXPECT_EQ(OptimizerFactory::name(c.type), optimizer->name());
  }
  // The temporary unique_ptr lives until the end of the full expression, so the raw pointer is
  // still valid during the cast.
  EXPECT_TRUE(dynamic_cast<OptimizerBFGS*>(OptimizerFactory::create(OptimizerFactory::BFGS, 1).get()));
  EXPECT_TRUE(dynamic_cast<OptimizerXNES*>(OptimizerFactory::create(OptimizerFactory::XNES, 1).get()));

  Log::ScopedCapture capture;
  // 46 is the first number after XNES (45). With -1 and the negative dimension below, that makes
  // three refusals and three records.
  EXPECT_FALSE(OptimizerFactory::create(46, 6));
  EXPECT_FALSE(OptimizerFactory::create(-1, 6));
  EXPECT_FALSE(OptimizerFactory::create(34, -1));
  EXPECT_EQ(capture.sink().records().size(), 3u);
  EXPECT_TRUE(OptimizerFactory::name(46).empty());
}

TEST(OptimizerFactory, AConfigurationMakesAnEqualOptimiser)
{
  for (int type : {34, 0, 44, 45})
  {
    SCOPED_TRACE(type);
    std::unique_ptr<Optimizer> source = OptimizerFactory::create(type, 12);
    source->setTolerance(0.25);
    source->setMaxEvaluations(2000);
    // Two flags for twelve parameters, and a single number for the bounds: the round trip also
    // covers settings given with fewer entries than parameters.
    source->setSelection({true, false});
    source->setBounds(180.0);
    Properties configuration;
    source->configuration(&configuration);

    std::unique_ptr<Optimizer> copy = OptimizerFactory::create(configuration);

    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->type(), type);
    Properties again;
    copy->configuration(&again);
    // The optimisers are compared through what they write: a setting lost or altered on the way
    // through create() shows up as a difference.
    EXPECT_TRUE(again.compareWith(configuration, Properties::CompareAll));
  }
}

TEST(OptimizerFactory, AConfigurationWithoutAKnownTypeMakesNothing)
{
  Log::ScopedCapture capture;
  Properties noType;
  noType.setParam("dimension", 6);
  EXPECT_FALSE(OptimizerFactory::create(noType));
  Properties unknown;
  unknown.setParam("type", 99);
  EXPECT_FALSE(OptimizerFactory::create(unknown));
  EXPECT_EQ(capture.sink().records().size(), 2u);
}

TEST(OptimizerFactory, DefaultConfigurationsNameTypeDimensionAndSettings)
{
  Properties const xnes = OptimizerFactory::defaultConfiguration(OptimizerFactory::XNES, 6);
  // The fallback of -1 differs from the expected number, so a missing entry fails as well as a
  // wrong one.
  EXPECT_EQ(xnes.paramOr("type", -1), 45);
  EXPECT_EQ(xnes.paramOr("dimension", -1), 6);
  EXPECT_TRUE(xnes.hasParam("updateSpeed"));
  EXPECT_TRUE(xnes.hasParam("tolerance"));
  EXPECT_TRUE(OptimizerFactory::defaultConfiguration(34).hasParam("globalRange"));
  Log::ScopedCapture capture;
  EXPECT_TRUE(OptimizerFactory::defaultConfiguration(77).isEmpty());
}

// The listed optimisers are those that run: an NLopt algorithm left out of the library's build is not offered, and a
// run of it fails naming why rather than as "invalid arguments".
TEST(OptimizerFactory, ListsTheOptimisersThatRunAndNamesWhyAnotherCannot)
{
  std::vector<int> const types = OptimizerFactory::types();
  EXPECT_EQ(types.back(), OptimizerFactory::XNES);
  for (int type = 0; type < OptimizerNL::numberOfAlgorithms(); ++type)
  {
    SCOPED_TRACE(OptimizerNL::algorithmIdentifier(type));
    bool const listed = std::find(types.begin(), types.end(), type) != types.end();
    OptimizerTest::RecordingCost cost(OptimizerTest::concaveQuadratic(), true);
    OptimizerNL optimizer(6, type, &cost);
    // A small budget is enough, since only whether the algorithm runs matters here: stopping at
    // the limit counts as running.
    optimizer.setMaxEvaluations(30);
    std::vector<double> x(6, 0.0);
    Log::ScopedCapture capture;
    int const code = optimizer.execute(x);
    // Checks both directions: a listed algorithm that is refused fails, and so does an unlisted
    // one that runs.
    EXPECT_EQ(listed, code != Optimizer::InvalidArgs) << optimizer.outcome();
    if (!listed)
    {
      EXPECT_NE(optimizer.outcome().find("is not built into the NLopt library"), std::string::npos)
          << optimizer.outcome();
    }
  }
  // The loop also accepts an algorithm that is neither listed nor runnable, so these two are
  // required by name.
  EXPECT_TRUE(std::find(types.begin(), types.end(), OptimizerNL::Bobyqa) != types.end());
  EXPECT_TRUE(std::find(types.begin(), types.end(), OptimizerNL::Lbfgs) != types.end());
}
