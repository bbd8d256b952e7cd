// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include "TarvonixCore/Log.h"

#include <memory>
#include <type_traits>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace LoweringTestFile
{
  namespace
  {
    // The grid is the same for each image, 4 x 3 x 2 voxels, so the tests differ only in element
    // type and channel count. Leaves refer to the image by address, so the returned pointer has to
    // stay alive as long as an expression over it is read.
    std::shared_ptr<SharedImage> image(PixelType type, int channels = 1)
    {
      return std::make_shared<SharedImage>(ImageDescriptor(type, 4, 3, 2, channels));
    }
  } // namespace

  TEST(TypedLowering, ImageLeavesBecomeLeavesOverTheirCpuCopiesWithTheSameSettings)
  {
    auto const img = image(PixelType::Float);
    Array<SharedImage> const leaf(*img, true, MagFilter::Nearest, Wrap::ClampToBorder,
                                  BorderColor(1.0f, 0.0f, 0.0f, 1.0f));
    // Names the source leaf before it is lowered. Without this call the checks below could not
    // show that the lowered leaf starts out unnamed while the source keeps "image0".
    leaf.evalString(true);

    auto const lowered = leaf.convertToMemImgExpr<float>();
    static_assert(std::is_same_v<decltype(lowered), Array<TypedImage<float>, float> const>);
    // Equal image and data pointers show that lowering copies no pixels: the lowered leaf reads
    // the CPU copy that the shared image owns.
    EXPECT_EQ(lowered.image(), img->mem());
    EXPECT_EQ(lowered.data(), img->mem()->data());
    EXPECT_EQ(lowered.glName(), "uninitialized");
    EXPECT_EQ(lowered.deviceStrategy(), DeviceStrategy::CpuOnly);
    EXPECT_TRUE(lowered.useStoredValues());
    EXPECT_EQ(lowered.magFilter(), MagFilter::Nearest);
    EXPECT_EQ(lowered.wrap(), Wrap::ClampToBorder);
    EXPECT_EQ(lowered.borderColor(), BorderColor(1.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(leaf.glName(), "image0");
    EXPECT_EQ(leaf.deviceStrategy(), DeviceStrategy::GpuIfDestinationOnGpu);
  }

  TEST(TypedLowering, DeclaredElementTypesAndConstantsDoNotDependOnTheRequestedType)
  {
    auto const bytes = image(PixelType::UnsignedByte);
    auto const floats = image(PixelType::Float);
    // Both leaves declare their element type, so the type requested from the lowering has no leaf
    // left to decide. Requesting char or double must therefore give one and the same tree type.
    auto const expression = makeArray<float>(*floats) * castTo<float>(makeArray<unsigned char>(*bytes));
    using ForChar = decltype(expression.convertToMemImgExpr<char>());
    using ForDouble = decltype(expression.convertToMemImgExpr<double>());
    static_assert(std::is_same_v<ForChar, ForDouble>);
    static_assert(
        std::is_same_v<ForChar, internal::BinaryOpTpl<
                                    ImgOps::mult, Array<TypedImage<float>, float>,
                                    internal::CastWrapperTpl<Array<TypedImage<unsigned char>, unsigned char>, float>>>);
    // Requests short although neither image holds short elements. Both operands still find their
    // CPU copies, because a declared type takes precedence over the requested one.
    auto const lowered = expression.convertToMemImgExpr<short>();
    EXPECT_EQ(lowered.left().image(), floats->mem());
    EXPECT_EQ(lowered.right().argument().image(), bytes->mem());
    EXPECT_EQ(lowered.right().castKind(), internal::CastWrapperGl::CastType::Float);

    Scalar<double> const s(0.25);
    // Unlike an image leaf, a constant keeps the name it got here when it is lowered, together
    // with the ownership of its uniform.
    s.evalString(true);
    auto const loweredScalar = s.convertToMemImgExpr<unsigned char>();
    static_assert(std::is_same_v<decltype(loweredScalar), Scalar<double> const>);
    EXPECT_EQ(loweredScalar.value(), 0.25);
    EXPECT_EQ(loweredScalar.glName(), "scalard0");
    EXPECT_TRUE(loweredScalar.ownsUniform());
  }

  TEST(TypedLowering, LoweredTreesAreCpuOnlyAndReportDoubleOrUnsignedBytes)
  {
    auto const a = image(PixelType::Short);
    auto const b = image(PixelType::Short);
    // Parsed as (2.0 * a) + (3.0 * b), so left() is the first product, left().left() its factor
    // and left().right() its image leaf. The leaves declare no element type here and take the
    // requested short.
    auto const weighted = 2.0 * Array<SharedImage>(*a) + 3.0 * Array<SharedImage>(*b);
    auto const lowered = weighted.convertToMemImgExpr<short>();
    static_assert(
        std::is_same_v<std::remove_cvref_t<decltype(lowered.left().right())>, Array<TypedImage<short>, short>>);
    EXPECT_EQ(weighted.imgDesc().pixelType, PixelType::Double);
    EXPECT_EQ(lowered.imgDesc().pixelType, PixelType::Double);
    EXPECT_EQ(lowered.deviceStrategy(), DeviceStrategy::CpuOnly);
    EXPECT_EQ(lowered.left().left().value(), 2.0);

    // A comparison reports unsigned bytes whatever its operands hold, while the lowered negation
    // of a short image reports double.
    auto const comparison = Array<SharedImage>(*a) > 1.0;
    EXPECT_EQ(comparison.convertToMemImgExpr<short>().imgDesc().pixelType, PixelType::UnsignedByte);
    EXPECT_EQ((-Array<SharedImage>(*a)).convertToMemImgExpr<short>().imgDesc().pixelType, PixelType::Double);
  }

  TEST(TypedLowering, LoweringTwiceGivesIndependentTreesAndLeavesTheSourceAlone)
  {
    auto const img = image(PixelType::Double);
    auto const expression = Array<SharedImage>(*img) * Scalar<double>(3.0);
    // Held by pointer so that the first tree can be destroyed while the second is still in use.
    auto first =
        std::make_unique<decltype(expression.convertToMemImgExpr<double>())>(expression.convertToMemImgExpr<double>());
    auto const second = expression.convertToMemImgExpr<double>();
    // The nodes have different addresses but refer to the same typed image: the trees are
    // separate, the pixels shared.
    EXPECT_NE(&first->left(), &second.left());
    EXPECT_EQ(first->left().image(), second.left().image());
    // Whatever the second tree borrowed from the first would dangle from here on. The checks that
    // follow also confirm that the source expression still refers to the shared image, not to its
    // CPU copy.
    first.reset();
    EXPECT_EQ(second.left().image(), img->mem());
    EXPECT_EQ(expression.left().image(), img.get());
  }

  TEST(TypedLowering, ALeafWithoutACpuCopyOfTheRequestedTypeIsRefusedWhenEvaluated)
  {
    auto const floats = image(PixelType::Float);
    // Lowering to a type the CPU copy does not have does not throw. It yields a leaf with null
    // image and data, and the mismatch is reported only when the operands are checked.
    auto const lowered = Array<SharedImage>(*floats).convertToMemImgExpr<short>();
    EXPECT_EQ(lowered.image(), nullptr);
    EXPECT_EQ(lowered.data(), nullptr);
    EXPECT_EQ(lowered.cpuCopyError(false),
              "An image operand has a CPU copy of float elements where the expression needs int16 elements");
    // The size passed is exactly that of the image, so a size mismatch cannot be the reason for
    // the exception.
    EXPECT_THROW(lowered.checkCpuOperands({4, 3, 2, 1}), ExpressionError);

    Log::ScopedCapture const quiet;
    SharedImage noPixels(std::shared_ptr<Image>(nullptr));
    auto const missing = Array<SharedImage>(noPixels).convertToMemImgExpr<short>();
    // The flag selects the wording: true speaks of the destination image, false, as above, of an
    // operand.
    EXPECT_EQ(missing.cpuCopyError(true), "The destination image has no CPU copy to evaluate the expression with");
  }

  TEST(PerImageLowering, SetLeavesPickTheirImageAndASetOfOneServesEveryPosition)
  {
    SharedImageSet five;
    for (int i = 0; i < 5; ++i)
      five.add(image(PixelType::Float));
    SharedImageSet one;
    one.add(image(PixelType::Float));

    Array<SharedImageSet> const fromFive(five), fromOne(one);
    EXPECT_EQ(fromFive.convertToSharedImgExpr(3).image(), five.get(3));
    // A set of one ignores the position, so 0, 1 and 4 all give its single image. A set of five
    // has no such fallback, and position 5, one past its end, is refused.
    for (std::uint64_t i : {0u, 1u, 4u})
      EXPECT_EQ(fromOne.convertToSharedImgExpr(i).image(), one.get(0));
    EXPECT_THROW(fromFive.convertToSharedImgExpr(5), ExpressionError);

    // Both rules apply within one tree: position 2 selects the third image on the left and the
    // only image on the right.
    auto const pair = (fromFive + fromOne).convertToSharedImgExpr(2);
    EXPECT_EQ(pair.left().image(), five.get(2));
    EXPECT_EQ(pair.right().image(), one.get(0));
  }

  TEST(PerImageLowering, ClonedLeavesAreUnnamedAndWorkOutTheirStrategyFromTheirImage)
  {
    SharedImageSet images;
    images.add(image(PixelType::Float, 4));
    images.add(image(PixelType::Float, 5));
    images.add(image(PixelType::Int));
    images.add(image(PixelType::UnsignedInt));
    images.add(image(PixelType::Double));
    Array<SharedImageSet> const leaf(images, true, MagFilter::Linear, Wrap::ClampToBorder, BorderColor::Ones());
    leaf.evalString(true);

    // In the order in which the images were added. Only the float image with four channels may run
    // on the GPU; a fifth channel, or int, unsigned int or double elements, makes the leaf
    // CPU-only.
    DeviceStrategy const expected[] = {DeviceStrategy::GpuIfDestinationOnGpu, DeviceStrategy::CpuOnly,
                                       DeviceStrategy::CpuOnly, DeviceStrategy::CpuOnly, DeviceStrategy::CpuOnly};
    for (int i = 0; i < 5; ++i)
    {
      auto const perImage = leaf.convertToSharedImgExpr(i);
      EXPECT_EQ(perImage.deviceStrategy(), expected[i]) << i;
      EXPECT_EQ(perImage.glName(), "uninitialized");
      // This leaf declares no element type and so has no typed data pointer. The leaf declared as
      // float further down does have one, to the CPU copy of its image.
      EXPECT_EQ(perImage.data(), nullptr);
      EXPECT_TRUE(perImage.useStoredValues());
      EXPECT_EQ(perImage.magFilter(), MagFilter::Linear);
      EXPECT_EQ(perImage.wrap(), Wrap::ClampToBorder);
    }

    SharedImageSet floats;
    floats.add(image(PixelType::Float));
    auto const declared = Array<SharedImageSet, float>(floats).convertToSharedImgExpr(0);
    static_assert(std::is_same_v<decltype(declared), Array<SharedImage, float> const>);
    EXPECT_EQ(declared.data(), floats.mem(0)->data());
  }

  TEST(PerImageLowering, ImageLeavesBlockViewsAndConstantsStayAsTheyAre)
  {
    auto const ints = image(PixelType::Int);
    auto const floats = image(PixelType::Float);
    Scalar<double> const s(2.0);
    s.evalString(true);
    // The axis order lists the axes along which a block extends first and the axis of extent 1
    // last. Extents (4, 1, 2) give (0, 2, 1), and extents (1, 3, 2) give (1, 2, 0).
    auto const difference =
        Array<SharedImage>(*floats).block({0, 1, 0}, {4, 1, 2}) - Array<SharedImage>(*ints).block({1, 0, 0}, {1, 3, 2});
    auto const expression = difference / s;
    // Without a set in the tree the position has no meaning, so even 9 is accepted and gives the
    // same operands as 0.
    for (std::uint64_t i : {0u, 9u})
    {
      auto const perImage = expression.convertToSharedImgExpr(i);
      EXPECT_EQ(perImage.left().left().image(), floats.get());
      EXPECT_EQ(perImage.left().left().blockGeometry().axisOrder, Eigen::Vector3i(0, 2, 1));
      EXPECT_EQ(perImage.left().left().deviceStrategy(), DeviceStrategy::GpuIfDestinationOnGpu);
      EXPECT_EQ(perImage.left().right().blockGeometry().axisOrder, Eigen::Vector3i(1, 2, 0));
      EXPECT_EQ(perImage.left().right().deviceStrategy(), DeviceStrategy::CpuOnly);
      EXPECT_EQ(perImage.right().glName(), "scalard0");
      EXPECT_EQ(perImage.right().value(), 2.0);
    }
  }

  TEST(PerImageLowering, UnaryNodesOverSetsTakeThePixelTypeOfTheirImage)
  {
    SharedImageSet images;
    images.add(image(PixelType::UnsignedShort));
    images.add(image(PixelType::Float));
    images.setFocus(0);
    auto const negated = -Array<SharedImageSet>(images);
    // With the focus on image 0, the node over the set reports unsigned short. Lowered for
    // position 1 it must take its type anew from the float image instead of keeping the earlier
    // answer.
    EXPECT_EQ(negated.imgDesc().pixelType, PixelType::UnsignedShort);
    EXPECT_EQ(negated.convertToSharedImgExpr(1).imgDesc().pixelType, PixelType::Float);
    EXPECT_EQ(castTo<double>(Array<SharedImageSet>(images) > 0.0).convertToSharedImgExpr(1).castKind(),
              internal::CastWrapperGl::CastType::Double);
  }
} // namespace LoweringTestFile
