// SPDX-License-Identifier: Apache-2.0
// Assignments evaluated by the real GPU path equal those of the CPU path, for every kind of node.
#include "GpuTestSupport.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/ImageMath/GlExprRenderer.h"

#include <Eigen/Geometry>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace
{
  // The GPU computes in single precision: a few roundings of values below about 100 stay within 1e-5 of
  // 1 + |value|, while a wrong voxel, channel or operation moves the values of `scrambled` by about 1.
  constexpr double kTolerance = 1e-5;

  // Fixture for the assignments below. It holds three float sources of 5 x 4 x 3 voxels: `volume`
  // and `other` with three channels, `single` with one. A test typically hands `gpuAgainstCpu` a
  // factory for the destination and a lambda that builds the expression, then bounds the returned
  // difference. Other tests assign to an image made by `onGpu` and repeat the assignment on a twin
  // inside `onCpu`.
  class GpuAssignment : public GpuExpressionTest
  {
  protected:
    void SetUp() override
    {
      GpuExpressionTest::SetUp();
      // A skip or fatal failure in the base `SetUp` only returns from that function, so it has to
      // be tested again here before the images are touched.
      if (IsSkipped() || HasFatalFailure())
        return;
      // A pose that is neither axis-aligned nor centred, so that world positions use the whole matrix.
      Eigen::Affine3d pose = Eigen::Affine3d::Identity();
      pose.rotate(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1.0, 2.0, 0.5).normalized()));
      // `pretranslate` multiplies from the left, so the matrix keeps (2.5, -1.25, 0.75) unchanged
      // as its last column; `translate` would have rotated the offset first.
      pose.pretranslate(Eigen::Vector3d(2.5, -1.25, 0.75));
      // Only `volume` gets this pose. Tests that depend on it therefore take their coordinates or
      // grid from `volume`, not from `other` or `single`.
      volume->setMatrix(pose.matrix());
    }

    // The default extents 5, 4 and 3 all differ, so a swapped axis cannot hide behind equal sizes.
    // Different seeds keep the images apart.
    static std::shared_ptr<SharedImage> floatImage(int channels, std::uint32_t seed, int slices = 3)
    {
      return makeShared<float>(5, 4, slices, channels,
                               [seed](int x, int y, int z, int c) { return scrambled(x, y, z, c, seed); });
    }

    // Returns a factory rather than an image, so that a fresh destination can be made for each
    // evaluation. The sizes are captured by value because the function outlives this call. The
    // fill of -7.0 makes a voxel that only one path writes show up as a difference.
    static std::function<std::shared_ptr<SharedImage>()> destination(int channels, int slices = 3)
    {
      return [channels, slices] { return makeFilled<float>(5, 4, slices, channels, -7.0); };
    }

    // Members are initialised in the order of declaration, so the images must stay above the
    // leaves `a`, `b` and `s`, which are built from the dereferenced pointers.
    std::shared_ptr<SharedImage> volume = floatImage(3, 1);
    std::shared_ptr<SharedImage> other = floatImage(3, 2);
    std::shared_ptr<SharedImage> single = floatImage(1, 3);
    Array<SharedImage> a{*volume};
    Array<SharedImage> b{*other};
    Array<SharedImage> s{*single};
  };
} // namespace

TEST_F(GpuAssignment, ElementWiseNodesEqualTheirCpuTwins)
{
  struct Case
  {
    char const* what;
    int channels;
    // Each expression has its own C++ type; the `std::function` hides it so that all cases fit
    // into one array. The lambdas capture by reference and run only in the loop below, while
    // `three`, `one` and the fixture are still alive.
    std::function<double()> run;
  };
  auto const three = destination(3);
  auto const one = destination(1);
  Case const cases[] = {
      {"image", 3, [&] { return gpuAgainstCpu(three, [&] { return a; }); }},
      {"sum and product with scalars", 3, [&] { return gpuAgainstCpu(three, [&] { return a * 2.5 + b - 1.0; }); }},
      {"quotient", 3, [&] { return gpuAgainstCpu(three, [&] { return a / (b + 1.0); }); }},
      {"image of one channel", 1, [&] { return gpuAgainstCpu(one, [&] { return s * s + 1.0; }); }},
      {"minimum and maximum", 3, [&] { return gpuAgainstCpu(three, [&] { return min(max(a, 2.0), b); }); }},
      {"clamp", 3, [&] { return gpuAgainstCpu(three, [&] { return a.clamp(2, 7); }); }},
      {"square root and exponential", 3,
       [&] { return gpuAgainstCpu(three, [&] { return sqrt(a) + exp(-(b / 4.0)); }); }},
      {"comparison of three channels", 3, [&] { return gpuAgainstCpu(three, [&] { return castTo<double>(a > b); }); }},
      {"comparison of one channel", 1, [&] { return gpuAgainstCpu(one, [&] { return castTo<double>(s <= 5.0); }); }},
      {"channel-wise constant", 3,
       [&] { return gpuAgainstCpu(three, [&] { return a / Eigen::VectorXd(Eigen::Vector3d(2.0, -4.0, 8.0)); }); }},
      {"channel-wise constant of four", 1,
       [&]
       {
         return gpuAgainstCpu(one,
                              [&]
                              {
                                // Weights times the homogeneous position (x, y, z, 1), summed over
                                // the channels, give 0.5x - y + 2z + 3 in one channel. The world
                                // position (2, 1, 1) gives 1 - 1 + 2 + 3 = 5.
                                ChannelWiseScalar<double, 4> const w(Eigen::Vector4d(0.5, -1.0, 2.0, 3.0));
                                return internal::channelSum(
                                    w * combineChannels(makeCoordinates(*volume, CoordinateType::World), 1.0));
                              });
       }},
  };
  for (Case const& c : cases)
    EXPECT_LE(c.run(), kTolerance) << c.what;
}

// The channels 0, 1 and 2 of a voxel give three consecutive sums x + y + z + c, so exactly one of
// them is divisible by 3 and gets a forced zero: channel 0 at voxel (0, 0, 0), channel 2 at voxel
// (1, 0, 0). A guard that tested the voxel as a whole would spoil the two other quotients.
TEST_F(GpuAssignment, DivisionByZeroGivesZeroPerChannelAsOnTheCpu)
{
  // Divisors that are zero in some channels of a voxel only: the guard must act per channel.
  auto const divisor = makeShared<float>(5, 4, 3, 3,
                                         [](int x, int y, int z, int c)
                                         { return (x + y + z + c) % 3 == 0 ? 0.0 : scrambled(x, y, z, c, 9) + 1.0; });
  Array<SharedImage> const d(*divisor);
  EXPECT_LE(gpuAgainstCpu(destination(3), [&] { return divideIfNotZero(a, d); }), kTolerance);
}

TEST_F(GpuAssignment, CoordinatesOfEveryFrameEqualTheirCpuTwins)
{
  // The type is streamed as a number, so a failure names the frame that broke while the remaining
  // frames still run.
  for (CoordinateType type :
       {CoordinateType::World, CoordinateType::ImageCentred, CoordinateType::Texture, CoordinateType::PixelIndex})
    EXPECT_LE(gpuAgainstCpu(destination(3), [&] { return makeCoordinates(*volume, type); }), kTolerance)
        << static_cast<int>(type);
  // Homogeneous positions: the coordinates followed by a constant.
  EXPECT_LE(gpuAgainstCpu(destination(4),
                          [&] { return combineChannels(makeCoordinates(*volume, CoordinateType::World), 1.0); }),
            kTolerance);
}

TEST_F(GpuAssignment, ViewsBroadcastsAndChannelSumsEqualTheirCpuTwins)
{
  // A cyclic order is not its own inverse: result channel 0 reads channel 2 of `a`, whereas the
  // inverse order {1, 2, 0} would read channel 1. Reading the index list in the wrong direction
  // therefore changes the result, which a plain swap of two channels would not reveal.
  EXPECT_LE(gpuAgainstCpu(destination(3), [&] { return internal::swizzle(a, {2, 0, 1}); }), kTolerance);
  // An index may occur twice, and the result may have fewer channels than its operand.
  EXPECT_LE(gpuAgainstCpu(destination(2), [&] { return internal::swizzle(a, {1, 1}); }), kTolerance);
  EXPECT_LE(gpuAgainstCpu(destination(3), [&] { return internal::broadcast(s, 3) * a; }), kTolerance);
  // A view of a view: channel 2 is picked first, then repeated three times.
  EXPECT_LE(gpuAgainstCpu(destination(3), [&] { return internal::broadcast(internal::swizzle(a, {2}), 3); }),
            kTolerance);
  // No image takes part here; the destination alone supplies the grid.
  EXPECT_LE(gpuAgainstCpu(destination(4), [&] { return internal::broadcast(Scalar<double>(1.5), 4); }), kTolerance);
  EXPECT_LE(gpuAgainstCpu(destination(1), [&] { return internal::channelSum(a * b); }), kTolerance);
}

TEST_F(GpuAssignment, AWrongChannelOrderIsFarOutsideTheTolerance)
{
  // The deliberately wrong twin: the GPU result of one swizzle against the CPU result of another.
  std::shared_ptr<SharedImage> gpu;
  // The matching pair has to pass first, so that the difference found below can only come from the
  // channel order. The last argument hands back the image of the GPU path for that second
  // comparison.
  EXPECT_LE(gpuAgainstCpu(
                destination(3),
                [&] {
                  return internal::swizzle(a, {2, 0, 1});
                },
                &gpu),
            kTolerance);
  auto const wrong = makeFilled<float>(5, 4, 3, 3, 0.0);
  onCpu(
      [&]
      {
        Array<SharedImage> leaf(*wrong);
        // Against {2, 0, 1} this order swaps the sources of channels 0 and 1, while channel 2
        // reads channel 1 of `a` in both. Two wrong channels are enough, because the largest
        // difference is what counts.
        leaf = internal::swizzle(a, {0, 2, 1});
      });
  // A factor of 100 above the tolerance, that is 1e-3, shows that the bound used by the other
  // tests separates rounding from a wrong read.
  EXPECT_GT(largestRelativeDifference(*gpu, *wrong), 100 * kTolerance);
}

TEST_F(GpuAssignment, ResamplingAndItsDeviceStrategyCapEqualTheirCpuTwins)
{
  // An operand on a finer grid of its own, placed off the destination's voxel centres.
  auto typed = makeTyped<float>(9, 7, 6, 1, [](int x, int y, int z, int c) { return scrambled(x, y, z, c, 5); });
  // The spacing is set while `typed` still owns the image; after the move below, it must not be
  // used any more.
  typed->setSpacing(Eigen::Vector3d(0.7, 0.65, 0.6), true);
  auto const operand = std::make_shared<SharedImage>(std::move(typed));
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(0.137, -0.211, 0.173);
  operand->setMatrix(pose);
  Array<SharedImage> const leaf(*operand);
  auto const grid = [&] { return volume->descriptorWorld(); };
  // The destination takes the matrix of `volume`, so its voxels lie on the very grid that the
  // resampling targets. `destination()` does not set a matrix, which is why it is not used here.
  auto const make = [&]
  {
    auto image = makeFilled<float>(5, 4, 3, 1, -7.0);
    image->setMatrix(volume->matrix());
    return image;
  };
  EXPECT_LE(gpuAgainstCpu(
                make, [&]
                { return internal::ResampleTpl<Array<SharedImage>, false>(leaf, operand->descriptorWorld(), grid()); }),
            kTolerance);
  // The capped node is an operand of a sum, so the cap has to work inside a larger expression and
  // not only at its root.
  EXPECT_LE(gpuAgainstCpu(make,
                          [&]
                          {
                            return internal::capDeviceStrategy(internal::ResampleTpl<Array<SharedImage>, false>(
                                                                   leaf, operand->descriptorWorld(), grid()),
                                                               DeviceStrategy::Gpu) +
                                   2.0;
                          }),
            kTolerance);
}

TEST_F(GpuAssignment, BlockViewDifferencesEqualTheirCpuTwins)
{
  auto const make = [] { return makeFilled<float>(3, 4, 3, 1, -7.0); };
  EXPECT_LE(gpuAgainstCpu(make,
                          [&]
                          {
                            // The blocks start at x = 2 and x = 0, so voxel x of the result is
                            // (a[x + 2] - a[x]) / 2 in channel 1, the central difference at x + 1.
                            // With a width of 3 the left block ends at voxel 4, the last one of
                            // the 5 in `volume`; hence the destination is 3 voxels wide.
                            auto const left = a.block(Eigen::Vector3i(2, 0, 0), Eigen::Vector3i(3, 4, 3));
                            auto const right = a.block(Eigen::Vector3i(0, 0, 0), Eigen::Vector3i(3, 4, 3));
                            return internal::swizzle(left - right, {1}) / 2.0;
                          }),
            kTolerance);
}

// Every read must see the old value: a voxel of 3 becomes 3 * 3 + 1 = 10, while evaluating it
// again from its new value would give 101.
TEST_F(GpuAssignment, AnExpressionThatReadsItsDestinationSeesTheValuesBeforeTheAssignment)
{
  auto const make = []
  { return makeShared<float>(5, 4, 3, 3, [](int x, int y, int z, int c) { return scrambled(x, y, z, c, 7); }); };
  auto const gpu = onGpu(make());
  auto const cpu = make();
  Array<SharedImage> gpuLeaf(*gpu);
  gpuLeaf = gpuLeaf * gpuLeaf + 1.0;
  // A memory copy that is out of date shows that the assignment wrote the GPU copy. Without this
  // check, a silent fallback to the CPU would pass the comparison below.
  EXPECT_FALSE(gpu->isMemCurrent());
  onCpu(
      [&]
      {
        Array<SharedImage> cpuLeaf(*cpu);
        cpuLeaf = cpuLeaf * cpuLeaf + 1.0;
      });
  EXPECT_LE(largestRelativeDifference(*gpu, *cpu), kTolerance);
}

TEST_F(GpuAssignment, AssigningIntoAChannelViewWritesOnlyTheViewedChannels)
{
  auto const make = []
  { return makeShared<float>(5, 4, 3, 3, [](int x, int y, int z, int c) { return scrambled(x, y, z, c, 8); }); };
  auto const gpu = onGpu(make());
  auto const cpu = make();
  // One lambda serves both paths, so the two images cannot be given different expressions by
  // mistake.
  auto const assign = [&](SharedImage& image)
  {
    ChannelWiseScalar<double, 4> const w(Eigen::Vector4d(0.5, -1.0, 2.0, 3.0));
    // The view on the left selects channel 1 as the target, so the right side must have one
    // channel: 0.5x - y + 2z + 3 at the world position of the voxel.
    internal::swizzle(Array<SharedImage>(image), {1}) =
        internal::channelSum(w * combineChannels(makeCoordinates(*volume, CoordinateType::World), 1.0));
  };
  assign(*gpu);
  EXPECT_FALSE(gpu->isMemCurrent());
  onCpu([&] { assign(*cpu); });
  EXPECT_LE(largestRelativeDifference(*gpu, *cpu), kTolerance);
  // The comparison above would also pass if both paths overwrote channel 0 in the same way, so one
  // voxel is checked against its initial value. It must match exactly, after the cast to the
  // `float` in which it was stored.
  EXPECT_EQ(stored(*gpu, 2, 1, 1, 0), static_cast<float>(scrambled(2, 1, 1, 0, 8)));
}

TEST_F(GpuAssignment, IntegerImagesReceiveTheirStoredValuesThroughShiftAndScale)
{
  // 8- and 16-bit textures are normalised: the GPU must write (value + shift) * scale exactly as the CPU does.
  auto const bytes = makeShared<unsigned char>(5, 4, 3, 1, [](int x, int y, int z, int) { return x + 5 * y + 20 * z; });
  Array<SharedImage> const leaf(*bytes);
  auto const makeBytes = []
  {
    auto typed = makeTyped<unsigned char>(5, 4, 3, 1, [](int, int, int, int) { return 0.0; });
    // A source byte v gives the value 0.5v - 4 and is stored as (0.5v - 4 + 10) * 2 = v + 12. The
    // sources run from 0 to 59, so 12 to 71 is stored: whole numbers in range, which allows the
    // exact comparison with 0.0.
    typed->setShiftAndScale(10.0, 2.0);
    return std::make_shared<SharedImage>(std::move(typed));
  };
  EXPECT_EQ(gpuAgainstCpu(makeBytes, [&] { return leaf * 0.5 - 4.0; }), 0.0);
  // The sources run from -15 at (0, 3, 0) to 44 at (4, 0, 2), so the results run from -145 to 32
  // and cover both signs.
  auto const shorts = makeShared<short>(5, 4, 3, 1, [](int x, int y, int z, int) { return x - 5 * y + 20 * z; });
  Array<SharedImage> const shortLeaf(*shorts);
  auto const makeShorts = [] { return makeFilled<short>(5, 4, 3, 1, 0.0); };
  EXPECT_EQ(gpuAgainstCpu(makeShorts, [&] { return shortLeaf * 3.0 - 100.0; }), 0.0);
}

TEST_F(GpuAssignment, AnImageOfOtherChannelsThanTheDestinationIsLeftToTheCpuWhichRefusesIt)
{
  auto const image = onGpu(makeFilled<float>(5, 4, 3, 3, 0.0));
  Array<SharedImage> leaf(*image);
  // One channel does not fit three, and the exception must reach the caller. The memory copy being
  // still current afterwards shows that the GPU copy was not written before the refusal.
  EXPECT_THROW(leaf = s * 2.0, ExpressionError);
  EXPECT_TRUE(image->isMemCurrent());
}

TEST_F(GpuAssignment, TwoDimensionalImagesUseTwoDimensionalTextures)
{
  auto const plane = makeShared<float>(6, 5, 1, 2, [](int x, int y, int z, int c) { return scrambled(x, y, z, c, 4); });
  Array<SharedImage> const p(*plane);
  auto const make = [] { return makeFilled<float>(6, 5, 1, 2, -7.0); };
  EXPECT_LE(gpuAgainstCpu(make,
                          [&]
                          {
                            // Both result channels hold the same product of the two channels of
                            // `p`; the added x and y coordinates tell them apart. The swizzle {0,
                            // 1} drops the third coordinate to match the two channels.
                            return internal::swizzle(p, {1, 0}) * p +
                                   internal::swizzle(makeCoordinates(*plane, CoordinateType::ImageCentred), {0, 1});
                          }),
            kTolerance);
}

TEST_F(GpuAssignment, AProgramIsCompiledOncePerShaderText)
{
  auto const image = onGpu(makeFilled<float>(5, 4, 3, 3, 0.0));
  Array<SharedImage> leaf(*image);
  leaf = a * 3.25 + b;
  // Later counts are compared with this one instead of a fixed number, since programs of other
  // expressions may already be counted.
  std::size_t const afterFirst = internal::GlExprRenderer::cachedProgramCount();
  EXPECT_GE(afterFirst, 1u);
  // Other constants and other images of the same kind give the same text: no new program.
  leaf = b * -1.5 + a;
  EXPECT_EQ(internal::GlExprRenderer::cachedProgramCount(), afterFirst);
  // Replacing the plus by a minus changes the operation and thus the shader text, unlike a change
  // of constants or images, so exactly one program is added.
  leaf = a * 3.25 - b;
  EXPECT_EQ(internal::GlExprRenderer::cachedProgramCount(), afterFirst + 1);
  // The last expression's constants reached the program.
  auto const cpu = makeFilled<float>(5, 4, 3, 3, 0.0);
  // Each assignment replaced the whole image, so only the last expression is repeated on the CPU.
  // A constant left over from an earlier run of a program would show here.
  onCpu(
      [&]
      {
        Array<SharedImage> cpuLeaf(*cpu);
        cpuLeaf = a * 3.25 - b;
      });
  EXPECT_LE(largestRelativeDifference(*image, *cpu), kTolerance);
}

TEST_F(GpuAssignment, EveryImageOfASetWithGpuCopiesIsAssignedOnTheGpu)
{
  // Image i is seeded with `seed` + 10 * i: 30, 40, 50 for the source and 40, 50, 60 for both
  // destinations. The images of a set thus differ, and pairing the wrong indices changes the
  // result.
  auto const makeSet = [](std::uint32_t seed, bool gpu)
  {
    auto set = std::make_unique<SharedImageSet>();
    for (std::uint32_t i = 0; i < 3; ++i)
    {
      auto image = makeShared<float>(
          5, 4, 3, 2, [seed, i](int x, int y, int z, int c) { return scrambled(x, y, z, c, seed + 10 * i); });
      // Only the GPU destination gets its copies here. The source set has none, so the assignment
      // itself must bring its operands to the GPU.
      if (gpu)
        image->syncGl();
      set->add(image);
    }
    return set;
  };
  auto const source = makeSet(30, false);
  auto const gpu = makeSet(40, true);
  auto const cpu = makeSet(40, false);
  Array<SharedImageSet> const from(*source);
  Array<SharedImageSet> gpuLeaf(*gpu);
  // The destination set is read as well, so image i must become twice source image i plus its own
  // old values.
  gpuLeaf = from * 2.0 + gpuLeaf;
  onCpu(
      [&]
      {
        Array<SharedImageSet> cpuLeaf(*cpu);
        cpuLeaf = from * 2.0 + cpuLeaf;
      });
  for (int i = 0; i < 3; ++i)
  {
    // Checked image by image, because a fallback to the CPU for a single image would still give
    // the right values.
    EXPECT_FALSE(gpu->get(i)->isMemCurrent()) << i;
    EXPECT_LE(largestRelativeDifference(*gpu->get(i), *cpu->get(i)), kTolerance) << i;
  }
}

TEST_F(GpuAssignment, LinearLeavesOnTheEvaluatedGridAndBorderWrappedBlocksEqualTheirCpuTwins)
{
  // Linear sampling at voxel centres reads the voxels themselves, as the CPU does.
  Array<SharedImage> const linear(*volume, false, MagFilter::Linear, Wrap::ClampToEdge);
  EXPECT_LE(gpuAgainstCpu(destination(3), [&] { return linear * 2.0; }), kTolerance);
  // A block that reaches beyond the image reads the border colour there.
  Array<SharedImage> const bordered(*single, false, MagFilter::Nearest, Wrap::ClampToBorder,
                                    BorderColor(-3.0f, 0.0f, 0.0f, 0.0f));
  auto const make = [] { return makeFilled<float>(5, 4, 3, 1, -7.0); };
  EXPECT_LE(gpuAgainstCpu(make,
                          [&]
                          {
                            // The block covers x from 2 to 6, y from -1 to 2 and z from 1 to 3, so
                            // it leaves the 5 x 4 x 3 image at x = 5 and 6, y = -1 and z = 3. Its
                            // voxel (0, 0, 0) reads (2, -1, 1) and gives the border's -3 + 0.5 =
                            // -2.5, while (0, 1, 0) reads the image voxel (2, 0, 1).
                            auto const shifted = bordered.block(Eigen::Vector3i(2, -1, 1), Eigen::Vector3i(5, 4, 3));
                            return shifted + 0.5;
                          }),
            kTolerance);
}

TEST_F(GpuAssignment, OutOfRangeValuesKeepTheLowBitsOfTheirRoundedValueAsOnTheCpu)
{
  // 302.5 x - 2.5 at voxel x: -2.5, 300, 602.5, 905, 1207.5, 1510, stored in 8 bits as 253, 44, 91, 137, 184, 230
  // (unsigned) or -3, 44, 91, -119, -72, -26 (signed); a square root of a negative value is NaN, stored as 0.
  auto const shape = makeFilled<float>(6, 1, 1, 1, 0.0);
  // The voxel index 0 to 5 as a one-channel expression; `shape` supplies only the grid.
  auto const x = [&] { return internal::swizzle(makeCoordinates(*shape, CoordinateType::PixelIndex), {0}); };
  auto const bytes = [] { return makeFilled<unsigned char>(6, 1, 1, 1, 0.0); };
  auto const signedBytes = [] { return makeFilled<char>(6, 1, 1, 1, 0.0); };
  auto const shorts = [] { return makeFilled<unsigned short>(6, 1, 1, 1, 7.0); };
  // Each call below replaces this image, so the `stored` checks belong to the call right above
  // them. They pin absolute values, since equality alone would accept the same wrong wrap on both
  // paths.
  std::shared_ptr<SharedImage> gpu;
  EXPECT_EQ(gpuAgainstCpu(
                bytes, [&] { return x() * 302.5 - 2.5; }, &gpu),
            0.0);
  // Halves round away from zero before the low bits are kept: -2.5 becomes -3, stored as 256 - 3 =
  // 253, and 602.5 becomes 603, stored as 603 - 512 = 91.
  EXPECT_EQ(stored(*gpu, 0, 0), 253.0);
  EXPECT_EQ(stored(*gpu, 4, 0), 184.0);
  EXPECT_EQ(gpuAgainstCpu(
                signedBytes, [&] { return x() * 302.5 - 2.5; }, &gpu),
            0.0);
  EXPECT_EQ(stored(*gpu, 0, 0), -3.0);
  // 905 - 3 * 256 = 137, which a signed byte holds as 137 - 256 = -119.
  EXPECT_EQ(stored(*gpu, 3, 0), -119.0);
  EXPECT_EQ(gpuAgainstCpu(
                shorts, [&] { return x() * 30000.0 - 2.5; }, &gpu),
            0.0);
  // 3 * 30000 - 2.5 = 89997.5 rounds to 89998; one wrap of 65536 leaves 24462.
  EXPECT_EQ(stored(*gpu, 3, 0), 89998.0 - 65536.0);
  EXPECT_EQ(gpuAgainstCpu(
                bytes, [&] { return sqrt(x() - 10.0); }, &gpu),
            0.0);
  EXPECT_EQ(stored(*gpu, 2, 0), 0.0);
}

TEST_F(GpuAssignment, AChannelViewAssignedFromItsOwnImageKeepsTheOtherChannels)
{
  // The destination is read, so the GPU renders into a scratch texture and copies it under the colour mask.
  auto const make = []
  { return makeShared<float>(5, 4, 3, 3, [](int x, int y, int z, int c) { return scrambled(x, y, z, c, 9); }); };
  auto const gpu = onGpu(make());
  auto const cpu = make();
  auto const assign = [](SharedImage& image)
  {
    Array<SharedImage> leaf(image);
    // Channel 0 is written and channel 2 read from the same image, so channel 1 takes no part and
    // must survive the copy from the scratch texture.
    internal::swizzle(leaf, {0}) = internal::swizzle(leaf, {2}) * 2.0;
  };
  assign(*gpu);
  EXPECT_FALSE(gpu->isMemCurrent());
  onCpu([&] { assign(*cpu); });
  EXPECT_LE(largestRelativeDifference(*gpu, *cpu), kTolerance);
  // Channel 1 must be bit for bit what it was; a copy that ignored the mask would overwrite it.
  EXPECT_EQ(stored(*gpu, 1, 2, 1, 1), static_cast<float>(scrambled(1, 2, 1, 1, 9)));
}
