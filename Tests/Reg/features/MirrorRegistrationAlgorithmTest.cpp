// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/MirrorRegistrationAlgorithm.h"

#include "InitializationTestSupport.h"
#include "Support/MirrorPhantom.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Tarvonix::Testing
{
  // A rough guess of a phantom's symmetry plane is refined by MirrorRegistrationAlgorithm, and the
  // result is compared with the plane the phantom was built from. estimate() takes a point, two
  // axes in the plane, and the extent and spacing of a sampling box; its answer is read afterwards
  // from status(), centre, firstAxis and secondAxis. The tests that call it use this fixture for
  // its registered similarity measures and transformation models, while the grid size check calls
  // a static function and needs no fixture.
  class MirrorRegistrationAlgorithmTest : public RegistrationGLTest
  {
  };

  TEST_F(MirrorRegistrationAlgorithmTest, TiltedAndShiftedGuessIsRefinedOntoTheSymmetryPlaneRepeatably)
  {
    MirrorPhantom const truth;
    auto const volume = truth.volume();
    SharedImage* const image = volume->get();
    Eigen::Vector3d point, first, second;
    truth.guess(point, first, second);

    Eigen::Vector3d found[2][3];
    for (auto& run : found)
    {
      // A new object for each run, so the second starts from the same guess and not from the first
      // one's result.
      MirrorRegistrationAlgorithm mirror(image);
      mirror.estimate(point, first, second, Eigen::Vector3d::Constant(60.0), Eigen::Vector3d::Constant(3.0));
      ASSERT_EQ(mirror.status(), Algorithm::Success);
      run[0] = mirror.centre;
      run[1] = mirror.firstAxis;
      run[2] = mirror.secondAxis;
    }
    EXPECT_LT(truth.normalErrorDegrees(found[0][1], found[0][2]), 1.0);
    EXPECT_LT(truth.distanceMm(found[0][0]), 1.0) << found[0][0].transpose();
    // Exact equality, with no tolerance: the same input must give identical numbers.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(found[1][i], found[0][i]) << "a second run repeats the first";
  }

  TEST_F(MirrorRegistrationAlgorithmTest, GuessesItCannotUseAreRefusedAndKeptAsGiven)
  {
    auto const volume = MirrorPhantom{}.volume();
    Eigen::Vector3d const x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY(), z = Eigen::Vector3d::UnitZ();
    Eigen::Vector3d const box = Eigen::Vector3d::Constant(40.0), step = Eigen::Vector3d::Constant(2.0);
    struct Case
    {
      char const* what;
      Eigen::Vector3d first, second, extent, spacing;
    };
    // Each case spoils one argument and keeps the others usable. The last one asks for 40 / 0.01 =
    // 4000 samples per axis, or 64 billion in total.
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
      MirrorRegistrationAlgorithm mirror(volume->get());
      Log::ScopedCapture capture;
      mirror.estimate(x, c.first, c.second, c.extent, c.spacing);
      EXPECT_EQ(mirror.status(), Algorithm::InvalidInput);
      EXPECT_FALSE(capture.sink().records().empty());
      EXPECT_EQ(mirror.centre, x);
      EXPECT_EQ(mirror.firstAxis, c.first);
    }
  }

  TEST(MirrorRegistrationAlgorithm, BoxGridTruncatesExtentOverSpacing)
  {
    // 100 / 3 gives 33 and 60 / 2 gives 30. The quotient 7.9 / 2 = 3.95 becomes 3, which tells
    // truncation from rounding.
    EXPECT_EQ(MirrorRegistrationAlgorithm::boxGridSize({100, 60, 7.9}, {3, 2, 2}), Eigen::Vector3i(33, 30, 3));
  }
} // namespace Tarvonix::Testing
