// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include "TarvonixLib/data/Pose.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace ViewSumTestFile
{
  namespace
  {
    using internal::broadcast;
    using internal::swizzle;

    // The extents all differ, so swapped axes show up. They give 7 · 5 · 4 = 140 voxels.
    constexpr int kWidth = 7;
    constexpr int kHeight = 5;
    constexpr int kSlices = 4;

    // Channels lie 10 apart, so reading a wrong one shifts a sum by 10 · 140 = 1400. The values
    // are multiples of 0.5 between -4 and 39.5, which float stores exactly, so the double
    // reference has no storage error to allow for.
    double imageValue(int x, int y, int z, int c)
    {
      return 3.0 * x - y + 0.5 * z + 10.0 * c;
    }

    struct Operands
    {
      std::shared_ptr<SharedImage> image = makeShared<float>(kWidth, kHeight, kSlices, 3, imageValue);

      Operands()
      {
        // Unequal spacings together with a rotated and shifted pose give every world axis its own
        // mix of x, y and z, so mixed-up coordinate channels cannot cancel out.
        image->mem()->setSpacing(Eigen::Vector3d(0.5, 1.5, 2.0), true);
        image->setMatrix(Pose::eulerToMat(Eigen::Vector3d(1.0, 2.0, -3.0), Eigen::Vector3d(-15.0, 25.0, 40.0)));
      }

      // Reference for coordinate channel k: 0 to 2 are the world position of the voxel, and higher
      // indices read as 1.
      double coordinate(int x, int y, int z, int k) const
      {
        return k > 2 ? 1.0 : image->pixelToWorld(Eigen::Vector3d(x, y, z))[k];
      }
    };

    // Pairs the library's expression with an independent formula for the same quantity. `sum`
    // returns one total for each output channel, while `value` gives the contribution of a single
    // voxel, which the test adds up itself.
    struct ViewSumCase
    {
      std::string name;
      int channels;
      std::function<Eigen::VectorXd(Operands const&)> sum;
      std::function<double(Operands const&, int, int, int, int)> value; // x, y, z, output channel
    };

    std::vector<ViewSumCase> viewSumCases()
    {
      return {
          {"ReversedChannels", 3,
           [](Operands const& o) {
             // Output channel c reads input 2 - c, so channel 0 of the result sums input channel
             // 2.
             return swizzle(Array<SharedImage>(*o.image, true), {2, 1, 0}).sum();
           },
           [](Operands const&, int x, int y, int z, int c) { return imageValue(x, y, z, 2 - c); }},
          {"RepeatedChannel", 4,
           [](Operands const& o) {
             return swizzle(Array<SharedImage>(*o.image, true), {1, 1, 0, 1}).sum();
           },
           [](Operands const&, int x, int y, int z, int c) { return imageValue(x, y, z, c == 2 ? 0 : 1); }},
          {"CoordinatesPastTheThirdChannelReadOne", 4,
           [](Operands const& o) {
             // Coordinates have channels 0 to 2. Indices 3 and 5 lie past them and read 1, so
             // output channels 1 and 3 must each total 140, the number of voxels.
             return swizzle(makeCoordinates(*o.image, CoordinateType::World), {2, 3, 0, 5}).sum();
           },
           [](Operands const& o, int x, int y, int z, int c)
           {
             int const k[] = {2, 3, 0, 5};
             return o.coordinate(x, y, z, k[c]);
           }},
          {"BroadcastOfAnImageOverTwoChannels", 2,
           [](Operands const& o) { return broadcast(Array<SharedImage>(*o.image, true), 2).sum(); },
           [](Operands const&, int x, int y, int z, int) { return imageValue(x, y, z, 0); }},
          {"BroadcastOverFiveChannelsTimesTheImagesChannels", 5,
           [](Operands const& o)
           {
             // Three image channels and two constants make five, the width to which the single
             // channel 2 is broadcast before the product.
             auto const wide =
                 combineChannels(Array<SharedImage const>(*o.image, true), Scalar<double>(2.0), Scalar<double>(-1.0));
             return (broadcast(swizzle(Array<SharedImage>(*o.image, true), {2}), 5) * wide).sum();
           },
           [](Operands const&, int x, int y, int z, int c)
           {
             double const wide[] = {imageValue(x, y, z, 0), imageValue(x, y, z, 1), imageValue(x, y, z, 2), 2.0, -1.0};
             return imageValue(x, y, z, 2) * wide[c];
           }},
          {"BroadcastOfACoordinateAxis", 3,
           [](Operands const& o)
           { return broadcast(swizzle(makeCoordinates(*o.image, CoordinateType::ImageCentred), {1}), 3).sum(); },
           [](Operands const&, int, int y, int, int) { return ((y - kHeight / 2.0) + 0.5) * 1.5; }},
          {"CombinationOfAnImageCoordinatesAndAConstant", 6,
           [](Operands const& o)
           {
             return combineChannels(swizzle(Array<SharedImage>(*o.image, true), {2, 0}),
                                    makeCoordinates(*o.image, CoordinateType::PixelIndex), 4.5)
                 .sum();
           },
           [](Operands const&, int x, int y, int z, int c)
           {
             // Channels follow argument order: two from the swizzle, three voxel indices, then the
             // constant.
             double const v[] = {imageValue(x, y, z, 2), imageValue(x, y, z, 0), double(x), double(y), double(z), 4.5};
             return v[c];
           }},
          {"CombinationOfABroadcastAndTheImage", 5,
           [](Operands const& o) {
             // The first two outputs both repeat image channel 0; outputs 2 to 4 are the image's
             // own channels 0 to 2.
             return combineChannels(broadcast(Array<SharedImage>(*o.image, true), 2),
                                    Array<SharedImage>(*o.image, true))
                 .sum();
           },
           [](Operands const&, int x, int y, int z, int c) { return imageValue(x, y, z, c < 2 ? 0 : c - 2); }},
      };
    }

    class ViewSums : public ::testing::TestWithParam<ViewSumCase>
    {
    };
  } // namespace

  TEST_P(ViewSums, EqualTheReferenceLoopForOneAndForSeveralThreads)
  {
    ViewSumCase const& p = GetParam();
    Operands const operands;
    Eigen::VectorXd expected = Eigen::VectorXd::Zero(p.channels);
    // The centred-axis case runs through -3, -1.5, 0, 1.5 and 3 over y and totals 0. A purely
    // relative tolerance would vanish there, which is why the comparison below takes at least 1 as
    // its scale.
    for (int z = 0; z < kSlices; ++z)
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          for (int c = 0; c < p.channels; ++c)
            expected[c] += p.value(operands, x, y, z, c);
    int const before = omp_get_max_threads();
    // Three divides none of the extents 7, 5 and 4, nor their product, so the work cannot be
    // shared out evenly.
    for (int threads : {1, 3})
    {
      omp_set_num_threads(threads);
      Eigen::VectorXd const sums = p.sum(operands);
      // The thread setting outlives the test, so it is put back before the assertion, which
      // returns from the test when it fails.
      omp_set_num_threads(before);
      // The sizes must agree before the loop below indexes `sums` by the expected channel count.
      ASSERT_EQ(sums.size(), p.channels) << threads << " threads";
      // 140 terms summed in another order than the reference's: a relative 1e-12 bounds the rounding and is far
      // below the effect of one misread channel or voxel.
      for (int c = 0; c < p.channels; ++c)
        EXPECT_NEAR(sums[c], expected[c], 1e-12 * std::max(1.0, std::abs(expected[c])))
            << "channel " << c << ", " << threads << " threads";
    }
  }

  // The case names become part of the test names, so GoogleTest needs them unique and free of
  // spaces and punctuation.
  INSTANTIATE_TEST_SUITE_P(SwizzlesBroadcastsAndCombinations, ViewSums, ::testing::ValuesIn(viewSumCases()),
                           [](::testing::TestParamInfo<ViewSumCase> const& info) { return info.param.name; });
} // namespace ViewSumTestFile
