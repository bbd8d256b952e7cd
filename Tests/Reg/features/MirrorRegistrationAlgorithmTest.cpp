// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/MirrorRegistrationAlgorithm.h"

#include "InitializationTestSupport.h"
#include "Support/RegistrationPhantom.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Tarvonix::Testing
{
  namespace
  {
    constexpr int kSize = 48;
    constexpr double kSpacing = 2.0;

    struct Plane
    {
      Eigen::Vector3d point, normal;
      Eigen::Vector3d reflect(Eigen::Vector3d const& w) const { return w - 2.0 * normal * normal.dot(w - point); }
    };
    Plane const kTruth{{3.0, -2.0, 1.0}, Eigen::Vector3d(1.0, 0.15, -0.1).normalized()};

    /// A float volume symmetric about `kTruth`: the registration phantom, off-centre so that no other plane or turn
    /// matches it nearly as well, plus its own mirror image.
    std::unique_ptr<SharedImage> symmetricVolume()
    {
      RegistrationPhantom const phantom(Eigen::Vector3d::Constant(kSize * kSpacing));
      return makeImage<float>(
          kSize, kSize, kSize,
          [&](int x, int y, int z)
          {
            Eigen::Vector3d const w =
                (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5 - kSize / 2.0)) * kSpacing;
            Eigen::Vector3d const offCentre(0.0, 10.0, -6.0);
            return 500.0 * (phantom(w - offCentre) + phantom(kTruth.reflect(w) - offCentre));
          },
          Eigen::Vector3d::Constant(kSpacing));
    }

    double degrees(double radians)
    {
      return radians * 180.0 / std::numbers::pi;
    }
  } // namespace

  class MirrorRegistrationAlgorithmTest : public RegistrationGLTest
  {
  };

  TEST_F(MirrorRegistrationAlgorithmTest, TiltedAndShiftedGuessIsRefinedOntoTheSymmetryPlaneRepeatably)
  {
    auto const image = symmetricVolume();
    // The guess: the normal tilted by 6° about an in-plane direction, the point moved 4 mm along the normal.
    Eigen::Vector3d const inPlane = kTruth.normal.cross(Eigen::Vector3d::UnitZ()).normalized();
    Eigen::Vector3d const guessNormal =
        Eigen::AngleAxisd(6.0 * std::numbers::pi / 180.0, inPlane).toRotationMatrix() * kTruth.normal;
    Eigen::Vector3d const first = guessNormal.cross(Eigen::Vector3d::UnitY()).normalized();
    Eigen::Vector3d const second = first.cross(guessNormal); // second × first is the normal
    Eigen::Vector3d const point = kTruth.point + 4.0 * kTruth.normal;

    Eigen::Vector3d found[2][3];
    for (auto& run : found)
    {
      MirrorRegistrationAlgorithm mirror(image.get());
      mirror.estimate(point, first, second, Eigen::Vector3d::Constant(60.0), Eigen::Vector3d::Constant(3.0));
      ASSERT_EQ(mirror.status(), Algorithm::Success);
      run[0] = mirror.centre;
      run[1] = mirror.firstAxis;
      run[2] = mirror.secondAxis;
    }
    Eigen::Vector3d const normal = found[0][2].cross(found[0][1]).normalized();
    EXPECT_LT(degrees(std::acos(std::min(1.0, std::abs(normal.dot(kTruth.normal))))), 1.0) << normal.transpose();
    EXPECT_LT(std::abs(kTruth.normal.dot(found[0][0] - kTruth.point)), 1.0) << found[0][0].transpose();
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(found[1][i], found[0][i]) << "a second run repeats the first";
  }

  TEST_F(MirrorRegistrationAlgorithmTest, GuessesItCannotUseAreRefusedAndKeptAsGiven)
  {
    auto const image = symmetricVolume();
    Eigen::Vector3d const x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY(), z = Eigen::Vector3d::UnitZ();
    Eigen::Vector3d const box = Eigen::Vector3d::Constant(40.0), step = Eigen::Vector3d::Constant(2.0);
    struct Case
    {
      char const* what;
      Eigen::Vector3d first, second, extent, spacing;
    };
    Case const cases[] = {
        {"zero first axis", Eigen::Vector3d::Zero(), z, box, step},
        {"parallel axes", y, 3.0 * y, box, step},
        {"zero spacing", y, z, box, {2.0, 0.0, 2.0}},
        {"negative extent", y, z, {40.0, -1.0, 40.0}, step},
        {"a huge grid", y, z, box, Eigen::Vector3d::Constant(0.01)},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.what);
      MirrorRegistrationAlgorithm mirror(image.get());
      Log::ScopedCapture capture;
      mirror.estimate(x, c.first, c.second, c.extent, c.spacing);
      EXPECT_EQ(mirror.status(), Algorithm::InvalidInput);
      EXPECT_FALSE(capture.sink().records().empty());
      EXPECT_EQ(mirror.centre, x);
      EXPECT_EQ(mirror.firstAxis, c.first);
    }
  }
} // namespace Tarvonix::Testing
