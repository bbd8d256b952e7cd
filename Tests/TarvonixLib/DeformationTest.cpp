// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/IdentityDeformation.h"

#include "TestDeformation.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

// Checks the change signal and the cloning of deformations: an event carries the address of the
// object that changed, and a clone shares neither state nor listeners with its source. The
// identity deformation must stay an identity when cloned and displace points by zero.
TEST(Deformation, ChangeEventsNameTheDeformationAndClonesStartWithoutListeners)
{
  TestDeformation deformation(Eigen::Vector3d(0, 2, 0));
  std::vector<DeformationEvent> events;
  deformation.signalDeformationChanged.connect([&](DeformationEvent const& e) { events.push_back(e); });

  std::unique_ptr<Deformation> copy = deformation.clone();
  EXPECT_EQ(copy->signalDeformationChanged.connectionCount(), 0u);
  // Changing the copy must neither reach the listener connected above nor alter the original.
  copy->setIdentity();
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(deformation.isIdentity()) << "the clone is independent";

  deformation.setIdentity();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].deformation, &deformation);
  EXPECT_EQ(events[0].type, 1);
  EXPECT_TRUE(deformation.isIdentity());
}

TEST(Deformation, IdentityDeformationDisplacesNothing)
{
  IdentityDeformation const identity;
  std::unique_ptr<Deformation> copy = identity.clone();
  EXPECT_TRUE(copy->isIdentity());
  EXPECT_EQ(copy->id(), "IdentityDeformation");
  EXPECT_EQ(copy->displacement(Eigen::Vector3d(4, 5, 6)), Eigen::Vector3d::Zero());
}
