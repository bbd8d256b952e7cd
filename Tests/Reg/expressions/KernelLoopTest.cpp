// SPDX-License-Identifier: Apache-2.0
// The typed kernel's loop: constant fills and image copies, the bit copy of stored elements, images without
// elements, and the lane path against the element path.
#include "KernelTestSupport.h"

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace
{
  /// Stored test values for element type T: small and large values, halves, negatives where T has them, and the
  /// specials of the floating-point types.
  template <class T>
  std::vector<double> storedSamples()
  {
    std::vector<double> values = {0.0, 1.0, 2.0, 3.0, 7.0, 12.0, 100.0, 127.0};
    if constexpr (std::is_signed_v<T> || std::is_floating_point_v<T>)
      values.insert(values.end(), {-1.0, -3.0, -100.0, -128.0});
    if constexpr (sizeof(T) >= 2)
      values.insert(values.end(), {255.0, 1000.0, 30000.0});
    if constexpr (std::is_floating_point_v<T>)
      values.insert(values.end(), {0.5, -2.5, 1e-3, -0.0, 3e38, kInf, -kInf, kNaN});
    return values;
  }

  /// An image whose elements cycle through `storedSamples<T>()`, starting at `phase`.
  template <class T>
  std::unique_ptr<TypedImage<T>> sampleImage(int width, int height, int slices, int channels, int phase,
                                             double shift = 0.0, double scale = 1.0)
  {
    std::vector<double> const samples = storedSamples<T>();
    auto image = std::make_unique<TypedImage<T>>(width, height, slices, channels);
    std::size_t const n = image->descriptor().numberOfElements();
    for (std::size_t i = 0; i < n; ++i)
      image->pointer()[i] = static_cast<T>(samples[(i * 7 + static_cast<std::size_t>(phase)) % samples.size()]);
    image->setShiftAndScale(shift, scale);
    return image;
  }

  struct Flags
  {
    bool a;
    bool b;
    bool destination;
  };

  /// Runs `expression` into copies of `destination` by the element path and by the lane path and expects the
  /// same elements; then by the lane path into `destination` itself (which an operand may read) and expects the
  /// same elements again.
  template <class T, class X>
  void expectPathsAgree(X const& expression, TypedImage<T>& destination, bool useStoredValues, std::string const& what)
  {
    auto const elementPath = destination.clone();
    auto const lanePath = destination.clone();
    auto& byElement = static_cast<TypedImage<T>&>(*elementPath);
    auto& byLane = static_cast<TypedImage<T>&>(*lanePath);
    ImageDescriptor const& d = destination.descriptor();
    internal::runElementLoop(expression, byElement.pointer(), d, useStoredValues);
    internal::runLaneLoop(expression, byLane.pointer(), d, useStoredValues);
    EXPECT_EQ(firstDifference(byElement, byLane), -1) << what;
    internal::runLaneLoop(expression, destination.pointer(), d, useStoredValues);
    EXPECT_EQ(firstDifference(byElement, destination), -1) << what << " (in place)";
  }
} // namespace

TEST(KernelLoop, AConstantFillConvertsTheConstantByTheDestinationsMapping)
{
  struct Case
  {
    double value;
    double shift;
    double scale;
    std::int64_t asInt;
    int asUnsignedChar;
    std::int64_t asUnsignedInt;
  };
  Case const cases[] = {
      {0.0, 1024.0, 1.0, 1024, 0, 1024}, // the low 8 bits of 1024 are 0
      {-5.0, 0.0, 1.0, -5, 251, 0},      // every negative value is 0 as unsigned int
      {5e9, 0.0, 1.0, 2147483647, 255, 4294967295},
      {2.5, 0.0, 2.0, 5, 5, 5},
      {-1.25, 0.5, 2.0, -2, 254, 0}, // (-1.25 + 0.5) * 2 = -1.5 rounds to -2
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.value);
    auto check = [&](auto tag, auto expected)
    {
      using T = decltype(tag);
      // 4 x 3 pixels of 33 channels: blocks of lanes and single elements both store the constant.
      TypedImage<T> image(4, 3, 2, 33);
      image.setShiftAndScale(c.shift, c.scale);
      Leaf<T>{image} = Scalar<double>(c.value);
      for (std::size_t i = 0; i < image.descriptor().numberOfElements(); ++i)
        ASSERT_EQ(image.pointer()[i], static_cast<T>(expected)) << elementName<T>() << " element " << i;
    };
    check(int(), c.asInt);
    check(static_cast<unsigned char>(0), c.asUnsignedChar);
    check(0u, c.asUnsignedInt);
  }
}

TEST(KernelLoop, ImageCopiesMapValuesByBothImagesUnlessTheyUseStoredValues)
{
  // Source: stored 30, shift 10, scale 2 (value 5); destination: shift -1, scale 4.
  struct Case
  {
    bool sourceStored;
    bool destinationStored;
    double expected;
  };
  Case const cases[] = {
      {true, true, 30.0},                // stored element copied
      {true, false, (30.0 - 1.0) * 4.0}, // stored source as a value, mapped into the destination
      {false, true, 5.0},                // source value stored as it is
      {false, false, (5.0 - 1.0) * 4.0}, // value mapped back with the destination's mapping
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.sourceStored << c.destinationStored);
    TypedImage<double> source(9, 1, 1, 1);
    source.fill(30.0);
    source.setShiftAndScale(10.0, 2.0);
    TypedImage<double> destination(9, 1, 1, 1);
    destination.setShiftAndScale(-1.0, 4.0);
    Leaf<double>{destination, c.destinationStored} = Leaf<double>(source, c.sourceStored);
    for (int x = 0; x < 9; ++x)
      EXPECT_EQ(destination.value(x, 0), c.expected);
  }
}

TEST(KernelLoop, ACopyOfStoredValuesReproducesEveryElementBitForBitNaNPayloadsIncluded)
{
  std::uint32_t const floatBits[] = {0x7fc12345u, 0x7f812345u, 0xffc00001u, 0x3f800000u, 0x80000000u};
  std::uint64_t const doubleBits[] = {0x7ff8000000012345ull, 0x7ff0000000012345ull, 0xfff8000000000001ull,
                                      0x3ff0000000000000ull, 0x8000000000000000ull};
  auto const floats = std::make_unique<TypedImage<float>>(5, 1, 1, 1);
  auto const doubles = std::make_unique<TypedImage<double>>(5, 1, 1, 1);
  for (int x = 0; x < 5; ++x)
  {
    floats->setValue(std::bit_cast<float>(floatBits[x]), x, 0);
    doubles->setValue(std::bit_cast<double>(doubleBits[x]), x, 0);
  }
  SharedImage floatSource(floats->clone());
  SharedImage doubleSource(doubles->clone());
  auto const floatCopy = makeFilled<float>(5, 1, 1, 1, 0.0);
  auto const doubleCopy = makeFilled<double>(5, 1, 1, 1, 0.0);

  Array<SharedImage>(*floatCopy, true) = Array<SharedImage>(floatSource, true);
  Array<SharedImage>(*doubleCopy, true) = Array<SharedImage>(doubleSource, true);
  for (int x = 0; x < 5; ++x)
  {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(typedCopy<float>(*floatCopy).value(x, 0)), floatBits[x]) << x;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(typedCopy<double>(*doubleCopy).value(x, 0)), doubleBits[x]) << x;
  }

  // A copy onto itself leaves every element as it is.
  Array<SharedImage>(floatSource, true) = Array<SharedImage>(floatSource, true);
  for (int x = 0; x < 5; ++x)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(typedCopy<float>(floatSource).value(x, 0)), floatBits[x]) << x;
}

TEST(KernelLoop, ImagesWithoutElementsAreLeftUntouched)
{
  Eigen::Vector4i const shapes[] = {{0, 3, 2, 1}, {3, 0, 2, 1}, {3, 2, 0, 1}, {3, 2, 2, 0}};
  for (Eigen::Vector4i const& s : shapes)
  {
    SCOPED_TRACE(s.transpose());
    TypedImage<float> image(s[0], s[1], s[2], s[3]);
    TypedImage<float> source(s[0], s[1], s[2], s[3]);
    EXPECT_NO_THROW(Leaf<float>{image} = Scalar<double>(1.0));
    EXPECT_NO_THROW(Leaf<float>{image} = Leaf<float>(source) + 2.0 * Leaf<float>(source));
    EXPECT_EQ(image.descriptor().numberOfElements(), 0u);
  }
}

TEST(KernelLoop, EveryChannelOfWideImagesGetsTheElementByElementValue)
{
  // Blocks of lanes cross voxel boundaries; left-over elements of a slice go element by element.
  for (int channels : {31, 32, 33})
  {
    SCOPED_TRACE(channels);
    auto const source = sampleImage<short>(3, 2, 2, channels, 1, 0.0, 2.0);
    TypedImage<short> copy(3, 2, 2, channels);
    Leaf<short>{copy} = Leaf<short>(*source);
    TypedImage<float> filled(3, 2, 2, channels);
    Leaf<float>{filled} = Scalar<double>(0.1);
    for (std::size_t i = 0; i < source->descriptor().numberOfElements(); ++i)
    {
      // Read as stored / 2, stored again as value * 1.
      double const value = static_cast<double>(source->pointer()[i]) / 2.0;
      ASSERT_EQ(copy.pointer()[i], internal::storeElement<short>(value)) << i;
      ASSERT_EQ(filled.pointer()[i], 0.1f) << i;
    }
  }
}

TEST(KernelLoop, EightSlicesOnOneThreadAndNineOnATeamGiveTheSameElements)
{
  for (int slices : {8, 9, 17})
  {
    SCOPED_TRACE(slices);
    auto const a = sampleImage<float>(5, 3, slices, 3, 0, 0.5, 2.0);
    auto const b = sampleImage<float>(5, 3, slices, 3, 4);
    TypedImage<float> result(5, 3, slices, 3);
    result.setShiftAndScale(-1.0, 0.5);
    auto const expression = 0.9 * Leaf<float>(*a) + (0.1 * Leaf<float>(*b)) * Leaf<float>(*b);
    Leaf<float>{result} = expression;
    auto const serial = result.clone();
    internal::runElementLoop(expression, static_cast<TypedImage<float>&>(*serial).pointer(), result.descriptor(),
                             false);
    EXPECT_EQ(firstDifference(result, static_cast<TypedImage<float>&>(*serial)), -1);
  }
}

TEST(LanePath, StoresTheSameElementsAsTheElementPathForEveryElementTypeChannelCountAndFlag)
{
  Flags const flagCombinations[] = {{false, false, false}, {true, false, false}, {false, true, false},
                                    {false, false, true},  {true, true, false},  {true, true, true}};
  auto run = [&](auto tag)
  {
    using T = decltype(tag);
    for (int channels : {1, 3, 8, 9, 20})
      for (Flags const& f : flagCombinations)
      {
        std::string const what = elementName<T>() + ", " + std::to_string(channels) + " channels, flags " +
                                 std::to_string(f.a) + std::to_string(f.b) + std::to_string(f.destination);
        // 5 x 3 x 2 voxels: 15 voxels per slice, so blocks of 8 lanes leave a rest in every slice.
        auto const a = sampleImage<T>(5, 3, 2, channels, 0, 1.5, 0.75);
        auto const b = sampleImage<T>(5, 3, 2, channels, 3);
        auto const bytes = sampleImage<unsigned char>(5, 3, 2, channels, 5, 0.0, 3.0);
        auto destination = sampleImage<T>(5, 3, 2, channels, 2, -2.0, 3.0);
        Leaf<T> const la(*a, f.a);
        Leaf<T> const lb(*b, f.b);
        Eigen::VectorXd divisors(channels);
        for (int c = 0; c < channels; ++c)
          divisors[c] = c % 2 == 0 ? 0.5 + c : -(1.0 + c);
        auto check = [&](auto const& expression, char const* name)
        {
          auto const fresh = destination->clone();
          expectPathsAgree(expression, static_cast<TypedImage<T>&>(*fresh), f.destination, what + ": " + name);
        };
        check(la + lb, "sum");
        check(min(la, lb), "minimum");
        check(0.9 * la + (1.0 - 0.9) * lb, "weighted sum");
        check(0.999 * la + ((1.0 - 0.999) * lb) * lb, "weighted product sum");
        check(la + 0.3 * lb, "scaled increment");
        check((1.7 * la) / (sqrt(3.1 * lb) + 1e-8), "square-root quotient");
        check(exp(-la / lb.clamp(0.01, 40.0)), "clamped exponential");
        check(la * 1.25, "scaled image");
        check(la / 12, "integer divisor");
        check(la / divisors, "channel-wise quotient");
        check(la.clamp(-4.5, 4.5), "clamped image");
        check(la * castTo<float>(Leaf<unsigned char>(*bytes, f.b)), "product with a float cast");
        check(la <= 0, "comparison");
        check(Scalar<double>(-7.5), "constant fill");
        check(la, "copy");
        if (channels <= 3)
          check(la + ChannelWiseScalar<double, 3>(Eigen::Vector3d(1.0, -2.5, 1e10)), "channel-wise offset");
      }
  };
  forEachElementType(run);
}

TEST(LanePath, TheComparisonOfThePathsDetectsAConstantOneUnitInTheLastPlaceOff)
{
  // The deliberately wrong twin: a factor one unit in the last place larger changes some products.
  auto const a = sampleImage<double>(5, 3, 2, 3, 0);
  TypedImage<double> byElement(5, 3, 2, 3);
  TypedImage<double> byLane(5, 3, 2, 3);
  internal::runElementLoop(Leaf<double>(*a) * 1.1, byElement.pointer(), byElement.descriptor(), true);
  internal::runLaneLoop(Leaf<double>(*a) * std::nextafter(1.1, 2.0), byLane.pointer(), byLane.descriptor(), true);
  EXPECT_NE(firstDifference(byElement, byLane), -1);
}
