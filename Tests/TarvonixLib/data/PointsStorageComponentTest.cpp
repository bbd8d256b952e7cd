// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/PointsStorageComponent.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

TEST(PointsStorageComponent, ItsTreeHoldsOneBlockPerListAndOnePointBlockPerPoint)
{
  PointsStorageComponent points;
  points.setPoints("tips", {{1, 2, 3}, {4, 5, 6}});
  // A list without points still gets its block; otherwise its name would be lost on reading.
  points.setPoints("empty", {});
  Properties tree;
  points.configuration(tree);
  ASSERT_EQ(tree.subPropertiesCount(), 2u);
  EXPECT_EQ(tree.subProperties("tips")->subPropertiesAll("Point").size(), 2u);

  PointsStorageComponent read;
  // configure() replaces the contents instead of merging, so this list must be gone afterwards.
  read.setPoints("stale", {{0, 0, 0}});
  read.configure(tree);
  EXPECT_EQ(read.names(), (std::vector<std::string>{"tips", "empty"}));
  EXPECT_EQ(*read.points("tips"), *points.points("tips"));

  // A point without a readable position is skipped.
  Properties hostile;
  // The text cannot be read as three coordinates. Only the point is dropped: the list "bad" still
  // exists, empty.
  hostile.addSubProperties("bad")->addSubProperties("Point")->setParam("position", std::string("here"));
  read.configure(hostile);
  EXPECT_TRUE(read.points("bad")->empty());

  // An unknown name gives no result, while a known one works even without an image.
  EXPECT_FALSE(points.pointsOnImage(nullptr, "missing"));
  EXPECT_EQ(points.pointsOnImage(nullptr, "tips")->points().size(), 2u);
}
