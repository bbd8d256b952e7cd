// SPDX-License-Identifier: Apache-2.0
// Kernels with two image operands: sums, minima and products, with their zeros, infinities and NaN.
#include "KernelTestSupport.h"

#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace
{
  // One element of each operand and the result that the kernel must store for them.
  struct PairCase
  {
    double a;
    double b;
    double expected;
  };

  /// Evaluates `build(a, b)` over images of element type T holding the cases twice over (so that the cases are
  /// evaluated in blocks of lanes and one by one), every leaf and the destination using stored values.
  template <class T, class Build>
  void expectPairs(std::vector<PairCase> const& cases, Build build)
  {
    // Eight cases become a row of 16 elements: case 0 sits at elements 0 and 8, and so on.
    std::vector<double> as, bs;
    for (int round = 0; round < 2; ++round)
      for (PairCase const& c : cases)
      {
        as.push_back(c.a);
        bs.push_back(c.b);
      }
    auto const a = std::make_shared<SharedImage>(rowImage<T>(as));
    auto const b = std::make_shared<SharedImage>(rowImage<T>(bs));
    auto const result = std::make_shared<SharedImage>(rowImage<T>(std::vector<double>(as.size(), 0.0)));
    // The true on the three leaves makes them use stored values, so no shift or scale comes
    // between the numbers in the table and the kernel.
    Array<SharedImage>(*result, true) = build(Array<SharedImage>(*a, true), Array<SharedImage>(*b, true));
    for (std::size_t i = 0; i < as.size(); ++i)
    {
      // The remainder undoes the doubling of the row and leads back to the case that element i
      // came from.
      PairCase const& c = cases[i % cases.size()];
      T const expected = static_cast<T>(c.expected);
      // A plain equality check would fail wherever NaN is expected, because NaN is not equal even
      // to itself.
      EXPECT_TRUE(sameElement(typedCopy<T>(*result).value(static_cast<int>(i), 0), expected))
          << elementName<T>() << ": a = " << c.a << ", b = " << c.b << ", element " << i;
    }
  }
} // namespace

TEST(ImageWithImageKernels, TheMinimumKeepsTheLeftOperandForTiesAndANaNRightOperand)
{
  // The rule is "b if b < a, else a". Comparisons with NaN are false, so the left operand stays:
  // min(1, NaN) is 1 but min(NaN, 1) is NaN. Zeros of either sign compare equal, so the left one's
  // sign is kept. Swapping the operands therefore changes results.
  std::vector<PairCase> const cases = {{1.0, 2.0, 1.0},   {2.0, 1.0, 1.0},  {0.0, -0.0, 0.0},    {-0.0, 0.0, -0.0},
                                       {kNaN, 1.0, kNaN}, {1.0, kNaN, 1.0}, {-kInf, 3.0, -kInf}, {3.0, -kInf, -kInf}};
  expectPairs<float>(cases, [](auto const& a, auto const& b) { return min(a, b); });
  expectPairs<double>(cases, [](auto const& a, auto const& b) { return min(a, b); });
}

TEST(ImageWithImageKernels, TheMaximumKeepsTheLeftOperandForTiesAndANaNRightOperand)
{
  // The mirror image of the minimum, "b if a < b, else a", with the same outcome for ties and NaN.
  std::vector<PairCase> const cases = {{1.0, 2.0, 2.0},   {2.0, 1.0, 2.0},   {0.0, -0.0, 0.0},
                                       {-0.0, 0.0, -0.0}, {kNaN, 1.0, kNaN}, {1.0, kNaN, 1.0}};
  expectPairs<float>(cases, [](auto const& a, auto const& b) { return max(a, b); });
  expectPairs<double>(cases, [](auto const& a, auto const& b) { return max(a, b); });
}

TEST(ImageWithImageKernels, QuotientsByZeroAreInfinitiesOrNaNInFloatImages)
{
  // The sign of a zero divisor counts: 1 / 0 is infinity and 1 / -0 is minus infinity, while 0 / 0
  // has no value and gives NaN.
  std::vector<PairCase> const divide = {{1.0, 0.0, kInf}, {-1.0, 0.0, -kInf}, {1.0, -0.0, -kInf}, {0.0, 0.0, kNaN}};
  expectPairs<float>(divide, [](auto const& a, auto const& b) { return a / b; });
  // A divisor of zero, of either sign, gives 0 whatever the dividend, even NaN or infinity. A NaN
  // divisor is not zero, so it still divides and gives NaN.
  std::vector<PairCase> const guarded = {
      {kNaN, 0.0, 0.0}, {kInf, -0.0, 0.0}, {5.0, kNaN, kNaN}, {-3.0, 2.0, -1.5}, {0.0, 0.0, 0.0}};
  expectPairs<float>(guarded, [](auto const& a, auto const& b) { return divideIfNotZero(a, b); });
}

TEST(ImageWithImageKernels, ComparisonsOfNaNAreZeroAndOfEqualOperandsFollowTheirOperator)
{
  // A comparison yields 1 or 0 as an ordinary element value. NaN on either side gives 0, so "not
  // greater" must not be replaced by "less or equal" where NaN can occur.
  std::vector<PairCase> const lessEqual = {{1.0, 1.0, 1.0}, {kNaN, 1.0, 0.0}, {1.0, kNaN, 0.0}, {2.0, 1.0, 0.0}};
  expectPairs<float>(lessEqual, [](auto const& a, auto const& b) { return a <= b; });
  std::vector<PairCase> const greater = {{1.0, 1.0, 0.0}, {kNaN, 1.0, 0.0}, {1.0, kNaN, 0.0}, {2.0, 1.0, 1.0}};
  expectPairs<double>(greater, [](auto const& a, auto const& b) { return a > b; });
}

TEST(ImageWithImageKernels, AnUnsignedByteSumKeepsTheLowEightBitsOfTheRoundedValue)
{
  // The sum is formed in a wider type and wraps at the store instead of saturating: 200 + 100 =
  // 300, and 300 - 256 = 44.
  expectPairs<unsigned char>({{200.0, 100.0, 44.0}, {255.0, 1.0, 0.0}, {3.0, 4.0, 7.0}},
                             [](auto const& a, auto const& b) { return a + b; });
  // For signed bytes the kept bits are read as a signed number: 200 - 256 = -56 and -200 + 256 =
  // 56.
  expectPairs<char>({{100.0, 100.0, -56.0}, {-100.0, -100.0, 56.0}},
                    [](auto const& a, auto const& b) { return a + b; });
}

TEST(ImageWithImageKernels, AByteOperandCastToFloatIsRoundedToSinglePrecisionByItsOwnMapping)
{
  // Float a = 5 (stored values), byte b = 1 with shift 0 and scale 3; destination float with stored values.
  auto const a = makeFilled<float>(9, 1, 1, 1, 5.0);
  auto const b = makeFilled<unsigned char>(9, 1, 1, 1, 1.0);
  // Set after the fill, so the stored byte stays 1 and only its reading changes, to 1 / 3.
  b->mem()->setShiftAndScale(0.0, 3.0);
  auto const result = makeFilled<float>(9, 1, 1, 1, 0.0);
  auto const byte = makeArray<unsigned char>(*b);
  Array<SharedImage, float>(*result, true) = makeArray<float>(*a, true) * castTo<float>(byte);
  // 5 * float(1 / 3), rounded to float at the store, which differs from the float of 5 * (1 / 3).
  float const expected = internal::nearestFloat(5.0 * static_cast<double>(static_cast<float>(1.0 / 3.0)));
  // Guards the test itself: if both ways of rounding gave the same float, the checks below could
  // not tell them apart.
  ASSERT_NE(expected, internal::nearestFloat(5.0 * (1.0 / 3.0)));
  for (int x = 0; x < 9; ++x)
    EXPECT_EQ(typedCopy<float>(*result).value(x, 0), expected) << x;

  // Now the byte is read as its stored value, so the cast sees 1 instead of one third and the
  // product is exactly 5.
  Array<SharedImage, float>(*result, true) =
      makeArray<float>(*a, true) * castTo<float>(makeArray<unsigned char>(*b, true));
  for (int x = 0; x < 9; ++x)
    EXPECT_EQ(typedCopy<float>(*result).value(x, 0), 5.0f) << x;
}

TEST(ImageWithImageKernels, AnInPlaceMinimumLeavesTheSmallerOfBothValuesInEveryElement)
{
  auto run = [](auto tag)
  {
    using T = decltype(tag);
    // Both patterns give whole numbers, at most 10 here and 8 in m, and neither is the smaller one
    // throughout. The minimum therefore has to take elements from both images.
    auto const b = makeShared<T>(7, 3, 2, 2, [](int x, int y, int z, int c) { return (x * 5 + y * 3 + z + c) % 11; });
    auto const m = makeShared<T>(7, 3, 2, 2, [](int x, int y, int z, int c) { return (x * 2 + y + c * 7 + z) % 9; });
    // The assignment overwrites m, so its old values must be cloned first for the comparison.
    auto const before = m->mem()->clone();
    Array<SharedImage> running(*m);
    // The running minimum is both the right operand and the destination, so an element must be
    // read before its new value is stored.
    running = min(Array<SharedImage>(*b), running);
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x)
          for (int c = 0; c < 2; ++c)
            ASSERT_EQ(stored(*m, x, y, z, c), std::min(stored(*b, x, y, z, c), before->valueDouble(x, y, z, c)))
                << elementName<T>();
  };
  forEachElementType(run);
}
