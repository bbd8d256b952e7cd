// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include "TarvonixLib/data/Pose.h"

#include <omp.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace MomentTestFile
{
  namespace
  {
    using internal::broadcast;
    using internal::swizzle;

    // A displacement-like field with a pose, a three-channel float image, and a one-channel weight on its grid.
    struct Field
    {
      std::shared_ptr<SharedImage> displacement;
      std::shared_ptr<SharedImage> weight;
    };

    Field makeField(int slices)
    {
      Field f;
      // The value differs along each axis and between channels, so a swapped axis or a wrong
      // channel changes the sums. For example, channel 1 at voxel (2, 1, 4) is 1 - 1 + 1 + 1 = 2.
      f.displacement =
          makeShared<float>(5, 4, slices, 3, [](int x, int y, int z, int c) { return 0.5 * x - y + 0.25 * z + c; });
      // Unequal spacings and a pose keep world positions apart from voxel indices; a sum formed
      // over plain indices would not match the reference.
      f.displacement->mem()->setSpacing(Eigen::Vector3d(1.5, 0.75, 2.0), true);
      f.displacement->setMatrix(Pose::eulerToMat(Eigen::Vector3d(3.0, -2.0, 1.0), Eigen::Vector3d(10.0, -20.0, 5.0)));
      // Only channel 0 holds the weight, 1 + x + y * z. The 99 in channel 1 is there to spoil the
      // sums visibly if it is ever read.
      f.weight =
          makeShared<float>(5, 4, slices, 2, [](int x, int y, int z, int c) { return c == 0 ? 1 + x + y * z : 99; });
      return f;
    }

    // World position of the centre of voxel (x, y, z), channel k (3: the homogeneous 1).
    double world(SharedImage const& image, int x, int y, int z, int k)
    {
      if (k == 3)
        return 1.0;
      return image.pixelToWorld(Eigen::Vector3d(x, y, z))[k];
    }

    // Reference: per result channel c, the sum over all voxels of term(c, x, y, z), in ascending voxel order.
    Eigen::VectorXd reference(SharedImage const& grid, int channels, std::function<double(int, int, int, int)> term)
    {
      ImageDescriptor const& d = grid.descriptor();
      // The number of result channels is passed separately because it can exceed that of the
      // grid's image: coordinates with an appended 1 give four sums over a three-channel field.
      Eigen::VectorXd sums = Eigen::VectorXd::Zero(channels);
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
            for (int c = 0; c < channels; ++c)
              sums[c] += term(c, x, y, z);
      return sums;
    }

    // One moment computed in two independent ways: `sum` evaluates the library expression over the
    // whole field, while `term` gives the contribution of a single voxel to one channel, which
    // `reference` adds up. `channels` must equal the length of the vector that `sum` returns.
    struct MomentCase
    {
      // Becomes part of the test's name, so it has to be unique and free of spaces and
      // punctuation, as GoogleTest requires.
      std::string name;
      std::function<Eigen::VectorXd(Field const&)> sum;
      std::function<double(Field const&, int, int, int, int)> term; // channel, x, y, z
      int channels;
    };

    double w(Field const& f, int x, int y, int z)
    {
      return f.weight->mem()->valueDouble(x, y, z, 0);
    }

    // Four shapes of moment, each once with an image and once with a constant as weight. A new
    // case has to state its expression and its per-voxel term separately, or the comparison proves
    // nothing.
    std::vector<MomentCase> momentCases()
    {
      // Must match the order {1, 2, 0} given to `swizzle` below: the channels become x * y, y * z
      // and z * x. The lambdas capture the array by value because they outlive this function.
      int const mixed[3] = {1, 2, 0};
      return {
          {"FirstMomentsAndMassWithAnImageWeight",
           [](Field const& f)
           {
             auto const coords = makeCoordinates(*f.displacement, CoordinateType::World);
             // The appended constant 1 turns the fourth sum into the total weight, while the first
             // three are the weighted sums of the world coordinates.
             return (combineChannels(coords, 1.0) * broadcast(Array<SharedImage>(*f.weight), 4)).sum();
           },
           [](Field const& f, int c, int x, int y, int z)
           { return world(*f.displacement, x, y, z, c) * w(f, x, y, z); },
           4},
          {"FirstMomentsAndMassWithAConstantWeight",
           [](Field const& f)
           {
             auto const coords = makeCoordinates(*f.displacement, CoordinateType::World);
             return (combineChannels(coords, 1.0) * broadcast(Scalar<double>(1.0), 4)).sum();
           },
           [](Field const& f, int c, int x, int y, int z) { return world(*f.displacement, x, y, z, c); }, 4},
          {"SecondMomentsWithAnImageWeight",
           [](Field const& f)
           {
             auto const coords = makeCoordinates(*f.displacement, CoordinateType::World);
             return ((coords * coords) * broadcast(Array<SharedImage>(*f.weight), 3)).sum();
           },
           [](Field const& f, int c, int x, int y, int z)
           {
             double const p = world(*f.displacement, x, y, z, c);
             return p * p * w(f, x, y, z);
           },
           3},
          {"SecondMomentsWithAConstantWeight",
           [](Field const& f)
           {
             auto const coords = makeCoordinates(*f.displacement, CoordinateType::World);
             // A constant other than 1, so that a dropped weight would halve the sums and be
             // noticed.
             return ((coords * coords) * broadcast(Scalar<double>(2.0), 3)).sum();
           },
           [](Field const& f, int c, int x, int y, int z)
           {
             double const p = world(*f.displacement, x, y, z, c);
             return p * p * 2.0;
           },
           3},
          {"MixedMomentsWithAnImageWeight",
           [](Field const& f)
           {
             auto const coords = makeCoordinates(*f.displacement, CoordinateType::World);
             return ((coords * swizzle(coords, {1, 2, 0})) * broadcast(Array<SharedImage>(*f.weight), 3)).sum();
           },
           [mixed](Field const& f, int c, int x, int y, int z)
           { return world(*f.displacement, x, y, z, c) * world(*f.displacement, x, y, z, mixed[c]) * w(f, x, y, z); },
           3},
          {"MixedMomentsWithAConstantWeight",
           [](Field const& f)
           {
             auto const coords = makeCoordinates(*f.displacement, CoordinateType::World);
             return ((coords * swizzle(coords, {1, 2, 0})) * broadcast(Scalar<double>(1.0), 3)).sum();
           },
           [mixed](Field const& f, int c, int x, int y, int z)
           { return world(*f.displacement, x, y, z, c) * world(*f.displacement, x, y, z, mixed[c]); },
           3},
          {"ChannelWeightedMomentsWithAnImageWeight",
           [](Field const& f)
           {
             auto const coords = makeCoordinates(*f.displacement, CoordinateType::World);
             // Picks channel 1 of the field and repeats it over four channels, so that one
             // component scales all three coordinates and the appended 1. The term below reads the
             // same channel.
             auto const component = broadcast(swizzle(Array<SharedImage>(*f.displacement), {1}), 4);
             return ((component * combineChannels(coords, 1.0)) * broadcast(Array<SharedImage>(*f.weight), 4)).sum();
           },
           [](Field const& f, int c, int x, int y, int z)
           {
             double const d = f.displacement->mem()->valueDouble(x, y, z, 1);
             return d * world(*f.displacement, x, y, z, c) * w(f, x, y, z);
           },
           4},
          {"ChannelWeightedMomentsWithAConstantWeight",
           [](Field const& f)
           {
             auto const coords = makeCoordinates(*f.displacement, CoordinateType::World);
             auto const component = broadcast(swizzle(Array<SharedImage>(*f.displacement), {2}), 4);
             return ((component * combineChannels(coords, 1.0)) * broadcast(Scalar<double>(1.0), 4)).sum();
           },
           [](Field const& f, int c, int x, int y, int z)
           { return f.displacement->mem()->valueDouble(x, y, z, 2) * world(*f.displacement, x, y, z, c); },
           4},
      };
    }

    class MomentSums : public ::testing::TestWithParam<MomentCase>
    {
    };
  } // namespace

  TEST_P(MomentSums, EqualTheReferenceLoopOverWorldPositionsInTwoAndThreeDimensions)
  {
    MomentCase const& p = GetParam();
    // One slice is the two-dimensional case, six slices are the three-dimensional one.
    for (int slices : {1, 6})
    {
      SCOPED_TRACE(slices);
      Field const f = makeField(slices);
      Eigen::VectorXd const sums = p.sum(f);
      Eigen::VectorXd const expected =
          reference(*f.displacement, p.channels, [&](int c, int x, int y, int z) { return p.term(f, c, x, y, z); });
      ASSERT_EQ(sums.size(), p.channels);
      // The terms are formed in another order than the reference's; 1e-12 relative covers the
      // rounding of a few hundred terms of magnitude up to 1e4, far below any wrong channel or factor.
      for (int c = 0; c < p.channels; ++c)
        EXPECT_NEAR(sums[c], expected[c], 1e-12 * std::max(1.0, expected.cwiseAbs().maxCoeff())) << "channel " << c;
      // Repeats the sum on a single thread and expects exactly equal results. Floating-point
      // addition depends on the order of the terms, so this holds only if the grouping of partial
      // sums does not follow the thread count.
      int const before = omp_get_max_threads();
      omp_set_num_threads(1);
      Eigen::VectorXd const serial = p.sum(f);
      // Restored before the assertion, because a failing ASSERT leaves the function at once and
      // the tests after it would run on one thread.
      omp_set_num_threads(before);
      ASSERT_EQ(serial.size(), sums.size());
      EXPECT_EQ(serial, sums);
    }
  }

  INSTANTIATE_TEST_SUITE_P(EveryShape, MomentSums, ::testing::ValuesIn(momentCases()),
                           [](::testing::TestParamInfo<MomentCase> const& info) { return info.param.name; });

  // A plain TEST takes no parameter and does not use the fixture above; the parameterised tests
  // are registered under the prefix EveryShape and so do not collide with it.
  TEST(MomentSums, CentredGridsHaveZeroFirstMomentsAndTheClosedFormSecondMoments)
  {
    // Even and odd counts are both present: with 5 voxels a centre lies at 0, with 6 or 4 the
    // centres lie half a voxel to either side.
    int const n[3] = {6, 5, 4};
    double const s[3] = {0.5, 2.0, 1.25};
    auto const img = makeFilled<float>(n[0], n[1], n[2], 1, 0.0);
    img->mem()->setSpacing(Eigen::Vector3d(s[0], s[1], s[2]), true);
    auto const coords = makeCoordinates(*img, CoordinateType::World);
    Eigen::VectorXd const first = (combineChannels(coords, 1.0) * broadcast(Scalar<double>(1.0), 4)).sum();
    Eigen::VectorXd const second = ((coords * coords) * broadcast(Scalar<double>(1.0), 3)).sum();
    Eigen::VectorXd const mixed = ((coords * swizzle(coords, {1, 2, 0})) * broadcast(Scalar<double>(1.0), 3)).sum();
    double const voxels = n[0] * n[1] * n[2];
    ASSERT_EQ(first.size(), 4);
    ASSERT_EQ(second.size(), 3);
    ASSERT_EQ(mixed.size(), 3);
    // Exact, since adding 120 ones in double does not round.
    EXPECT_EQ(first[3], voxels);
    for (int k = 0; k < 3; ++k)
    {
      // The tolerance is absolute because the expected value is 0. The mixed sums vanish too, as
      // each is a product of two sums along separate, centred axes.
      EXPECT_NEAR(first[k], 0.0, 1e-12);
      EXPECT_NEAR(mixed[k], 0.0, 1e-12);
      // The squares of n centred positions with spacing s add up to s^2 * n * (n^2 - 1) / 12, and
      // each such line occurs voxels / n times. For k = 0 that is 0.25 * 6 * 35 / 12 = 4.375 per
      // line, times 20 lines, 87.5 in all.
      double const closed = s[k] * s[k] * n[k] * (n[k] * n[k] - 1.0) / 12.0 * (voxels / n[k]);
      EXPECT_NEAR(second[k], closed, 1e-12 * closed);
    }
  }

  TEST(MomentSums, AWeightWithSeveralChannelsContributesItsFirstChannelOnly)
  {
    Field const f = makeField(2);
    auto const coords = makeCoordinates(*f.displacement, CoordinateType::World);
    Eigen::VectorXd const weighted = (combineChannels(coords, 1.0) * broadcast(Array<SharedImage>(*f.weight), 4)).sum();
    ASSERT_EQ(weighted.size(), 4);
    double mass = 0.0;
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
          mass += 1 + x + y * z;
    // The 40 voxels give 40 + 80 + 30 = 150. All terms are small integers, so the comparison can
    // be exact; reading the second channel would give 40 * 99 = 3960.
    EXPECT_EQ(weighted[3], mass);
  }
} // namespace MomentTestFile
