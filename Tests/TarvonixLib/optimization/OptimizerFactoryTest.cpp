// SPDX-License-Identifier: Apache-2.0
#include "../OptimizerTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/optimization/OptimizerFactory.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::OptimizerTest;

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
    ASSERT_TRUE(optimizer);
    EXPECT_EQ(optimizer->type(), c.type);
    EXPECT_EQ(optimizer->dimension(), 6);
    EXPECT_NE(optimizer->name().find(c.nameContains), std::string::npos) << optimizer->name();
    EXPECT_EQ(dynamic_cast<OptimizerNL*>(optimizer.get()) != nullptr, c.isNL);
    EXPECT_EQ(OptimizerFactory::name(c.type), optimizer->name());
  }
  EXPECT_TRUE(dynamic_cast<OptimizerBFGS*>(OptimizerFactory::create(OptimizerFactory::BFGS, 1).get()));
  EXPECT_TRUE(dynamic_cast<OptimizerXNES*>(OptimizerFactory::create(OptimizerFactory::XNES, 1).get()));
  EXPECT_EQ(OptimizerFactory::types().size(), static_cast<std::size_t>(OptimizerNL::numberOfAlgorithms()) + 2u);

  Log::ScopedCapture capture;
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
    source->setSelection({true, false});
    source->setBounds(180.0);
    Properties configuration;
    source->configuration(&configuration);

    std::unique_ptr<Optimizer> copy = OptimizerFactory::create(configuration);

    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->type(), type);
    Properties again;
    copy->configuration(&again);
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
  EXPECT_EQ(xnes.paramOr("type", -1), 45);
  EXPECT_EQ(xnes.paramOr("dimension", -1), 6);
  EXPECT_TRUE(xnes.hasParam("updateSpeed"));
  EXPECT_TRUE(xnes.hasParam("tolerance"));
  EXPECT_TRUE(OptimizerFactory::defaultConfiguration(34).hasParam("globalRange"));
  Log::ScopedCapture capture;
  EXPECT_TRUE(OptimizerFactory::defaultConfiguration(77).isEmpty());
}
