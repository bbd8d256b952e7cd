// SPDX-License-Identifier: Apache-2.0
#include "MeasureTestSupport.h"

#include "Reg/measures/MaskLookup.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// An explicit mask that answers the opposite of its pixels: only its own `maskValue` knows that.
  class InvertedExplicitMask final : public ExplicitMask
  {
  public:
    using ExplicitMask::ExplicitMask;
    // Reading the pixels directly would be wrong at every voxel of this mask, so a lookup that
    // took it for a plain explicit mask cannot pass.
    float maskValue(Eigen::Vector3i const& pixel, float intensity) const override
    {
      return ExplicitMask::maskValue(pixel, intensity) != 0.0f ? 0.0f : 1.0f;
    }
  };

  /// A mask of its own kind: inside where x + intensity is even.
  class ParityMask final : public Mask
  {
  public:
    // The answer depends on position and intensity together, so neither a pixel read nor a
    // comparison with one intensity could replace the call.
    float maskValue(Eigen::Vector3i const& pixel, float intensity) const override
    {
      return (pixel.x() + static_cast<long long>(intensity)) % 2 == 0 ? 1.0f : 0.0f;
    }
  };
} // namespace

TEST(MaskLookup, AnswersAsTheMaskDoesAndReadsExplicitAndIntensityMasksDirectly)
{
  Eigen::Vector3i const size(6, 5, 3);
  // One step along any axis changes the remainder, so inside and outside alternate closely: (0, 0,
  // 0) is outside, (1, 0, 0) inside and (1, 1, 0), with a sum of 3, outside again.
  auto const pattern = [](int x, int y, int z) { return (x + 2 * y + z) % 3 != 0; };
  auto pixels = TypedImage<unsigned char>::create(size.x(), size.y(), size.z(), 1);
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x)
        pixels->setValue(pattern(x, y, z) ? 1 : 0, x, y, z);
  struct Case
  {
    std::string name;
    std::shared_ptr<Mask> mask;
    MaskLookup::Kind kind;
  };
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // `Pixels` and `Intensity` are expected only where the lookup can answer without the virtual
  // call. The mask of another size ends at x = 3 while the image runs to x = 5, so its pixels
  // cannot be read by the image's size.
  std::vector<Case> const cases = {
      {"no mask", nullptr, MaskLookup::Kind::None},
      {"an explicit mask of the image's size", explicitMask(size, pattern), MaskLookup::Kind::Pixels},
      {"an explicit mask of another size", explicitMask({4, 5, 3}, pattern), MaskLookup::Kind::Virtual},
      {"a class derived from the explicit mask",
       std::make_shared<InvertedExplicitMask>(std::make_unique<TypedImage<unsigned char>>(*pixels)),
       MaskLookup::Kind::Virtual},
      {"an unsigned 8-bit intensity mask", std::make_shared<IntensityMask>(PixelType::UnsignedByte, 7.0),
       MaskLookup::Kind::Intensity},
      {"an 8-bit intensity mask whose value is clamped to the type",
       std::make_shared<IntensityMask>(PixelType::UnsignedByte, 300.0), MaskLookup::Kind::Intensity},
      {"a 16-bit intensity mask whose value is rounded", std::make_shared<IntensityMask>(PixelType::Short, -3.6),
       MaskLookup::Kind::Intensity},
      {"a float intensity mask", std::make_shared<IntensityMask>(PixelType::Float, 0.1), MaskLookup::Kind::Intensity},
      {"an intensity mask of a value that is not a number", std::make_shared<IntensityMask>(PixelType::Float, nan),
       MaskLookup::Kind::Virtual},
      {"a mask of another kind", std::make_shared<ParityMask>(), MaskLookup::Kind::Virtual},
  };
  // Chosen around the masks' values: 255 and 300 for the clamped one, -4 and -3.6 for the rounded
  // one, 7 and 0.1 for the others, and 1e9 beyond both integer types.
  std::vector<float> const intensities = {
      0.0f, 7.0f, 255.0f, 300.0f, -4.0f, -3.6f, 0.1f, 1e9f, std::numeric_limits<float>::quiet_NaN()};
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // The lookup gets a plain pointer; the case's shared pointer keeps the mask alive meanwhile.
    MaskLookup const lookup(c.mask.get(), size);
    EXPECT_EQ(lookup.kind(), c.kind);
    EXPECT_EQ(lookup.isSet(), c.mask != nullptr);
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
          for (float intensity : intensities)
          {
            // Without a mask every voxel counts as inside, and the test for null must come first
            // because the mask is dereferenced after it.
            bool const expected = !c.mask || c.mask->maskValue({x, y, z}, intensity) != 0.0f;
            // The mask itself is the reference, over 90 voxels times 9 intensities. The first
            // mismatch ends the whole test, so one wrong mask does not report hundreds of
            // failures.
            ASSERT_EQ(lookup.inside(x, y, z, intensity), expected) << x << ", " << y << ", " << z << ": " << intensity;
          }
  }
}
