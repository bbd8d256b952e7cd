// SPDX-License-Identifier: Apache-2.0
// The square-root quotient (s1 a) / (sqrt(s2 b) + s3) and the clamped exponential exp(-a / min(max(b, lo), hi)).
#include "KernelTestSupport.h"

#include <cmath>
#include <cstdint>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace
{
  /// The elements of (s1 a) / (sqrt(s2 b) + s3) over nine-element images of type T (stored values).
  template <class T>
  std::vector<double> squareRootQuotient(double a, double b, double s1, double s2, double s3)
  {
    // Nine elements are one more than eight, so lanes of 2, 4 or 8 leave a remainder element to
    // compute as well. The result starts at 5.0, which no caller expects, so a kernel that writes
    // nothing fails.
    auto const la = makeFilled<T>(9, 1, 1, 1, a);
    auto const lb = makeFilled<T>(9, 1, 1, 1, b);
    auto const result = makeFilled<T>(9, 1, 1, 1, 5.0);
    // `true` makes every leaf work on stored values, so no shift or scale enters the quotient.
    Array<SharedImage>(*result, true) =
        (s1 * Array<SharedImage>(*la, true)) / (sqrt(s2 * Array<SharedImage>(*lb, true)) + s3);
    return elementValues(typedCopy<T>(*result));
  }

  /// The elements of exp(-a / clamp(b, lo, hi)) over images of type T holding `as` and `bs` (stored values).
  template <class T>
  std::vector<double> clampedExponential(std::vector<double> const& as, std::vector<double> const& bs, double lo,
                                         double hi)
  {
    // `as` and `bs` must be equally long, since the result takes its length from `as` alone. Its
    // 5.0 marks elements that were not written.
    SharedImage a(rowImage<T>(as));
    SharedImage b(rowImage<T>(bs));
    SharedImage result(rowImage<T>(std::vector<double>(as.size(), 5.0)));
    // Only `b` is clamped. The minus sign binds to `a` before the division, so a clamped bound of
    // +0 sees a numerator of -a.
    Array<SharedImage>(result, true) = exp(-Array<SharedImage>(a, true) / Array<SharedImage>(b, true).clamp(lo, hi));
    return elementValues(typedCopy<T>(result));
  }

  /// Nine copies of `v`.
  std::vector<double> nine(double v)
  {
    return std::vector<double>(9, v);
  }
} // namespace

TEST(QuotientKernels, ANegativeRadicandGivesZeroInIntegerImagesAndNaNInFloatingPointImages)
{
  // The negative sign comes from s2 and not from b, because an unsigned image could not hold -2.
  // The radicand is -1 * 2 = -2, its root is NaN, and neither adding 1e-8 nor dividing removes the
  // NaN. Integer elements store that NaN as 0.
  auto run = [](auto tag)
  {
    using T = decltype(tag);
    for (double v : squareRootQuotient<T>(4.0, 2.0, 1.0, -1.0, 1e-8))
      if constexpr (std::is_floating_point_v<T>)
        EXPECT_TRUE(std::isnan(v)) << elementName<T>();
      else
        EXPECT_EQ(v, 0.0) << elementName<T>();
  };
  forEachElementType(run);
}

TEST(QuotientKernels, AZeroDenominatorGivesTheStoredInfinityOfTheNumeratorsSign)
{
  // What an element of one type holds after storing 3 / 0, -3 / 0 and 0 / 0.
  struct Expected
  {
    double positive;
    double negative;
    double zero;
  };
  auto run = [](auto tag, Expected e)
  {
    using T = decltype(tag);
    // s3 = 0 and b = 0: the denominator is +0.
    for (double v : squareRootQuotient<T>(3.0, 0.0, 1.0, 1.0, 0.0))
      EXPECT_TRUE(sameDouble(v, e.positive)) << elementName<T>();
    // Types with a sign store -3 directly. The others keep 3 and take the minus from s1 = -1, so
    // the numerator is -3 in both branches.
    if constexpr (std::is_signed_v<T> || std::is_floating_point_v<T>)
      for (double v : squareRootQuotient<T>(-3.0, 0.0, 1.0, 1.0, 0.0))
        EXPECT_TRUE(sameDouble(v, e.negative)) << elementName<T>();
    else
      for (double v : squareRootQuotient<T>(3.0, 0.0, -1.0, 1.0, 0.0))
        EXPECT_TRUE(sameDouble(v, e.negative)) << elementName<T>();
    // 0 / 0 is NaN, which floating-point images keep and integer images store as 0.
    for (double v : squareRootQuotient<T>(0.0, 0.0, 1.0, 1.0, 0.0))
      EXPECT_TRUE(sameDouble(v, e.zero)) << elementName<T>();
  };
  // The values for the narrow types agree with saturating to int and keeping the low bits.
  // +infinity becomes 0x7FFFFFFF, whose low byte 0xFF is -1 signed and 255 unsigned; -infinity
  // becomes 0x80000000, whose low byte is 0.
  run(char(), {-1.0, 0.0, 0.0});
  run(static_cast<unsigned char>(0), {255.0, 0.0, 0.0});
  run(short(), {-1.0, 0.0, 0.0});
  run(static_cast<unsigned short>(0), {65535.0, 0.0, 0.0});
  run(int(), {2147483647.0, -2147483648.0, 0.0});
  // Unsigned int saturates to its own range: +infinity gives its maximum and -infinity gives 0,
  // not the bits of the smallest int.
  run(0u, {4294967295.0, 0.0, 0.0});
  run(0.0f, {kInf, -kInf, kNaN});
  run(0.0, {kInf, -kInf, kNaN});
}

TEST(QuotientKernels, TheBiasCorrectedStepIsComputedInTheOrderWritten)
{
  // Adam's step at iteration 3: s1 = 1 / (1 - 0.9^3), s2 = 1 / (1 - 0.999^3), s3 = 1e-8.
  double const s1 = 1.0 / (1.0 - std::pow(0.9, 3));
  // 0.9^3 is 0.729, so s1 is about 3.69; 0.999^3 is 0.997002999, so s2 is about 333.67.
  double const s2 = 1.0 / (1.0 - std::pow(0.999, 3));
  double const a = 0.0123;
  double const b = 0.00042;
  // The comparison is exact, so the kernel has to round at the same places: s1 * a first, then the
  // root, then the sum, then one division. Regrouping as a * (s1 / ...) may change the last bit.
  double const expected = (s1 * a) / (std::sqrt(s2 * b) + 1e-8);
  for (double v : squareRootQuotient<double>(a, b, s1, s2, 1e-8))
    EXPECT_EQ(v, expected);
}

TEST(QuotientKernels, TheClampedExponentialOfZeroIsOneWhereverTheBoundIsFiniteAndNotZero)
{
  // With bounds 0.25 and 50, the entries -2 and 0.001 are raised to 0.25 and 100 is lowered to 50.
  // Each divisor is thus finite and positive, the exponent is a zero, and exp gives exactly 1.
  std::vector<double> const bs = {0.5, 1.0, 3.0, 100.0, -2.0, 0.001, 7.0, 2.0, 9.0};
  for (double v : clampedExponential<double>(nine(0.0), bs, 0.25, 50.0))
    EXPECT_EQ(v, 1.0);
}

TEST(QuotientKernels, TheClampedExponentialAppliesTheLowerBoundFirstAndIgnoresANaNBound)
{
  std::vector<double> const as = {1.0, 2.0, -1.0, 0.5, 3.0, 1.0, 2.0, 4.0, 1.5};
  std::vector<double> const bs = {0.1, 1.0, 100.0, 5.0, 0.2, 7.0, 3.0, 1.0, 2.0};
  // lo > hi: hi everywhere.
  std::vector<double> const swapped = clampedExponential<double>(as, bs, 10.0, 2.0);
  // With lo = 10 and hi = 2, max(b, 10) is at least 10 and min(..., 2) then gives 2. Taking the
  // upper bound first would end at 10 instead.
  for (std::size_t i = 0; i < as.size(); ++i)
    EXPECT_EQ(swapped[i], std::exp(-as[i] / 2.0)) << i;
  // A NaN lower bound leaves the upper bound; a NaN upper bound leaves the lower one.
  std::vector<double> const noLower = clampedExponential<double>(as, bs, kNaN, 4.0);
  std::vector<double> const noUpper = clampedExponential<double>(as, bs, 1.0, kNaN);
  for (std::size_t i = 0; i < as.size(); ++i)
  {
    // For b = 0.1 the missing lower bound leaves 0.1, giving exp(-10); for b = 100 the upper bound
    // still gives 4. In the other image, 0.1 is raised to 1 while 100 stays.
    EXPECT_EQ(noLower[i], std::exp(-as[i] / std::min(bs[i], 4.0))) << i;
    EXPECT_EQ(noUpper[i], std::exp(-as[i] / std::max(bs[i], 1.0))) << i;
  }
}

TEST(QuotientKernels, TheClampedExponentialOfANaNVarianceIsNaNOrZeroInIntegerImages)
{
  // A NaN in `b` itself must survive both bounds, unlike a NaN bound, which is ignored.
  EXPECT_TRUE(std::isnan(clampedExponential<float>(nine(1.0), nine(kNaN), 0.1, 10.0)[0]));
  // The integer images cannot hold NaN: the variance image reads stored / 0 - 0 = NaN for a stored 0.
  SharedImage a(rowImage<int>(nine(1.0)));
  SharedImage b(rowImage<int>(nine(0.0), 0.0, 0.0));
  SharedImage result(rowImage<int>(nine(5.0)));
  // The leaf of `b` omits `true`, so its mapping is applied and produces the NaN. The other two
  // leaves use stored values. The NaN result must replace the initial 5 by 0.
  Array<SharedImage>(result, true) = exp(-Array<SharedImage>(a, true) / Array<SharedImage>(b).clamp(0.1, 10.0));
  for (double v : elementValues(typedCopy<int>(result)))
    EXPECT_EQ(v, 0.0);
}

TEST(QuotientKernels, ZeroBoundsGiveZeroNaNOrInfinityByTheSignOfTheDistance)
{
  std::vector<double> const as = {1.0, 0.0, -1.0, 2.0, 0.0, -2.0, 1.0, 0.0, -1.0};
  std::vector<double> const bs = nine(3.0);
  std::vector<double> const real = clampedExponential<double>(as, bs, 0.0, 0.0);
  std::vector<double> const integer = clampedExponential<int>(as, bs, 0.0, 0.0);
  for (std::size_t i = 0; i < as.size(); ++i)
  {
    // clamp(3, 0, 0) is 0, so the exponent is -a / 0. For a = 1 that is -infinity and exp gives 0;
    // for a = -1 it is +infinity; for a = 0 it is 0 / 0, NaN.
    double const expected = as[i] > 0.0 ? 0.0 : as[i] < 0.0 ? kInf : kNaN;
    EXPECT_TRUE(sameDouble(real[i], expected)) << i;
    EXPECT_EQ(integer[i], as[i] > 0.0 ? 0.0 : as[i] < 0.0 ? 2147483647.0 : 0.0) << i;
  }
}

TEST(QuotientKernels, AnUnsignedByteExponentialStoresOneFromOneHalfOn)
{
  // exp(-a / 1) for a = ln 2 - d, ln 2 + d: just above and just below one half.
  double const ln2 = std::log(2.0);
  // The first two exponentials miss 0.5 by about 5e-10. The elements have to be doubles: near 0.69
  // neighbouring floats lie about 6e-8 apart, so the offset of 1e-9 would be lost.
  SharedImage a(rowImage<double>({ln2 - 1e-9, ln2 + 1e-9, 0.0, 5.0, 0.1, 0.7, 0.69, 0.70, 3.0}));
  SharedImage b(rowImage<double>(nine(1.0)));
  auto const result = makeFilled<unsigned char>(9, 1, 1, 1, 9.0);
  Array<SharedImage, unsigned char>{* result} =
      castTo<double>(exp(-makeArray<double>(a, true) / makeArray<double>(b, true).clamp(0.001, 1000.0)));
  // Some of the exponentials: exp(-0.69) is about 0.502 and stores 1, exp(-0.7) is about 0.497 and
  // stores 0. The marker 9 must not remain.
  double const expected[] = {1, 0, 1, 0, 1, 0, 1, 0, 0};
  for (int x = 0; x < 9; ++x)
    EXPECT_EQ(stored(*result, x, 0), expected[x]) << x;
}

TEST(QuotientKernels, ExponentsBeyondTheDoubleRangeGiveZeroOrInfinity)
{
  // exp(-745.2) lies below half the smallest subnormal double and rounds to 0; exp(709.8) exceeds
  // the largest double, whose logarithm is about 709.78. Ordinary exponents stand in the same row,
  // so special handling must not spill over to neighbours.
  std::vector<double> const as = {745.2, -709.8, 800.0, -800.0, 1.0, 745.2, -709.8, 0.0, 1.0};
  std::vector<double> const result = clampedExponential<double>(as, nine(1.0), 0.5, 2.0);
  EXPECT_EQ(result[0], 0.0);
  EXPECT_EQ(result[1], kInf);
  EXPECT_EQ(result[2], 0.0);
  EXPECT_EQ(result[3], kInf);
  EXPECT_EQ(result[4], std::exp(-1.0));
}

TEST(QuotientKernels, InPlaceAssignmentEqualsAssignmentIntoASeparateImage)
{
  auto run = [](auto tag)
  {
    using T = decltype(tag);
    // The values run from 1 to 7, which every element type can hold.
    auto const values = [](int x, int y, int z, int c) { return ((x * 3 + y * 5 + z + c * 2) % 7) + 1.0; };
    auto const d = makeShared<T>(5, 4, 9, 2, values);
    auto const separate = makeShared<T>(5, 4, 9, 2, values);
    auto const copy = makeShared<T>(5, 4, 9, 2, values);
    // `v` takes the values 0 to 3, so its zeros are raised to 0.5 by the clamp and, in the second
    // expression, leave 1e-8 as the whole denominator.
    auto const v = makeShared<T>(5, 4, 9, 2, [](int x, int, int z, int) { return (x + z) % 4; });
    Array<SharedImage> ld(*d);
    Array<SharedImage> const lv(*v);
    ld = exp(-ld / lv.clamp(0.5, 3.0));
    // Braces are needed here: `Array<SharedImage>(*separate) = ...` at the start of a statement
    // would declare a pointer named `separate`.
    Array<SharedImage>{* separate} = exp(-Array<SharedImage>(*copy) / lv.clamp(0.5, 3.0));
    EXPECT_EQ(firstDifference(typedCopy<T>(*d), typedCopy<T>(*separate)), -1) << elementName<T>();

    // `d` and `separate` now hold equal values, so `separate` serves as the untouched source and
    // `copy`, no longer needed as input, as the destination.
    ld = (2.0 * ld) / (sqrt(0.5 * lv) + 1e-8);
    Array<SharedImage>{* copy} = (2.0 * Array<SharedImage>(*separate)) / (sqrt(0.5 * lv) + 1e-8);
    EXPECT_EQ(firstDifference(typedCopy<T>(*d), typedCopy<T>(*copy)), -1) << elementName<T>();
  };
  forEachElementType(run);
}
