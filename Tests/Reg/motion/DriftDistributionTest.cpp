// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/DriftDistribution.h"

#include "TarvonixLib/data/Pose.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

// Checks affineAccumulateAndNormalize, which takes a chain of relative motions and gives back one
// corrected pose per motion, with the drift at the end of the chain shared out along it. The
// result is optional: a chain without a usable logarithm gives none, so it is tested before being
// dereferenced.
TEST(DriftDistribution, SpreadsTheDriftEvenlySoThatTheChainEndsAtTheIdentity)
{
  Eigen::Matrix4d const step = Pose::eulerToMat(Eigen::Vector3d(1.0, -0.5, 0.0), Eigen::Vector3d(0.0, 0.0, 2.0));
  std::vector<Eigen::Matrix4d> const motions(4, step);
  auto const spread = DriftDistribution::affineAccumulateAndNormalize(motions);
  ASSERT_TRUE(spread);
  ASSERT_EQ(spread->size(), 4u);
  EXPECT_TRUE(spread->back().isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  // Equal steps: C[k] = step^(k+1) and the share undoes it exactly, so every corrected pose is the identity.
  for (Eigen::Matrix4d const& r : *spread)
    EXPECT_TRUE(r.isApprox(Eigen::Matrix4d::Identity(), 1e-9)) << r;

  // A single motion is closed by itself.
  auto const one = DriftDistribution::affineAccumulateAndNormalize({step});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->front().isApprox(Eigen::Matrix4d::Identity(), 1e-12));
}

TEST(DriftDistribution, HalfTheDriftIsLeftAfterHalfTheSteps)
{
  Eigen::Matrix4d const drift = Pose::eulerToMat(Eigen::Vector3d(4.0, 0.0, 0.0), Eigen::Vector3d::Zero());
  std::vector<Eigen::Matrix4d> const motions = {drift, Eigen::Matrix4d::Identity()};
  auto const spread = DriftDistribution::affineAccumulateAndNormalize(motions);
  ASSERT_TRUE(spread);
  // The accumulated x is 4 after both motions, and the first of two steps takes back half of that:
  // 4 − 2 = 2.
  EXPECT_NEAR((*spread)[0](0, 3), 2.0, 1e-9);
}

TEST(DriftDistribution, RefusesChainsWithoutALogarithm)
{
  EXPECT_FALSE(DriftDistribution::affineAccumulateAndNormalize({}));
  // A single eigenvalue of −1 rules out a real logarithm.
  Eigen::Matrix4d mirror = Eigen::Matrix4d::Identity();
  mirror(0, 0) = -1.0;
  EXPECT_FALSE(DriftDistribution::affineAccumulateAndNormalize({mirror}));
  // At 180° the eigenvalue −1 occurs twice: turning either way is equally short, so there is no
  // principal logarithm.
  Eigen::Matrix4d const halfTurn = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, 180.0));
  EXPECT_FALSE(DriftDistribution::affineAccumulateAndNormalize({halfTurn}));
}
