// SPDX-License-Identifier: Apache-2.0
// The accuracy of the README's chain on a real brain at a real grid: a linear run, then the free-form model on its
// output with control points about 10 mm apart, as a user runs them through `tarvonix`. The fixed volume is a block of
// the T1 template around its centre, or the whole template; the moving one shows the template moved rigidly and warped
// by a known smooth field, over the same block, widened by a margin where the head would leave it. The brain
// NCC of the deformed image is held just below what the chain reaches: a change to the optimiser, the gradient or the
// measures that costs accuracy fails here before it lands.
#include "Support/BrainSlicePair.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"

#include "../TarvonixRun.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace FreeFormBrainAccuracyCommandTestFile
{
  namespace
  {
    /// A cubic B-spline displacement field over a box, with control points `spacingMm` apart whose components are
    /// drawn uniformly from ±`amplitudeMm` by a seeded Mersenne twister (the same numbers on every platform).
    class RandomBSplineField
    {
    public:
      RandomBSplineField(Eigen::Vector3d const& lower, Eigen::Vector3d const& upper, double spacingMm,
                         double amplitudeMm, std::uint32_t seed)
        : m_origin(lower - Eigen::Vector3d::Constant(spacingMm))
        , m_spacing(spacingMm)
      {
        for (int a = 0; a < 3; ++a)
          m_count[static_cast<std::size_t>(a)] = static_cast<int>(std::ceil((upper[a] - m_origin[a]) / spacingMm)) + 3;
        std::mt19937 random(seed);
        m_coefficients.resize(static_cast<std::size_t>(3 * m_count[0] * m_count[1] * m_count[2]));
        for (double& c : m_coefficients)
          c = amplitudeMm * (2.0 * (static_cast<double>(random()) / 4294967296.0) - 1.0);
      }

      Eigen::Vector3d operator()(Eigen::Vector3d const& p) const
      {
        std::array<std::array<double, 4>, 3> weights{};
        std::array<int, 3> first{};
        for (int a = 0; a < 3; ++a)
        {
          double const u = (p[a] - m_origin[a]) / m_spacing;
          double const base = std::floor(u);
          double const t = u - base;
          first[static_cast<std::size_t>(a)] = static_cast<int>(base) - 1;
          weights[static_cast<std::size_t>(a)] = {(1 - t) * (1 - t) * (1 - t) / 6.0,
                                                  (3 * t * t * t - 6 * t * t + 4) / 6.0,
                                                  (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6.0, t * t * t / 6.0};
        }
        Eigen::Vector3d d = Eigen::Vector3d::Zero();
        for (int k = 0; k < 4; ++k)
          for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
            {
              double const w = weights[0][static_cast<std::size_t>(i)] * weights[1][static_cast<std::size_t>(j)] *
                               weights[2][static_cast<std::size_t>(k)];
              std::size_t const node = static_cast<std::size_t>(
                  ((first[2] + k) * m_count[1] + (first[1] + j)) * m_count[0] + (first[0] + i));
              for (int c = 0; c < 3; ++c)
                d[c] += w * m_coefficients[3 * node + static_cast<std::size_t>(c)];
            }
        return d;
      }

    private:
      Eigen::Vector3d m_origin;
      double m_spacing;
      std::array<int, 3> m_count{};
      std::vector<double> m_coefficients;
    };

    /// A block of the template around its centre, the motion of the moving one and the free-form grid (intervals of
    /// 10 mm on the block), with the brain NCC the chain reaches there.
    struct ChainCase
    {
      char const* name;
      std::array<int, 3> blockVoxels;
      /// Voxels the moving block extends beyond the fixed one on every side.
      int marginVoxels;
      std::array<double, 3> turnDeg;
      std::array<double, 3> shiftMm;
      /// The standard deviation of the field's control points (mm) and the seed they are drawn with.
      double fieldSdMm;
      std::uint32_t fieldSeed;
      /// Whether the field warps the turned and shifted template (the moving block shows at p the template at
      /// d(q) + q, q = turn · p + shift) rather than the block before the turn (turn · (p + d(p)) + shift).
      bool warpAfterTurn;
      char const* subdivisions;
      /// Brain NCC of the deformed image that the chain reaches, less a margin. The chain gives the same result on
      /// any number of threads, so the margin can be small.
      double leastBrainNcc;
      /// The distance, mean and largest over the brain, between where the result and the known motion take a fixed
      /// voxel, that the chain stays below (millimetres).
      double mostMeanErrorMm;
      double mostLargestErrorMm;
    };

    constexpr double kFieldSpacingMm = 30.0;

    std::array<ChainCase, 3> const kCases = {{
        // The linear run, then the free-form levels of 40 x 48 x 40 and 80 x 96 x 80 voxels reach 0.99915 (error
        // 0.059 mm, at most 0.46 mm). Held this tight, a change that stops a level short shows (an early end of the
        // last level after its first evaluations leaves it near the 0.9985 it starts from). The moving block's margin
        // is more than the motion moves any voxel, so the head the fixed block shows stays inside it.
        {"block", {80, 96, 80}, 12, {3.0, -2.0, 4.0}, {3.0, -2.0, 2.0}, 3.5, 92, false, "8 10 8", 0.9989, 0.08, 0.8},
        // The whole template, turned and shifted as a head between two sessions, on three levels: 0.99687, error
        // 0.071 mm, at most 1.42 mm; from ten starts 0.005 to 0.05 mm and degrees away, 0.99682 to 0.99690.
        {"wholeTemplate", {181, 217, 181}, 0, {5.0, -3.0, 8.0}, {7.0, -4.0, 5.0}, 3.5, 92, false, "18 22 18", 0.99675,
         0.085, 2.0},
        // A stronger field (6 mm, warping the turned head), whose levels have more than one optimum: 0.99632, error
        // 0.110 mm, at most 1.99 mm; nearby starts end between 0.9947 and 0.9963. Levels that ended on NLopt's one-step
        // tests (a step that gained or moved less than its tolerances, or a line search stopped by the cost's jumps
        // where pixels leave the moving image) left it at 0.98653, 0.531 mm and 4.30 mm.
        {"strongerField", {181, 217, 181}, 0, {5.0, -3.0, 8.0}, {7.0, -4.0, 5.0}, 6.0, 2, true, "18 22 18", 0.994,
         0.30, 3.8},
    }};

    /// The T1 values of the template over a block centred on voxel (90, 108, 90), `margin` voxels wider on each side
    /// than `blockVoxels`, each voxel sampled at `source(p)` for its image point p (millimetres from the block's
    /// centre; the fixed block's points are the template's voxels).
    template <class Source>
    std::shared_ptr<SharedImage> templateBlock(TypedImage<float> const& t1, std::array<int, 3> const& blockVoxels,
                                               int margin, Source const& source)
    {
      Eigen::Vector3i const size(blockVoxels[0] + 2 * margin, blockVoxels[1] + 2 * margin, blockVoxels[2] + 2 * margin);
      auto block = TypedImage<float>::create(size.x(), size.y(), size.z(), 1);
      block->setSpacing(Eigen::Vector3d::Ones(), true);
      Eigen::Matrix4d const pixelToImage = block->descriptor().pixelToImageMatrix();
      // The image point 0 (the block's centre) is the template's voxel (90, 108, 90), which with voxels of 1 mm
      // turns image points into template voxels by a shift.
      Eigen::Vector3d const centreVoxel(90.0, 108.0, 90.0);
      float* values = block->pointer();
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            Eigen::Vector3d const p = (pixelToImage * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
            *values++ = static_cast<float>(Testing::BrainPairDetail::cubicSample(t1, source(p) + centreVoxel));
          }
      return std::make_shared<SharedImage>(std::move(block));
    }

    /// Over the voxels of the fixed block where `mask` is above 0: the mean and the largest distance (millimetres)
    /// between the template point the fixed voxel shows and the one the registered moving image shows there, the
    /// moving voxel that `registered` (the moving image with its pose and deformation) puts on it.
    template <class Moved>
    std::pair<double, double> fieldError(SharedImage const& fixed, SharedImage const& registered, MemImage const& mask,
                                         Moved const& moved)
    {
      Deformation const* const deformation = registered.deformation();
      Eigen::Matrix4d const fixedPixelToWorld = fixed.pixelToWorldMatrix();
      Eigen::Matrix4d const fixedPixelToImage = fixed.pixelToImageMatrix();
      Eigen::Matrix4d const worldToMovingImage = registered.pixelToImageMatrix() * registered.worldToPixelMatrix();
      double sum = 0.0;
      double largest = 0.0;
      long count = 0;
      for (int z = 0; z < mask.slices(); ++z)
        for (int y = 0; y < mask.height(); ++y)
          for (int x = 0; x < mask.width(); ++x)
          {
            if (!(mask.valueDouble(x, y, z) > 0.0))
              continue;
            Eigen::Vector4d const pixel(x, y, z, 1.0);
            Eigen::Vector3d world = (fixedPixelToWorld * pixel).head<3>();
            if (deformation)
              world = deformation->displacePoint(world);
            Eigen::Vector3d const movingPoint = (worldToMovingImage * world.homogeneous()).head<3>();
            double const error = (moved(movingPoint) - (fixedPixelToImage * pixel).head<3>()).norm();
            sum += error;
            largest = std::max(largest, error);
            ++count;
          }
      return {sum / static_cast<double>(count), largest};
    }

    /// NCC of the values of `a` and `b` (images of one grid) over the voxels where `mask` is above 0.
    double maskedCorrelation(MemImage const& a, MemImage const& b, MemImage const& mask)
    {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      long n = 0;
      for (int z = 0; z < a.slices(); ++z)
        for (int y = 0; y < a.height(); ++y)
          for (int x = 0; x < a.width(); ++x)
          {
            if (!(mask.valueDouble(x, y, z) > 0.0))
              continue;
            double const u = a.valueDouble(x, y, z);
            double const v = b.valueDouble(x, y, z);
            sa += u, sb += v, saa += u * u, sbb += v * v, sab += u * v;
            ++n;
          }
      double const cov = sab - sa * sb / static_cast<double>(n);
      return cov / std::sqrt((saa - sa * sa / static_cast<double>(n)) * (sbb - sb * sb / static_cast<double>(n)));
    }
  } // namespace

  class FreeFormBrainAccuracyCommand : public testing::TestWithParam<ChainCase>
  {
  };

  TEST_P(FreeFormBrainAccuracyCommand, TheLinearThenFreeFormChainReachesItsBrainNccAtATenMillimetreGrid)
  {
    ChainCase const& c = GetParam();
    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
    if (!volumes.error.empty())
      return Testing::reportMissingPart(volumes.error);
    std::unique_ptr<TypedImage<float>> const t1 = Testing::BrainPairDetail::floatSlab(*volumes.t1, 0, 181);
    std::unique_ptr<TypedImage<float>> const brain = Testing::BrainPairDetail::floatSlab(*volumes.extracted, 0, 181);

    auto const unmoved = [](Eigen::Vector3d const& p) { return p; };
    Eigen::Vector3d const halfMoving =
        0.5 * Eigen::Vector3d(c.blockVoxels[0] + 2 * c.marginVoxels, c.blockVoxels[1] + 2 * c.marginVoxels,
                              c.blockVoxels[2] + 2 * c.marginVoxels);
    // Components uniform in ±√3 sd, over the box of the points the field warps (the turned and shifted block reaches
    // up to a control interval beyond the block).
    Eigen::Vector3d const fieldHalf = halfMoving + Eigen::Vector3d::Constant(c.warpAfterTurn ? kFieldSpacingMm : 0.0);
    RandomBSplineField const field(-fieldHalf, fieldHalf, kFieldSpacingMm, c.fieldSdMm * std::numbers::sqrt3,
                                   c.fieldSeed);
    auto const radians = [](double degrees) { return degrees * std::numbers::pi / 180.0; };
    Eigen::Matrix3d const turn = (Eigen::AngleAxisd(radians(c.turnDeg[2]), Eigen::Vector3d::UnitZ()) *
                                  Eigen::AngleAxisd(radians(c.turnDeg[1]), Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(radians(c.turnDeg[0]), Eigen::Vector3d::UnitX()))
                                     .toRotationMatrix();
    Eigen::Vector3d const shift(c.shiftMm[0], c.shiftMm[1], c.shiftMm[2]);
    // The moving block shows at its point p what the template shows at turn · (p + d(p)) + shift, or at q + d(q) with
    // q = turn · p + shift.
    auto const moved = [&](Eigen::Vector3d const& p) -> Eigen::Vector3d
    {
      if (!c.warpAfterTurn)
        return turn * (p + field(p)) + shift;
      Eigen::Vector3d const q = turn * p + shift;
      return q + field(q);
    };

    Filesystem::TemporaryDirectory const folder{"tarvonix-brain-accuracy"};
    ASSERT_TRUE(folder.isValid());
    std::string const directory = folder.directory().string();
    std::string const fixedFile = directory + "/fixed.nii.gz";
    std::string const movingFile = directory + "/moving.nii.gz";
    ASSERT_EQ(ImageFiles::write(SharedImageSet(templateBlock(*t1, c.blockVoxels, 0, unmoved)), fixedFile), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(templateBlock(*t1, c.blockVoxels, c.marginVoxels, moved)), movingFile),
              "");

    CommandRun const linear = tarvonix("run Reg.ImageRegistration " + quoted(fixedFile) + " " + quoted(movingFile) +
                                       " --output " + quoted(directory + "/linear"));
    ASSERT_EQ(linear.exitCode, 0) << linear.output;
    CommandRun const freeForm =
        tarvonix("run Reg.ImageRegistration " + quoted(fixedFile) + " " + quoted(directory + "/linear/moving.nii.gz") +
                 " --set Mode=FFD --set 'FFD/Deformation/subdivisions=" + std::string(c.subdivisions) + "' --output " +
                 quoted(directory + "/deformable") + " --verbose");
    ASSERT_EQ(freeForm.exitCode, 0) << freeForm.output;

    ImageFiles::ReadResult const deformed = ImageFiles::read(directory + "/deformable/moving_deformed.nii.gz");
    ASSERT_TRUE(deformed.data && !deformed.data->empty()) << deformed.error;
    std::shared_ptr<SharedImage> const fixedBlock = templateBlock(*t1, c.blockVoxels, 0, unmoved);
    std::shared_ptr<SharedImage> const brainBlock = templateBlock(*brain, c.blockVoxels, 0, unmoved);
    double const ncc = maskedCorrelation(*fixedBlock->mem(), *deformed.data->get(0)->mem(), *brainBlock->mem());
    EXPECT_GE(ncc, c.leastBrainNcc) << "brain NCC of the deformed image " << ncc << "\n" << freeForm.output;

    ImageFiles::ReadResult const registered = ImageFiles::read(directory + "/deformable/moving.tvf");
    ASSERT_TRUE(registered.data && !registered.data->empty()) << registered.error;
    auto const [meanMm, largestMm] = fieldError(*fixedBlock, *registered.data->get(0), *brainBlock->mem(), moved);
    EXPECT_LE(meanMm, c.mostMeanErrorMm);
    EXPECT_LE(largestMm, c.mostLargestErrorMm);
    std::printf("%s: brain NCC %.6f, error against the known motion in the brain: mean %.4f mm, largest %.4f mm\n",
                c.name, ncc, meanMm, largestMm);
  }

  TEST(FreeFormValueScaleCommand, SsdFreeFormRunsOnTheBrainSliceEndAlikeAtEveryValueScale)
  {
    // SSD scores 1 − a mean squared difference in units that bring small values near 1: at x1e-6 the difference sits
    // beside the 1 as some 1e-3. A search whose function tolerance took the 1 for the value's size ended early
    // (brain NCC 0.9922 against 0.9983 at x1); the tolerance follows the difference, and the free-form run on the
    // turned slice pair ends alike at every scale (0.99817 to 0.99830).
    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
    if (!volumes.error.empty())
      return Testing::reportMissingPart(volumes.error);
    Filesystem::TemporaryDirectory const folder{"tarvonix-free-form-value-scale"};
    ASSERT_TRUE(folder.isValid());
    std::vector<double> nccs;
    for (Testing::BrainVariant const variant :
         {Testing::BrainVariant::Unit, Testing::BrainVariant::Micro, Testing::BrainVariant::Mega})
    {
      char const* const name = Testing::brainVariantName(variant).name;
      SCOPED_TRACE(name);
      Testing::BrainPair const pair = Testing::brainSlicePair(volumes, variant);
      ASSERT_TRUE(pair) << pair.error;
      std::string const directory = folder.directory().string() + "/" + name;
      ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.fixed), directory + "-fixed.nii"), "");
      ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.moving), directory + "-moving.nii"), "");
      CommandRun const run = tarvonix("run Reg.ImageRegistration " + quoted(directory + "-fixed.nii") + " " +
                                      quoted(directory + "-moving.nii") +
                                      " --set Mode=FFD --set FFD/SimilarityMeasureFactory/mode=SSD --output " +
                                      quoted(directory) + " --verbose");
      ASSERT_EQ(run.exitCode, 0) << run.output;
      ImageFiles::ReadResult const deformed = ImageFiles::read(directory + "/" + name + "-moving_deformed.nii");
      ASSERT_TRUE(deformed.data && !deformed.data->empty()) << deformed.error;
      nccs.push_back(maskedCorrelation(*pair.fixed->mem(), *deformed.data->get(0)->mem(), *pair.mask->mem()));
      std::printf("%s: brain NCC %.6f\n", name, nccs.back());
    }
    EXPECT_NEAR(nccs[1], nccs[0], 2e-3) << "x1e-6 against x1";
    EXPECT_NEAR(nccs[2], nccs[0], 2e-3) << "x1e6 against x1";
  }

  INSTANTIATE_TEST_SUITE_P(Chains, FreeFormBrainAccuracyCommand, testing::ValuesIn(kCases),
                           [](testing::TestParamInfo<ChainCase> const& info) { return std::string(info.param.name); });
} // namespace FreeFormBrainAccuracyCommandTestFile
