// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include <memory>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace CopyRulesTestFile
{
  namespace
  {
    // Each call builds a separate image of 3 x 2 x 1 voxels. The tests below repeat these extents
    // in their assign calls and size checks, so changing them here means changing them there.
    std::shared_ptr<SharedImage> image(PixelType type, int channels = 1)
    {
      return std::make_shared<SharedImage>(ImageDescriptor(type, 3, 2, 1, channels));
    }
  } // namespace

  // Copying a product copies both of its leaves, and the two kinds follow different rules. The
  // image leaf falls back to "uninitialized" but keeps its sampler settings and its image, while
  // the constant keeps name, value and uniform ownership.
  TEST(CopyRules, CopiedImageLeavesLoseTheirGlslNameAndConstantsKeepTheirs)
  {
    auto const img = image(PixelType::Float);
    Array<SharedImage> leaf(*img, true, MagFilter::Linear, Wrap::ClampToBorder, BorderColor(1.0f, 0.0f, 0.0f, 1.0f));
    Scalar<double> const s(4.5);
    auto const expression = leaf * s;
    EXPECT_EQ(expression.evalString(true), "(image0Read(imageMathPos))*(scalard0)");
    // The source must already hold real names here, or finding "uninitialized" in the copy would
    // prove nothing.
    ASSERT_EQ(expression.left().glName(), "image0");
    ASSERT_EQ(expression.right().glName(), "scalard0");
    ASSERT_TRUE(expression.right().ownsUniform());

    auto const copy = expression;
    EXPECT_EQ(copy.left().glName(), "uninitialized");
    EXPECT_TRUE(copy.left().useStoredValues());
    EXPECT_EQ(copy.left().magFilter(), MagFilter::Linear);
    EXPECT_EQ(copy.left().wrap(), Wrap::ClampToBorder);
    EXPECT_EQ(copy.left().borderColor(), BorderColor(1.0f, 0.0f, 0.0f, 1.0f));
    // Pointer equality shows that the copied leaf refers to the same shared image and does not
    // duplicate the pixels.
    EXPECT_EQ(copy.left().image(), img.get());
    EXPECT_EQ(copy.right().glName(), "scalard0");
    EXPECT_EQ(copy.right().namePrefix(), "");
    EXPECT_TRUE(copy.right().ownsUniform());
    EXPECT_EQ(copy.right().value(), 4.5);
  }

  TEST(CopyRules, BinaryNodesDeriveTheirPixelTypeAgainWhileUnaryNodesKeepTheStoredOne)
  {
    auto const left = image(PixelType::Short);
    auto const right = image(PixelType::Short);
    Array<SharedImage> const a(*left), b(*right);
    auto const sum = a + b;
    auto const negated = -a;
    ASSERT_EQ(sum.imgDesc().pixelType, PixelType::Short);

    // assign swaps the contents inside the same SharedImage, so the existing leaves and nodes
    // still refer to it. The operands of sum are now float and short, which a freshly derived type
    // reports as Float; nodes built earlier still answer Short.
    left->assign(std::make_unique<TypedImage<float>>(3, 2, 1, 1));
    auto const sumCopy = sum;
    auto const negatedCopy = negated;
    EXPECT_EQ(sum.imgDesc().pixelType, PixelType::Short);
    EXPECT_EQ(sumCopy.imgDesc().pixelType, PixelType::Float);
    EXPECT_EQ(negatedCopy.imgDesc().pixelType, PixelType::Short);
  }

  TEST(CopyRules, CopiedLeavesWorkOutTheirStrategyAndDataFromTheImageAsItIsNow)
  {
    auto const img = image(PixelType::Float);
    Array<SharedImage> const leaf(*img);
    Array<SharedImage, float> const declared(*img);
    ASSERT_EQ(leaf.deviceStrategy(), DeviceStrategy::GpuIfDestinationOnGpu);
    // Naming the element type gives the leaf a direct pointer to the CPU elements. Without it, the
    // leaf has no type to point with and returns null.
    EXPECT_EQ(declared.data(), img->mem()->data());
    EXPECT_EQ(leaf.data(), nullptr);

    // Both leaves were built while the image was float. Only copies made after this line see the
    // int contents, so leaf keeps its GPU strategy while leafCopy becomes CpuOnly.
    img->assign(std::make_unique<TypedImage<int>>(3, 2, 1, 1));
    Array<SharedImage> const leafCopy(leaf);
    Array<SharedImage, float> const declaredCopy(declared);
    EXPECT_EQ(leaf.deviceStrategy(), DeviceStrategy::GpuIfDestinationOnGpu);
    EXPECT_EQ(leafCopy.deviceStrategy(), DeviceStrategy::CpuOnly);
    // The new CPU copy holds ints, so a float leaf has no elements to point at.
    EXPECT_EQ(declaredCopy.data(), nullptr);

    // The same original leaf is copied again after a second swap, now to five channels, and the
    // strategy is again taken from the image of that moment.
    img->assign(std::make_unique<TypedImage<unsigned char>>(3, 2, 1, 5));
    EXPECT_EQ(Array<SharedImage>(leaf).deviceStrategy(), DeviceStrategy::CpuOnly);
  }

  TEST(CopyRules, RunTimeLengthConstantsOwnTheirValues)
  {
    // The source lives on the heap so that it can be destroyed before the copy is read; a copy
    // that merely pointed at its values would then dangle.
    auto source = std::make_unique<ChannelWiseScalar<double, -1>>(Eigen::VectorXd::LinSpaced(5, 1.0, 5.0));
    auto const copy = *source;
    EXPECT_NE(copy.values().data(), source->values().data());
    source.reset();
    EXPECT_EQ(copy.values(), Eigen::VectorXd::LinSpaced(5, 1.0, 5.0));

    // Lowering to an element type or to one image of a set leaves a constant's values unchanged.
    // The position 7 therefore needs no matching image.
    auto const lowered = copy.convertToMemImgExpr<short>();
    auto const perImage = copy.convertToSharedImgExpr(7);
    EXPECT_EQ(lowered.values(), copy.values());
    EXPECT_EQ(perImage.values(), copy.values());
    EXPECT_NE(lowered.values().data(), copy.values().data());
  }

  TEST(CopyRules, TreesCanBeDeletedThroughEitherFace)
  {
    auto const img = image(PixelType::Float);
    Array<SharedImage> const leaf(*img);
    auto const sets = std::make_unique<SharedImageSet>();
    sets->add(image(PixelType::Float));
    using Tree = decltype(exp(-Array<SharedImageSet>(*sets) / min(max(leaf, 0.001), 1000.0)));

    // Tree nests unary and binary nodes over a set leaf, an image leaf and constants. Deleting it
    // through a base pointer is defined only if that base has a virtual destructor, so each of the
    // two interfaces gets its own tree and its own reset.
    std::unique_ptr<internal::GlExprInterface> gpu(
        new Tree(exp(-Array<SharedImageSet>(*sets) / min(max(leaf, 0.001), 1000.0))));
    gpu->evalString(true);
    gpu.reset();
    std::unique_ptr<internal::ExprInterface> cpu(
        new Tree(exp(-Array<SharedImageSet>(*sets) / min(max(leaf, 0.001), 1000.0))));
    // The set holds one image, and the single-image leaf beside it does not raise the count.
    EXPECT_EQ(cpu->numImgs(), 1);
    cpu.reset();
    // The images are untouched and usable by another tree.
    EXPECT_EQ((leaf + 1.0).imgDesc().size(), Eigen::Vector3i(3, 2, 1));
  }
} // namespace CopyRulesTestFile
