// SPDX-License-Identifier: Apache-2.0
// Resampled operands: nearest-neighbour reads of an image on another grid, clamped to the image's edges.
#include "KernelTestSupport.h"

#include <Eigen/Geometry>

#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace ResampleTestFile
{
  namespace
  {
    /// A grid of `size` voxels with spacing `spacing`, placed so that its image coordinates are the world
    /// coordinates moved by `shift` (the grid's centre lies at world `shift`).
    ImageDescriptorWorld grid(Eigen::Vector3i const& size, double spacing, Eigen::Vector3d const& shift,
                              int channels = 1)
    {
      // The descriptor and the world matrix go together: the descriptor gives size and spacing,
      // the matrix where the grid lies.
      ImageDescriptorWorld g;
      g.descriptor = ImageDescriptor(PixelType::Float, size[0], size[1], size[2], channels);
      g.descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
      // The matrix leads from world to image coordinates, hence the minus sign: the world point
      // `shift` maps to the origin, the centre of the grid.
      g.matrix = Eigen::Affine3d(Eigen::Translation3d(-shift)).matrix();
      return g;
    }

    /// Every element tells where it lies: x + 100 y + 10000 z + 0.25 c.
    double position(int x, int y, int z, int c)
    {
      // While x and y stay below 100, the parts do not overlap and a wrong read shows which
      // coordinate went wrong: voxel (3, 2, 1) in channel 1 holds 10203.25. Quarters and these
      // magnitudes are exact in float.
      return x + 100.0 * y + 10000.0 * z + 0.25 * c;
    }

    /// The resampled source on `result`'s grid, evaluated into an image of that grid and the source's pixel type
    /// (stored values).
    std::shared_ptr<SharedImage> resampleInto(SharedImage& source, ImageDescriptorWorld const& sourceGrid,
                                              ImageDescriptorWorld const& resultGrid, bool plusConstant = false)
    {
      ImageDescriptor d = resultGrid.descriptor;
      // grid() always says Float. The result takes the source's type instead, because the source
      // is read through a typed copy of the destination's element type.
      d.pixelType = source.descriptor().pixelType;
      auto const result = std::make_shared<SharedImage>(d);
      Array<SharedImage> const leaf(source, true);
      // Left alone, the node asks for the GPU only if the destination is there already. The cap
      // changes its strategy to Gpu.
      auto const resampled = internal::capDeviceStrategy(
          internal::ResampleTpl<Array<SharedImage>>(leaf, sourceGrid, resultGrid), DeviceStrategy::Gpu);
      // With the constant, the resampled image is an operand inside a larger expression; without
      // it, it is the whole right-hand side.
      if (plusConstant)
        Array<SharedImage>(*result, true) = resampled + 0.5;
      else
        Array<SharedImage>(*result, true) = resampled;
      return result;
    }
  } // namespace

  TEST(ResampledOperands, OnIdenticalGridsEveryVoxelReadsItselfForEveryElementType)
  {
    auto run = [](auto tag)
    {
      using T = decltype(tag);
      // For width 4 and height 3 this is the linear index of the voxel plus c, so voxels of one
      // channel all differ. The largest value, 24, fits every element type.
      auto const source = makeShared<T>(4, 3, 2, 2, [](int x, int y, int z, int c) { return x + 4 * y + 12 * z + c; });
      ImageDescriptorWorld const g = source->descriptorWorld();
      auto const result = std::make_shared<SharedImage>(source->descriptor());
      // Passing the same grid twice makes the voxel mapping the identity, so any deviation comes
      // from reading or writing.
      Array<SharedImage>{* result} = internal::capDeviceStrategy(
          internal::ResampleTpl<Array<SharedImage>>(Array<SharedImage>(*source), g, g), DeviceStrategy::Gpu);
      EXPECT_EQ(firstDifference(typedCopy<T>(*source), typedCopy<T>(*result)), -1) << elementName<T>();
    };
    forEachElementType(run);
  }

  TEST(ResampledOperands, PositionsRoundHalfAwayFromZeroAndBeyondTheEdgesReadTheEdgeVoxel)
  {
    auto const source = makeShared<float>(6, 4, 3, 1, position);
    ImageDescriptorWorld const sourceGrid = grid({6, 4, 3}, 1.0, Eigen::Vector3d::Zero());
    struct Case
    {
      char const* name;
      Eigen::Vector3d shift;
      // Gives the source index in x that the result voxel at a given x must read.
      int (*expectedX)(int);
    };
    // With a shift of 0.5, voxel 0 maps to 0.5 and reads 1; rounding halves to even would read 0.
    // With -0.5, voxel 2 maps to 1.5 and reads 2. Indices past the last voxel are held at 5.
    Case const cases[] = {
        {"half a voxel up reads the next voxel", {0.5, 0.0, 0.0}, [](int x) { return std::min(x + 1, 5); }},
        {"half a voxel down reads the same index", {-0.5, 0.0, 0.0}, [](int x) { return x; }},
        {"1.49 voxels up reads one voxel further", {1.49, 0.0, 0.0}, [](int x) { return std::min(x + 1, 5); }},
        {"far away reads the last voxel", {1000.0, 0.0, 0.0}, [](int) { return 5; }},
        {"far below reads the first voxel", {-1000.0, 0.0, 0.0}, [](int) { return 0; }},
    };
    for (Case const& c : cases)
    {
      auto const result = resampleInto(*source, sourceGrid, grid({6, 4, 3}, 1.0, c.shift));
      // Only x is shifted, so y and z must come back unchanged in each case.
      for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 6; ++x)
            ASSERT_EQ(stored(*result, x, y, z), position(c.expectedX(x), y, z, 0)) << c.name << " at " << x;
    }
  }

  TEST(ResampledOperands, ACoordinateOfMinusOneHalfIsReadAtIndexZero)
  {
    // Result voxel 0 maps to -0.5 (rounded to -1, then clamped), voxel 1 to 0.5 (rounded to 1).
    auto const source = makeShared<float>(6, 1, 1, 1, position);
    auto const result = resampleInto(*source, grid({6, 1, 1}, 1.0, Eigen::Vector3d::Zero()),
                                     grid({6, 1, 1}, 1.0, Eigen::Vector3d(-0.5, 0.0, 0.0)));
    // The remaining voxels land on halves too: voxel 2 maps to 1.5 and reads 2, so the row
    // reproduces the source.
    double const expected[] = {0, 1, 2, 3, 4, 5};
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(stored(*result, x, 0), expected[x]) << x;
  }

  TEST(ResampledOperands, TwiceTheSpacingFromTheSameFirstVoxelReadsEveryOtherVoxel)
  {
    auto const source = makeShared<float>(8, 8, 1, 1, position);
    // Source voxel 0 lies at -3.5; result voxel 0 at (0.5 - 2) * 2 + shift = -3.5 for shift -0.5.
    auto const result = resampleInto(*source, grid({8, 8, 1}, 1.0, Eigen::Vector3d::Zero()),
                                     grid({4, 4, 1}, 2.0, Eigen::Vector3d(-0.5, -0.5, 0.0)));
    // Each result step covers two source voxels: result voxel 1 lies at (1.5 - 2) * 2 - 0.5 =
    // -1.5, which is source voxel 2.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        EXPECT_EQ(stored(*result, x, y), position(2 * x, 2 * y, 0, 0)) << x << ", " << y;
  }

  TEST(ResampledOperands, ATwoDimensionalSourceIsReadAtItsOnlySliceWhereverTheResultLies)
  {
    auto const source = makeShared<float>(5, 4, 1, 1, position);
    // The three result slices lie at world z = 6, 7 and 8, while the source slice lies at 0. None
    // of them overlaps the source, and x and y must still be sampled normally.
    auto const result = resampleInto(*source, grid({5, 4, 1}, 1.0, Eigen::Vector3d::Zero()),
                                     grid({5, 4, 3}, 1.0, Eigen::Vector3d(0.0, 0.0, 7.0)));
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
          ASSERT_EQ(stored(*result, x, y, z), position(x, y, 0, 0));
  }

  TEST(ResampledOperands, ANaNPositionReadsIndexZeroAndHugePositionsStayInsideTheImage)
  {
    auto const source = makeShared<float>(5, 4, 3, 1, position);
    ImageDescriptorWorld const sourceGrid = grid({5, 4, 3}, 1.0, Eigen::Vector3d::Zero());
    ImageDescriptorWorld nanGrid = grid({5, 4, 3}, 1.0, Eigen::Vector3d::Zero());
    // The NaN sits in the x translation. Converting a NaN to an integer is undefined in C++, so
    // the index has to be settled before the conversion.
    nanGrid.matrix(0, 3) = kNaN;
    auto const nanResult = resampleInto(*source, sourceGrid, nanGrid);
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(stored(*nanResult, x, 0, 0), 0.0) << x;

    // Positions of this size do not fit any integer type either, so clamping has to happen on the
    // floating-point value.
    for (double far : {1e300, -1e300})
    {
      ImageDescriptorWorld const farGrid = grid({5, 4, 3}, 1.0, Eigen::Vector3d(far, -far, far));
      auto const farResult = resampleInto(*source, sourceGrid, farGrid);
      // The y shift has the opposite sign. For 1e300 the voxel read is (4, 0, 2), which holds
      // 20004; for -1e300 it is (0, 3, 0), which holds 300.
      double const expected = position(far > 0 ? 4 : 0, far > 0 ? 0 : 3, far > 0 ? 2 : 0, 0);
      for (int x = 0; x < 5; ++x)
        EXPECT_EQ(stored(*farResult, x, 1, 1), expected) << far;
    }
  }

  TEST(ResampledOperands, AOneVoxelSourceIsReadAtItsOnlyVoxelForEveryResultVoxel)
  {
    // Mapped indices beyond the single voxel would read past the image: they are clamped to it.
    auto const source = makeFilled<float>(1, 1, 1, 1, 42.0);
    // The result is larger than the source along each axis and shifted as well, so most of its
    // voxels map outside.
    auto const result = resampleInto(*source, grid({1, 1, 1}, 1.0, Eigen::Vector3d::Zero()),
                                     grid({4, 3, 2}, 1.0, Eigen::Vector3d(3.0, 2.0, 1.0)));
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
          EXPECT_EQ(stored(*result, x, y, z), 42.0);
  }

  TEST(ResampledOperands, EveryChannelIsReadFromTheSameChannelOfTheSampledVoxel)
  {
    auto const source = makeShared<double>(6, 4, 1, 3, position);
    // The grid must be given three channels, since a source grid that differs from the image's
    // layout is refused.
    ImageDescriptorWorld const sourceGrid = grid({6, 4, 1}, 1.0, Eigen::Vector3d::Zero(), 3);
    ImageDescriptorWorld resultGrid = grid({6, 4, 1}, 1.0, Eigen::Vector3d(1.0, 0.0, 0.0), 3);
    // The last argument adds 0.5, so the channels are also checked with the resampled image inside
    // a sum.
    auto const result = resampleInto(*source, sourceGrid, resultGrid, true);
    // Clamping moves only the voxel and never the channel: at x = 5, channel 2 reads position(5,
    // y, 0, 2), which is 5.5 + 100 y before the constant.
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x)
        for (int c = 0; c < 3; ++c)
          EXPECT_EQ(stored(*result, x, y, 0, c), position(std::min(x + 1, 5), y, 0, c) + 0.5);
  }

  TEST(ResampledOperands, TheSourcesMappingAppliesUnlessTheOperandUsesStoredValues)
  {
    auto const source = makeFilled<float>(4, 4, 1, 1, 30.0);
    source->mem()->setShiftAndScale(10.0, 2.0);
    ImageDescriptorWorld const g = grid({4, 4, 1}, 1.0, Eigen::Vector3d::Zero());
    auto const result = std::make_shared<SharedImage>(ImageDescriptor(PixelType::Float, 4, 4, 1, 1));
    // Both variants share the grids and differ only in the flag of the source leaf, so a
    // difference in the result is due to the mapping.
    auto const resample = [&](bool storedValues)
    {
      return internal::capDeviceStrategy(
          internal::ResampleTpl<Array<SharedImage>>(Array<SharedImage>(*source, storedValues), g, g),
          DeviceStrategy::Gpu);
    };
    Array<SharedImage>(*result, true) = resample(false) + 1.0;
    EXPECT_EQ(stored(*result, 2, 2), 6.0); // 30 / 2 - 10 + 1
    Array<SharedImage>(*result, true) = resample(true);
    // With stored values neither the shift nor the scale is applied, and the 30 arrives as it is.
    EXPECT_EQ(stored(*result, 2, 2), 30.0);
  }

  TEST(ResampledOperands, TheNodeDescribesTheResultGridWithTheSourcesPixelTypeAndChannels)
  {
    auto const source = makeFilled<float>(6, 4, 2, 3, 1.0);
    ImageDescriptorWorld const sourceGrid = source->descriptorWorld();
    ImageDescriptorWorld resultGrid = grid({3, 2, 5}, 2.0, Eigen::Vector3d(1.0, 2.0, 3.0));
    // The result grid differs from the source in pixel type, and in channels too, as grid()
    // defaults to one. The checks below can therefore tell which side each property comes from.
    resultGrid.descriptor.pixelType = PixelType::UnsignedByte;
    internal::ResampleTpl<Array<SharedImage>> const node(Array<SharedImage>(*source), sourceGrid, resultGrid);
    ImageDescriptor const d = node.imgDesc();
    EXPECT_EQ(d.size(), Eigen::Vector3i(3, 2, 5));
    EXPECT_EQ(d.spacing, Eigen::Vector3d::Constant(2.0));
    EXPECT_EQ(d.pixelType, PixelType::Float);
    EXPECT_EQ(d.channels, 3);
    EXPECT_EQ(node.numImgs(), 1);
    // The node's own strategy follows the destination. Capping returns a node with the new
    // strategy, and the next check reads it from there.
    EXPECT_EQ(node.deviceStrategy(), DeviceStrategy::GpuIfDestinationOnGpu);
    EXPECT_EQ(internal::capDeviceStrategy(node, DeviceStrategy::Gpu).deviceStrategy(), DeviceStrategy::Gpu);
    EXPECT_TRUE(node.deformations().empty());

    // The product is applied from the right: a result voxel goes to world coordinates first and
    // from there to a source voxel. Swapping the factors would map the wrong way.
    Eigen::Matrix4d const expected = sourceGrid.worldToPixelMatrix() * resultGrid.pixelToWorldMatrix();
    EXPECT_EQ(node.voxelMatrices().front(), expected);
    auto const copy = node;
    EXPECT_EQ(copy.voxelMatrices().front(), expected);
    // The matrix must survive copying as well as lowering to typed images. The lowered node reads
    // CPU images, so its strategy is CpuOnly.
    auto const lowered = node.convertToMemImgExpr<float>();
    EXPECT_EQ(lowered.voxelMatrices().front(), expected);
    EXPECT_EQ(lowered.imgDesc().pixelType, PixelType::Float);
    EXPECT_EQ(lowered.deviceStrategy(), DeviceStrategy::CpuOnly);
  }

  TEST(ResampledOperands, OperandsThatCannotBeReadAreRefusedBeforeAnythingIsWritten)
  {
    // A source of another element type than the destination has no typed copy to read.
    auto const bytes = makeFilled<unsigned char>(4, 4, 1, 1, 3.0);
    // The destinations start at 9, which no source holds, so a partial write before the exception
    // can be detected.
    auto const floats = makeFilled<float>(4, 4, 1, 1, 9.0);
    ImageDescriptorWorld const byteGrid = bytes->descriptorWorld();
    EXPECT_THROW(Array<SharedImage>{* floats} =
                     internal::ResampleTpl<Array<SharedImage>>(Array<SharedImage>(*bytes), byteGrid, byteGrid),
                 ExpressionError);

    auto const source = makeFilled<float>(4, 4, 1, 1, 3.0);
    ImageDescriptorWorld const g = source->descriptorWorld();
    // Channel 1 of this destination has no counterpart in the source, which is why the assignment
    // must be refused.
    auto const wide = makeFilled<float>(4, 4, 1, 2, 9.0);
    // A destination with more channels than the source.
    EXPECT_THROW(Array<SharedImage>{* wide} =
                     internal::ResampleTpl<Array<SharedImage>>(Array<SharedImage>(*source), g, g),
                 ExpressionError);
    // A source grid that is not the source image's layout.
    ImageDescriptorWorld larger = g;
    // The grid now claims 8 voxels per row where the image has 4. Indices are clamped to the
    // grid's size, so accepting it would allow reads past the end of a row.
    larger.descriptor.width = 8;
    auto const target = makeFilled<float>(4, 4, 1, 1, 9.0);
    EXPECT_THROW(Array<SharedImage>{* target} =
                     internal::ResampleTpl<Array<SharedImage>>(Array<SharedImage>(*source), larger, g),
                 ExpressionError);
    // Channel 1 is looked at because it is the one the source could not have supplied.
    EXPECT_EQ(stored(*wide, 0, 0, 0, 1), 9.0);
    EXPECT_EQ(stored(*target, 0, 0), 9.0);
  }
} // namespace ResampleTestFile
