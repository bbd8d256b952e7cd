// SPDX-License-Identifier: Apache-2.0
// Masks made from expressions give on the GPU the values they give on the CPU.
#include "GpuTestSupport.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/ImageMath/GlExprMask.h"

#include "TarvonixGL/Program.h"

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace
{
  class GpuMask : public GpuExpressionTest
  {
  protected:
    /// The explicit mask that the GPU renders from `mask` over `image`, as stored values (1 inside, 0 outside).
    static std::unique_ptr<MemImage> rendered(internal::GlExprMask const& mask, SharedImage const& image)
    {
      std::unique_ptr<GlImage> const explicitMask = mask.createExplicitMaskGl(*image.gl());
      EXPECT_TRUE(explicitMask);
      return explicitMask ? explicitMask->toMemImage() : nullptr;
    }
  };
} // namespace

TEST_F(GpuMask, AComparisonMaskIsInsideWhereTheComparisonHolds)
{
  auto const image =
      makeShared<float>(6, 5, 4, 1, [](int x, int y, int z, int c) { return scrambled(x, y, z, c, 21); });
  Array<SharedImage> const leaf(*image);
  auto const expression = castTo<double>(leaf > 4.0);
  internal::GlExprMask const mask(expression, image->descriptor());
  auto const values = rendered(mask, *image);
  ASSERT_TRUE(values);
  int inside = 0;
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x)
      {
        bool const expected = static_cast<float>(scrambled(x, y, z, 0, 21)) > 4.0f;
        inside += expected ? 1 : 0;
        EXPECT_EQ(values->valueDouble(x, y, z), expected ? 1.0 : 0.0) << x << " " << y << " " << z;
      }
  // Both outcomes occur, so that a mask of one constant value cannot pass, and the mask of the neighbouring voxel
  // (the deliberately wrong twin) differs somewhere.
  EXPECT_GT(inside, 0);
  EXPECT_LT(inside, 120);
  int shiftedDifferences = 0;
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x)
        shiftedDifferences +=
            (static_cast<float>(scrambled(x + 1, y, z, 0, 21)) > 4.0f) != (values->valueDouble(x, y, z) == 1.0) ? 1 : 0;
  EXPECT_GT(shiftedDifferences, 0);
}

TEST_F(GpuMask, AClampedResampledLabelMaskFollowsTheNearestLabelVoxel)
{
  // The label image on a coarser grid than the masked image, as for the demons' displacement field.
  auto labels =
      makeTyped<unsigned char>(3, 3, 2, 1, [](int x, int y, int z, int) { return (x + 2 * y + z) % 3 == 0 ? 0 : 255; });
  labels->setSpacing(Eigen::Vector3d(2.0, 2.0, 2.0), true);
  auto const labelImage = std::make_shared<SharedImage>(std::move(labels));
  auto const field = makeFilled<float>(6, 6, 4, 1, 0.0);
  Array<SharedImage, unsigned char> const leaf(*labelImage);
  auto const expression = internal::ResampleTpl<decltype(leaf.clamp(0, 1)), false>(
      leaf.clamp(0, 1), labelImage->descriptorWorld(), field->descriptorWorld());
  internal::GlExprMask const mask(expression, field->descriptor());
  auto const values = rendered(mask, *field);
  ASSERT_TRUE(values);
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x)
      {
        // Field voxel i lies at label coordinate i / 2 − 0.25, whose nearest label voxel is i / 2.
        int const lx = x / 2, ly = y / 2, lz = z / 2;
        double const expected = (lx + 2 * ly + lz) % 3 == 0 ? 0.0 : 1.0;
        EXPECT_EQ(values->valueDouble(x, y, z), expected) << x << " " << y << " " << z;
      }
}

TEST_F(GpuMask, TheIncludeNamesItsOperandsUnderItsPrefixAndSetsTheirArguments)
{
  auto const image = makeFilled<float>(4, 3, 2, 1, 1.0);
  Array<SharedImage> const leaf(*image);
  auto const expression = leaf * 2.0;
  internal::GlExprMask const mask(expression, image->descriptor());
  std::optional<std::string> const text = mask.generate("mask1");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("uniform sampler3D mask1Exprimage0;"), std::string::npos) << *text;
  EXPECT_NE(text->find("uniform float mask1Exprscalard0;"), std::string::npos) << *text;
  EXPECT_NE(text->find("float mask1Value(vec3 coord, float value)"), std::string::npos) << *text;
  EXPECT_EQ(text->find("${prefix}"), std::string::npos);
}

TEST_F(GpuMask, MasksFromExpressionsOfferTheirExpressionIncludeWhenTheGpuCanReadTheExpression)
{
  auto const image =
      makeShared<float>(6, 5, 4, 1, [](int x, int y, int z, int c) { return scrambled(x, y, z, c, 22); });
  auto const mask = (Array<SharedImage>(*image) * 0.5).toMask();
  ASSERT_NE(mask->expressionGlMask(), nullptr);
  std::unique_ptr<GlImage> const explicitMask = mask->expressionGlMask()->createExplicitMaskGl(*image->gl());
  ASSERT_TRUE(explicitMask);
  auto const values = explicitMask->toMemImage();
  // Inside exactly where the CPU value is not 0.
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x)
        EXPECT_EQ(values->valueDouble(x, y, z), mask->maskValue(Eigen::Vector3i(x, y, z), 0.0f) != 0.0f ? 1.0 : 0.0)
            << x << " " << y << " " << z;
  // Integer images are not read on the GPU: such masks have no expression include.
  auto const integers = makeFilled<int>(6, 5, 4, 1, 1.0);
  EXPECT_EQ(Array<SharedImage>(*integers).toMask()->expressionGlMask(), nullptr);
}
