// SPDX-License-Identifier: Apache-2.0
// Weighted-sum kernels: a + s b, s1 a + s2 b and s1 a + (s2 b) c, each operation rounded on its own.
#include "KernelTestSupport.h"

#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace WeightedSumKernelTestFile
{
  namespace
  {
    enum class Family
    {
      ScaledIncrement, // a + s1 b
      WeightedSum,     // s1 a + s2 b
      ProductSum,      // s1 a + (s2 b) c
    };

    struct WeightedCase
    {
      char const* name;
      Family family;
      double a;
      double b;
      double c;
      double s1;
      double s2;
    };

    /// Assigns the family's expression over nine-element images of element type T, all with stored values.
    template <class T>
    std::vector<double> evaluate(WeightedCase const& w)
    {
      auto const a = makeFilled<T>(9, 1, 1, 1, w.a);
      auto const b = makeFilled<T>(9, 1, 1, 1, w.b);
      auto const c = makeFilled<T>(9, 1, 1, 1, w.c);
      auto const result = makeFilled<T>(9, 1, 1, 1, 0.0);
      Array<SharedImage> const la(*a, true), lb(*b, true), lc(*c, true);
      Array<SharedImage> destination(*result, true);
      switch (w.family)
      {
      case Family::ScaledIncrement:
        destination = la + w.s1 * lb;
        break;
      case Family::WeightedSum:
        destination = w.s1 * la + w.s2 * lb;
        break;
      case Family::ProductSum:
        destination = w.s1 * la + (w.s2 * lb) * lc;
        break;
      }
      return elementValues(typedCopy<T>(*result));
    }
  } // namespace

  TEST(WeightedSumKernels, EveryProductIsRoundedBeforeItIsAddedInTheAssociationWritten)
  {
    double const s = 1.0 + std::ldexp(1.0, -30);
    struct Expected
    {
      WeightedCase w;
      double value;
    };
    Expected const cases[] = {
        // A fused multiply-add would give 2^-29 + 2^-60.
        {{"scaled increment", Family::ScaledIncrement, -1.0, s, 0.0, s, 0.0}, std::ldexp(1.0, -29)},
        // s2 (b c) would give 0.0012100000000000012.
        {{"product sum", Family::ProductSum, 0.0, 1.1, 1.1, 0.999, 1.0 - 0.999}, 0.0012100000000000014},
        // The builder's factors: 1 - 0.9 is not 0.1.
        {{"weighted sum", Family::WeightedSum, 0.0, 1.0, 0.0, 0.9, 1.0 - 0.9}, 0.09999999999999998},
    };
    for (Expected const& e : cases)
      for (double v : evaluate<double>(e.w))
        EXPECT_EQ(v, e.value) << e.w.name;
    EXPECT_NE(std::fma(s, s, -1.0), std::ldexp(1.0, -29)); // the case tells the two apart
  }

  TEST(WeightedSumKernels, AFloatDestinationRoundsTheDoubleResultOnceAtTheStore)
  {
    // In single precision 1 + (1 - 2^-30) 3 2^-24 would give 1 + 2^-22.
    WeightedCase const w{"float", Family::ScaledIncrement,    1.0, 3.0 * std::ldexp(1.0, -24),
                         0.0,     1.0 - std::ldexp(1.0, -30), 0.0};
    for (double v : evaluate<float>(w))
      EXPECT_EQ(v, 1.0 + std::ldexp(1.0, -23));
  }

  TEST(WeightedSumKernels, AnUnsignedByteResultIsRoundedHalfAwayFromZeroAndKeepsItsLowBits)
  {
    // 250 + 0.5 * 13 = 256.5 rounds to 257, whose low 8 bits are 1.
    for (double v : evaluate<unsigned char>({"byte", Family::ScaledIncrement, 250.0, 13.0, 0.0, 0.5, 0.0}))
      EXPECT_EQ(v, 1.0);
  }

  TEST(WeightedSumKernels, AZeroFactorTimesAnInfiniteValueIsNaNStoredAsZeroInIntegerImages)
  {
    // Leaf b reads stored / 0 - 0: an infinity in every element type.
    auto run = [](auto tag)
    {
      using T = decltype(tag);
      auto const a = makeFilled<T>(9, 1, 1, 1, 2.0);
      auto const b = makeFilled<T>(9, 1, 1, 1, 1.0);
      b->mem()->setShiftAndScale(0.0, 0.0);
      auto const result = makeFilled<T>(9, 1, 1, 1, 7.0);
      Array<SharedImage>(*result, true) = Array<SharedImage>(*a, true) + 0.0 * Array<SharedImage>(*b);
      for (int x = 0; x < 9; ++x)
      {
        double const v = stored(*result, x, 0);
        if constexpr (std::is_floating_point_v<T>)
          EXPECT_TRUE(std::isnan(v)) << elementName<T>();
        else
          EXPECT_EQ(v, 0.0) << elementName<T>();
      }
    };
    forEachElementType(run);
  }

  TEST(WeightedSumKernels, InPlaceUpdatesEqualUpdatesIntoASeparateImage)
  {
    // The builder's configuration: destination = a, every flag clear, a with a shift and scale.
    auto run = [](auto tag)
    {
      using T = decltype(tag);
      auto const values = [](int x, int y, int z, int c) { return ((x * 7 + y * 3 + z * 5 + c) % 13) - 4.0; };
      for (Family family : {Family::ScaledIncrement, Family::WeightedSum, Family::ProductSum})
      {
        auto const a = makeShared<T>(6, 3, 9, 3, values);
        a->mem()->setShiftAndScale(4.0, 2.0);
        auto const separate = makeShared<T>(6, 3, 9, 3, values);
        separate->mem()->setShiftAndScale(4.0, 2.0);
        auto const u = makeShared<T>(6, 3, 9, 3, [](int x, int, int z, int c) { return (x + z + c) % 5; });
        Array<SharedImage> la(*a);
        Array<SharedImage> ls(*separate);
        Array<SharedImage> const original(*separate);
        Array<SharedImage> const lu(*u);
        auto const copyOfA = makeShared<T>(6, 3, 9, 3, values);
        copyOfA->mem()->setShiftAndScale(4.0, 2.0);
        Array<SharedImage> const before(*copyOfA);
        switch (family)
        {
        case Family::ScaledIncrement:
          la += 0.25 * lu;
          ls = before + 0.25 * lu;
          break;
        case Family::WeightedSum:
          la = 0.9 * la + (1.0 - 0.9) * lu;
          ls = 0.9 * before + (1.0 - 0.9) * lu;
          break;
        case Family::ProductSum:
          // b and c are two leaves over one image, each read by its own rule.
          la = 0.999 * la + ((1.0 - 0.999) * lu) * lu;
          ls = 0.999 * before + ((1.0 - 0.999) * lu) * lu;
          break;
        }
        EXPECT_EQ(firstDifference(typedCopy<T>(*a), typedCopy<T>(*separate)), -1)
            << elementName<T>() << ", family " << static_cast<int>(family);
      }
    };
    forEachElementType(run);
  }
} // namespace WeightedSumKernelTestFile
