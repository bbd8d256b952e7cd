// SPDX-License-Identifier: Apache-2.0
// Sums computed by the real GPU reduction equal those of the CPU path, for every kind of node.
#include "GpuTestSupport.h"

#include <Eigen/Geometry>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace
{
  // Single-precision values and partial sums over at most a few hundred voxels stay within 1e-5 of the sum of
  // the magnitudes; a read of a wrong voxel or channel of `scrambled` values changes a sum by percents.
  constexpr double kRelativeTolerance = 1e-5;

  ::testing::AssertionResult sameSums(Eigen::VectorXd const& gpu, Eigen::VectorXd const& cpu, double magnitude)
  {
    if (gpu.size() != cpu.size())
      return ::testing::AssertionFailure() << gpu.size() << " GPU sums, " << cpu.size() << " CPU sums";
    for (Eigen::Index c = 0; c < cpu.size(); ++c)
      if (!(std::abs(gpu[c] - cpu[c]) <= kRelativeTolerance * magnitude))
        return ::testing::AssertionFailure() << "channel " << c << ": GPU " << gpu[c] << ", CPU " << cpu[c];
    return ::testing::AssertionSuccess();
  }

  class GpuReduction : public GpuExpressionTest
  {
  protected:
    void SetUp() override
    {
      GpuExpressionTest::SetUp();
      if (IsSkipped() || HasFatalFailure())
        return;
      Eigen::Affine3d pose = Eigen::Affine3d::Identity();
      pose.rotate(Eigen::AngleAxisd(-0.4, Eigen::Vector3d(0.2, 1.0, 0.3).normalized()));
      pose.pretranslate(Eigen::Vector3d(-1.5, 0.5, 2.0));
      for (auto const& image : {volume, weight})
      {
        image->setMatrix(pose.matrix());
        image->syncGl();
      }
    }

    static std::shared_ptr<SharedImage> floatImage(int channels, std::uint32_t seed)
    {
      return makeShared<float>(6, 5, 4, channels,
                               [seed](int x, int y, int z, int c) { return scrambled(x, y, z, c, seed); });
    }

    template <class X>
    void expectSameSums(char const* what, X const& expression)
    {
      Eigen::VectorXd const gpu = gpuSum(expression);
      Eigen::VectorXd const cpu = cpuSum(expression);
      // The sums of the magnitudes bound the rounding; the CPU sums of |values| are not at hand, so the largest
      // |sum| times 4 stands in for them (all the values here are of one sign or nearly so).
      double const magnitude = 4.0 * std::max(1.0, cpu.cwiseAbs().maxCoeff());
      EXPECT_TRUE(sameSums(gpu, cpu, magnitude)) << what;
    }

    std::shared_ptr<SharedImage> volume = floatImage(3, 11);
    std::shared_ptr<SharedImage> weight = floatImage(1, 12);
    Array<SharedImage> a{*volume};
    Array<SharedImage> w{*weight};
  };
} // namespace

TEST_F(GpuReduction, SumsOfEveryNodeKindEqualTheirCpuTwins)
{
  auto const coordinates = makeCoordinates(*volume, CoordinateType::World);
  auto const homogeneous = combineChannels(coordinates, 1.0);
  expectSameSums("image", a);
  expectSameSums("arithmetic", a * 2.0 - sqrt(a) / (internal::broadcast(w, 3) + 1.0));
  expectSameSums("voxel count above a threshold", castTo<double>(w > 5.0));
  expectSameSums("mass and first moments", homogeneous * internal::broadcast(w, 4));
  expectSameSums("second moments", coordinates * coordinates * internal::broadcast(w, 3));
  expectSameSums("mixed moments", coordinates * internal::swizzle(coordinates, {1, 2, 0}) * internal::broadcast(w, 3));
  expectSameSums("displacement moments",
                 internal::broadcast(internal::swizzle(a, {1}), 4) * homogeneous * internal::broadcast(w, 4));
  expectSameSums("channel sum", internal::channelSum(a * a));
  expectSameSums("channel-wise constant", a * ChannelWiseScalar<double, 3>(Eigen::Vector3d(1.0, -2.0, 0.5)));
  expectSameSums("image-centred coordinates",
                 makeCoordinates(*volume, CoordinateType::ImageCentred) + internal::broadcast(w, 3));
  expectSameSums("resampling", internal::capDeviceStrategy(internal::ResampleTpl<Array<SharedImage>, false>(
                                                               w, weight->descriptorWorld(), volume->descriptorWorld()),
                                                           DeviceStrategy::Gpu));
}

TEST_F(GpuReduction, TheResultHasOneEntryPerChannelInChannelOrder)
{
  Eigen::VectorXd const sums = gpuSum(a);
  ASSERT_EQ(sums.size(), 3);
  for (int c = 0; c < 3; ++c)
  {
    double expected = 0.0;
    for (int z = 0; z < 4; ++z)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
          expected += static_cast<float>(scrambled(x, y, z, c, 11));
    EXPECT_NEAR(sums[c], expected, kRelativeTolerance * expected) << c;
  }
}

TEST_F(GpuReduction, AWrongChannelIsFarOutsideTheTolerance)
{
  // The deliberately wrong twin: the GPU sums of one swizzle against the CPU sums of another.
  Eigen::VectorXd const gpu = gpuSum(internal::swizzle(a, {0, 1}) * internal::broadcast(w, 2));
  Eigen::VectorXd const wrong = cpuSum(internal::swizzle(a, {1, 0}) * internal::broadcast(w, 2));
  EXPECT_FALSE(sameSums(gpu, wrong, 4.0 * wrong.cwiseAbs().maxCoeff()));
}

TEST_F(GpuReduction, TheFrontEndUsesTheGpuForImagesWithAGpuCopyAndTheCpuOtherwise)
{
  Eigen::VectorXd const cpu = cpuSum(a);
  Eigen::VectorXd const gpu = a.sum();
  EXPECT_TRUE(sameSums(gpu, cpu, 4.0 * cpu.maxCoeff()));
  // Without a GPU copy the sum stays on the CPU and is exact.
  auto const copy = floatImage(3, 11);
  Array<SharedImage> const leaf(*copy);
  Eigen::VectorXd result;
  internal::ReductionWrapperTpl<ImgOps::add, Array<SharedImage>> const node(leaf, ImgOps::add(), Selection());
  EXPECT_FALSE(node.reduceGl(result, nullptr));
  EXPECT_EQ(result.size(), 0);
  EXPECT_TRUE(leaf.sum() == cpu);
}

TEST_F(GpuReduction, ExpressionsTheGpuCannotReadAreDeclined)
{
  Eigen::VectorXd result;
  auto const integers = makeFilled<int>(6, 5, 4, 1, 3.0);
  integers->syncGl();
  Array<SharedImage> const leaf(*integers);
  internal::ReductionWrapperTpl<ImgOps::add, Array<SharedImage>> const node(leaf, ImgOps::add(), Selection());
  EXPECT_FALSE(node.reduceGl(result, nullptr));
  // Coordinates and constants alone have no data on the GPU: the CPU sums them in double.
  auto const positions = makeCoordinates(*volume, CoordinateType::World) * internal::broadcast(Scalar<double>(1.0), 3);
  internal::ReductionWrapperTpl<ImgOps::add, std::remove_cvref_t<decltype(positions)>> const positionNode(
      positions, ImgOps::add(), Selection());
  EXPECT_FALSE(positionNode.reduceGl(result, nullptr));
  auto const wide = internal::broadcast(w, 5);
  internal::ReductionWrapperTpl<ImgOps::add, std::remove_cvref_t<decltype(wide)>> const wideNode(wide, ImgOps::add(),
                                                                                                 Selection());
  EXPECT_FALSE(wideNode.reduceGl(result, nullptr));
  EXPECT_EQ(result.size(), 0);
}

TEST_F(GpuReduction, SumsOverASetAddTheGpuSumsOfItsImages)
{
  SharedImageSet set;
  for (std::uint32_t i = 0; i < 3; ++i)
  {
    auto image = floatImage(2, 50 + i);
    image->syncGl();
    set.add(image);
  }
  Array<SharedImageSet> const leaf(set);
  Eigen::VectorXd const gpu = leaf.sum();
  Eigen::VectorXd const cpu = cpuSum(leaf);
  EXPECT_TRUE(sameSums(gpu, cpu, 4.0 * cpu.maxCoeff()));
  Eigen::VectorXd const first = gpuSum(Array<SharedImage>(*set.get(0)));
  EXPECT_GT((cpu - first).cwiseAbs().minCoeff(), 100.0);
}
