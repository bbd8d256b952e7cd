// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/TrackedSharedImageSet.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

// Sequences are addressed by the index that addTracking() returns; -1 stands for a refused
// sequence and for no active one.
TEST(TrackedSharedImageSet, OwnsItsTrackingSequencesAndActivatesOneAtATime)
{
  TrackedSharedImageSet set;
  EXPECT_EQ(set.numTracking(), 0);
  EXPECT_EQ(set.activeTracking(), nullptr);
  // A null sequence takes no place, so the first real one below still gets index 0.
  EXPECT_EQ(set.addTracking(nullptr), -1);

  auto tracking = std::make_unique<TrackingSequence>("estimate");
  Eigen::Matrix4d shifted = Eigen::Matrix4d::Identity();
  shifted(0, 3) = 2.0;
  tracking->add(Eigen::Matrix4d::Identity());
  tracking->add(shifted);
  EXPECT_EQ(set.addTracking(std::move(tracking)), 0);
  EXPECT_EQ(set.useTracking(), -1) << "adding does not activate";
  set.setUseTracking(set.numTracking() - 1);
  ASSERT_NE(set.activeTracking(), nullptr);
  EXPECT_EQ(set.activeTracking()->name(), "estimate");
  EXPECT_EQ(set.activeTracking()->matrix(1), shifted);
  EXPECT_EQ(set.activeTracking()->matrix(2), Eigen::Matrix4d::Identity()) << "out of range";
  // An index out of range switches tracking off; it does not keep the former sequence active.
  set.setUseTracking(5);
  EXPECT_EQ(set.useTracking(), -1);
}
