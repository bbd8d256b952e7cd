// SPDX-License-Identifier: Apache-2.0
// Descriptors, image counts, device strategies, copies, lowering and GPU faces of the view, broadcast, channel
// sum, combination, coordinate and resampling nodes.
#include "KernelTestSupport.h"

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

// The image is 5 × 4 × 3 with three channels, so a count copied from the operand (3) cannot pass
// for the view's own (1).
TEST(ViewNodes, ViewsTakeTheOperandsDescriptorWithTheirOwnChannelCount)
{
  auto const image = makeFilled<float>(5, 4, 3, 3, 0.0);
  auto const view = internal::swizzle(Array<SharedImage>(*image), {1});
  EXPECT_EQ(view.imgDesc().channels, 1);
  EXPECT_EQ(view.imgDesc().size(), Eigen::Vector3i(5, 4, 3));
  EXPECT_EQ(view.operandDescriptor().channels, 3);
  EXPECT_EQ(view.numImgs(), 1);
  EXPECT_EQ(view.deviceStrategy(), DeviceStrategy::GpuIfDestinationOnGpu);
  // An empty index list is a legal view with no channels, not an error.
  EXPECT_EQ(internal::swizzle(Array<SharedImage>(*image), {}).imgDesc().channels, 0);

  // The stored descriptor stays the one taken when the first view was made, also in copies.
  auto const copy = view;
  EXPECT_EQ(copy.operandDescriptor().channels, 3);
  EXPECT_EQ(copy.channelIndices(), view.channelIndices());

  // Lowering to memory images drops the GPU option that the same view over shared images reported
  // above.
  auto const typed = view.convertToMemImgExpr<float>();
  EXPECT_EQ(typed.deviceStrategy(), DeviceStrategy::CpuOnly);
  auto const doubles = makeFilled<double>(5, 4, 3, 3, 0.0);
  // The element type decides too: the same kind of view over a double image is already CPU-only
  // before any lowering.
  EXPECT_EQ(internal::swizzle(Array<SharedImage>(*doubles), {0}).deviceStrategy(), DeviceStrategy::CpuOnly);
}

TEST(ViewNodes, ChannelSumsReportOneDoubleChannelAndRestartTheirGpuNameWhenLowered)
{
  auto const image = makeFilled<float>(5, 4, 3, 3, 0.0);
  // The three world coordinates and the appended 1.0 make four channels, matching the four
  // weights, so the sum folds four channels into one. Only the coordinates bring in a grid, which
  // is why the image count below is 1.
  auto const sum = internal::channelSum(ChannelWiseScalar<double, 4>(Eigen::Vector4d(1.0, 2.0, 3.0, 4.0)) *
                                        combineChannels(makeCoordinates(*image, CoordinateType::World), 1.0));
  EXPECT_EQ(sum.reducedChannels(), 4);
  EXPECT_EQ(sum.imgDesc().channels, 1);
  EXPECT_EQ(sum.imgDesc().pixelType, PixelType::Double);
  EXPECT_EQ(sum.imgDesc().size(), Eigen::Vector3i(5, 4, 3));
  EXPECT_EQ(sum.deviceStrategy(), DeviceStrategy::GpuIfDestinationOnGpu);
  EXPECT_EQ(sum.numImgs(), 1);
  EXPECT_EQ(sum.glName(), "uninitialized");
  // Lowering to a short destination leaves the number of folded channels as it was.
  auto const lowered = sum.convertToMemImgExpr<short>();
  EXPECT_EQ(lowered.reducedChannels(), 4);
  EXPECT_EQ(lowered.glName(), "uninitialized");

  // The sum has a single channel, so a view may repeat index 0 but the result still takes the
  // sum's double pixel type.
  auto const view = internal::swizzle(sum, {0, 0, 0, 0});
  EXPECT_EQ(view.imgDesc().channels, 4);
  EXPECT_EQ(view.imgDesc().pixelType, PixelType::Double);
  // Five channels no longer fit a GLSL vector, which ends at four components, so this view runs on
  // the CPU.
  EXPECT_EQ(internal::swizzle(sum, {0, 0, 0, 0, 0}).deviceStrategy(), DeviceStrategy::CpuOnly);
}

TEST(ViewNodes, CoordinatesDescribeTheirFirstGridAndCountTheirGrids)
{
  ImageDescriptor const first(PixelType::Float, 5, 4, 3, 3);
  ImageDescriptor const second(PixelType::Float, 7, 2, 1, 3);
  // The two grids differ in all three extents, so each size check below shows which grid it came
  // from.
  Coordinates<SharedImage const> const coordinates({first, second}, {Eigen::Matrix4d::Identity()}, {},
                                                   Eigen::Vector4d::Zero(), false, CoordinateType::PixelIndex);
  EXPECT_EQ(coordinates.numImgs(), 2);
  EXPECT_EQ(coordinates.imgDesc().size(), Eigen::Vector3i(5, 4, 3));
  EXPECT_EQ(coordinates.deviceStrategy(), DeviceStrategy::GpuIfDestinationOnGpu);
  // The index counts from zero: 1 selects the second grid, 7 × 2 × 1.
  EXPECT_EQ(coordinates.convertToSharedImgExpr(1).imgDesc().size(), Eigen::Vector3i(7, 2, 1));
  EXPECT_EQ(coordinates.glName(), "uninitialized");
  // The factors are the reciprocals of the first grid's width, height and slices.
  EXPECT_EQ(coordinates.textureFactors(), Eigen::Vector3d(1.0 / 5.0, 1.0 / 4.0, 1.0 / 3.0));
}

TEST(ViewNodes, GpuFacesJoinTheirOperandsTextsAndPassTheirUniformsThrough)
{
  auto const image = makeFilled<float>(4, 4, 1, 3, 0.0);
  Array<SharedImage> const leaf(*image);
  // Indices become component letters in the order given: 2 is z and 0 is x.
  EXPECT_EQ(internal::swizzle(leaf, {2, 0}).evalString(true), "(image0Read(imageMathPos)).zx");
  // A broadcast is written as a repeated swizzle of channel 0, once for each output channel.
  EXPECT_EQ(internal::broadcast(leaf, 3).evalString(true), "(image0Read(imageMathPos)).xxx");
  auto const weights = ChannelWiseScalar<double, 3>(Eigen::Vector3d(1.0, 2.0, 3.0));
  auto const sum = internal::channelSum(leaf * weights);
  std::string const text = sum.evalString(true);
  // The operator's text folded over the components, channel 0 first.
  EXPECT_EQ(text, "((((image0Read(imageMathPos))*(channelWiseScalard0)).x)+(((image0Read(imageMathPos))*("
                  "channelWiseScalard0)).y))+(((image0Read(imageMathPos))*(channelWiseScalard0)).z)")
      << text;
  // The sum has to hand on the uniforms of both operands, because its text names the weights as
  // well as the image.
  std::string uniforms;
  sum.getUniformDefinitionList(uniforms, {}, "");
  EXPECT_NE(uniforms.find("channelWiseScalard0"), std::string::npos) << uniforms;
  EXPECT_NE(uniforms.find("image0"), std::string::npos) << uniforms;
  // The leaf fills three components and the scalar becomes the fourth, hence vec4.
  EXPECT_EQ(combineChannels(leaf, 1.0).evalString(true), "vec4(image0Read(imageMathPos), scalard0)");
  auto const resampled =
      internal::ResampleTpl<Array<SharedImage>>(leaf, image->descriptorWorld(), image->descriptorWorld());
  EXPECT_TRUE(resampled.initialised());
  EXPECT_EQ(resampled.children().size(), 1u);
}
