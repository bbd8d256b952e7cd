// SPDX-License-Identifier: Apache-2.0
// Sums of forward differences of block views: the divergence of a displacement field, with the block reads'
// border rules.
#include "KernelTestSupport.h"

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace
{
  /// Evaluates the divergence of the three-channel field into a one-channel image of its size, as the
  /// deformation display does: per axis k the block one voxel further along k minus the block at the origin,
  /// channel k, divided by the spacing along k; added in axis order; assigned to a set.
  std::shared_ptr<SharedImage> divergence(SharedImage& field, Eigen::Vector3d const& spacing)
  {
    ImageDescriptor d = field.descriptor();
    d.channels = 1;
    SharedImageSet output;
    output.add(std::make_shared<SharedImage>(d));
    Array<SharedImage> const leaf(field);
    Eigen::Vector3i const size = d.size();
    auto const term = [&](int k)
    {
      Eigen::Vector3i step = Eigen::Vector3i::Zero();
      step[k] = 1;
      return internal::swizzle(leaf.block(step, size) - leaf.block(Eigen::Vector3i::Zero(), size),
                               {static_cast<std::size_t>(k)}) /
             spacing[k];
    };
    Array<SharedImageSet>{output} = (term(0) + term(1)) + term(2);
    return output.getShared(0);
  }
} // namespace

TEST(BlockDifferences, AFieldGrowingAlongXHasDivergenceOneButOnTheLastColumn)
{
  auto const field = makeShared<float>(6, 4, 3, 3, [](int x, int, int, int c) { return c == 0 ? x : 7.0; });
  auto const result = divergence(*field, Eigen::Vector3d::Ones());
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x)
        EXPECT_EQ(stored(*result, x, y, z), x < 5 ? 1.0 : 0.0) << x << ", " << y << ", " << z;
}

TEST(BlockDifferences, EveryAxisContributesItsComponentsDifferenceOverItsSpacing)
{
  // d = (x^2, 3 y, -2 z) with spacing (1, 0.5, 2), on 9 slices so that the slices are shared by a team.
  auto const field = makeShared<double>(5, 4, 9, 3,
                                        [](int x, int y, int z, int c) {
                                          return c == 0 ? x * x : c == 1 ? 3.0 * y : -2.0 * z;
                                        });
  auto const result = divergence(*field, Eigen::Vector3d(1.0, 0.5, 2.0));
  for (int z = 0; z < 9; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x)
      {
        double const dx = x < 4 ? (x + 1.0) * (x + 1.0) - x * x : 0.0;
        double const dy = y < 3 ? 3.0 / 0.5 : 0.0;
        double const dz = z < 8 ? -2.0 / 2.0 : 0.0;
        ASSERT_EQ(stored(*result, x, y, z), (dx + dy) + dz) << x << ", " << y << ", " << z;
      }
}

TEST(BlockDifferences, ATwoDimensionalFieldHasNoContributionAlongZ)
{
  auto const field = makeShared<float>(4, 3, 1, 3, [](int, int y, int, int c) { return c == 2 ? 100.0 : c * y; });
  auto const result = divergence(*field, Eigen::Vector3d::Ones());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(stored(*result, x, y), y < 2 ? 1.0 : 0.0);
}

TEST(BlockDifferences, EveryElementTypeDiffersOnlyByTheStoreRule)
{
  auto run = [](auto tag)
  {
    using T = decltype(tag);
    // 5 per voxel along x over a spacing of 2: 2.5, stored as 3 in integer images.
    auto const field = makeShared<T>(4, 2, 2, 3, [](int x, int, int, int c) { return c == 0 ? 5 * x : 1; });
    auto const result = divergence(*field, Eigen::Vector3d(2.0, 1.0, 1.0));
    double const expected = std::is_floating_point_v<T> ? 2.5 : 3.0;
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(stored(*result, x, 1, 1), x < 3 ? expected : 0.0) << elementName<T>();
  };
  forEachElementType(run);
}

TEST(BlockDifferences, BorderReadsGiveTheBorderColourAsItIsAndReadsOutsideTheBlockTheImage)
{
  auto const field = makeShared<float>(4, 3, 1, 2, [](int x, int y, int, int c) { return 10 * x + y + 100 * c; });
  field->mem()->setShiftAndScale(1.0, 2.0);
  auto const value = [](int x, int y, int c) { return (10.0 * x + y + 100.0 * c) / 2.0 - 1.0; };
  BorderColor const border(-5.0f, 0.25f, 0.0f, 0.0f);
  Array<SharedImage> const bordered(*field, false, MagFilter::Nearest, Wrap::ClampToBorder, border);
  auto const result = makeFilled<float>(2, 3, 1, 1, 0.0);

  // A 2 x 3 block from x = 3 reaches past the image in its second column: channel 1 of the border colour,
  // without the image's shift and scale.
  Array<SharedImage>(*result, true) =
      internal::swizzle(bordered.block({3, 0, 0}, {2, 3, 1}) - bordered.block({1, 0, 0}, {2, 3, 1}), {1});
  for (int y = 0; y < 3; ++y)
  {
    EXPECT_EQ(stored(*result, 0, y), value(3, y, 1) - value(1, y, 1));
    EXPECT_EQ(stored(*result, 1, y), 0.25 - value(2, y, 1));
  }

  // Blocks of one voxel read the image beyond their own size.
  Array<SharedImage>(*result, true) =
      internal::swizzle(bordered.block({1, 0, 0}, {1, 1, 1}) - bordered.block({0, 0, 0}, {1, 1, 1}), {0});
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x)
      EXPECT_EQ(stored(*result, x, y), value(1 + x, y, 0) - value(x, y, 0));
}

TEST(BlockDifferences, NegativeOffsetsClampedToTheEdgeReadTheFirstVoxel)
{
  auto const field = makeShared<float>(4, 3, 2, 1, [](int x, int y, int z, int) { return 10 * x + y + 100 * z; });
  Array<SharedImage> const leaf(*field);
  auto const result = makeFilled<float>(4, 3, 2, 1, 0.0);
  Array<SharedImage>{* result} = leaf.block({-2, -1, -1}, {4, 3, 2}) - leaf.block({0, 0, 0}, {4, 3, 2});
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
      {
        int const sx = std::max(x - 2, 0);
        int const sy = std::max(y - 1, 0);
        int const sz = std::max(z - 1, 0);
        EXPECT_EQ(stored(*result, x, y, z), (10.0 * sx + sy + 100.0 * sz) - (10.0 * x + y + 100.0 * z));
      }
}

TEST(BlockDifferences, ABlockViewOfTheDestinationItselfIsRefused)
{
  // Its reads reach voxels that other threads write meanwhile.
  auto const field = makeFilled<float>(4, 3, 9, 1, 1.0);
  Array<SharedImage> leaf(*field);
  EXPECT_THROW(leaf = leaf.block({1, 0, 0}, {4, 3, 9}) - leaf, ExpressionError);
  EXPECT_EQ(stored(*field, 0, 0, 0), 1.0);
}
