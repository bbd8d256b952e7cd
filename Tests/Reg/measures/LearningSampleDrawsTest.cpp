// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/LearningSampleDraws.h"

#include "TarvonixLib/data/Pose.h"

#include "TarvonixCore/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Tarvonix;

namespace
{
  /// The integers the draws must be made of: the top 31 bits of the engine of that seed, one per draw.
  class RawDraws
  {
  public:
    // Has to get the same seed as the object under test; the two then produce the same numbers
    // independently of each other.
    explicit RawDraws(std::uint64_t seed)
      : m_generator(seed)
    {
    }
    // Shifting 64 bits right by 33 leaves 0 to 2147483647, which a double holds exactly.
    double next() { return static_cast<double>(m_generator.engine()() >> 33); }
    // Maps 0 to -1 and 2147483647 to 1, both ends included.
    double u() { return 2.0 * next() / 2147483647.0 - 1.0; }

  private:
    Random::Generator m_generator;
  };

  class LearningSampleDrawsBySeed : public ::testing::TestWithParam<std::uint64_t>
  {
  };
} // namespace

TEST_P(LearningSampleDrawsBySeed, DrawsRotationThenMotionWithTheFormulasInTheirOrder)
{
  std::uint64_t const seed = GetParam();
  LearningSampleDraws draws;
  draws.setSeed(seed);
  RawDraws raw(seed);

  // Grid rotation first (a, θ1, θ2), then the motion's centre, translation and angles, x, y, z each.
  Eigen::Quaterniond const q = draws.rotation();
  // Each call uses up one number, so the order of these statements is part of what is tested.
  // Separate statements also fix that order, which a single expression would not.
  double const a = raw.next() / 2147483647.0;
  double const theta1 = 2.0 * std::numbers::pi * raw.next() / 2147483647.0;
  double const theta2 = 2.0 * std::numbers::pi * raw.next() / 2147483647.0;
  EXPECT_DOUBLE_EQ(q.w(), std::sqrt(1.0 - a) * std::sin(theta1));
  EXPECT_DOUBLE_EQ(q.x(), std::sqrt(1.0 - a) * std::cos(theta1));
  EXPECT_DOUBLE_EQ(q.y(), std::sqrt(a) * std::sin(theta2));
  EXPECT_DOUBLE_EQ(q.z(), std::sqrt(a) * std::cos(theta2));
  // The squares add up to (1 - a) + a = 1 whatever the angles are.
  EXPECT_NEAR(q.norm(), 1.0, 1e-12);

  Eigen::Vector3d const extent(40.0, 24.0, 12.0);
  LearningSampleMotion const motion = draws.motion(extent, 3.0, 5.0);
  // Runs in the order of drawing, all of the centre before the translation; merging the loops
  // would pair the wrong numbers.
  for (int k = 0; k < 3; ++k)
    EXPECT_DOUBLE_EQ(motion.centre[k], raw.u() * extent[k] / 4.0) << k;
  for (int k = 0; k < 3; ++k)
    EXPECT_DOUBLE_EQ(motion.translation[k], 3.0 * raw.u()) << k;
  for (int k = 0; k < 3; ++k)
    EXPECT_DOUBLE_EQ(motion.rotation[k], 5.0 * raw.u()) << k;
  // The longest side is 40, and a quarter of it bounds the centre at 10.
  EXPECT_LE(motion.centre.cwiseAbs().maxCoeff(), 10.0);

  // The motion turns about −c: G = C⁻¹ · Q · C.
  Eigen::Matrix4d const c = Pose::eulerToMat(motion.centre, Eigen::Vector3d::Zero());
  // Without translation, C takes -c to the origin, where Q leaves it, and C⁻¹ takes it back: that
  // point stays fixed.
  Eigen::Matrix4d const expected = c.inverse() * Pose::eulerToMat(motion.translation, motion.rotation) * c;
  EXPECT_TRUE(motion.matrix().isApprox(expected, 1e-12)) << motion.matrix() << "\n" << expected;

  // Restarting from the seed repeats the sequence.
  draws.setSeed(seed);
  // Tolerance 0 demands the same bits, although twelve numbers were drawn since the seed was first
  // set.
  EXPECT_TRUE(draws.rotation().coeffs().isApprox(q.coeffs(), 0.0));
}

INSTANTIATE_TEST_SUITE_P(Seeds, LearningSampleDrawsBySeed,
                         ::testing::Values(LearningSampleDraws::DefaultSeed, std::uint64_t{7},
                                           std::uint64_t{123456789}),
                         [](auto const& info) { return "Seed" + std::to_string(info.param); });

TEST(LearningSampleDraws, RotationMatrixIsThatOfTheDrawnQuaternion)
{
  LearningSampleDraws draws(3);
  for (int i = 0; i < 20; ++i)
  {
    Eigen::Quaterniond const q = draws.rotation();
    double const w = q.w(), x = q.x(), y = q.y(), z = q.z();
    Eigen::Matrix3d expected;
    // Written out for a unit quaternion with w as the scalar part, so mixed-up coefficients would
    // show.
    expected << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), //
        2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),         //
        2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
    EXPECT_TRUE(q.toRotationMatrix().isApprox(expected, 1e-12));
  }
}

TEST(LearningSampleDraws, ZeroRangesGiveExactlyTheIdentityWhateverTheCentre)
{
  LearningSampleDraws draws;
  LearningSampleMotion const motion = draws.motion(Eigen::Vector3d(64.0, 64.0, 48.0), 0.0, 0.0);
  EXPECT_NE(motion.centre, Eigen::Vector3d::Zero()) << "the centre is still drawn";
  // Compared without tolerance: even a rounding remainder of the centre would fail.
  EXPECT_EQ(motion.matrix(), Eigen::Matrix4d::Identity());
}
