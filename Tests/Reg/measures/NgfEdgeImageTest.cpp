// SPDX-License-Identifier: Apache-2.0
// The noise estimate that NGF sets its smoothing and edge parameter by: a known white noise on images with edges,
// ramps and non-finite voxels, and the deviation of the smoothed noise's gradient measured on the copy NGF reads.
#include "Reg/measures/NgfEdgeImage.h"
#include "Reg/measures/ImageNoiseLevel.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <tuple>
#include <utility>

using namespace Tarvonix;

namespace NgfEdgeImageTestFile
{
  namespace
  {
    constexpr std::uint64_t kSeed = 20261218;

    /// A head-like image on `size` voxels: a background of 0, a disc (ball) of 100 with a ramp inside, plus white
    /// noise of deviation `noise` from `seed`.
    std::unique_ptr<TypedImage<float>> phantom(Eigen::Vector3i const& size, double noise, std::uint64_t seed)
    {
      ImageDescriptor descriptor;
      descriptor.pixelType = PixelType::Float;
      descriptor.width = size.x();
      descriptor.height = size.y();
      descriptor.slices = size.z();
      auto image = std::make_unique<TypedImage<float>>(descriptor);
      std::mt19937_64 draws(seed);
      std::normal_distribution<double> normal(0.0, noise > 0.0 ? noise : 1.0);
      Eigen::Vector3d const centre = 0.5 * (size.cast<double>() - Eigen::Vector3d::Ones());
      double const radius = 0.35 * size.head<2>().minCoeff();
      float* value = image->pointer();
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x, ++value)
          {
            Eigen::Vector3d const p(x, y, z);
            Eigen::Vector3d offset = p - centre;
            if (size.z() == 1)
              offset.z() = 0.0;
            double const clean = offset.norm() < radius ? 100.0 + 0.5 * x : 0.0;
            *value = static_cast<float>(clean + (noise > 0.0 ? normal(draws) : 0.0));
          }
      return image;
    }
  } // namespace

  TEST(ImageNoiseLevel, EstimatesWhiteNoiseBesideEdgesAndRamps)
  {
    SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
    struct Case
    {
      char const* name;
      Eigen::Vector3i size;
      double noise;
      double tolerance;
    };
    // The residues of voxels beside an edge are not noise alone and pull the median up: about a tenth of the small
    // ball's voxels lie within a voxel of its surface.
    for (Case const& c :
         {Case{"slice, 2 of 160", {160, 140, 1}, 2.0, 0.05}, Case{"slice, 0.5 of 160", {160, 140, 1}, 0.5, 0.05},
          Case{"volume, 3 of 160", {48, 44, 40}, 3.0, 0.12}})
    {
      std::unique_ptr<TypedImage<float>> const image = phantom(c.size, c.noise, kSeed);
      EXPECT_NEAR(ImageNoiseLevel::of(*image), c.noise, c.tolerance * c.noise) << c.name;
    }
  }

  TEST(ImageNoiseLevel, IsZeroOnACleanImageAndLeavesNonFiniteVoxelsOut)
  {
    std::unique_ptr<TypedImage<float>> const clean = phantom({160, 140, 1}, 0.0, kSeed);
    EXPECT_EQ(ImageNoiseLevel::of(*clean), 0.0);
    // A label map of slanted stripes: its edges' residues are the size of its steps, not noise.
    std::unique_ptr<TypedImage<float>> labels = phantom({160, 140, 1}, 0.0, kSeed);
    for (int i = 0; i < 160 * 140; ++i)
      labels->pointer()[i] =
          labels->pointer()[i] > 0.0f ? static_cast<float>(1 + ((i % 160 + 2 * (i / 160)) / 7) % 3) : 0.0f;
    EXPECT_EQ(ImageNoiseLevel::of(*labels), 0.0);

    std::unique_ptr<TypedImage<float>> const holed = phantom({160, 140, 1}, 2.0, kSeed);
    float* const values = holed->pointer();
    for (int y = 60; y < 70; ++y)
      for (int x = 0; x < 160; ++x)
        values[y * 160 + x] =
            (x % 2) ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    double const level = ImageNoiseLevel::of(*holed);
    EXPECT_NEAR(level, 2.0, 0.1);
  }

  TEST(ImageNoiseLevel, ReadsTheNoiseOfContentOnABackgroundOfOneValue)
  {
    SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
    // Noise of 2 inside the disc alone, the background exactly 0 (a scanner's zero fill) or holding round-off, framed
    // by paddings that make the background most of the image, up to 99.3 % of it: a median over every voxel would be 0,
    // and percentiles over every voxel would fall on the background. Neither the noise nor the span of the values
    // it is judged against may move with the padding.
    std::unique_ptr<TypedImage<float>> const noisy = phantom({160, 140, 1}, 2.0, kSeed);
    std::unique_ptr<TypedImage<float>> const clean = phantom({160, 140, 1}, 0.0, kSeed);
    ImageNoiseLevel::Estimate unpadded;
    std::mt19937_64 draws(kSeed + 4);
    std::uniform_real_distribution<double> roundOff(-1e-9, 1e-9);
    for (auto const& [pad, residue] :
         {std::pair{0, false}, std::pair{120, false}, std::pair{800, false}, std::pair{120, true}})
    {
      SCOPED_TRACE(::testing::Message() << "padding " << pad << (residue ? ", round-off in the background" : ""));
      ImageDescriptor descriptor = noisy->descriptor();
      descriptor.width += 2 * pad;
      descriptor.height += 2 * pad;
      TypedImage<float> padded(descriptor);
      // A resampling leaves the background holding round-off that differs from voxel to voxel.
      for (int i = 0; i < descriptor.width * descriptor.height; ++i)
        padded.pointer()[i] = residue ? static_cast<float>(roundOff(draws)) : 0.0f;
      for (int y = 0; y < 140; ++y)
        for (int x = 0; x < 160; ++x)
          padded.pointer()[(y + pad) * descriptor.width + x + pad] =
              clean->pointer()[y * 160 + x] > 0.0f ? noisy->pointer()[y * 160 + x] : 0.0f;
      ImageNoiseLevel::Estimate const found = ImageNoiseLevel::estimate(padded);
      if (pad == 0)
        unpadded = found;
      EXPECT_NEAR(found.noise, 2.0, 0.15);
      EXPECT_NEAR(found.noise, unpadded.noise, residue ? 1e-6 : 0.0);
      EXPECT_NEAR(found.bulkLow, unpadded.bulkLow, residue ? 1e-6 : 0.0);
      EXPECT_NEAR(found.bulkHigh, unpadded.bulkHigh, residue ? 1e-6 : 0.0);
      EXPECT_GT(found.bulkHigh - found.bulkLow, 100.0) << "the span reaches from the background to the disc";
    }
  }

  TEST(NgfEdgeImage, SmoothsANoisyImageAndKnowsTheDeviationOfItsNoisesGradient)
  {
    SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
    // Two flat halves, 0 and 1000, with white noise of 10 (1 % of the span of the values).
    Eigen::Vector3i const size(200, 180, 1);
    std::unique_ptr<TypedImage<float>> image = phantom(size, 0.0, kSeed);
    float* values = image->pointer();
    std::mt19937_64 draws(kSeed + 1);
    std::normal_distribution<double> normal(0.0, 10.0);
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x)
        values[y * size.x() + x] = static_cast<float>((x < size.x() / 2 ? 0.0 : 1000.0) + normal(draws));
    values[0] = std::numeric_limits<float>::quiet_NaN();
    SharedImage shared(std::shared_ptr<Image>(std::move(image)));
    Eigen::Vector3d const spacing(0.8, 1.3, 1.0);

    NgfEdgeImage edges;
    SharedImage& read = edges.of(shared, "fixed");
    ASSERT_NE(&read, &shared) << "noise of 1 % of the span of the values is read smoothed";
    EXPECT_NEAR(edges.noise(), 10.0, 0.5);
    EXPECT_EQ(edges.smoothingVoxels(), NgfEdgeImage::kSmoothingVoxels);
    auto const& smoothed = static_cast<TypedImage<float> const&>(*read.mem());
    EXPECT_TRUE(std::isnan(smoothed.pointer()[0])) << "a non-finite voxel stays so";
    EXPECT_TRUE(std::isfinite(smoothed.pointer()[1])) << "and leaves its neighbours finite";

    // The deviation of the central-difference gradient of the smoothed copy, measured inside each half, against
    // what the edge image expects of it (as a share of the range, per millimetre).
    double sum = 0.0;
    int count = 0;
    for (int y = 8; y + 8 < size.y(); ++y)
      for (int x = 8; x + 8 < size.x(); ++x)
      {
        if (std::abs(x - size.x() / 2) < 8)
          continue;
        double const gx = (smoothed.value(x + 1, y, 0) - smoothed.value(x - 1, y, 0)) / (2.0 * spacing.x());
        double const gy = (smoothed.value(x, y + 1, 0) - smoothed.value(x, y - 1, 0)) / (2.0 * spacing.y());
        sum += gx * gx + gy * gy;
        ++count;
      }
    double const range = edges.range().maximum() - edges.range().minimum();
    double const measured = std::sqrt(sum / count) / range;
    EXPECT_NEAR(edges.noiseGradient(spacing, 2), measured, 0.05 * measured);
    EXPECT_NEAR(edges.epsilon(spacing, 2), NgfEdgeImage::kEpsilonInNoiseGradients * edges.noiseGradient(spacing, 2),
                1e-12);
  }

  TEST(NgfEdgeImage, SmoothsTheNoisiestImagesWiderToLeaveNoMoreNoiseThanAScansTexture)
  {
    // Noise share and axes → σ in voxels: the least Gaussian, or (share / 0.4 %)^(2/d) / (2 √π).
    struct Case
    {
      double share;
      int axes;
      double sigma;
    };
    for (Case const& c : {Case{0.01, 2, 1.5}, Case{0.05, 2, 12.5 / 3.5449077}, Case{0.03, 2, 7.5 / 3.5449077},
                          Case{0.05, 3, 5.3860867 / 3.5449077}, Case{0.2, 3, 13.572088 / 3.5449077}})
      EXPECT_NEAR(NgfEdgeImage::smoothingFor(c.share, c.axes), c.sigma, 1e-6) << c.share << " on " << c.axes;

    // A small image keeps its shape: noise of 5 % on a 24 × 20 slice would ask for 3.5 voxels, an eighth of its
    // smallest extent is 2.5; on an 8 × 8 slice the least Gaussian stands.
    for (auto const& [width, height, sigma] : {std::tuple{24, 20, 2.5}, std::tuple{8, 8, 1.5}})
    {
      std::unique_ptr<TypedImage<float>> small = phantom({width, height, 1}, 0.0, kSeed);
      std::mt19937_64 draws(kSeed + 3);
      std::normal_distribution<double> normal(0.0, 50.0);
      for (int i = 0; i < width * height; ++i)
        small->pointer()[i] = static_cast<float>((i % width < width / 2 ? 0.0 : 1000.0) + normal(draws));
      SharedImage shared(std::shared_ptr<Image>(std::move(small)));
      NgfEdgeImage edges;
      edges.of(shared, "fixed");
      EXPECT_EQ(edges.smoothingVoxels(), sigma) << width << " × " << height;
    }

    // Measured: a slice with noise of 5 % of its span, read smoothed, keeps noise of about 0.4 % of that span.
    SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
    Eigen::Vector3i const size(240, 200, 1);
    std::unique_ptr<TypedImage<float>> image = phantom(size, 0.0, kSeed);
    std::mt19937_64 draws(kSeed + 2);
    std::normal_distribution<double> normal(0.0, 50.0);
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x)
        image->pointer()[y * size.x() + x] = static_cast<float>((x < size.x() / 2 ? 0.0 : 1000.0) + normal(draws));
    SharedImage shared(std::shared_ptr<Image>(std::move(image)));
    NgfEdgeImage edges;
    auto const& smoothed = static_cast<TypedImage<float> const&>(*edges.of(shared, "moving").mem());
    double sum = 0.0;
    int count = 0;
    for (int y = 30; y + 30 < size.y(); ++y)
      for (int x = 30; x + 30 < size.x(); ++x)
        if (std::abs(x - size.x() / 2) >= 30)
        {
          double const v = smoothed.value(x, y, 0) - (x < size.x() / 2 ? 0.0 : 1000.0);
          sum += v * v;
          ++count;
        }
    EXPECT_NEAR(std::sqrt(sum / count) / 1000.0, NgfEdgeImage::kNoiseLeft, 0.1 * NgfEdgeImage::kNoiseLeft);
  }

  TEST(NgfEdgeImage, ACleanImageIsReadAsItIsWithAnEdgeParameterOfTheBulkOfItsValuesNotOfAHotVoxel)
  {
    // The phantom's values: 0 on about three quarters of the voxels, 100 … 180 on the disc. Its 1st to 99th
    // percentile spans nearly the whole range; one voxel at 100 times the maximum widens the range a hundredfold and
    // leaves those percentiles where they were, so ε, in intensities per millimetre, stays the same.
    std::unique_ptr<TypedImage<float>> cleanImage = phantom({160, 140, 1}, 0.0, kSeed);
    std::unique_ptr<TypedImage<float>> hotImage = phantom({160, 140, 1}, 0.0, kSeed);
    float const maximum = *std::max_element(hotImage->pointer(), hotImage->pointer() + 160 * 140);
    hotImage->pointer()[5 * 160 + 5] = 100.0f * maximum;
    SharedImage clean(std::shared_ptr<Image>(std::move(cleanImage)));
    SharedImage hot(std::shared_ptr<Image>(std::move(hotImage)));
    Eigen::Vector3d const spacing(1.0, 1.0, 1.0);

    NgfEdgeImage cleanEdges;
    EXPECT_EQ(&cleanEdges.of(clean, "fixed"), &clean);
    EXPECT_EQ(cleanEdges.smoothingVoxels(), 0.0);
    NgfEdgeImage hotEdges;
    EXPECT_EQ(&hotEdges.of(hot, "moving"), &hot);
    auto const inIntensities = [&spacing](NgfEdgeImage const& edges)
    { return edges.epsilon(spacing, 2) * (edges.range().maximum() - edges.range().minimum()); };
    EXPECT_GT(inIntensities(cleanEdges), 0.0);
    EXPECT_NEAR(inIntensities(hotEdges), inIntensities(cleanEdges), 1e-9 * inIntensities(cleanEdges));
    EXPECT_LE(cleanEdges.epsilon(spacing, 2), NgfEdgeImage::kCleanEpsilon);

    // Beside a noisy image the clean one is read by the noisy one's Gaussian: both images' edges then widen alike.
    double const floor = cleanEdges.epsilon(spacing, 2);
    EXPECT_NE(&cleanEdges.read(clean, 2.0, "fixed"), &clean);
    EXPECT_EQ(cleanEdges.smoothingVoxels(), 2.0);
    EXPECT_EQ(cleanEdges.epsilon(spacing, 2), floor) << "a clean image's smoothed noise gives no wider ε";
  }
} // namespace NgfEdgeImageTestFile
