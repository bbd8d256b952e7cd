// SPDX-License-Identifier: Apache-2.0
// The noise estimate that NGF sets its smoothing and edge parameter by: a known white noise on images with edges,
// ramps and non-finite voxels, and the deviation of the smoothed noise's gradient measured on the copy NGF reads.
#include "Reg/measures/ImageNoiseLevel.h"
#include "Reg/measures/NgfEdgeImage.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>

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
    for (Case const& c : {Case{"slice, 2 of 160", {160, 140, 1}, 2.0, 0.05},
                          Case{"slice, 0.5 of 160", {160, 140, 1}, 0.5, 0.05},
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

    std::unique_ptr<TypedImage<float>> const holed = phantom({160, 140, 1}, 2.0, kSeed);
    float* const values = holed->pointer();
    for (int y = 60; y < 70; ++y)
      for (int x = 0; x < 160; ++x)
        values[y * 160 + x] = (x % 2) ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    double const level = ImageNoiseLevel::of(*holed);
    EXPECT_NEAR(level, 2.0, 0.1);
  }

  TEST(NgfEdgeImage, SmoothsANoisyImageAndKnowsTheDeviationOfItsNoisesGradient)
  {
    SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
    // A flat image of 1000 with white noise of 10 (1 % of a range of about 1000 + 2 · 3.5 · 10).
    Eigen::Vector3i const size(200, 180, 1);
    std::unique_ptr<TypedImage<float>> image = phantom(size, 10.0, kSeed);
    float* values = image->pointer();
    std::mt19937_64 draws(kSeed + 1);
    std::normal_distribution<double> normal(0.0, 10.0);
    for (int i = 0; i < size.x() * size.y(); ++i)
      values[i] = static_cast<float>(1000.0 + normal(draws));
    values[0] = std::numeric_limits<float>::quiet_NaN();
    SharedImage shared(std::shared_ptr<Image>(std::move(image)));
    Eigen::Vector3d const spacing(0.8, 1.3, 1.0);

    NgfEdgeImage edges;
    SharedImage& read = edges.of(shared, "fixed");
    ASSERT_NE(&read, &shared) << "noise of 1 % of the range is read smoothed";
    EXPECT_NEAR(edges.noise(), 10.0, 0.5);
    auto const& smoothed = static_cast<TypedImage<float> const&>(*read.mem());
    EXPECT_TRUE(std::isnan(smoothed.pointer()[0])) << "a non-finite voxel stays so";
    EXPECT_TRUE(std::isfinite(smoothed.pointer()[1])) << "and leaves its neighbours finite";

    // The deviation of the central-difference gradient of the smoothed copy, measured, against what the edge image
    // expects of it (as a share of the range, per millimetre).
    double sum = 0.0;
    int count = 0;
    for (int y = 5; y + 5 < size.y(); ++y)
      for (int x = 5; x + 5 < size.x(); ++x)
      {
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

  TEST(NgfEdgeImage, ReadsACleanImageAsItIsWithTheCleanEdgeParameter)
  {
    SharedImage shared(std::shared_ptr<Image>(phantom({160, 140, 1}, 0.0, kSeed)));
    NgfEdgeImage edges;
    EXPECT_EQ(&edges.of(shared, "moving"), &shared);
    EXPECT_EQ(edges.smoothingVoxels(), 0.0);
    EXPECT_EQ(edges.epsilon({1.0, 1.0, 1.0}, 2), 2e-3);
  }
} // namespace NgfEdgeImageTestFile
