// SPDX-License-Identifier: Apache-2.0
// The greedy demons LNCC force from patch moments, on the GPU and on the CPU, against a double-precision brute-force
// twin (which leaves out what is not finite by the same rule: a sample that read such a voxel lies outside), and the
// twin's slope and curvature against finite differences of the patch correlation itself.
#include "Reg/RegTestSupport.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/CpuImageChannel.h"
#include "Reg/dense/GreedyDemonsImageRegistration.h"
#include "Reg/dense/GreedyLnccForce.h"
#include "Reg/dense/GreedyLnccForceCpu.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "Support/ScopedThreadCount.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace GreedyLnccForceTestFile
{
  namespace
  {
    /// What the sampling pass sees at one fixed voxel.
    struct Sample
    {
      double b = 0.0;
      double a = 0.0;
      Eigen::Vector3d g = Eigen::Vector3d::Zero();
      bool takesPart = false;
      bool inside = false;
    };

    /// Linear interpolation of the moving image at pixel position p, with the shader's rules: integer parts
    /// truncated toward zero, nothing beyond the last voxel centre.
    std::optional<double> interpolate(MemImage const& image, Eigen::Vector3d const& p)
    {
      ImageDescriptor const& d = image.descriptor();
      int const ix = static_cast<int>(p.x());
      int const iy = static_cast<int>(p.y());
      int const iz = static_cast<int>(p.z());
      double const fx = p.x() - ix;
      double const fy = p.y() - iy;
      double const fz = p.z() - iz;
      auto const outside = [](int i, double f, int n) { return i < 0 || i >= n || (i == n - 1 && f != 0.0); };
      if (outside(ix, fx, d.width) || outside(iy, fy, d.height) || outside(iz, fz, d.slices))
        return std::nullopt;
      auto const at = [&](int x, int y, int z)
      { return x < d.width && y < d.height && z < d.slices ? image.valueDouble(x, y, z) : 0.0; };
      double value = 0.0;
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 2; ++i)
            value += (i ? fx : 1 - fx) * (j ? fy : 1 - fy) * (k ? fz : 1 - fz) * at(ix + i, iy + j, iz + k);
      return value;
    }

    /// Samples every fixed voxel; the moving image is read `offset` moving pixels away from the mapped position.
    std::vector<Sample> sampleAll(SharedImage const& fixed, SharedImage const& moving,
                                  ImageTransformer const& transformer, Eigen::Vector3d const& probePixels,
                                  Eigen::Vector3d const& offset)
    {
      ImageDescriptor const& d = fixed.descriptor();
      MemImage const& movingMem = *moving.mem();
      ImageTransformer::Mapping const mapping = transformer.mapping();
      std::vector<Sample> samples;
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
          {
            Sample s;
            Eigen::Vector3d const m = mapping(Eigen::Vector3d(x, y, z)) + offset;
            std::optional<double> const a = interpolate(movingMem, m);
            double const b = fixed.mem()->valueDouble(x, y, z);
            // A sample that read a voxel that is not finite lies outside; a fixed voxel that is not finite takes no
            // part.
            s.inside = a && std::isfinite(*a);
            s.takesPart = s.inside && *a != 0.0 && std::isfinite(b);
            if (s.takesPart)
            {
              s.b = b;
              s.a = *a;
              for (int k = 0; k < 3; ++k)
              {
                Eigen::Vector3d step = Eigen::Vector3d::Zero();
                step[k] = probePixels[k];
                std::optional<double> const plus = interpolate(movingMem, m + step);
                std::optional<double> const minus = interpolate(movingMem, m - step);
                if (plus && minus && std::isfinite(*plus) && std::isfinite(*minus))
                  s.g[k] = 0.5 * (*plus - *minus);
              }
            }
            samples.push_back(s);
          }
      return samples;
    }

    /// The patch correlation at voxel p with its slope and curvature per probe step along each moving axis.
    struct Patch
    {
      double ncc = 0.0;
      Eigen::Vector3d slope = Eigen::Vector3d::Zero();
      Eigen::Vector3d curvature = Eigen::Vector3d::Zero();
      bool valid = false;
    };

    Patch patchAt(std::vector<Sample> const& samples, SharedImage const& fixed, Eigen::Vector3i const& p, int r)
    {
      ImageDescriptor const& d = fixed.descriptor();
      Eigen::Vector3i const size = d.size();
      Patch patch;
      auto const index = [&](Eigen::Vector3i const& q)
      { return static_cast<std::size_t>((q.z() * size.y() + q.y()) * size.x() + q.x()); };
      if ((p.array() < r).any() || (p.array() >= size.array() - r).any() || !samples[index(p)].inside)
        return patch;
      if (double const centre = fixed.mem()->valueDouble(p.x(), p.y(), p.z()); centre == 0.0 || !std::isfinite(centre))
        return patch;
      double n = 0, sb = 0, sa = 0, sbb = 0, saa = 0, sba = 0;
      Eigen::Vector3d sg = Eigen::Vector3d::Zero(), sbg = sg, sag = sg, sgg = sg;
      for (int k = -r; k <= r; ++k)
        for (int j = -r; j <= r; ++j)
          for (int i = -r; i <= r; ++i)
          {
            Sample const& s = samples[index(p + Eigen::Vector3i(i, j, k))];
            if (!s.takesPart)
              continue;
            n += 1;
            sb += s.b;
            sa += s.a;
            sbb += s.b * s.b;
            saa += s.a * s.a;
            sba += s.b * s.a;
            sg += s.g;
            sbg += s.b * s.g;
            sag += s.a * s.g;
            sgg += s.g.cwiseProduct(s.g);
          }
      int const side = 2 * r + 1;
      double const vB = sbb - sb * sb / n;
      double const vA = saa - sa * sa / n;
      if (!(n > (side * side * side) / 2) || !(vB > 1e-5 * sbb) || !(vA > 1e-5 * saa))
        return patch;
      double const cov = sba - sb * sa / n;
      double const norm = std::sqrt(vB * vA);
      double const sign = cov >= 0.0 ? 1.0 : -1.0;
      patch.ncc = std::abs(cov) / norm;
      for (int k = 0; k < 3; ++k)
      {
        double const cBG = sbg[k] - sb * sg[k] / n;
        double const cAG = sag[k] - sa * sg[k] / n;
        double const vG = sgg[k] - sg[k] * sg[k] / n;
        patch.slope[k] = sign * (cBG - cov * cAG / vA) / norm;
        patch.curvature[k] = sign * (-2.0 * cBG * cAG / vA + 3.0 * cov * cAG * cAG / (vA * vA) - cov * vG / vA) / norm;
      }
      patch.valid = true;
      return patch;
    }

    /// The pair: a fixed volume with anisotropic voxels and a larger moving one under another pose, optionally
    /// carrying a smooth dense deformation; the moving image covers the fixed one with a margin.
    struct ForcePair
    {
      /// `brightLeft` multiplies the values of the left halves of both images, so that bright and dark patches
      /// meet in the middle.
      ForcePair(std::function<double(int, int, int)> const& movingValue, bool deformed, double degrees,
                double scale = 1.0, double brightLeft = 1.0)
      {
        fixed = makeImage<float>(
            20, 18, 16,
            [scale, brightLeft](int x, int y, int z)
            {
              return (x < 10 ? brightLeft : 1.0) * scale *
                     (100.0 + 60.0 * smoothPattern(x, y, z) + 8.0 * std::sin(0.9 * y + 0.4 * x));
            },
            Eigen::Vector3d(1.0, 1.25, 1.5));
        moving = makeImage<float>(
            32, 32, 28,
            [&movingValue, scale, brightLeft](int x, int y, int z)
            { return (x < 16 ? brightLeft : 1.0) * scale * movingValue(x, y, z); },
            Eigen::Vector3d(1.1, 1.0, 1.2));
        moving->setMatrix(poseMatrix(degrees, Eigen::Vector3d(0.5, -0.3, 0.2)));
        if (deformed)
          moving->setDeformation(
              std::shared_ptr<Deformation>(GlDenseDeformation::createFrom(WavyDeformation(0.8), *moving)));
      }
      std::unique_ptr<SharedImage> fixed;
      std::unique_ptr<SharedImage> moving;
    };

    double movingPattern(int x, int y, int z)
    {
      return 90.0 + 70.0 * smoothPattern(x + 1, y - 2, z) + 10.0 * std::cos(0.5 * z - 0.6 * y);
    }
  } // namespace
} // namespace GreedyLnccForceTestFile

using namespace GreedyLnccForceTestFile;

class GreedyLnccForceTest : public RegGLTest
{
};

TEST_F(GreedyLnccForceTest, MatchesTheDoublePrecisionTwin)
{
  struct Case
  {
    char const* what;
    bool deformed;
    double degrees;
    int patch;
    double scale = 1.0;
    double brightLeft = 1.0;
    bool nonFinite = false; ///< NaN and infinite voxels in both images, inside the overlap
  };
  // The force and the similarity do not depend on the intensities' scale, also where products of patch variances
  // would underflow in single precision, nor on how bright the patches the sums passed before were.
  Case const cases[] = {{"deformed, rotated, patch 3", true, 5.0, 3},
                        {"no deformation, patch 2", false, -8.0, 2},
                        {"values of 1e-10", false, -8.0, 2, 1e-12},
                        {"a left half 1e6 times brighter", true, 5.0, 3, 1e-4, 1e6},
                        {"NaN and infinite voxels left out", true, 5.0, 3, 1.0, 1.0, true}};
  for (Case const& c : cases)
  {
    ForcePair const pair(movingPattern, c.deformed, c.degrees, c.scale, c.brightLeft);
    if (c.nonFinite)
    {
      double const nan = std::numeric_limits<double>::quiet_NaN();
      double const inf = std::numeric_limits<double>::infinity();
      pair.fixed->mem()->setValueDouble(nan, 10, 9, 8);
      pair.fixed->mem()->setValueDouble(-inf, 6, 12, 7);
      pair.fixed->setDirtyMem();
      pair.moving->mem()->setValueDouble(nan, 15, 14, 12);
      pair.moving->mem()->setValueDouble(inf, 18, 10, 14);
      pair.moving->setDirtyMem();
    }
    ImageTransformer const transformer(pair.fixed.get(), pair.moving.get());
    double const stepMm = GreedyDemonsImageRegistration::probeStepMm(*pair.fixed);
    ASSERT_EQ(stepMm, 1.0);
    Eigen::Vector3d const probePixels =
        Eigen::Vector3d::Constant(stepMm).cwiseQuotient(pair.moving->descriptor().spacing);

    GreedyLnccForce force;
    ASSERT_TRUE(force.isValid());
    ASSERT_TRUE(GreedyLnccForce::handles(*pair.fixed, *pair.moving));
    ImageDescriptor const& d = pair.fixed->descriptor();
    auto texture = std::make_shared<GlImage>(PixelType::Float, d.width, d.height, d.slices, 4, nullptr);
    SharedImage result{std::shared_ptr<Image>(texture)};
    ASSERT_TRUE(force.compute(transformer, stepMm, c.patch, texture->texture())) << c.what;
    result.setDirtyGl();
    MemImage const& gpu = *result.mem();

    // The CPU twin of the force on the same pair.
    std::optional<CpuImageChannel> const fixedChannel = CpuImageChannel::read(*pair.fixed);
    std::optional<CpuImageChannel> const movingChannel = CpuImageChannel::read(*pair.moving);
    ASSERT_TRUE(fixedChannel && movingChannel);
    auto const* dense = dynamic_cast<GlDenseDeformation const*>(pair.moving->deformation());
    std::optional<CpuDisplacementField> const field =
        dense ? CpuDisplacementField::read(dense->displacementField())
              : CpuDisplacementField(movingChannel->size, movingChannel->worldToPixel, false);
    ASSERT_TRUE(field);
    GreedyLnccForceCpu cpuForce(*fixedChannel, *movingChannel, probePixels.cast<float>(), c.patch);
    std::vector<Eigen::Vector4f> cpu;
    double const cpuMean = cpuForce.compute(*field, cpu);
    auto const onDevices = [&](int x, int y, int z, int k) {
      return std::array<double, 2>{gpu.valueDouble(x, y, z, k), double(cpu[fixedChannel->index(x, y, z)][k])};
    };

    std::vector<Sample> const samples =
        sampleAll(*pair.fixed, *pair.moving, transformer, probePixels, Eigen::Vector3d::Zero());
    int compared = 0;
    int zeros = 0;
    double largest = 0.0;
    double similaritySum = 0.0;
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
        {
          Patch const patch = patchAt(samples, *pair.fixed, {x, y, z}, c.patch);
          for (int device = 0; device < 2; ++device)
            EXPECT_NEAR(onDevices(x, y, z, 3)[std::size_t(device)], patch.valid ? patch.ncc : 0.0, 1e-4)
                << c.what << (device ? " CPU" : " GPU") << " similarity at " << x << " " << y << " " << z;
          similaritySum += gpu.valueDouble(x, y, z, 3);
          for (int k = 0; k < 3; ++k)
          {
            double const denominator = std::max(-patch.curvature[k], 0.0) + std::abs(patch.slope[k]);
            double const expected = patch.valid && denominator > 1e-7 ? patch.slope[k] / denominator : 0.0;
            if (!patch.valid)
            {
              for (int device = 0; device < 2; ++device)
                EXPECT_EQ(onDevices(x, y, z, k)[std::size_t(device)], 0.0)
                    << c.what << (device ? " CPU" : " GPU") << " at " << x << " " << y << " " << z;
              ++zeros;
              continue;
            }
            if (denominator < 1e-4)
              continue; // the step is ill-conditioned there: a rounding error may flip it
            for (int device = 0; device < 2; ++device)
              EXPECT_NEAR(onDevices(x, y, z, k)[std::size_t(device)], expected, 2e-3)
                  << c.what << (device ? " CPU" : " GPU") << " at " << x << " " << y << " " << z << " axis " << k;
            largest = std::max(largest, std::abs(expected));
            ++compared;
          }
        }
    int const interior = 3 * (d.width - 2 * c.patch) * (d.height - 2 * c.patch) * (d.slices - 2 * c.patch);
    EXPECT_GT(compared, interior * 9 / 10) << c.what;
    EXPECT_GT(zeros, 0) << c.what << ": the border has no patch";
    EXPECT_GT(largest, 0.5) << c.what;
    std::optional<double> const mean = GreedyLnccForce::meanSimilarity(*texture);
    ASSERT_TRUE(mean.has_value()) << c.what;
    EXPECT_NEAR(*mean, similaritySum / static_cast<double>(d.width * d.height * d.slices), 1e-5) << c.what;
    EXPECT_NEAR(cpuMean, *mean, 1e-5) << c.what;
  }
}

// The CPU force streams slabs of slices, one per thread its work is worth, each sampling the patch's half side of
// slices beyond its ends: every slab count gives the force and the similarity of one stream through the whole volume
// (which the test above holds against the twin), to the bit.
TEST(GreedyLnccForceCpuSlabs, EverySlabCountGivesTheForceOfOneStream)
{
  constexpr int kPatch = 3;
  auto const fixed = makeImage<float>(
      44, 40, 60, [](int x, int y, int z) { return 100.0 + 60.0 * smoothPattern(x, y, z) + 8.0 * std::sin(0.9 * y); },
      Eigen::Vector3d(1.0, 1.25, 1.5));
  auto const moving = makeImage<float>(52, 58, 80, movingPattern, Eigen::Vector3d(1.1, 1.0, 1.2));
  moving->setMatrix(poseMatrix(6.0, Eigen::Vector3d(0.5, -0.3, 0.2)));
  std::optional<CpuImageChannel> const fixedChannel = CpuImageChannel::read(*fixed);
  std::optional<CpuImageChannel> const movingChannel = CpuImageChannel::read(*moving);
  ASSERT_TRUE(fixedChannel && movingChannel);
  CpuDisplacementField field(movingChannel->size, movingChannel->worldToPixel, false);
  // A smooth displacement, so that slabs meet where the moving positions are not on a lattice.
  for (int z = 0; z < movingChannel->size.z(); ++z)
    for (int y = 0; y < movingChannel->size.y(); ++y)
      for (int x = 0; x < movingChannel->size.x(); ++x)
        field[field.index(x, y, z)] =
            CpuDisplacementField::Vector(0.6f * std::sin(0.2f * float(y)), 0.4f * std::cos(0.15f * float(z)),
                                         0.5f * std::sin(0.1f * float(x + z)), 0.0f);
  Eigen::Vector3f const probePixels = Eigen::Vector3f::Ones().cwiseQuotient(movingChannel->spacing.cast<float>());

  auto const forceOn = [&](int threads)
  {
    Testing::ScopedThreadCount const count(threads);
    GreedyLnccForceCpu force(*fixedChannel, *movingChannel, probePixels, kPatch);
    std::vector<Eigen::Vector4f> values;
    double const mean = force.compute(field, values);
    return std::pair(mean, values);
  };
  auto const [oneMean, one] = forceOn(1);
  ASSERT_GT(oneMean, 0.1);
  auto const voxels = static_cast<long long>(fixedChannel->values.size());
  for (int threads : {2, 3, 4})
  {
    {
      // The volume is worth that many slabs, each at least two patch sides thick.
      Testing::ScopedThreadCount const count(threads);
      ASSERT_GE(ImageSampling::loopThreads(voxels, GreedyLnccForceCpu::kWorkPerVoxel), threads);
      ASSERT_GE(fixedChannel->size.z() / (2 * (2 * kPatch + 1)), threads);
    }
    auto const [mean, values] = forceOn(threads);
    EXPECT_EQ(mean, oneMean) << threads << " slabs";
    ASSERT_EQ(values.size(), one.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < values.size(); ++i)
      differing += values[i] != one[i] ? 1 : 0;
    EXPECT_EQ(differing, 0u) << threads << " slabs";
  }
}

TEST_F(GreedyLnccForceTest, TheTwinsSlopeAndCurvatureAreThoseOfTheCorrelation)
{
  // The moving image is linear along its x axis with a slope that varies over y and z, so a shift along x changes
  // the sampled values exactly by the central differences: the slope and the curvature along x are then exact.
  auto const linearInX = [](int x, int y, int z)
  { return 120.0 + (x - 16.0) * (2.0 + std::sin(0.6 * y) * std::cos(0.4 * z)) + 30.0 * smoothPattern(0, y, z); };
  ForcePair const pair(linearInX, false, 0.0);
  ImageTransformer const transformer(pair.fixed.get(), pair.moving.get());
  Eigen::Vector3d const probePixels = Eigen::Vector3d::Ones().cwiseQuotient(pair.moving->descriptor().spacing);
  double const h = 0.05; // probe steps
  Eigen::Vector3d const shift(h * probePixels.x(), 0.0, 0.0);
  std::vector<Sample> const centre = sampleAll(*pair.fixed, *pair.moving, transformer, probePixels, {0, 0, 0});
  std::vector<Sample> const plus = sampleAll(*pair.fixed, *pair.moving, transformer, probePixels, shift);
  std::vector<Sample> const minus = sampleAll(*pair.fixed, *pair.moving, transformer, probePixels, -shift);
  int checked = 0;
  for (Eigen::Vector3i const& p : {Eigen::Vector3i(6, 6, 6), Eigen::Vector3i(10, 9, 8), Eigen::Vector3i(13, 11, 9)})
  {
    Patch const at = patchAt(centre, *pair.fixed, p, 3);
    Patch const right = patchAt(plus, *pair.fixed, p, 3);
    Patch const left = patchAt(minus, *pair.fixed, p, 3);
    ASSERT_TRUE(at.valid && right.valid && left.valid);
    double const slope = (right.ncc - left.ncc) / (2 * h);
    double const curvature = (right.ncc + left.ncc - 2 * at.ncc) / (h * h);
    EXPECT_NEAR(at.slope.x(), slope, 1e-3 * std::max(1e-2, std::abs(slope))) << p.transpose();
    EXPECT_NEAR(at.curvature.x(), curvature, 1e-2 * std::max(1e-2, std::abs(curvature))) << p.transpose();
    EXPECT_GT(std::abs(at.slope.x()), 1e-4) << p.transpose();
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}
