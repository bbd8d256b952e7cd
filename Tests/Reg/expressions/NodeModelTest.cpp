// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include <memory>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace NodeModelTestFile
{
  namespace
  {
    // The tests order these strategies as kCpu < kGpu < kGpuIfOnGpu. A node reports the smallest
    // strategy among its operands, so one CPU-only leaf forces the whole tree onto the CPU.
    constexpr auto kCpu = DeviceStrategy::CpuOnly;
    constexpr auto kGpu = DeviceStrategy::Gpu;
    constexpr auto kGpuIfOnGpu = DeviceStrategy::GpuIfDestinationOnGpu;

    // The default extents 4, 3 and 2 all differ, so a descriptor with two axes swapped cannot pass
    // a size check. The pixels are left unset because callers here look at descriptors and node
    // properties only.
    std::shared_ptr<SharedImage> image(PixelType type, int width = 4, int height = 3, int slices = 2, int channels = 1)
    {
      return std::make_shared<SharedImage>(ImageDescriptor(type, width, height, slices, channels));
    }

    // Each pass of the loop makes a separate image, so a later replace or a focus change concerns
    // one image and leaves the others as they were. A count of 0 gives an empty set.
    std::unique_ptr<SharedImageSet> set(int count, PixelType type = PixelType::Float)
    {
      auto result = std::make_unique<SharedImageSet>();
      for (int i = 0; i < count; ++i)
        result->add(image(type));
      return result;
    }
  } // namespace

  TEST(ConstantLeaves, ReportOneVoxelNoImagesAndTheGpuStrategy)
  {
    Scalar<int> const k(3);
    Scalar<double> const s(2.5);
    // The channel count of -1 is left to run time, so the length of the vector decides it: six
    // values give six channels. The variant below fixes three channels at compile time.
    ChannelWiseScalar<double, -1> const six(Eigen::VectorXd::LinSpaced(6, 1.0, 6.0));
    ChannelWiseScalar<double, 3> const three(Eigen::Vector3d(1.0, 2.0, 3.0));

    EXPECT_EQ(k.imgDesc().pixelType, PixelType::Int);
    EXPECT_EQ(s.imgDesc().pixelType, PixelType::Double);
    EXPECT_EQ(six.imgDesc().pixelType, PixelType::Double);
    EXPECT_EQ(six.imgDesc().channels, 6);
    EXPECT_EQ(three.imgDesc().channels, 3);
    // The four leaves have different types, but their descriptors share one, so a braced list of
    // copies can be looped over. A one-voxel grid with unit spacing, shift 0 and scale 1 is the
    // neutral description a constant brings into a tree.
    for (ImageDescriptor const& d : {k.imgDesc(), s.imgDesc(), six.imgDesc(), three.imgDesc()})
    {
      EXPECT_EQ(d.size(), Eigen::Vector3i(1, 1, 1));
      EXPECT_EQ(d.spacing, Eigen::Vector3d::Ones());
      EXPECT_EQ(d.shift, 0.0);
      EXPECT_EQ(d.scale, 1.0);
    }
    EXPECT_EQ(k.imgDesc().channels, 1);
    // The constants are reached through their common base class here, so the calls are checked as
    // a tree walker would make them, without knowing the concrete types.
    for (internal::ExprInterface const* constant : std::vector<internal::ExprInterface const*>{&k, &s, &six, &three})
    {
      EXPECT_EQ(constant->numImgs(), 0);
      EXPECT_EQ(constant->deviceStrategy(), kGpuIfOnGpu);
    }
    // An operator node adds nothing of its own: with no image below it, the count stays 0 and the
    // strategy stays that of the constants.
    EXPECT_EQ((s + k).numImgs(), 0);
    EXPECT_EQ((s + k).deviceStrategy(), kGpuIfOnGpu);
  }

  TEST(ImageLeaves, DeviceStrategyFollowsPixelTypeAndChannelCount)
  {
    for (PixelType const type : kAllPixelTypes)
      for (int const channels : {1, 4, 5})
      {
        SCOPED_TRACE(pixelTypeName(type));
        SCOPED_TRACE(channels);
        auto const img = image(type, 2, 2, 1, channels);
        // The 32-bit integer types and double are kept off the GPU whatever the channel count.
        bool const gpuType = type != PixelType::Int && type != PixelType::UnsignedInt && type != PixelType::Double;
        // Both conditions must hold, and four channels is the inclusive limit. Float with 4
        // channels expects kGpuIfOnGpu, Float with 5 expects kCpu, and Int expects kCpu even with
        // 1 channel.
        DeviceStrategy const expected = gpuType && channels <= 4 ? kGpuIfOnGpu : kCpu;
        EXPECT_EQ(Array<SharedImage>(*img).deviceStrategy(), expected);
        EXPECT_EQ(Array<SharedImage>(*img).block({0, 0, 0}, {1, 1, 1}).deviceStrategy(), expected);
        // The constant 1.0 has the largest strategy, kGpuIfOnGpu, so it can never lower the
        // result, and the sum reports exactly what its image leaf reports.
        EXPECT_EQ((Array<SharedImage>(*img) + 1.0).deviceStrategy(), expected);
      }
    // A single channel of unsigned char would qualify for the GPU as a SharedImage. The leaf over
    // a TypedImage still has to report kCpu, so here the kind of image decides and not its pixel
    // type.
    auto const typed = makeTyped<unsigned char>(2, 2, 1, 1, [](int, int, int, int) { return 1.0; });
    EXPECT_EQ((Array<TypedImage<unsigned char>, unsigned char>(*typed)).deviceStrategy(), kCpu);
    EXPECT_EQ((Array<TypedImage<unsigned char>, unsigned char>(*typed) * 2.0).deviceStrategy(), kCpu);
  }

  TEST(ImageLeaves, SetLeavesCountAllImagesAndDescribeTheFocusedOne)
  {
    auto images = set(4);
    // The replacement differs from the other images in type, size and channel count. With image 1
    // selected and image 2 focused, a leaf that described the first or the selected image would
    // report 4 x 3 x 2 floats and fail.
    images->replace(2, image(PixelType::Double, 7, 5, 3, 2));
    Selection selection;
    selection.setSingle(1);
    images->setSelection(selection);
    images->setFocus(2);

    Array<SharedImageSet> const leaf(*images);
    EXPECT_EQ(leaf.numImgs(), 4);
    EXPECT_EQ(leaf.imgDesc().size(), Eigen::Vector3i(7, 5, 3));
    EXPECT_EQ(leaf.imgDesc().channels, 2);
    EXPECT_EQ(leaf.deviceStrategy(), kCpu); // the focused image is of doubles
    // The unary node hands on both facts unchanged: the count covers the whole set, while
    // descriptor and strategy come from the focused image.
    EXPECT_EQ((-leaf).numImgs(), 4);
    EXPECT_EQ((-leaf).imgDesc().pixelType, PixelType::Double);
    EXPECT_EQ((-leaf).deviceStrategy(), kCpu);
  }

  TEST(ImageLeaves, ImageCountsOfMixedTreesAreTheLargestOfTheirChildren)
  {
    auto const img = image(PixelType::Float);
    auto const five = set(5);
    auto const one = set(1);
    Array<SharedImage> const leaf(*img);
    EXPECT_EQ((leaf + 1.0).numImgs(), 1);
    EXPECT_EQ((Array<SharedImageSet>(*five) + leaf).numImgs(), 5);
    // Counts are not added up: a set of one and a single image give 1, not 2.
    EXPECT_EQ((Array<SharedImageSet>(*one) + leaf).numImgs(), 1);
    // The set is buried under a negation, a division and an exponential, next to a subtree with
    // one image and two constants. The largest count, 5, has to travel up through every level.
    EXPECT_EQ(exp(-Array<SharedImageSet>(*five) / min(max(leaf, 0.001), 1000.0)).numImgs(), 5);
  }

  TEST(OperatorNodes, ResultPixelTypesFollowComparisonsThenTheLeftOperandThenDouble)
  {
    auto const shorts = image(PixelType::Short);
    auto const bytes = image(PixelType::UnsignedByte);
    auto const floats = image(PixelType::Float);
    auto const sets = set(2, PixelType::UnsignedShort);
    auto const typedShorts = makeTyped<short>(4, 3, 2, 1, [](int, int, int, int) { return 0.0; });
    auto const typedFloats = makeTyped<float>(4, 3, 2, 1, [](int, int, int, int) { return 0.0; });
    Array<SharedImage> const a(*shorts), b(*bytes);
    Array<TypedImage<short>, short> const t(*typedShorts);
    Array<TypedImage<float>, float> const tf(*typedFloats);
    Scalar<double> const s(2.0);

    // The actual types are computed while the table is built. The text is there only so that a
    // failure names the expression it belongs to.
    struct Case
    {
      char const* expression;
      PixelType actual;
      PixelType expected;
    };
    // A comparison gives UnsignedByte whatever its operands are. Arithmetic over leaves without an
    // element type takes the pixel type of the left operand, so a + b is Short but s * a is
    // Double. A leaf with an element type gives Double under arithmetic even on the left, as in t
    // + s * t. A cast keeps the pixel type of its operand, so castTo<float> over bytes still
    // reports UnsignedByte.
    Case const cases[] = {
        {"img + img", (a + b).imgDesc().pixelType, PixelType::Short},
        {"img + s", (a + s).imgDesc().pixelType, PixelType::Short},
        {"s * img (the left operand decides)", (s * a).imgDesc().pixelType, PixelType::Double},
        {"set / cN", (Array<SharedImageSet>(*sets) / Eigen::VectorXd::Ones(1)).imgDesc().pixelType,
         PixelType::UnsignedShort},
        {"min(max(img, s), s)", min(max(a, s), s).imgDesc().pixelType, PixelType::Short},
        {"max(img[unsigned char], k)", max(makeArray<unsigned char>(*bytes), 1).imgDesc().pixelType, PixelType::Double},
        {"typed + s * typed", (t + s * t).imgDesc().pixelType, PixelType::Double},
        {"img > s", (a > s).imgDesc().pixelType, PixelType::UnsignedByte},
        {"typed <= k", (tf <= 0).imgDesc().pixelType, PixelType::UnsignedByte},
        {"(s * s) > (s * s)", ((s * s) > (s * s)).imgDesc().pixelType, PixelType::UnsignedByte},
        {"-img", (-b).imgDesc().pixelType, PixelType::UnsignedByte},
        {"-typed", (-t).imgDesc().pixelType, PixelType::Double},
        {"sqrt(s * img)", sqrt(s * a).imgDesc().pixelType, PixelType::Double},
        {"float(img[unsigned char])", castTo<float>(makeArray<unsigned char>(*bytes)).imgDesc().pixelType,
         PixelType::UnsignedByte},
        {"double(img > s)", castTo<double>(a > s).imgDesc().pixelType, PixelType::UnsignedByte},
        {"img[float] * float(img[unsigned char])",
         (makeArray<float>(*floats) * castTo<float>(makeArray<unsigned char>(*bytes))).imgDesc().pixelType,
         PixelType::Double},
    };
    for (Case const& c : cases)
      EXPECT_EQ(c.actual, c.expected) << c.expression;
  }

  TEST(OperatorNodes, DescriptorsCombineTheOperandsGridWithTheResultPixelType)
  {
    auto const img = image(PixelType::UnsignedShort, 6, 5, 4, 3);
    // Values other than the neutral 0 and 1 are needed here, otherwise the test could not tell the
    // image's shift and scale from those of a constant.
    img->mem()->setShiftAndScale(2.0, 0.5);
    Array<SharedImage> const leaf(*img);
    // The leftmost operand is a constant of one voxel, so size, shift and scale must be taken from
    // the image further right, while the pixel type still follows the left operand and becomes
    // Double.
    ImageDescriptor const d = (2.0 * leaf + ChannelWiseScalar<double, 3>(Eigen::Vector3d::Zero())).imgDesc();
    EXPECT_EQ(d.size(), Eigen::Vector3i(6, 5, 4));
    EXPECT_EQ(d.channels, 3);
    EXPECT_EQ(d.shift, 2.0);
    EXPECT_EQ(d.scale, 0.5);
    EXPECT_EQ(d.pixelType, PixelType::Double);
  }

  TEST(OperatorNodes, DeviceStrategyIsTheSmallestOfTheChildren)
  {
    auto const floats = image(PixelType::Float);
    auto const ints = image(PixelType::Int);
    auto const typed = makeTyped<float>(4, 3, 2, 1, [](int, int, int, int) { return 0.0; });
    Array<SharedImage> const f(*floats), i(*ints);
    Array<TypedImage<float>, float> const t(*typed);

    EXPECT_EQ((f + 1.0).deviceStrategy(), kGpuIfOnGpu);
    EXPECT_EQ((f + i).deviceStrategy(), kCpu);
    EXPECT_EQ((f * t).deviceStrategy(), kCpu);
    EXPECT_EQ(internal::capDeviceStrategy(Scalar<double>(1.0), kGpu).deviceStrategy(), kGpu);
    // The constant's kGpuIfOnGpu is larger than the capped kGpu, so the minimum is kGpu and the
    // cap survives inside a larger tree.
    EXPECT_EQ((internal::capDeviceStrategy(f, kGpu) + 1.0).deviceStrategy(), kGpu);

    struct Case
    {
      DeviceStrategy operand;
      DeviceStrategy cap;
      DeviceStrategy expected;
    };
    // Capping takes the smaller of operand and cap. A kCpu operand capped at kGpu stays kCpu, so a
    // cap can never lift an expression onto the GPU.
    Case const caps[] = {{kGpuIfOnGpu, kGpu, kGpu},
                         {kCpu, kGpu, kCpu},
                         {kGpuIfOnGpu, kGpuIfOnGpu, kGpuIfOnGpu},
                         {kGpuIfOnGpu, kCpu, kCpu}};
    for (Case const& c : caps)
    {
      // The strategy of a leaf follows from its image, so the wanted operand is obtained through
      // the pixel type: Double gives kCpu and Float gives kGpuIfOnGpu.
      auto const operand = image(c.operand == kCpu ? PixelType::Double : PixelType::Float);
      auto const capped = internal::capDeviceStrategy(Array<SharedImage>(*operand), c.cap);
      EXPECT_EQ(capped.deviceStrategy(), c.expected);
      EXPECT_EQ(capped.imgDesc(), operand->descriptor());
      EXPECT_EQ(internal::DeviceStrategyWrapperTpl(capped).deviceStrategy(), c.expected);
    }
  }

  TEST(OperatorNodes, CastsReportTheirOperandsDescriptorAndStrategy)
  {
    auto const bytes = image(PixelType::UnsignedByte);
    auto const ints = image(PixelType::Int);
    // The cast target does not count. Double images are CPU-only, yet a cast to double over a byte
    // image keeps the kGpuIfOnGpu of the comparison below it. In the next line the Int image
    // brings kCpu.
    EXPECT_EQ(castTo<double>(Array<SharedImage>(*bytes) > 0.5).deviceStrategy(), kGpuIfOnGpu);
    EXPECT_EQ(castTo<double>(Array<SharedImage>(*ints) > 0.5).deviceStrategy(), kCpu);
    EXPECT_EQ(castTo<double>(Array<SharedImage>(*bytes) > 0.5).imgDesc().size(), Eigen::Vector3i(4, 3, 2));
    EXPECT_EQ(castTo<float>(Array<SharedImage>(*bytes)).castKind(), internal::CastWrapperGl::CastType::Float);
    EXPECT_EQ(castTo<double>(Array<SharedImage>(*bytes)).castKind(), internal::CastWrapperGl::CastType::Double);
  }

  TEST(OperatorNodes, ChildrenAreTheGpuFacesOfTheOperands)
  {
    auto const img = image(PixelType::Float);
    Array<SharedImage> const leaf(*img);
    Scalar<double> const s(1.0);
    EXPECT_TRUE(leaf.children().empty());
    EXPECT_TRUE(s.children().empty());
    EXPECT_TRUE((ChannelWiseScalar<double, 4>(Eigen::Vector4d::Zero()).children().empty()));

    // The nodes are held in named variables because their child pointers are compared with
    // addresses inside the same object.
    auto const negated = -leaf;
    ASSERT_EQ(negated.children().size(), 1u);
    // The comparison is by address: the list must point at the very operand the accessor returns,
    // and an equal copy would fail. For binary nodes the order matters too, left before right.
    EXPECT_EQ(negated.children()[0], &negated.argument());
    auto const sum = leaf + s;
    ASSERT_EQ(sum.children().size(), 2u);
    EXPECT_EQ(sum.children()[0], &sum.left());
    EXPECT_EQ(sum.children()[1], &sum.right());
    auto const cast = castTo<float>(leaf);
    ASSERT_EQ(cast.children().size(), 1u);
    EXPECT_EQ(cast.children()[0], &cast.argument());
    auto const capped = internal::capDeviceStrategy(leaf, kGpu);
    ASSERT_EQ(capped.children().size(), 1u);
    EXPECT_EQ(capped.children()[0], &capped.argument());
    // The CPU face of a child is reached from its GPU face.
    EXPECT_EQ(&sum.lhs().exprInterface(), static_cast<internal::ExprInterface const*>(&sum.left()));
  }

  TEST(OperatorNodes, FilterAndWrapSettingsReportWhetherTheyChanged)
  {
    auto const img = image(PixelType::Float);
    Array<SharedImage> leaf(*img);
    // ClampToEdge is already the setting of a new leaf, so nothing changes and the result is
    // false. The same holds for Nearest below.
    EXPECT_FALSE(leaf.setWrap(Wrap::ClampToEdge));
    EXPECT_TRUE(leaf.setWrap(Wrap::ClampToBorder));
    EXPECT_EQ(leaf.wrap(), Wrap::ClampToBorder);
    EXPECT_FALSE(leaf.setMagFilter(MagFilter::Nearest));
    EXPECT_TRUE(leaf.setMagFilter(MagFilter::Linear));
    // A constant has no sampling to set, so it reports no change for a value that did change the
    // image leaf.
    EXPECT_FALSE(Scalar<double>(1.0).setWrap(Wrap::ClampToBorder));

    auto sum = Array<SharedImage>(*img) + Array<SharedImage>(*img);
    // The setting is handed down to both operands, and the node reports a change if its children
    // did. Repeating the call below finds both already set and gives false.
    EXPECT_TRUE(sum.setWrap(Wrap::ClampToBorder));
    EXPECT_EQ(sum.left().wrap(), Wrap::ClampToBorder);
    EXPECT_EQ(sum.right().wrap(), Wrap::ClampToBorder);
    EXPECT_FALSE(sum.setWrap(Wrap::ClampToBorder));
  }
} // namespace NodeModelTestFile
