// SPDX-License-Identifier: Apache-2.0
#include "MindReference.h"

#include "../RegTestSupport.h"
#include "Support/RegistrationPhantom.h"

#include "Reg/features/MINDDescriptorAlgorithm.h"

#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  using MINDDescriptor = RegGLTest;

  // The phantom is built for the physical size, voxels times spacing: 64 voxels of 1.5 give 96 per
  // axis. Sampling uses the identity, and a test that needs another pose sets it on the returned
  // set.
  std::unique_ptr<SharedImageSet> phantomVolume(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing)
  {
    RegistrationPhantom const phantom = RegistrationPhantom::textured(size.cast<double>().cwiseProduct(spacing), 0.3);
    auto image = phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 1.0);
    return std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::move(image)));
  }

  // Taking the output empties the algorithm, so this is called once per computation. The pointer
  // is null when compute() refused its input; the status can still be read from `mind` afterwards.
  std::unique_ptr<SharedImageSet> run(MINDDescriptorAlgorithm& mind)
  {
    mind.compute();
    return mind.takeOutput().extractFirstImage();
  }
} // namespace

TEST_F(MINDDescriptor, MatchesTheCpuReferenceChannelByChannel)
{
  auto input = phantomVolume({64, 64, 64}, Eigen::Vector3d::Constant(1.5));
  // A pose with both rotation and translation, so that the check on the output's matrix would
  // notice a pose that was dropped.
  Eigen::Matrix4d const pose = poseMatrix(20.0, {3.0, -4.0, 5.0});
  input->setMatrix(pose);
  MINDDescriptorAlgorithm mind(input.get());
  auto output = run(mind);
  ASSERT_EQ(mind.status(), Algorithm::Success);
  ASSERT_TRUE(output);

  ImageDescriptor const& d = output->get(-1)->descriptor();
  // The downsampling factor is left at its default: 64 voxels become 16, and the spacing grows by
  // the same factor of 4, from 1.5 to 6.
  EXPECT_EQ(d.size(), Eigen::Vector3i(16, 16, 16));
  EXPECT_EQ(d.channels, 12);
  EXPECT_EQ(d.pixelType, PixelType::Float);
  EXPECT_TRUE(d.spacing.isApprox(Eigen::Vector3d::Constant(6.0)));
  EXPECT_TRUE(output->matrix().isApprox(pose));

  MemImage const& values = *output->mem(-1);
  // The radius and step of 3 have to match the defaults `mind` ran with. The reference interleaves
  // its channels like the output, so index i, which is voxel * 12 + channel, means the same
  // element in both.
  std::vector<double> const reference = mindReference(*input->mem(-1), d.size(), 3, 3);
  // The two extremes start at the opposite ends of the expected range, so the first values replace
  // them. exp(-D / V) with D >= 0 and V > 0 lies above 0 and reaches 1 only where D vanishes.
  double worst = 0.0, smallest = 1.0, largest = 0.0;
  for (std::size_t i = 0; i < reference.size(); ++i)
  {
    double const v = values.valueDouble(i);
    worst = std::max(worst, std::abs(v - reference[i]));
    smallest = std::min(smallest, v);
    largest = std::max(largest, v);
  }
  EXPECT_LT(worst, 1e-3);
  EXPECT_GT(smallest, 0.0);
  EXPECT_LE(largest, 1.0);

  // The tolerance tells the pairs apart: a reference with two rows of the table exchanged misses it.
  std::vector<double> const swapped =
      mindReference(*input->mem(-1), d.size(), 3, 3, {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  double swappedWorst = 0.0;
  for (std::size_t i = 0; i < swapped.size(); ++i)
    swappedWorst = std::max(swappedWorst, std::abs(values.valueDouble(i) - swapped[i]));
  // Exchanging channels 0 and 1 must cause an error of more than ten times the tolerance accepted
  // above; otherwise that tolerance could not detect a wrong channel order.
  EXPECT_GT(swappedWorst, 1e-2);
}

TEST_F(MINDDescriptor, UniformInputGivesOneEverywhere)
{
  // In a constant volume every patch distance is 0, and so is the mean distance V. The result is
  // exp(0) = 1 only if V is kept above zero before the division; 0 / 0 would give NaN.
  auto input = std::make_unique<SharedImageSet>(makeImage<float>(16, 16, 16, [](int, int, int) { return 0.7; }));
  MINDDescriptorAlgorithm mind(input.get());
  auto output = run(mind);
  ASSERT_EQ(mind.status(), Algorithm::Success);
  ASSERT_TRUE(output);
  MemImage const& values = *output->mem(-1);
  for (std::size_t i = 0; i < values.descriptor().numberOfElements(); ++i)
    ASSERT_FLOAT_EQ(static_cast<float>(values.valueDouble(i)), 1.0f) << "element " << i;
}

TEST_F(MINDDescriptor, VoxelsThatAreNotFiniteAreLeftOutOfEveryDistance)
{
  auto input = phantomVolume({48, 48, 48}, Eigen::Vector3d::Constant(1.5));
  // The undisturbed run has to come first, because the same input is overwritten in place below.
  MINDDescriptorAlgorithm clean(input.get());
  auto const reference = run(clean);
  ASSERT_EQ(clean.status(), Algorithm::Success);

  Eigen::Vector3i const odd[2] = {{20, 22, 25}, {31, 17, 9}};
  auto* pixels = input->mem(-1);
  pixels->setValueDouble(std::numeric_limits<double>::quiet_NaN(), odd[0].x(), odd[0].y(), odd[0].z());
  pixels->setValueDouble(std::numeric_limits<double>::infinity(), odd[1].x(), odd[1].y(), odd[1].z());
  // The pixels were edited directly in main memory after a first run had already used this image,
  // so the image must be told that its memory copy changed.
  input->get(-1)->setDirtyMem();
  MINDDescriptorAlgorithm mind(input.get());
  auto const output = run(mind);
  ASSERT_EQ(mind.status(), Algorithm::Success);
  ASSERT_TRUE(output);
  MemImage const& values = *output->mem(-1);
  MemImage const& expected = *reference->mem(-1);
  ImageDescriptor const& d = values.descriptor();
  for (int z = 0; z < d.slices; ++z)
    for (int y = 0; y < d.height; ++y)
      for (int x = 0; x < d.width; ++x)
      {
        // A descriptor voxel (4 input voxels wide) reads the smoothed volume up to radius + step + 1 input voxels
        // from its centre; beyond that the two odd voxels change nothing.
        Eigen::Vector3d const centre = (Eigen::Vector3d(x, y, z).array() + 0.5) * 4.0 - 0.5;
        // Distance along the worst axis, because the patches are cubes, to the nearer of the two
        // odd voxels. Descriptor voxel (5, 5, 6) has its centre at (21.5, 21.5, 25.5), which is
        // 1.5 from the first odd voxel and 16.5 from the second, so the result is 1.5.
        double const distance = std::min((centre - odd[0].cast<double>()).cwiseAbs().maxCoeff(),
                                         (centre - odd[1].cast<double>()).cwiseAbs().maxCoeff());
        for (int c = 0; c < 12; ++c)
        {
          double const v = values.valueDouble(x, y, z, c);
          // Written as a positive condition so that NaN fails too: every comparison with NaN is
          // false.
          ASSERT_TRUE(v > 0.0 && v <= 1.0) << x << " " << y << " " << z << " channel " << c << ": " << v;
          // With radius 3 and step 3 the reach named above is 7 input voxels; 9 leaves a margin of
          // two. Nearer voxels only have to stay within the valid range.
          if (distance > 9.0)
          {
            EXPECT_NEAR(v, expected.valueDouble(x, y, z, c), 1e-4) << x << " " << y << " " << z << " channel " << c;
          }
        }
      }
}

TEST_F(MINDDescriptor, RefusesVoxelsThatAreNotFiniteWhereNoFiniteOneIsNear)
{
  struct Case
  {
    char const* name;
    int block; ///< side of the cube of NaN voxels at the volume's centre; 0 for all of them
    char const* said;
  } const cases[] = {
      {"a cube of 3 x 3 x 3", 3,
       "MIND descriptors cannot leave out the 27 voxels that are not finite: at voxel (7, 7, 7) "
       "no finite voxel lies within one voxel"},
      {"every voxel", 0, "MIND descriptors need finite voxels: the image has none"},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto input = std::make_unique<SharedImageSet>(makeImage<float>(16, 16, 16, smoothPattern));
    MemImage& pixels = *input->mem(-1);
    // For block = 3 the integer division gives 1, so indices 6 to 8 on each axis become NaN, 27
    // voxels in all. Only (7, 7, 7) has no finite neighbour; each of the other 26 touches a finite
    // voxel outside the cube.
    for (int z = 0; z < 16; ++z)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          if (c.block == 0 || (Eigen::Vector3i(x, y, z).array() - 7).abs().maxCoeff() <= c.block / 2)
            pixels.setValueDouble(std::numeric_limits<double>::quiet_NaN(), x, y, z);
    input->get(-1)->setDirtyMem();
    MINDDescriptorAlgorithm mind(input.get());
    mind.p_downsampling = 2;
    Log::ScopedCapture capture;
    auto const output = run(mind);
    EXPECT_EQ(mind.status(), Algorithm::InvalidInput);
    EXPECT_FALSE(output);
    // On failure the last logged message is printed; the check for an empty log keeps back() from
    // being called on an empty container.
    EXPECT_TRUE(capture.sink().containsText(c.said))
        << (capture.sink().records().empty() ? std::string() : capture.sink().records().back().message);
  }
}

TEST_F(MINDDescriptor, GridFollowsTheDownsamplingFactor)
{
  struct Case
  {
    char const* name;
    Eigen::Vector3i size;
    int downsampling;
    int status;
    // Read only for cases that succeed, which is why the refused ones leave it empty.
    Eigen::Vector3i grid;
  };
  // The expected sizes are integer quotients of at least one: 13 / 2 gives 6 and 9 / 2 gives 4,
  // while 4 / 5 gives 0 and is raised to 1.
  Case const cases[] = {
      {"factor 1 keeps the grid", {12, 10, 8}, 1, Algorithm::Success, {12, 10, 8}},
      {"integer division", {13, 10, 9}, 2, Algorithm::Success, {6, 5, 4}},
      {"a factor that divides the dimensions", {12, 10, 8}, 2, Algorithm::Success, {6, 5, 4}},
      {"an axis shorter than the factor keeps one voxel", {20, 20, 4}, 5, Algorithm::Success, {4, 4, 1}},
      {"factor 0 is refused", {12, 10, 8}, 0, Algorithm::Error, {}},
      {"a negative factor is refused", {12, 10, 8}, -2, Algorithm::Error, {}},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto input = std::make_unique<SharedImageSet>(makeImage<float>(c.size.x(), c.size.y(), c.size.z(), smoothPattern));
    MINDDescriptorAlgorithm mind(input.get());
    mind.p_downsampling = c.downsampling;
    auto output = run(mind);
    EXPECT_EQ(mind.status(), c.status);
    // A refused case must yield no output, and the loop moves on before anything dereferences the
    // null pointer.
    if (c.status != Algorithm::Success)
    {
      EXPECT_FALSE(output);
      continue;
    }
    ASSERT_TRUE(output);
    EXPECT_EQ(output->get(-1)->descriptor().size(), c.grid);
    EXPECT_EQ(output->get(-1)->descriptor().channels, 12);
    // The descriptor grid covers the input's extent.
    EXPECT_TRUE(output->get(-1)->descriptor().extent().isApprox(input->get(-1)->descriptor().extent()));
  }
}

TEST_F(MINDDescriptor, RefusesWhatItCannotDescribe)
{
  auto volume = std::make_unique<SharedImageSet>(makeImage<float>(8, 8, 8, smoothPattern));
  auto planar = std::make_unique<SharedImageSet>(makeImage<float>(8, 8, 1, smoothPattern));
  auto threeChannels = std::make_unique<SharedImageSet>(
      std::make_unique<SharedImage>(std::shared_ptr<Image>(TypedImage<float>::create(8, 8, 8, 3))));
  EXPECT_TRUE(MINDDescriptorAlgorithm::createCompatible({volume.get()}, nullptr));
  EXPECT_FALSE(MINDDescriptorAlgorithm::createCompatible({threeChannels.get()}, nullptr));
  EXPECT_FALSE(MINDDescriptorAlgorithm::createCompatible({volume.get(), planar.get()}, nullptr));
  EXPECT_FALSE(MINDDescriptorAlgorithm::createCompatible({}, nullptr));

  MINDDescriptorAlgorithm noInput;
  noInput.compute();
  EXPECT_EQ(noInput.status(), Algorithm::Error);
  // The constructor accepts the single-slice image without going through createCompatible(), so
  // compute() has to refuse it by itself.
  MINDDescriptorAlgorithm flat(planar.get());
  flat.compute();
  EXPECT_EQ(flat.status(), Algorithm::Error);

  // The output is handed over once.
  MINDDescriptorAlgorithm mind(volume.get());
  mind.p_downsampling = 2;
  mind.compute();
  EXPECT_EQ(mind.takeOutput().size(), 1);
  EXPECT_EQ(mind.takeOutput().size(), 0);
}
