// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  /// An 8-bit frame with a zero border around a non-zero centre, like an ultrasound fan.
  std::unique_ptr<TypedImage<unsigned char>> zeroBorderImage()
  {
    // Only x 1 to 3 and y 1 to 2 are written, with 10x + y, so the centre holds 11 to 32 and never
    // 0. The border is not written at all: the tests below rely on create() returning zeroed
    // pixels.
    auto image = TypedImage<unsigned char>::create(5, 4, 1);
    for (int y = 1; y < 3; ++y)
      for (int x = 1; x < 4; ++x)
        image->setValue(static_cast<unsigned char>(10 * x + y), x, y);
    return image;
  }
} // namespace

TEST(IntensityMask, ExcludesExactlyTheGivenStoredValue)
{
  struct Case
  {
    PixelType type;
    double value;
    float intensity;
    float expected;
  };
  // The mask value is first converted to the pixel type, which is why 300 excludes intensity 255,
  // the largest unsigned byte. The float cases show that 0.5 stays 0.5 there and no longer
  // excludes 0.
  for (Case const c : {Case{PixelType::UnsignedByte, 0.0, 0.0f, 0.0f}, Case{PixelType::UnsignedByte, 0.0, 1.0f, 1.0f},
                       Case{PixelType::UnsignedByte, 0.4, 0.0f, 0.0f}, // 0.4 is stored as 0
                       Case{PixelType::UnsignedByte, 300.0, 255.0f, 0.0f}, Case{PixelType::Float, 0.5, 0.5f, 0.0f},
                       Case{PixelType::Float, 0.5, 0.0f, 1.0f}, Case{PixelType::Short, -4.0, -4.0f, 0.0f}})
  {
    IntensityMask const mask(c.type, c.value);
    // Exact comparison is fine here because a mask value is either 0 (excluded) or 1 (kept), with
    // nothing in between.
    EXPECT_EQ(mask.maskValue({0, 0, 0}, c.intensity), c.expected)
        << pixelTypeName(c.type) << " value " << c.value << " intensity " << c.intensity;
  }
}

TEST(IntensityMask, ExplicitFormMarksTheZeroBorderOutside)
{
  SharedImage image(zeroBorderImage());
  IntensityMask const mask(PixelType::UnsignedByte, 0.0);
  std::unique_ptr<ExplicitMask> explicitMask = mask.createExplicitMask(image, 0);
  ASSERT_NE(explicitMask, nullptr);
  TypedImage<unsigned char> const* pixels = explicitMask->maskImageTyped();
  ASSERT_NE(pixels, nullptr);
  MemImage const* source = image.mem();
  // The expected value comes from the source pixel, not from a fixed table: (2, 1) holds 21 and
  // must give 1, (0, 0) holds 0 and must give 0.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(pixels->value(x, y), source->valueDouble(x, y, 0) != 0.0 ? 1 : 0) << x << ", " << y;
}

TEST(ExplicitMask, ConvertedMaskIsInsideWhereTheImageIsNonZero)
{
  auto source = zeroBorderImage();
  // convert() takes the image by reference, so the mask gets its own pixels and `source` stays
  // owned by the test.
  std::unique_ptr<ExplicitMask> mask = ExplicitMask::convert(*source);
  ASSERT_NE(mask, nullptr);
  EXPECT_FALSE(mask->requiresPixelValue());
  // Pixel (0, 0) lies on the zero border, so even the intensity 99 cannot bring it inside.
  EXPECT_EQ(mask->maskValue({0, 0, 0}, 99.0f), 0.0f) << "the intensity does not matter";
  EXPECT_NE(mask->maskValue({2, 1, 0}, 0.0f), 0.0f);
  // The image is 5 wide, so x = 5 is the first column past the end. Positions on either side of
  // the image count as excluded instead of being clamped to the nearest pixel.
  EXPECT_EQ(mask->maskValue({5, 1, 0}, 1.0f), 0.0f) << "outside the mask image";
  EXPECT_EQ(mask->maskValue({-1, 1, 0}, 1.0f), 0.0f);

  SharedImage sameSize(TypedImage<float>::create(5, 4, 1));
  // Only the width differs, 4 instead of 5, which is enough to make the image incompatible.
  SharedImage otherSize(TypedImage<float>::create(4, 4, 1));
  EXPECT_TRUE(mask->isCompatible(&sameSize));
  EXPECT_FALSE(mask->isCompatible(&otherSize));
  EXPECT_FALSE(mask->isCompatible(nullptr));

  std::unique_ptr<ExplicitMask> copy = mask->createExplicitMask(sameSize);
  ASSERT_NE(copy, nullptr);
  // Zeroing the copy would also clear (2, 1) in the original if both used the same pixels.
  copy->maskImageTyped()->fill(0);
  EXPECT_NE(mask->maskValue({2, 1, 0}, 0.0f), 0.0f) << "the explicit form is a copy";

  // The capture starts only here, so the single record counted below belongs to the refused size
  // and not to the calls above.
  Log::ScopedCapture capture;
  EXPECT_EQ(mask->createExplicitMask(otherSize), nullptr);
  EXPECT_EQ(capture.sink().records().size(), 1u);
}

TEST(ExplicitMask, MaskImagesMustBeOneChannelOfUnsignedBytes)
{
  ExplicitMask const empty(3, 2, 1);
  EXPECT_EQ(empty.maskValue({1, 1, 0}, 0.0f), 0.0f) << "a new mask excludes everything";

  Log::ScopedCapture capture;
  // A float image is reported once but still leaves a usable object: the mask image is not null
  // and excludes the pixel asked for, so callers need no null check after a wrong type.
  ExplicitMask const wrong(std::make_shared<SharedImage>(TypedImage<float>::create(3, 2, 1)));
  EXPECT_EQ(capture.sink().records().size(), 1u);
  ASSERT_NE(wrong.maskImageTyped(), nullptr);
  EXPECT_EQ(wrong.maskValue({0, 0, 0}, 0.0f), 0.0f);
}
