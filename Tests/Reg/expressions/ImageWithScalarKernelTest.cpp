// SPDX-License-Identifier: Apache-2.0
// Kernels of one image with constants: scaled images, quotients by an int or per channel, per-channel offsets,
// threshold masks and clamps.
#include "KernelTestSupport.h"

#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

TEST(ImageWithScalarKernels, AnIntDivisorDividesInDoubleNeverInIntegerArithmetic)
{
  // 30 / 12 = 2.5 and 6 / 12 = 0.5 are rounded half away from zero only at the store, giving 3 and
  // 1. Integer division would give 2 and 0.
  auto const shortImage = std::make_shared<SharedImage>(rowImage<short>({30, -30, 30, -30, 30, -30, 30, -30, 6}));
  Array<SharedImage> shorts(*shortImage);
  shorts = shorts / 12; // in place, as the descriptor mean is formed
  double const roundedHalves[] = {3, -3, 3, -3, 3, -3, 3, -3, 1};
  for (int x = 0; x < 9; ++x)
    EXPECT_EQ(stored(*shortImage, x, 0), roundedHalves[x]) << x;

  // The same quotients in a float image keep their fraction, which shows that the rounding above
  // belongs to the store and not to the division.
  auto const floatImage = std::make_shared<SharedImage>(rowImage<float>({30, -30, 30, -30, 30, -30, 30, -30, 6}));
  Array<SharedImage> floats(*floatImage);
  floats = floats / 12;
  double const halves[] = {2.5, -2.5, 2.5, -2.5, 2.5, -2.5, 2.5, -2.5, 0.5};
  for (int x = 0; x < 9; ++x)
    EXPECT_EQ(stored(*floatImage, x, 0), halves[x]) << x;
}

TEST(ImageWithScalarKernels, DividingByAnIntZeroGivesInfinitiesOrNaNBeforeTheStore)
{
  std::vector<double> const values = {5, -5, 0, 5, -5, 0, 5, -5, 0};
  SharedImage ints(rowImage<int>(values));
  // The int zero divides as a floating-point zero, so there is no integer division by zero, which
  // would be undefined behaviour.
  Array<SharedImage>{ints} = Array<SharedImage>(ints) / 0;
  SharedImage floats(rowImage<float>(values));
  Array<SharedImage>{floats} = Array<SharedImage>(floats) / 0;
  // The store into int limits the infinities to the ends of the int range and turns the NaN from 0
  // / 0 into 0.
  double const asInt[] = {2147483647.0, -2147483648.0, 0.0};
  double const asFloat[] = {kInf, -kInf, kNaN};
  for (int x = 0; x < 9; ++x)
  {
    EXPECT_EQ(stored(ints, x, 0), asInt[x % 3]) << x;
    EXPECT_TRUE(sameDouble(stored(floats, x, 0), asFloat[x % 3])) << x;
  }
}

TEST(ImageWithScalarKernels, PerChannelDivisorsAndOffsetsApplyByTheElementsChannel)
{
  // 3 x 2 x 2 voxels: blocks of lanes start at every channel.
  auto const three = makeFilled<double>(3, 2, 2, 3, 16.0);
  Array<SharedImage> a3(*three);
  // 16 divided by 2, 4 and 8 gives 8, 4 and 2, so an element that used another channel's divisor
  // would stand out.
  a3 = a3 / Eigen::VectorXd(Eigen::Vector3d(2.0, 4.0, 8.0));
  auto const one = makeFilled<double>(3, 2, 2, 1, 16.0);
  Array<SharedImage> a1(*one);
  // Surplus values are accepted. Too few values are an error, as the assignment tests check.
  a1 = a1 / Eigen::VectorXd(Eigen::Vector3d(2.0, 4.0, 8.0)); // only the first value is used
  auto const two = makeFilled<double>(3, 2, 2, 2, 10.0);
  Array<SharedImage> a2(*two);
  a2 += Eigen::Vector3d(1.0, 2.0, 3.0); // the third value is not used
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
      {
        EXPECT_EQ(stored(*three, x, y, z, 0), 8.0);
        EXPECT_EQ(stored(*three, x, y, z, 1), 4.0);
        EXPECT_EQ(stored(*three, x, y, z, 2), 2.0);
        EXPECT_EQ(stored(*one, x, y, z), 8.0);
        EXPECT_EQ(stored(*two, x, y, z, 0), 11.0);
        EXPECT_EQ(stored(*two, x, y, z, 1), 12.0);
      }
}

TEST(ImageWithScalarKernels, ASetDividedByItsOwnMeanHasMeanOneInEveryChannel)
{
  SharedImageSet weights;
  // The channels have different means, 3.5 and 4.5, so dividing by the wrong one would miss 1
  // clearly: 3.5 / 4.5 is about 0.78.
  weights.add(makeShared<float>(4, 3, 2, 2, [](int x, int y, int, int c) { return 1.0 + x + y * (c + 1); }));
  Array<SharedImageSet> leaf(weights);
  // The mean is copied into a vector before the assignment starts, so the divisors stay fixed
  // while the elements they came from are being overwritten.
  leaf = leaf / Eigen::VectorXd(leaf.mean());
  Eigen::VectorXd const mean = leaf.mean();
  ASSERT_EQ(mean.size(), 2);
  EXPECT_NEAR(mean[0], 1.0, 1e-6); // float elements: 24 values each rounded to float
  EXPECT_NEAR(mean[1], 1.0, 1e-6);
}

TEST(ImageWithScalarKernels, AThresholdMaskStoresOneOrZeroByTheDestinationsMapping)
{
  SharedImageSet distances;
  distances.add(std::make_shared<SharedImage>(rowImage<float>({-1.0, 0.0, 1.0, kNaN, -0.0, 2.0, -3.0, 0.5, -1e-9})));
  Array<SharedImageSet, float> const leaf(distances, true);
  auto const mask = (leaf <= 0).evaluateIntoImage<unsigned char>(false);
  // Negative zero equals 0 and counts as inside, and so does the tiny -1e-9. NaN fails the
  // comparison and gives 0.
  double const expected[] = {1, 1, 0, 0, 1, 0, 1, 0, 1};
  for (int x = 0; x < 9; ++x)
    EXPECT_EQ(stored(*mask->get(0), x, 0), expected[x]) << x;

  // Into an existing byte image: with stored values 1 and 0 whatever the mapping, else (r + shift) * scale.
  auto const scaled = makeFilled<unsigned char>(9, 1, 1, 1, 7.0);
  // Through this mapping a true result is stored as (1 + 0) * 255 = 255 and a false one as 0.
  scaled->mem()->setShiftAndScale(0.0, 255.0);
  auto const raw = makeFilled<unsigned char>(9, 1, 1, 1, 7.0);
  // The shift of 3 would change both results if it were applied: even a false one would become (0
  // + 3) * 255 = 765 before the store. The leaf made with true has to bypass it and store plain 1
  // and 0.
  raw->mem()->setShiftAndScale(3.0, 255.0);
  // Builds the expression only; it is evaluated anew by each of the two assignments below, under
  // that destination's own mapping.
  auto const comparison = makeArray<float>(*distances.get(0), true) <= 0;
  Array<SharedImage, unsigned char>{* scaled} = comparison;
  Array<SharedImage, unsigned char>(*raw, true) = comparison;
  for (int x = 0; x < 9; ++x)
  {
    EXPECT_EQ(stored(*scaled, x, 0), expected[x] * 255.0) << x;
    EXPECT_EQ(stored(*raw, x, 0), expected[x]) << x;
  }
}

TEST(ImageWithScalarKernels, ClampingAppliesTheLowerBoundFirstAndLetsNaNThrough)
{
  // One pair of bounds with the results expected for the nine values below, in the same order.
  struct Case
  {
    double lo;
    double hi;
    std::vector<double> expected;
  };
  std::vector<double> const values = {-7.0, 7.0, 2.5, kNaN, -0.0, 4.0, -4.0, 100.0, 0.5};
  // The second case has its bounds reversed to reveal the order: -7 is raised to 5 and then
  // lowered to 1. With the upper bound first it would end as 5. In the last two cases one bound is
  // NaN, which limits nothing, so -7 or 100 passes while the other bound still works.
  Case const cases[] = {
      // -0 passes the bounds and is stored as (-0 + 0) * 1 = +0.
      {-4.0, 4.0, {-4.0, 4.0, 2.5, kNaN, 0.0, 4.0, -4.0, 4.0, 0.5}},
      {5.0, 1.0, {1.0, 1.0, 1.0, kNaN, 1.0, 1.0, 1.0, 1.0, 1.0}},
      {kNaN, 3.0, {-7.0, 3.0, 2.5, kNaN, 0.0, 3.0, -4.0, 3.0, 0.5}},
      {-1.0, kNaN, {-1.0, 7.0, 2.5, kNaN, 0.0, 4.0, -1.0, 100.0, 0.5}},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.lo << ", " << c.hi);
    SharedImageSet set;
    set.add(std::make_shared<SharedImage>(rowImage<double>(values)));
    // A double and a float image share one expected list, which works because these values and
    // results are exact in both types.
    set.add(std::make_shared<SharedImage>(rowImage<float>(values)));
    Array<SharedImageSet> leaf(set);
    leaf = leaf.clamp(c.lo, c.hi);
    for (int x = 0; x < 9; ++x)
    {
      EXPECT_TRUE(sameDouble(stored(*set.get(0), x, 0), c.expected[x])) << x;
      EXPECT_TRUE(sameDouble(stored(*set.get(1), x, 0), c.expected[x])) << x;
    }
  }
}

TEST(ImageWithScalarKernels, AClampedShortImageStoresTheBoundRoundedHalfAwayFromZero)
{
  SharedImage image(rowImage<short>({7, -7, 3, -3, 7, -7, 3, -3, 0}));
  Array<SharedImage> leaf(image);
  // The value is clamped before it is rounded: 7 becomes 4.5 and is stored as 5, one step beyond
  // the bound itself. Values inside the bounds, such as 3, are unchanged.
  leaf = leaf.clamp(-4.5, 4.5);
  double const expected[] = {5, -5, 3, -3, 5, -5, 3, -3, 0};
  for (int x = 0; x < 9; ++x)
    EXPECT_EQ(stored(image, x, 0), expected[x]) << x;
}

TEST(ImageWithScalarKernels, AScaledImageMultipliesEveryValueAndStoresItByTheImagesMapping)
{
  SharedImage image(rowImage<unsigned short>({10, 20, 30, 40, 50, 60, 70, 80, 90}, 5.0, 2.0));
  Array<SharedImage> leaf(image);
  // The factor applies to the mapped value and not to the stored one. Stored 20 reads as 20 / 2 -
  // 5 = 5, becomes 7.5 and is stored as (7.5 + 5) * 2 = 25; scaling the stored number would give
  // 30.
  leaf *= 1.5; // the expansion of a distance volume, in place
  for (int x = 0; x < 9; ++x)
  {
    double const value = (10.0 * (x + 1)) / 2.0 - 5.0;
    EXPECT_EQ(stored(image, x, 0), std::round((value * 1.5 + 5.0) * 2.0)) << x;
  }
}

TEST(ImageWithScalarKernels, InPlaceAndSeparateAssignmentsGiveTheSameElementsForManyChannels)
{
  auto run = [](auto tag)
  {
    using T = decltype(tag);
    // Several channel counts, so that the per-channel divisors meet short and long runs of
    // channels.
    for (int channels : {1, 8, 16, 20})
    {
      auto const values = [](int x, int y, int z, int c) { return ((x * 5 + y * 3 + z * 7 + c) % 17) - 6.0; };
      auto const a = makeShared<T>(4, 3, 2, channels, values);
      auto const source = makeShared<T>(4, 3, 2, channels, values);
      auto const separate = makeShared<T>(4, 3, 2, channels, values);
      // The three images get the same mapping after the same fill, so they start with equal
      // elements and later differences can come only from the evaluation.
      for (auto* image : {a.get(), source.get(), separate.get()})
        image->mem()->setShiftAndScale(1.0, 2.0);
      // Divisors spread evenly from 1 to 3, one per channel, so neighbouring channels are divided
      // differently. For a single channel Eigen returns the upper end, 3.
      Eigen::VectorXd divisors = Eigen::VectorXd::LinSpaced(channels, 1.0, 3.0);
      Array<SharedImage> inPlace(*a);
      Array<SharedImage> const original(*source);
      Array<SharedImage> apart(*separate);
      inPlace = (inPlace.clamp(-3.5, 4.5) * 1.75) / divisors;
      // Reads from a third image, so this assignment shares no pixels between its source and its
      // destination and can serve as the reference for the in-place one.
      apart = (original.clamp(-3.5, 4.5) * 1.75) / divisors;
      // Compares the stored elements themselves, after rounding and mapping; -1 means that no
      // difference was found.
      EXPECT_EQ(firstDifference(typedCopy<T>(*a), typedCopy<T>(*separate)), -1) << elementName<T>() << channels;
    }
  };
  forEachElementType(run);
}
