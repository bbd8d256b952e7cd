// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include <cmath>
#include <cstdint>
#include <limits>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace ElementRulesTestFile
{
  namespace
  {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();

    /// What a one-element image of type T stores when the constant `value` is assigned to it.
    template <class T>
    T storedByAssignment(double value, bool useStoredValues = true, double shift = 0.0, double scale = 1.0)
    {
      // The constant is evaluated as double and becomes a T only when it is stored, so the
      // returned element shows the store conversion alone. With useStoredValues left at true,
      // shift and scale play no part.
      TypedImage<T> image(1, 1, 1, 1);
      image.setShiftAndScale(shift, scale);
      Array<TypedImage<T>, T>(image, useStoredValues) = Scalar<double>(value);
      return image.value(0, 0);
    }

    // One input with the element expected for each integer type. The last two fields are 64 bits
    // wide so that one row can hold both -2147483648 and 4294967295.
    struct IntegerStoreCase
    {
      double value;
      int asChar;
      int asUnsignedChar;
      int asShort;
      int asUnsignedShort;
      std::int64_t asInt;
      std::int64_t asUnsignedInt;
    };
  } // namespace

  TEST(ElementStoreRules, IntegerElementsRoundHalfAwayFromZeroAndKeepLowBitsOrSaturate)
  {
    // The narrow columns follow from the int column: round, saturate to int, then keep the low
    // bits. 70000 leaves 70000 - 65536 = 4464 in 16 bits and 112 in 8. 3e9 first saturates to
    // 2147483647, whose low bits are all ones, hence -1, 255 and 65535. Negative infinity becomes
    // -2147483648, whose low bits are all zero. Unsigned int saturates over its own range instead,
    // so -2.5 gives 0.
    IntegerStoreCase const cases[] = {
        {2.5, 3, 3, 3, 3, 3, 3},
        {-2.5, -3, 253, -3, 65533, -3, 0},
        {-0.5, -1, 255, -1, 65535, -1, 0},
        {-0.4, 0, 0, 0, 0, 0, 0},
        {-1.0, -1, 255, -1, 65535, -1, 0},
        {200.0, -56, 200, 200, 200, 200, 200},
        {300.0, 44, 44, 300, 300, 300, 300},
        {70000.0, 112, 112, 4464, 4464, 70000, 70000},
        {255.5, 0, 0, 256, 256, 256, 256},
        {3e9, -1, 255, -1, 65535, 2147483647, 3000000000},
        {kNaN, 0, 0, 0, 0, 0, 0},
        {kInf, -1, 255, -1, 65535, 2147483647, 4294967295},
        {-kInf, 0, 0, 0, 0, -2147483648LL, 0},
    };
    for (IntegerStoreCase const& c : cases)
    {
      // Adds the input value to any failure message, since all rows share the same six checks.
      SCOPED_TRACE(c.value);
      // The expected number goes through the same cast to char, so the comparison does not depend
      // on whether plain char is signed.
      EXPECT_EQ(storedByAssignment<char>(c.value), static_cast<char>(c.asChar));
      EXPECT_EQ(storedByAssignment<unsigned char>(c.value), c.asUnsignedChar);
      EXPECT_EQ(storedByAssignment<short>(c.value), c.asShort);
      EXPECT_EQ(storedByAssignment<unsigned short>(c.value), c.asUnsignedShort);
      EXPECT_EQ(storedByAssignment<int>(c.value), c.asInt);
      EXPECT_EQ(storedByAssignment<unsigned int>(c.value), c.asUnsignedInt);
    }
  }

  TEST(ElementStoreRules, FloatingPointElementsTakeTheNearestValueAndOverflowToInfinity)
  {
    EXPECT_EQ(storedByAssignment<float>(0.1), 0.1f);
    // The largest float is about 3.4e38, so 1e39 overflows.
    EXPECT_EQ(storedByAssignment<float>(1e39), std::numeric_limits<float>::infinity());
    EXPECT_EQ(storedByAssignment<float>(-1e39), -std::numeric_limits<float>::infinity());
    // Just above the largest float still rounds to it; from halfway to the next power of two on it is infinite.
    EXPECT_EQ(storedByAssignment<float>(0x1.fffffeffp127), std::numeric_limits<float>::max());
    // Exactly halfway between the largest float and 2^128; the tie goes to the even neighbour,
    // which is the overflow side.
    EXPECT_EQ(storedByAssignment<float>(0x1.ffffffp127), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(storedByAssignment<float>(kNaN)));
    // -0.0 == 0.0 holds, so only the sign bit can show that the sign survived.
    EXPECT_TRUE(std::signbit(storedByAssignment<float>(-0.0)));

    EXPECT_EQ(storedByAssignment<double>(0.1), 0.1);
    EXPECT_TRUE(std::isnan(storedByAssignment<double>(kNaN)));
    EXPECT_EQ(storedByAssignment<double>(-kInf), -kInf);
  }

  TEST(ElementStoreRules, HalfFloatElementsAreEvaluatedAsFloatThenRounded)
  {
    // The expected value takes the same route, double to float to half, so a change to direct
    // rounding would have to be reflected here.
    EXPECT_EQ(static_cast<float>(storedByAssignment<Eigen::half>(0.1)), static_cast<float>(Eigen::half(0.1f)));
    // The largest finite half is 65504, so 1e6 overflows although it fits a float.
    EXPECT_EQ(static_cast<float>(storedByAssignment<Eigen::half>(1e6)), std::numeric_limits<float>::infinity());
    EXPECT_EQ(static_cast<float>(storedByAssignment<Eigen::half>(-2.5)), -2.5f);
    EXPECT_TRUE(Eigen::numext::isnan(storedByAssignment<Eigen::half>(kNaN)));
  }

  TEST(ElementStoreRules, ValuesAreMappedByTheDestinationsShiftAndScaleBeforeConversion)
  {
    // stored = (value + shift) * scale, then converted.
    EXPECT_EQ(storedByAssignment<int>(0.0, false, 1024.0, 1.0), 1024);
    EXPECT_EQ(storedByAssignment<unsigned char>(0.0, false, 1024.0, 1.0), 0); // low 8 bits of 1024
    // Passing false turns the mapping on, but shift 0 and scale 1 leave the value as it is. What
    // remains is unsigned saturation: below the range gives 0, above it 4294967295.
    EXPECT_EQ(storedByAssignment<unsigned int>(-5.0, false), 0u);
    EXPECT_EQ(storedByAssignment<unsigned int>(5e9, false), 4294967295u);
    // (1.5 - 0.5) * 4 = 4; scaling before shifting would give 5.5.
    EXPECT_EQ(storedByAssignment<double>(1.5, false, -0.5, 4.0), 4.0);
    // With stored values the shift and scale are ignored.
    EXPECT_EQ(storedByAssignment<double>(1.5, true, -0.5, 4.0), 1.5);
  }

  TEST(ElementReadRules, OperandsReadStoredOverScaleMinusShiftUnlessTheyUseStoredValues)
  {
    TypedImage<unsigned char> source(1, 1, 1, 1);
    source.setValue(30, 0, 0);
    source.setShiftAndScale(10.0, 2.0);
    TypedImage<double> target(1, 1, 1, 1);

    Array<TypedImage<double>, double>{target} = Array<TypedImage<unsigned char>, unsigned char>(source);
    EXPECT_EQ(target.value(0, 0), 5.0); // 30 / 2 - 10

    // The second argument selects stored values, so the raw 30 arrives without the division and
    // the shift.
    Array<TypedImage<double>, double>{target} = Array<TypedImage<unsigned char>, unsigned char>(source, true);
    EXPECT_EQ(target.value(0, 0), 30.0);
  }

  TEST(ElementReadRules, ImageCopyBetweenScalesKeepsTheLowBitsOfTheMappedValue)
  {
    TypedImage<short> source(2, 1, 1, 1);
    source.setValue(100, 0, 0);
    source.setValue(20000, 1, 0);
    TypedImage<short> target(2, 1, 1, 1);
    // The source values 100 and 20000 are doubled on store. 40000 exceeds the short maximum of
    // 32767 and keeps its low 16 bits, giving -25536 rather than saturating at 32767.
    target.setShiftAndScale(0.0, 2.0);

    Array<TypedImage<short>, short>{target} = Array<TypedImage<short>, short>(source);
    EXPECT_EQ(target.value(0, 0), 200);
    EXPECT_EQ(target.value(1, 0), static_cast<short>(40000 - 65536));
  }

  TEST(ElementReadRules, EveryElementTypeWidensExactly)
  {
    TypedImage<double> target(1, 1, 1, 1);
    // T is deduced from the argument, so the casts in the calls below choose the element type
    // under test. The source is read as stored values into a double, which can hold each of these
    // inputs exactly.
    auto readBack = [&](auto value)
    {
      using T = decltype(value);
      TypedImage<T> source(1, 1, 1, 1);
      source.setValue(value, 0, 0);
      Array<TypedImage<double>, double>{target} = Array<TypedImage<T>, T>(source, true);
      return target.value(0, 0);
    };
    EXPECT_EQ(readBack(static_cast<char>(-128)), -128.0);
    EXPECT_EQ(readBack(static_cast<unsigned char>(255)), 255.0);
    EXPECT_EQ(readBack(static_cast<short>(-32768)), -32768.0);
    EXPECT_EQ(readBack(static_cast<unsigned short>(65535)), 65535.0);
    EXPECT_EQ(readBack(std::numeric_limits<int>::min()), -2147483648.0);
    EXPECT_EQ(readBack(std::numeric_limits<unsigned int>::max()), 4294967295.0);
    // The expectation widens 0.1f, not 0.1: widening keeps the rounding error the float already
    // has.
    EXPECT_EQ(readBack(0.1f), static_cast<double>(0.1f));
    EXPECT_EQ(readBack(Eigen::half(0.1f)), static_cast<double>(static_cast<float>(Eigen::half(0.1f))));
  }

  TEST(CastNodes, CastToFloatRoundsToTheNearestFloatAndCastToDoublePassesValuesOn)
  {
    TypedImage<double> source(4, 1, 1, 1);
    double const values[] = {0.1, 1e39, -1e39, kNaN};
    for (int x = 0; x < 4; ++x)
      source.setValue(values[x], x, 0);
    Array<TypedImage<double>, double> const leaf(source);
    TypedImage<double> target(4, 1, 1, 1);

    // Source and target are both double, so any loss of precision comes from the cast node and not
    // from reading or storing.
    Array<TypedImage<double>, double>{target} = castTo<float>(leaf);
    EXPECT_EQ(target.value(0, 0), static_cast<double>(0.1f));
    EXPECT_EQ(target.value(1, 0), kInf);
    EXPECT_EQ(target.value(2, 0), -kInf);
    EXPECT_TRUE(std::isnan(target.value(3, 0)));

    // The same leaf through a double cast keeps 0.1 and 1e39, the inputs that the float cast
    // rounded or turned into infinity.
    Array<TypedImage<double>, double>{target} = castTo<double>(leaf);
    EXPECT_EQ(target.value(0, 0), 0.1);
    EXPECT_EQ(target.value(1, 0), 1e39);
  }

  TEST(SixtyFourBitCounts, SliceSizesAndSetPositionsBeyondThirtyTwoBitsDoNotWrap)
  {
    // 50000 x 50000 pixels of 4 channels: 10^10 elements in one slice, beyond any 32-bit count.
    EXPECT_EQ(internal::sliceElementCount(ImageDescriptor(PixelType::Float, 50000, 50000, 1, 4)), 10000000000LL);

    // Two images make positions 0 and 1 valid. Cut to 32 bits, 2^32 would become 0 and quietly
    // select the first image instead of throwing.
    SharedImageSet images;
    images.add(makeFilled<float>(2, 2, 1, 1, 0.0));
    images.add(makeFilled<float>(2, 2, 1, 1, 1.0));
    Array<SharedImageSet> const leaf(images);
    // A position whose low 32 bits are 0 must not be taken for position 0.
    EXPECT_THROW(leaf.convertToSharedImgExpr(std::uint64_t(1) << 32), ExpressionError);
    // A valid position must still resolve, which rules out a conversion that throws for every
    // input.
    EXPECT_EQ(leaf.convertToSharedImgExpr(1).image(), images.get(1));
  }
} // namespace ElementRulesTestFile
