// SPDX-License-Identifier: Apache-2.0
#include "FeatureMapsTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/data/Pose.h"

#include <limits>

namespace Tarvonix
{
  using namespace Testing;

  namespace
  {
    /// Pose bookkeeping needs no device: small feature sets with a non-trivial moving pose.
    class FeatureMapsPoseTest : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        auto constant = [](Eigen::Vector3d const&, float* c) { c[0] = c[1] = 1.0f; };
        m_fixed = sampleFeatures(constant, 2, {4, 4, 4}, Eigen::Vector3d::Ones(), Eigen::Matrix4d::Identity(),
                                 Eigen::Matrix4d::Identity());
        // The Euler matrix stands for image to world, so its inverse is what the set takes as its
        // world-to-image matrix.
        m_movingPose = Pose::eulerToMat({5.0, -3.0, 2.0}, {10.0, 0.0, -20.0}).inverse();
        m_moving =
            sampleFeatures(constant, 2, {4, 4, 4}, Eigen::Vector3d::Ones(), Eigen::Matrix4d::Identity(), m_movingPose);
        m_algorithm = std::make_unique<FeatureMapsRegistrationAlgorithm>(*m_fixed, *m_moving, nullptr);
      }

      // Read from the set on each call, since the algorithm writes the applied pose into it.
      Eigen::Matrix4d movingToWorld() const { return m_moving->matrixToWorld(); }

      // The algorithm is declared last and so destroyed first, before the sets it works on.
      std::unique_ptr<SharedImageSet> m_fixed, m_moving;
      Eigen::Matrix4d m_movingPose;
      std::unique_ptr<FeatureMapsRegistrationAlgorithm> m_algorithm;
    };
  } // namespace

  TEST_F(FeatureMapsPoseTest, ApplyingZerosKeepsThePoseAndApplyingAVectorComposesWithTheReference)
  {
    Eigen::Matrix4d const m0 = movingToWorld();
    m_algorithm->applyRegistration(std::vector<double>(6, 0.0));
    EXPECT_TRUE(movingToWorld().isApprox(m0, 1e-12));

    std::vector<double> const x = {4.0, -2.0, 1.0, 5.0, 10.0, -15.0};
    m_algorithm->applyRegistration(x);
    EXPECT_EQ(m_algorithm->currentParameters(), x);
    // The registration matrix stands to the right of the reference pose, so it acts in moving
    // image coordinates before the reference carries the result into the world.
    EXPECT_TRUE(movingToWorld().isApprox(m0 * m_algorithm->registrationMatrix(x), 1e-12));
    // Resetting returns to the reference pose, which applying a vector has not changed.
    m_algorithm->resetPose();
    EXPECT_TRUE(movingToWorld().isApprox(m0, 1e-12));
  }

  TEST_F(FeatureMapsPoseTest, RotationsTurnAboutTheRotationCentre)
  {
    Eigen::Vector3d const centreWorld(12.0, -4.0, 7.0);
    m_algorithm->setRotationCenter(centreWorld);
    // The centre is set in world coordinates but kept in those of the moving image; matrix() maps
    // world to image.
    Eigen::Vector4d const centreImage = m_moving->matrix() * centreWorld.homogeneous();
    EXPECT_TRUE(m_algorithm->rotationCenter().isApprox(centreImage.head<3>()));
    // With zero translations the centre is a point that the rotation has to leave where it was in
    // the world.
    m_algorithm->applyRegistration({0.0, 0.0, 0.0, 20.0, -30.0, 15.0});
    EXPECT_TRUE((movingToWorld() * centreImage).head<3>().isApprox(centreWorld, 1e-12));
  }

  TEST_F(FeatureMapsPoseTest, AcceptedParametersBecomeTheNewReference)
  {
    std::vector<double> const x = {4.0, -2.0, 1.0, 5.0, 10.0, -15.0};
    m_algorithm->applyRegistration(x);
    Eigen::Matrix4d const accepted = movingToWorld();
    // Accepting folds the current parameters into the reference and zeroes them. The pose itself
    // stays, and a later reset leads here instead of to the pose from SetUp.
    m_algorithm->acceptCurrentParameters();
    EXPECT_EQ(m_algorithm->currentParameters(), std::vector<double>(6, 0.0));
    EXPECT_TRUE(m_algorithm->initialMovingPose().isApprox(accepted, 1e-12));
    m_algorithm->resetPose();
    EXPECT_TRUE(movingToWorld().isApprox(accepted, 1e-12));
  }

  TEST_F(FeatureMapsPoseTest, VectorsOfTheWrongLengthOrNotFiniteChangeNothing)
  {
    // The affine model expects 12 values, so a vector of 6 is refused for its length.
    m_algorithm->p_transformation = FeatureMapsRegistrationAlgorithm::Affine;
    Eigen::Matrix4d const before = movingToWorld();
    Log::ScopedCapture capture;
    m_algorithm->applyRegistration(std::vector<double>(6, 1.0));
    EXPECT_TRUE(capture.sink().contains(Log::Error, "FeatureMapsRegistrationAlgorithm",
                                        "Mismatch in parameters size: current is 12 and trying to set 6"));
    EXPECT_TRUE(m_algorithm->registrationMatrix(std::vector<double>(6, 1.0)).isIdentity());
    // This vector has the right length, so only the test for finite values can refuse it.
    std::vector<double> notFinite(12, 0.0);
    notFinite[3] = std::numeric_limits<double>::quiet_NaN();
    m_algorithm->applyRegistration(notFinite);
    EXPECT_TRUE(capture.sink().containsText("not finite"));
    // A tolerance of 0 demands the identical matrix, so a refused vector must not alter the pose
    // even by rounding.
    EXPECT_TRUE(movingToWorld().isApprox(before, 0.0));
    EXPECT_EQ(m_algorithm->currentParameters(), std::vector<double>(12, 0.0));
  }

  TEST_F(FeatureMapsPoseTest, SwitchingTheTransformationKeepsTranslationsAndRotations)
  {
    std::vector<double> const rigid = {1, 2, 3, 4, 5, 6};
    m_algorithm->applyRegistration(rigid);
    Eigen::Matrix4d const pose = movingToWorld();
    m_algorithm->p_transformation = FeatureMapsRegistrationAlgorithm::Affine;
    // The six added scale and shear values start at 0, which is neutral, so the switch can leave
    // the pose untouched.
    EXPECT_EQ(m_algorithm->currentParameters(), (std::vector<double>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(movingToWorld().isApprox(pose, 0.0));
    m_algorithm->applyRegistration({1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3});
    m_algorithm->p_transformation = FeatureMapsRegistrationAlgorithm::Rigid;
    // Going back to the rigid model cuts the vector to its first six values; scales and shears are
    // dropped.
    EXPECT_EQ(m_algorithm->currentParameters(), rigid);
  }
} // namespace Tarvonix
