// SPDX-License-Identifier: Apache-2.0
#include "PatchMeasureTestSupport.h"

#include "Reg/measures/SimilarityMeasureLC2_CPU.h"
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"
#include "Reg/measures/SimilarityMeasureSSIM_CPU.h"
#include "Reg/measures/SimilarityMeasureSSIM_GL.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/processing/LC2.h"

#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace PatchMeasureGlTestFile
{
  namespace
  {
    using PatchMeasureGl = RegGLTest;

    /// GPU against CPU on the identity pose: the GPU sums each patch in two or three separable passes of 2p + 1
    /// single-precision additions (relative error ≲ 3 (2p + 1) 2⁻²⁴ ≈ 1e-6 of the sums for p ≤ 3), and the centred
    /// spreads lose at most the factor (mean² + spread²) / spread² ≲ 10 of the test data (values in [0, 1], spreads
    /// above 0.1), so one patch is right to ~1e-5 and the weighted mean of thousands of them to better still; 1e-4
    /// leaves a tenfold margin. A pixel's shift of the moving image changes every value by more than 1e-2.
    constexpr double g_tolerance = 1e-4;

    // A named recipe for an image pair, not the pair itself. The test calls make anew for each
    // patch size, so a case starts from fresh images and owns them for one round only.
    struct Agreement
    {
      std::string name;
      std::function<ImagePair()> make;
    };

    // Takes over both images. A caller that still needs an image, or wants to use one in two
    // pairs, has to pass copyOf() of it.
    ImagePair pairOf(std::unique_ptr<SharedImage> a, std::unique_ptr<SharedImage> b)
    {
      return ImagePair{std::move(a), std::move(b), false};
    }

    // Four kinds of input: plain floats, strongly correlated floats, bytes with zero pixels, and
    // two different pixel types. Width and height differ in each entry, so a mix-up of the axes
    // cannot cancel out.
    std::vector<Agreement> lnccPairs()
    {
      return {
          {"smooth float images",
           [] {
             return pairOf(smoothImage<float>({40, 36, 1}, 1.0, 1), smoothImage<float>({40, 36, 1}, 1.0, 2));
           }},
          {"an image and a noisy copy of it",
           []
           {
             // The second image reads the first through the captured unique_ptr, so it has to be
             // complete before the return statement moves both away. The generator is created with
             // a fixed seed inside the lambda, which gives the same noise on each call of make.
             auto a = smoothImage<float>({33, 29, 1}, 1.0, 3);
             std::mt19937 random(4);
             std::uniform_real_distribution<double> noise(-0.1, 0.1);
             auto b = makeImage<float>(
                 33, 29, 1, [&](int x, int y, int) { return a->mem()->valueDouble(x, y, 0) + noise(random); });
             return pairOf(std::move(a), std::move(b));
           }},
          {"unsigned-byte images with zeros in both",
           []
           {
             // The two zero patterns rarely coincide, so all combinations occur: (0,0) is zero in
             // both images, (1,4) only in the first as 7 + 4 = 11, and (2,1) only in the second as
             // 2 + 3 = 5.
             auto a = makeImage<unsigned char>(
                 31, 27, 1,
                 [](int x, int y, int)
                 { return (x * 7 + y) % 11 == 0 ? 0.0 : 30.0 + 200.0 * smoothPattern(x, y, 0) / 1.2; });
             auto b = makeImage<unsigned char>(
                 31, 27, 1,
                 [](int x, int y, int) { return (x + 3 * y) % 5 == 0 ? 0.0 : 250.0 * smoothPattern(y, x, 1) / 1.2; });
             return pairOf(std::move(a), std::move(b));
           }},
          {"unsigned-short against float",
           [] {
             // The value ranges are far apart on purpose. A normalised correlation does not change
             // with the scale of either image, so the mixed types must still agree between the
             // devices.
             return pairOf(smoothImage<unsigned short>({28, 30, 1}, 60000.0, 5),
                           smoothImage<float>({28, 30, 1}, 3.0, 6));
           }},
      };
    }

    // The reference value: spread-weighted (second argument 1) and signed (third argument 0).
    // lnccGpu() passes the same three settings, and the two have to stay in step for their results
    // to be comparable.
    double lnccCpu(ImagePair const& p, int patchSize)
    {
      SimilarityMeasureLNCC_CPU cpu(p.fixed.get(), p.moving.get());
      cpu.setPatchSize(patchSize, 1, 0);
      return cpu.compute(nullptr);
    }

    // With withTransformer set, the same pair goes through the pose path instead of the
    // shared-grid path taken for null. The pairs from lnccPairs() keep their default matrices, so
    // both paths have to give the same value.
    double lnccGpu(ImagePair const& p, int patchSize, bool withTransformer = false)
    {
      SimilarityMeasureLNCC_GL gpu(p.fixed.get(), p.moving.get());
      gpu.setPatchSize(patchSize, 1, 0);
      ImageTransformer const transformer(p.fixed.get(), p.moving.get());
      return gpu.compute(withTransformer ? &transformer : nullptr);
    }
  } // namespace

  // Each pair is checked three ways: directly, through an identity transformer, and with a shifted
  // moving image. The last check uses the CPU alone, to prove that the tolerance is tight enough
  // to tell a misplacement of one pixel from agreement.
  TEST_F(PatchMeasureGl, LnccAgreesWithTheCpuOnTwoDimensionalPairsAndCatchesAOnePixelShift)
  {
    for (Agreement const& c : lnccPairs())
    {
      for (int patchSize : {1, 3, 5})
      {
        SCOPED_TRACE(c.name + ", patch size " + std::to_string(patchSize));
        ImagePair const p = c.make();
        double const reference = lnccCpu(p, patchSize);
        // A measure that cannot run gives 0, so a reference of 0 would let a GPU path that
        // computes nothing pass as agreement.
        ASSERT_NE(reference, 0.0);
        EXPECT_NEAR(lnccGpu(p, patchSize), reference, g_tolerance);
        // Through a transformer the moving positions carry rounding of the pose matrices (~1e-7 pixel), which
        // interpolation turns into tiny non-zero values next to zero pixels; only images without zeros are compared.
        if (c.name.find("zeros") == std::string::npos)
        {
          EXPECT_NEAR(lnccGpu(p, patchSize, true), reference, g_tolerance) << "through an identity transformer";
        }
        // The original pair stays in use through the reference, and pairOf() takes ownership,
        // hence the copy of the fixed image. The value has to move by more than 10 · 1e-4 = 1e-3.
        ImagePair const wrong = pairOf(copyOf(*p.fixed), shifted(*p.moving, {1, 0, 0}));
        EXPECT_GT(std::abs(lnccCpu(wrong, patchSize) - reference), 10 * g_tolerance) << "a one-pixel shift passes";
      }
    }
  }

  // Volumes are compared with lnccReference() rather than with the CPU measure. The four cases
  // vary the patch size, the sign handling and the weighting, while the two volumes stay the same
  // and are shared by all cases.
  TEST_F(PatchMeasureGl, LnccOfVolumesFollowsTheDocumentedStatisticAndCatchesAOnePixelShift)
  {
    struct Case
    {
      char const* name;
      int patchSize;
      bool absCorr;
      bool weighting;
    };
    Case const cases[] = {
        {"signed, spread-weighted, patch 1", 1, false, true},
        {"signed, spread-weighted, patch 2", 2, false, true},
        {"absolute, spread-weighted, patch 2", 2, true, true},
        {"signed, uniform weights, patch 2", 2, false, false},
    };
    auto fixed = smoothImage<float>({20, 18, 12}, 1.0, 7);
    auto moving = smoothImage<float>({20, 18, 12}, 1.0, 8);
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      double const reference = lnccReference(*fixed->mem(), *moving->mem(), c.patchSize, c.absCorr, c.weighting);
      SimilarityMeasureLNCC_GL gpu(fixed.get(), moving.get());
      // The second argument switches the spread weighting and the third the absolute correlation,
      // which is the reverse of the order in which lnccReference() takes them.
      gpu.setPatchSize(c.patchSize, c.weighting ? 1 : 0, c.absCorr ? 1 : 0);
      EXPECT_NEAR(gpu.compute(nullptr), reference, g_tolerance);
      // The shift runs along z, the axis that the two-dimensional test cannot cover. Both values
      // come from the reference function, so this judges the test data and the tolerance, not the
      // shader.
      auto wrong = shifted(*moving, {0, 0, 1});
      EXPECT_GT(std::abs(lnccReference(*fixed->mem(), *wrong->mem(), c.patchSize, c.absCorr, c.weighting) - reference),
                10 * g_tolerance);
    }
  }

  namespace
  {
    /// What decides a 3-D LNCC map besides the two images: the moving position of each fixed voxel (whole voxels),
    /// masks and weight images, each of which may be absent.
    struct VolumeLnccSetting
    {
      // Added to a fixed voxel index to get the moving one: with an offset of (2, 0, 1), fixed
      // voxel (3, 4, 5) reads moving voxel (5, 4, 6). Zero means that both volumes share one grid.
      Eigen::Vector3i movingOffset = Eigen::Vector3i::Zero();
      // An empty function means no mask, and an empty weight function a factor of 1. Each function
      // takes the voxel index of its own image, so the moving ones are called with the offset
      // already added.
      std::function<bool(int, int, int)> fixedMask;
      std::function<bool(int, int, int)> movingMask;
      std::function<double(int, int, int)> fixedWeight;
      std::function<double(int, int, int)> movingWeight;
    };

    /// The per-voxel (ncc, w) map of the 3-D LNCC shaders, each patch summed plainly over its voxels in double
    /// precision: a voxel takes part when it is inside the fixed mask, its moving position inside the moving image and
    /// its mask, with a moving value other than 0; the centre must overlap, be non-zero and have its whole cube inside.
    std::vector<Eigen::Vector2d> volumeLnccMap(MemImage const& fixed, MemImage const& moving, int p,
                                               VolumeLnccSetting const& s)
    {
      Eigen::Vector3i const size = fixed.descriptor().size();
      Eigen::Vector3i const movingSize = moving.descriptor().size();
      // Half-open test on all three axes: index 0 is inside, index n is not.
      auto const inside = [](Eigen::Vector3i const& q, Eigen::Vector3i const& n)
      { return (q.array() >= 0).all() && (q.array() < n.array()).all(); };
      // Tells whether one voxel of a cube enters the sums and fetches its two values. b and a mean
      // something only when it returns true. A fixed value of 0 is accepted here; it matters only
      // at the centre of a patch.
      auto const takesPart = [&](Eigen::Vector3i const& q, double& b, double& a)
      {
        Eigen::Vector3i const m = q + s.movingOffset;
        if (!inside(q, size) || (s.fixedMask && !s.fixedMask(q.x(), q.y(), q.z())) || !inside(m, movingSize) ||
            (s.movingMask && !s.movingMask(m.x(), m.y(), m.z())))
          return false;
        b = fixed.valueDouble(q.x(), q.y(), q.z(), 0);
        a = moving.valueDouble(m.x(), m.y(), m.z(), 0);
        return a != 0.0;
      };
      // The division is done in integers before the cast. For p = 2 the cube has 5 · 5 · 5 = 125
      // voxels and 125 / 2 gives 62, so a patch needs at least 63 taking part.
      double const needed = static_cast<double>(((2 * p + 1) * (2 * p + 1) * (2 * p + 1)) / 2);
      // Starts as all zeros, and voxels that are skipped below stay that way. A weight of 0
      // therefore marks a voxel that was left out, which the comparison in the test relies on.
      std::vector<Eigen::Vector2d> map(static_cast<std::size_t>(size.prod()), Eigen::Vector2d::Zero());
      // Centres closer than p to a face are never visited, since their cube would stick out. For
      // 18 × 16 × 11 voxels and p = 2 this leaves 14 · 12 · 7 = 1176 candidates.
      for (int z = p; z < size.z() - p; ++z)
        for (int y = p; y < size.y() - p; ++y)
          for (int x = p; x < size.x() - p; ++x)
          {
            Eigen::Vector3i const centre(x, y, z);
            // The centre is held to a different rule than its neighbours: its moving position must
            // lie inside the moving image, but a moving mask or a moving value of 0 there does not
            // drop the patch. It only keeps that one voxel out of the sums.
            bool const overlaps = (!s.fixedMask || s.fixedMask(x, y, z)) && inside(centre + s.movingOffset, movingSize);
            if (!overlaps || fixed.valueDouble(x, y, z, 0) == 0.0)
              continue;
            double sb = 0, sa = 0, sbb = 0, saa = 0, sba = 0, n = 0;
            for (int dz = -p; dz <= p; ++dz)
              for (int dy = -p; dy <= p; ++dy)
                for (int dx = -p; dx <= p; ++dx)
                {
                  double b = 0.0;
                  double a = 0.0;
                  if (!takesPart(centre + Eigen::Vector3i(dx, dy, dz), b, a))
                    continue;
                  sb += b;
                  sa += a;
                  sbb += b * b;
                  saa += a * a;
                  sba += b * a;
                  n += 1.0;
                }
            // Strictly more than half of the cube is required: for p = 2 a patch with 62 voxels is
            // dropped and one with 63 is kept.
            if (!(n > needed))
              continue;
            // Sum of squared deviations from the mean, not divided by n. For the values 1, 2, 3 it
            // is 14 - 6 · 6 / 3 = 2. The missing factor cancels in the correlation, but it does
            // scale the weight.
            double const vb = sbb - sb * sb / n;
            double const va = saa - sa * sa / n;
            // Drops patches that are flat in either image, relative to their own sum of squares so
            // that the image's scale does not matter. It also keeps the division by the root of vb
            // · va away from zero, and the negated form rejects NaN as well.
            if (!(vb > 1e-5 * sbb) || !(va > 1e-5 * saa))
              continue;
            Eigen::Vector3i const m = centre + s.movingOffset;
            // The weight grows with the spread of the moving image only. The weight images then
            // multiply it, each read at its own image's voxel. The overlap test above guarantees
            // that m is a valid index there.
            double w = std::sqrt(va);
            if (s.fixedWeight)
              w *= s.fixedWeight(x, y, z);
            if (s.movingWeight)
              w *= s.movingWeight(m.x(), m.y(), m.z());
            // x runs fastest, then y, then z: in an 18 × 16 × 11 volume, voxel (1, 2, 3) lands at
            // (3 · 16 + 2) · 18 + 1 = 901. The clamp removes rounding that would push a perfect
            // correlation just past ±1.
            map[static_cast<std::size_t>((z * size.y() + y) * size.x() + x)] = {
                std::clamp((sba - sb * sa / n) / std::sqrt(vb * va), -1.0, 1.0), w};
          }
      return map;
    }
  } // namespace

  // Compares the GPU map with volumeLnccMap() voxel by voxel, then the single value of the measure
  // with the weighted mean of the expected map. The four cases add one influence at a time:
  // nothing, masks, weight images, and a pose.
  TEST_F(PatchMeasureGl, LnccVolumeMapsMatchThePatchLoopPerVoxelThroughPosesMasksAndWeights)
  {
    // The volumes are sampled once per voxel and summed by box passes; every voxel of the map must be the patch
    // loop's, including which voxels are left out.
    struct Case
    {
      char const* name = "";
      VolumeLnccSetting setting;
      /// With a value: a moving volume larger than the fixed one, its pose moved by these whole millimetres.
      std::optional<Eigen::Vector3d> poseShiftMm;
    };
    // Integer division makes blocks of 3 × 4 × 2 voxels, and a block is masked out when its
    // indices add up to a multiple of 3. Voxel (0,0,0) is out with sum 0, and (3,0,0) is in with
    // sum 1.
    auto const blocks = [](int x, int y, int z) { return (x / 3 + y / 4 + z / 2) % 3 != 0; };
    std::vector<Case> cases(4);
    cases[0].name = "one grid";
    cases[1].name = "masks on both";
    cases[1].setting.fixedMask = [](int x, int y, int) { return x + y > 6; };
    cases[1].setting.movingMask = blocks;
    cases[2].name = "weight images on both";
    cases[2].setting.fixedWeight = [](int x, int, int z) { return 0.5 + 0.1 * x + 0.05 * z; };
    // The rows with y < 4 get a weight of exactly 0 while their correlation is still computed. The
    // map must then show a zero weight next to a non-zero correlation.
    cases[2].setting.movingWeight = [](int, int y, int) { return y < 4 ? 0.0 : 1.0 + 0.2 * y; };
    cases[3].name = "a pose of whole voxels";
    cases[3].poseShiftMm = Eigen::Vector3d(1.0, -2.0, 1.0);
    Eigen::Vector3i const size(18, 16, 11);
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      VolumeLnccSetting s = c.setting;
      // Only the pose case enlarges the moving volume, which leaves room for it to be displaced
      // against the fixed one.
      bool const larger = c.poseShiftMm.has_value();
      Eigen::Vector3i const movingSize = larger ? Eigen::Vector3i(size + Eigen::Vector3i(6, 6, 4)) : size;
      auto fixed = smoothImage<float>(size, 1.0, 42);
      // Zeros in the moving volume keep their voxels out of the patches.
      auto moving = makeImage<float>(movingSize.x(), movingSize.y(), movingSize.z(),
                                     [](int x, int y, int z)
                                     { return (x * 5 + y * 3 + z) % 13 == 0 ? 0.0 : 0.1 + smoothPattern(y, z, x); });
      if (s.fixedMask)
        fixed->setMask(explicitMask(size, s.fixedMask));
      if (s.movingMask)
        moving->setMask(explicitMask(movingSize, s.movingMask));
      // Gives null when there is no weight function, and setWeights() then receives null for that
      // side. The images are kept in local variables because the measure is handed plain pointers
      // to them.
      auto toImage = [](Eigen::Vector3i const& n, std::function<double(int, int, int)> const& f)
      { return f ? makeImage<float>(n.x(), n.y(), n.z(), f) : nullptr; };
      auto fixedWeights = toImage(size, s.fixedWeight);
      auto movingWeights = toImage(movingSize, s.movingWeight);
      if (larger)
      {
        moving->setMatrix(poseMatrix(0.0, *c.poseShiftMm));
        // Maps a fixed voxel index to world coordinates and from there to a moving voxel index.
        // The offset is read off this matrix instead of being worked out by hand from the shift
        // and the two sizes.
        Eigen::Matrix4d const fixedToMoving = moving->worldToPixelMatrix() * fixed->pixelToWorldMatrix();
        // The patch loop knows only whole-voxel offsets. A rotation, a scaling or a fractional
        // shift would make the shader interpolate, and the two maps could no longer be compared,
        // so the case stops here.
        ASSERT_TRUE((fixedToMoving.topLeftCorner<3, 3>().isIdentity(1e-12)));
        Eigen::Vector3d const offset = fixedToMoving.block<3, 1>(0, 3);
        ASSERT_TRUE(offset.isApprox(offset.array().round().matrix(), 1e-12)) << "whole voxels";
        s.movingOffset = offset.array().round().cast<int>();
        // A zero offset would silently turn this case into a repeat of the first one.
        ASSERT_FALSE(s.movingOffset.isZero());
      }
      ImageTransformer const transformer(fixed.get(), moving.get());

      SimilarityMeasureLNCC_GL gpu(fixed.get(), moving.get());
      int const p = 2;
      gpu.setPatchSize(p, 1, 0);
      gpu.setWeights(fixedWeights.get(), movingWeights.get());
      // Null stands for a shared grid. Only the pose case hands over the transformer, which was
      // built after the moving volume had received its matrix.
      std::unique_ptr<SharedImage> map = gpu.computePerPixel(larger ? &transformer : nullptr);
      ASSERT_TRUE(map);
      std::vector<Eigen::Vector2d> const expected = volumeLnccMap(*fixed->mem(), *moving->mem(), p, s);
      double weighted = 0.0;
      double weights = 0.0;
      int evaluated = 0;
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            Eigen::Vector2d const e = expected[static_cast<std::size_t>((z * size.y() + y) * size.x() + x)];
            double const ncc = map->mem()->valueDouble(x, y, z, 0);
            double const w = map->mem()->valueDouble(x, y, z, 1);
            // Zero is compared exactly, because it separates voxels that were left out from those
            // with a small weight. It is an assertion, so the first mismatch ends the test instead
            // of flooding the log.
            ASSERT_EQ(w == 0.0, e.y() == 0.0) << x << "," << y << "," << z;
            EXPECT_NEAR(ncc, e.x(), 1e-4) << x << "," << y << "," << z;
            // The tolerance is absolute for small weights and relative for large ones: an expected
            // weight of 9 allows a deviation of 1e-4 · 10 = 1e-3.
            EXPECT_NEAR(w, e.y(), 1e-4 * (1.0 + e.y())) << x << "," << y << "," << z;
            weighted += e.x() * e.y();
            weights += e.y();
            evaluated += e.y() != 0.0 ? 1 : 0;
          }
      // Two maps that are empty almost everywhere would agree trivially, so the case must keep
      // enough voxels after masks, zeros and borders.
      EXPECT_GT(evaluated, 100) << "too few voxels evaluated to tell";
      // The expected value comes from the patch loop's map and not from the GPU's, so an error
      // shared by the shader's map and its reduction cannot hide. The same number has to come out
      // of compute(), which is called separately.
      EXPECT_NEAR(gpu.perPixelComputationValue(), weighted / weights, g_tolerance) << "the value of the map";
      EXPECT_NEAR(gpu.compute(larger ? &transformer : nullptr), weighted / weights, g_tolerance);
    }
  }

  // Uses the exact ends of the correlation range, where no reference implementation is needed.
  // First the default settings are tested, then the absolute mode on the same inverted pair.
  TEST_F(PatchMeasureGl, LnccGivesOneForIdenticalImagesAndMinusOneForInvertedOnesUnlessAbsolute)
  {
    for (int slices : {1, 9})
    {
      SCOPED_TRACE(slices == 1 ? "2-D" : "3-D");
      auto a = makeImage<unsigned char>(
          24, 22, slices, [](int x, int y, int z) { return 20.0 + 200.0 * smoothPattern(x, y, z) / 1.2; });
      auto same = copyOf(*a);
      // Built from the stored bytes and not from the pattern, so 255 - v is an exact integer (20
      // becomes 235). The images are then related by a line of slope -1, and rounding cannot
      // disturb the correlation.
      auto inverted = makeImage<unsigned char>(
          24, 22, slices, [&](int x, int y, int z) { return 255.0 - a->mem()->valueDouble(x, y, z); });
      SimilarityMeasureLNCC_GL identical(a.get(), same.get());
      EXPECT_NEAR(identical.compute(nullptr), 1.0, 1e-5);
      SimilarityMeasureLNCC_GL negative(a.get(), inverted.get());
      EXPECT_NEAR(negative.compute(nullptr), -1.0, 1e-5) << "the signed correlation is the default";
      // The third argument turns on the absolute value, which maps -1 to 1. A patch size of 3
      // needs 7 voxels along each axis, so the 9 slices still leave three layers of centres.
      negative.setPatchSize(3, 1, 1);
      EXPECT_NEAR(negative.compute(nullptr), 1.0, 1e-5);
    }
  }

  // The multi-channel image may be either the fixed or the moving one, and the GPU measure has to
  // find out which. Both roles are run on images and on volumes against the CPU measure, directly
  // and through an identity transformer.
  TEST_F(PatchMeasureGl, Lc2AgreesWithTheCpuInEitherRoleOnImagesAndVolumesAndCatchesAOnePixelShift)
  {
    struct Case
    {
      char const* name;
      Eigen::Vector3i size;
      int patchSize;
      bool multiChannelIsFixed;
    };
    Case const cases[] = {
        {"2-D, multi-channel moving, patch 3", {40, 34, 1}, 3, false},
        {"2-D, multi-channel fixed, patch 2", {37, 35, 1}, 2, true},
        {"3-D, multi-channel moving, patch 2", {20, 18, 12}, 2, false},
        {"3-D, multi-channel fixed, patch 1", {18, 16, 10}, 1, true},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto multi = intensityAndGradient(c.size, 9);
      // The second argument sets how far the image departs from a combination of the channels:
      // with 0.0, as in the next test, LC2 comes out close to 1, while 0.3 puts it well below.
      auto us = ultrasoundLike(*multi, 0.3, 10);
      // The measures get plain pointers in the role the case asks for. Ownership stays with multi
      // and us, which therefore outlive them.
      SharedImage* fixed = c.multiChannelIsFixed ? multi.get() : us.get();
      SharedImage* moving = c.multiChannelIsFixed ? us.get() : multi.get();
      SimilarityMeasureLC2_CPU cpu(fixed, moving);
      cpu.setPatchSize(c.patchSize);
      double const reference = cpu.compute(nullptr);
      // Keeps the reference away from both ends of the range, where a result of 0 or a saturated 1
      // could look like agreement.
      ASSERT_GT(reference, 0.05);
      ASSERT_LT(reference, 0.95);
      SimilarityMeasureLC2_GPU gpu(fixed, moving);
      gpu.setPatchSize(c.patchSize);
      // The define has to appear exactly when the moving image has the channels, as the shader is
      // built differently for the two roles.
      EXPECT_EQ(gpu.definitions().find("MULTICHANNEL_IS_MOVING") != std::string::npos, !c.multiChannelIsFixed);
      EXPECT_NEAR(gpu.compute(nullptr), reference, g_tolerance);
      ImageTransformer const transformer(fixed, moving);
      EXPECT_NEAR(gpu.compute(&transformer), reference, g_tolerance) << "through an identity transformer";

      // The single-channel image is shifted in both roles, so it becomes the fixed or the moving
      // one as the case demands.
      auto wrongUs = shifted(*us, {1, 0, 0});
      SimilarityMeasureLC2_CPU wrong(c.multiChannelIsFixed ? multi.get() : wrongUs.get(),
                                     c.multiChannelIsFixed ? wrongUs.get() : multi.get());
      wrong.setPatchSize(c.patchSize);
      EXPECT_GT(std::abs(wrong.compute(nullptr) - reference), 10 * g_tolerance) << "a one-pixel shift passes";
    }
  }

  // An exact combination of the channels gives LC2 its upper end. Both devices are held to that
  // known value, so an error they share would show up here and not in the comparison test.
  TEST_F(PatchMeasureGl, Lc2GivesOneWhereTheSingleChannelImageIsALinearCombination)
  {
    for (int slices : {1, 8})
    {
      SCOPED_TRACE(slices == 1 ? "2-D" : "3-D");
      auto multi = intensityAndGradient({22, 20, slices}, 11);
      auto us = ultrasoundLike(*multi, 0.0, 12);
      SimilarityMeasureLC2_GPU gpu(us.get(), multi.get());
      // The slow bias is not a combination of the channels; within a patch it is nearly constant.
      EXPECT_NEAR(gpu.compute(nullptr), 1.0, 2e-3);
      SimilarityMeasureLC2_CPU cpu(us.get(), multi.get());
      EXPECT_NEAR(cpu.compute(nullptr), 1.0, 2e-3);
    }
  }

  TEST_F(PatchMeasureGl, Lc2OfTwoSingleChannelImagesIsAnErrorBeforeAnyRendering)
  {
    auto a = smoothImage<float>({12, 10, 1}, 1.0, 13);
    auto b = smoothImage<float>({12, 10, 1}, 1.0, 14);
    SimilarityMeasureLC2_GPU gpu(a.get(), b.get());
    // Opened after the measure is constructed, so it records only what compute() reports.
    Log::ScopedCapture capture;
    EXPECT_THROW(
        {
          try
          {
            // The inner try checks the text and the throw below passes the exception on.
            // EXPECT_THROW alone would check only the type.
            gpu.compute(nullptr);
          }
          catch (std::runtime_error const& error)
          {
            EXPECT_STREQ(error.what(), "LC2 requires a multi-channel image!");
            throw;
          }
        },
        std::runtime_error);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "LC2 requires a multi-channel image!"));
    // The per-pixel buffer is still missing, which shows that the error came before a render
    // target was set up.
    EXPECT_EQ(gpu.perPixelBuffer(), nullptr);
  }

  // Covers one, two and four channels and both dimensions. Patch size 0 is the smallest window, 2
  // · 0 + 1 = 1 voxel wide.
  TEST_F(PatchMeasureGl, SsimAgreesWithTheCpuOnImagesOfSeveralChannelsAndOnVolumesAndCatchesAOnePixelShift)
  {
    struct Case
    {
      char const* name;
      Eigen::Vector3i size;
      int channels;
      int patchSize;
    };
    Case const cases[] = {
        {"2-D, one channel, patch 3", {36, 30, 1}, 1, 3},   {"2-D, two channels, patch 2", {30, 28, 1}, 2, 2},
        {"2-D, four channels, patch 1", {26, 24, 1}, 4, 1}, {"3-D, one channel, patch 2", {18, 16, 10}, 1, 2},
        {"3-D, one channel, patch 0", {14, 12, 6}, 1, 0},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Seeded inside the loop, so each case draws the same noise no matter which cases ran before
      // it.
      std::mt19937 random(15);
      std::uniform_real_distribution<double> noise(-0.1, 0.1);
      // Offsetting x by the channel index gives each channel different content. A shader that read
      // one channel several times would miss the reference.
      auto a =
          makeChannels(c.size, c.channels, [&](int x, int y, int z, int ch) { return smoothPattern(x + ch, y, z); });
      auto b =
          makeChannels(c.size, c.channels,
                       [&](int x, int y, int z, int ch) { return 0.8 * smoothPattern(x + ch, y, z) + noise(random); });
      SimilarityMeasureSSIM_CPU cpu(a.get(), b.get());
      cpu.setPatchSize(c.patchSize);
      double const reference = cpu.compute(nullptr);
      SimilarityMeasureSSIM_GL gpu(a.get(), b.get());
      gpu.setPatchSize(c.patchSize);
      unsigned long count = 0;
      EXPECT_NEAR(gpu.compute(nullptr, &count), reference, g_tolerance);
      // SSIM counts every element of the fixed image here, borders included, whereas LNCC leaves
      // out centres whose patch sticks out.
      EXPECT_EQ(count, a->descriptor().numberOfElements());
      ImageTransformer const transformer(a.get(), b.get());
      EXPECT_NEAR(gpu.compute(&transformer), reference, g_tolerance) << "through an identity transformer";

      auto wrong = shifted(*b, {1, 0, 0});
      SimilarityMeasureSSIM_CPU shiftedCpu(a.get(), wrong.get());
      shiftedCpu.setPatchSize(c.patchSize);
      EXPECT_GT(std::abs(shiftedCpu.compute(nullptr) - reference), 10 * g_tolerance) << "a one-pixel shift passes";
    }
  }

  TEST_F(PatchMeasureGl, SsimAgreesWithTheCpuOnIntegerImagesInTwoAndThreeDimensions)
  {
    // Integer images enter both devices on 0 … 1 of their type; a shader in stored units misses by far more than
    // the tolerance.
    for (int slices : {1, 8})
    {
      SCOPED_TRACE(slices);
      Eigen::Vector3i const size(18, 16, slices);
      auto bytes = smoothImage<unsigned char>(size, 200.0, 41);
      auto shorts = makeImage<unsigned short>(
          size.x(), size.y(), size.z(), [](int x, int y, int z) { return 40000.0 * smoothPattern(y, x, z) / 1.2; });
      auto otherBytes = smoothImage<unsigned char>(size, 170.0, 42);
      // One pair shares a pixel type and the other mixes bytes with shorts. In the mixed pair each
      // image needs the range of its own type, so a single common factor would fail.
      std::pair<SharedImage*, SharedImage*> const pairs[] = {{bytes.get(), otherBytes.get()},
                                                             {bytes.get(), shorts.get()}};
      for (auto const& [a, b] : pairs)
      {
        SimilarityMeasureSSIM_CPU cpu(a, b);
        cpu.setPatchSize(2);
        double const reference = cpu.compute(nullptr);
        SimilarityMeasureSSIM_GL gpu(a, b);
        gpu.setPatchSize(2);
        EXPECT_NEAR(gpu.compute(nullptr), reference, g_tolerance);
      }
    }
  }

  // Windows cut off at the border hold fewer elements. Identical images must still score 1 there,
  // so any border pixel that is normalised by the full window size would pull the mean down.
  TEST_F(PatchMeasureGl, SsimOfIdenticalImagesIsOneAlsoAtTheBorders)
  {
    for (int slices : {1, 7})
    {
      auto a = smoothImage<float>({16, 14, slices}, 1.0, 16);
      auto same = copyOf(*a);
      SimilarityMeasureSSIM_GL gpu(a.get(), same.get());
      EXPECT_NEAR(gpu.compute(nullptr), 1.0, 1e-5);
    }
  }

  // Runs the three measures on one 2-D and one 3-D pair. For each it checks the geometry of the
  // returned map and that its contents fit the value compute() gives for the same pair.
  TEST_F(PatchMeasureGl, PerPixelMapsHaveTheDocumentedGeometryAndAverageToTheValue)
  {
    auto multi2 = intensityAndGradient({26, 22, 1}, 17);
    auto us2 = ultrasoundLike(*multi2, 0.3, 18);
    auto multi3 = intensityAndGradient({16, 14, 9}, 19);
    auto us3 = ultrasoundLike(*multi3, 0.3, 20);
    // Uneven spacings make it visible whether a map copies the fixed image's spacing, as the LC2
    // map does, or keeps the default of 1, as the LNCC map does.
    us2->mem()->setSpacing({0.5, 0.7, 1.0}, true);
    us3->mem()->setSpacing({0.5, 0.7, 0.9}, true);

    /// Σ map0 · map1 / Σ map1 over the map: the value the reduction forms from the same terms.
    auto const average = [](SharedImage& map)
    {
      MemImage const& m = *map.mem();
      double weighted = 0.0;
      double weights = 0.0;
      for (int z = 0; z < m.slices(); ++z)
        for (int y = 0; y < m.height(); ++y)
          for (int x = 0; x < m.width(); ++x)
          {
            weighted += m.valueDouble(x, y, z, 0) * m.valueDouble(x, y, z, 1);
            weights += m.valueDouble(x, y, z, 1);
          }
      return weights > 0.0 ? weighted / weights : 0.0;
    };

    // The single-channel image is the fixed one in both pairs, so the LC2 map, which takes over
    // the fixed image's channel count, has one channel.
    for (auto [fixed, moving] : {std::pair{us2.get(), multi2.get()}, std::pair{us3.get(), multi3.get()}})
    {
      SCOPED_TRACE(fixed->descriptor().slices == 1 ? "2-D" : "3-D");
      ImageDescriptor const& d = fixed->descriptor();
      {
        SimilarityMeasureLC2_GPU lc2(fixed, moving);
        double const value = lc2.compute(nullptr);
        std::unique_ptr<SharedImage> map = lc2.computePerPixel(nullptr);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->descriptor().size(), d.size());
        EXPECT_EQ(map->descriptor().channels, d.channels);
        EXPECT_EQ(map->descriptor().pixelType, PixelType::Float);
        EXPECT_TRUE(map->descriptor().spacing.isApprox(d.spacing));
        EXPECT_TRUE(map->descriptor().isMetric);
        // After computePerPixel() has handed the map to the caller, the measure holds no buffer of
        // its own any more.
        EXPECT_EQ(lc2.perPixelBuffer(), nullptr);
        // A one-channel map keeps the local LC2 only: compare it with the host's local values.
        auto combined = LC2::createLC2Aux(*dynamic_cast<TypedImage<float> const*>(moving->mem()),
                                          *dynamic_cast<TypedImage<float> const*>(fixed->mem()));
        // Two channels: the local LC2 in the first and its weight in the second. The patch size of
        // 3 passed below must equal the GPU measure's default, as no patch size is set on it.
        auto local = TypedImage<float>::create(d.width, d.height, d.slices, 2);
        EXPECT_NEAR(LC2::compute(3, combined.get(), nullptr, local.get()), value, g_tolerance);
        // Collects the largest deviation to give one message per volume. The limit of 1e-3 is
        // wider than g_tolerance because single patches do not benefit from averaging.
        double worst = 0.0;
        for (int z = 0; z < d.slices; ++z)
          for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x)
              worst = std::max(worst, std::abs(map->mem()->valueDouble(x, y, z, 0) - local->value(x, y, z, 0)));
        EXPECT_LT(worst, 1e-3) << "single patches in single precision";
        SharedImage target(map->descriptor());
        // The target exists only as a descriptor so far; it is brought to the GL side before
        // compute() is asked to render into it.
        target.syncGl();
        EXPECT_EQ(lc2.compute(nullptr, nullptr, &target), 0.0) << "the per-pixel path returns 0";
      }
      {
        SimilarityMeasureLNCC_GL lncc(fixed, moving);
        double const value = lncc.compute(nullptr);
        std::unique_ptr<SharedImage> map = lncc.computePerPixel(nullptr);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->descriptor().size(), d.size());
        EXPECT_EQ(map->descriptor().channels, 2);
        EXPECT_EQ(map->descriptor().pixelType, PixelType::Float);
        EXPECT_TRUE(map->descriptor().spacing.isApprox(Eigen::Vector3d::Ones())) << "the default spacing";
        // Unlike the one-channel LC2 map, this one carries its weights in the second channel, so
        // the value can be rebuilt from the map alone.
        EXPECT_NEAR(average(*map), value, g_tolerance);
        EXPECT_EQ(lncc.perPixelBuffer(), nullptr);
      }
      {
        SimilarityMeasureSSIM_GL ssim(fixed, moving);
        double const value = ssim.compute(nullptr);
        std::unique_ptr<SharedImage> map = ssim.computePerPixel(nullptr);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->descriptor().size(), d.size());
        EXPECT_EQ(map->descriptor().channels, 2);
        EXPECT_NEAR(average(*map), value, g_tolerance);
      }
    }
  }

  TEST_F(PatchMeasureGl, LnccPerPixelMapMatchesTheCpuMapPixelByPixel)
  {
    auto a = smoothImage<float>({30, 26, 1}, 1.0, 21);
    auto b = smoothImage<float>({30, 26, 1}, 1.0, 22);
    SimilarityMeasureLNCC_CPU cpu(a.get(), b.get());
    cpu.setPatchSize(2, 1, 0);
    // Has to be switched on before compute(), or there is no per-pixel image to read afterwards.
    cpu.setComputePerPixel(true);
    cpu.compute(nullptr);
    SimilarityMeasureLNCC_GL gpu(a.get(), b.get());
    gpu.setPatchSize(2, 1, 0);
    std::unique_ptr<SharedImage> map = gpu.computePerPixel(nullptr);
    ASSERT_TRUE(map && cpu.perPixelImage());
    // perPixelImage() returns a pointer to const, while mem() is called on a non-const image. The
    // cast serves that access only, and the pixels are just read.
    MemImage const& expected = *const_cast<SharedImage*>(cpu.perPixelImage())->mem();
    // One patch in single precision: correlations to ~1e-5, weights relative to their size.
    for (int y = 0; y < 26; ++y)
      for (int x = 0; x < 30; ++x)
      {
        EXPECT_NEAR(map->mem()->valueDouble(x, y, 0, 0), expected.valueDouble(x, y, 0, 0), 1e-4) << x << "," << y;
        // Weights must be exactly 0 on a border two pixels wide, where the patch would stick out,
        // and non-zero everywhere else. With a width of 30 the last valid column is 27, and with a
        // height of 26 the last valid row is 23.
        EXPECT_EQ(map->mem()->valueDouble(x, y, 0, 1) == 0.0, x < 2 || y < 2 || x >= 28 || y >= 24);
      }
  }

  // Each measure gets its own comparison: LNCC against zeroed pixels, SSIM against its CPU twin
  // with the same masks, and LC2 against the host computation given a mask image.
  TEST_F(PatchMeasureGl, MasksKeepPixelsOutOfThePatchesAsZerosDoOnTheCpu)
  {
    // LNCC: a moving mask acts like zeros of image 2 on the CPU; the moving position stays evaluated.
    auto a = smoothImage<float>({32, 28, 1}, 1.0, 23);
    auto b = smoothImage<float>({32, 28, 1}, 1.0, 24);
    // Combines scattered pixels with a solid corner: (0,0) is out because 0 is a multiple of 7,
    // and (21,0) is out as part of the corner. Patches therefore lose some of their pixels or
    // nearly all of them.
    auto const outside = [](int x, int y, int) { return (x * 3 + y) % 7 == 0 || (x > 20 && y < 9); };
    auto zeroed = makeImage<float>(
        32, 28, 1, [&](int x, int y, int z) { return outside(x, y, z) ? 0.0 : b->mem()->valueDouble(x, y, 0); });
    double const reference = lnccCpu(pairOf(copyOf(*a), std::move(zeroed)), 3);
    // explicitMask() takes the pixels to keep, so the condition is inverted. The zeroed copy was
    // made from b beforehand.
    b->setMask(explicitMask({32, 28, 1}, [&](int x, int y, int z) { return !outside(x, y, z); }));
    SimilarityMeasureLNCC_GL gpu(a.get(), b.get());
    gpu.setPatchSize(3, 1, 0);
    EXPECT_NEAR(gpu.compute(nullptr), reference, g_tolerance);
    // Switched off on the same instance, with the mask still attached to the image, so the next
    // compute() has to leave the mask aside.
    gpu.enableImage2Mask(false);
    EXPECT_NEAR(gpu.compute(nullptr), lnccCpu(pairOf(copyOf(*a), copyOf(*b)), 3), g_tolerance) << "switched off";

    // SSIM: masks on both images skip the masked elements as on the CPU.
    auto c = smoothImage<float>({24, 20, 1}, 1.0, 25);
    auto d = smoothImage<float>({24, 20, 1}, 1.0, 26);
    c->setMask(explicitMask({24, 20, 1}, [](int x, int, int) { return x > 5; }));
    d->setMask(explicitMask({24, 20, 1}, [](int, int y, int) { return y < 15; }));
    SimilarityMeasureSSIM_CPU ssimCpu(c.get(), d.get());
    SimilarityMeasureSSIM_GL ssimGpu(c.get(), d.get());
    unsigned long count = 0;
    EXPECT_NEAR(ssimGpu.compute(nullptr, &count), ssimCpu.compute(nullptr), g_tolerance);
    // The first mask keeps the columns 6 to 23, which are 18, and the second the rows 0 to 14,
    // which are 15. Only elements inside both masks count, giving 270.
    EXPECT_EQ(count, 18u * 15u);

    // LC2: a fixed mask acts like the host computation's mask.
    auto multi = intensityAndGradient({30, 26, 1}, 27);
    auto us = ultrasoundLike(*multi, 0.3, 28);
    auto inside = [](int x, int y, int) { return x + y > 12 && x < 25; };
    us->setMask(explicitMask({30, 26, 1}, inside));
    auto combined = LC2::createLC2Aux(*dynamic_cast<TypedImage<float> const*>(multi->mem()),
                                      *dynamic_cast<TypedImage<float> const*>(us->mem()));
    // The same region as the measure's mask, as a byte image with 1 for inside, since the host
    // function takes an image and not a mask object.
    auto maskImage = makeImage<unsigned char>(30, 26, 1, [&](int x, int y, int z) { return inside(x, y, z) ? 1 : 0; });
    SimilarityMeasureLC2_GPU lc2(us.get(), multi.get());
    EXPECT_NEAR(lc2.compute(nullptr), LC2::compute(3, combined.get(), maskImage->mem()), g_tolerance);
  }

  // Checks two things about weight images: the value they give, compared with a sum formed by hand
  // from unweighted maps, and that the program is marked for a rebuild only when the set of
  // weights changes, not their content.
  TEST_F(PatchMeasureGl, WeightImagesScaleEachPatchAndRebuildTheProgramOnlyWhenOneAppearsOrGoes)
  {
    auto a = smoothImage<float>({28, 24, 1}, 1.0, 29);
    auto b = smoothImage<float>({28, 24, 1}, 1.0, 30);
    // Zero on the left half and rising on the right, from 1 + 0.1 · 14 = 2.4 at column 14. Both
    // the exclusion by a zero and the scaling by a factor are exercised.
    auto weights = makeImage<float>(28, 24, 1, [](int x, int, int) { return x < 14 ? 0.0 : 1.0 + 0.1 * x; });
    auto otherWeights = copyOf(*weights);

    SimilarityMeasureLNCC_GL lncc(a.get(), b.get());
    // Taken before the weights are set, so its second channel holds the plain patch weights. The
    // loop below multiplies them by the weight image itself.
    std::unique_ptr<SharedImage> map = lncc.computePerPixel(nullptr);
    double weighted = 0.0;
    double sum = 0.0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 28; ++x)
      {
        double const w = map->mem()->valueDouble(x, y, 0, 1) * weights->mem()->valueDouble(x, y, 0);
        weighted += map->mem()->valueDouble(x, y, 0, 0) * w;
        sum += w;
      }
    lncc.setWeights(weights.get(), nullptr);
    EXPECT_NE(lncc.definitions().find("#define HAS_WEIGHTS1\n"), std::string::npos);
    EXPECT_NEAR(lncc.compute(nullptr), weighted / sum, g_tolerance);

    // Another weight image in the same place keeps the program; taking it away rebuilds it.
    auto* program = const_cast<GL::ImageProgram*>(lncc.program());
    ASSERT_TRUE(program->isValid());
    lncc.setWeights(otherWeights.get(), nullptr);
    EXPECT_FALSE(program->needsRebuild());
    // Without a weight image the HAS_WEIGHTS1 define disappears, the definitions change, and the
    // program has to be built again.
    lncc.setWeights(nullptr, nullptr);
    EXPECT_TRUE(program->needsRebuild());
    EXPECT_EQ(lncc.definitions(), "#define PATCHBASED\n");

    // LC2: a moving weight image of zeros on the right half leaves the left half's patches.
    auto multi = intensityAndGradient({28, 24, 1}, 31);
    auto us = ultrasoundLike(*multi, 0.3, 32);
    // Belongs to the moving image this time. Both images share one grid, so a zero at moving
    // column 14 removes the patch centred on fixed column 14.
    auto half = makeImage<float>(28, 24, 1, [](int x, int, int) { return x < 14 ? 1.0 : 0.0; });
    SimilarityMeasureLC2_GPU lc2(us.get(), multi.get());
    std::unique_ptr<SharedImage> lc2Map = lc2.computePerPixel(nullptr);
    lc2.setWeights(nullptr, half.get());
    EXPECT_NE(lc2.definitions().find("#define HAS_WEIGHTS2\n"), std::string::npos);
    auto combined = LC2::createLC2Aux(*dynamic_cast<TypedImage<float> const*>(multi->mem()),
                                      *dynamic_cast<TypedImage<float> const*>(us->mem()));
    auto local = TypedImage<float>::create(28, 24, 1, 2);
    LC2::compute(3, combined.get(), nullptr, local.get());
    // The sums still hold the LNCC totals from above and have to start again from zero.
    weighted = 0.0;
    sum = 0.0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 14; ++x)
      {
        weighted += local->value(x, y, 0, 0) * local->value(x, y, 0, 1);
        sum += local->value(x, y, 0, 1);
      }
    EXPECT_NEAR(lc2.compute(nullptr), weighted / sum, g_tolerance);
  }

  // The count depends on the pose alone and includes pixels near the border whose patch is never
  // evaluated: the LNCC case expects all 16 rows, not just those a full patch fits into.
  TEST_F(PatchMeasureGl, OverlapCountsTheFixedPixelsThatTheMovingImageCovers)
  {
    auto a = smoothImage<float>({20, 16, 1}, 1.0, 33);
    auto b = smoothImage<float>({20, 16, 1}, 1.0, 34);
    // The moving image moved by five pixels along x: a quarter of the fixed columns are left uncovered.
    b->setMatrix(poseMatrix(0.0, {5.0, 0.0, 0.0}));
    ImageTransformer const transformer(a.get(), b.get());
    SimilarityMeasureLNCC_GL lncc(a.get(), b.get());
    unsigned long count = 0;
    lncc.compute(&transformer, &count);
    // Of the 20 columns, 20 - 5 = 15 are still covered, with 16 rows each, so 240 pixels.
    EXPECT_EQ(count, 15u * 16u);

    auto c = smoothImage<float>({12, 10, 6}, 1.0, 35);
    auto d = smoothImage<float>({12, 10, 6}, 1.0, 36);
    d->setMatrix(poseMatrix(0.0, {0.0, 0.0, 2.0}));
    ImageTransformer const volumeTransformer(c.get(), d.get());
    SimilarityMeasureLNCC_GL volume(c.get(), d.get());
    volume.compute(&volumeTransformer, &count);
    // A shift of 2 along z leaves 6 - 2 = 4 of the slices, 480 voxels in all. count still holds
    // the 240 from the first part, so compute() has to overwrite it and not add to it.
    EXPECT_EQ(count, 12u * 10u * 4u);
    SimilarityMeasureSSIM_GL ssim(c.get(), d.get());
    ssim.compute(&volumeTransformer, &count);
    EXPECT_EQ(count, 12u * 10u * 4u);
  }

  // The counterpart to the LNCC and LC2 weight test: SSIM accepts the images through the same
  // interface, but neither its defines nor its result may react to them.
  TEST_F(PatchMeasureGl, SsimStoresWeightImagesButKeepsItsProgramAndValue)
  {
    auto a = smoothImage<float>({16, 12, 1}, 1.0, 40);
    auto b = smoothImage<float>({16, 12, 1}, 1.0, 41);
    auto weights = makeImage<float>(16, 12, 1, [](int x, int, int) { return x < 8 ? 0.0 : 1.0; });
    SimilarityMeasureSSIM_GL ssim(a.get(), b.get());
    auto* program = const_cast<GL::ImageProgram*>(ssim.program());
    ASSERT_TRUE(program && program->isValid());
    double const unweighted = ssim.compute(nullptr);
    ssim.setWeights(weights.get(), weights.get());
    EXPECT_EQ(ssim.weights1(), weights.get());
    EXPECT_FALSE(program->needsRebuild()) << "the shaders read no weights";
    // Searching for the name without its number rules out the defines for both the first and the
    // second weight image.
    EXPECT_EQ(program->defines().find("HAS_WEIGHTS"), std::string::npos);
    EXPECT_DOUBLE_EQ(ssim.compute(nullptr), unweighted);
  }

  // A missing image is not an error. The null is tried on the fixed side for LC2 and on the moving
  // side for the others, and both must give no program and a value of 0.
  TEST_F(PatchMeasureGl, MeasuresWithoutImagesHaveNoProgramAndGiveZero)
  {
    auto a = smoothImage<float>({8, 8, 1}, 1.0, 37);
    SimilarityMeasureLNCC_GL lncc(a.get(), nullptr);
    SimilarityMeasureLC2_GPU lc2(nullptr, a.get());
    SimilarityMeasureSSIM_GL ssim(a.get(), nullptr);
    EXPECT_EQ(lncc.program(), nullptr);
    EXPECT_EQ(lc2.program(), nullptr);
    EXPECT_EQ(ssim.program(), nullptr);
    EXPECT_EQ(lncc.compute(nullptr), 0.0);
    EXPECT_EQ(lc2.compute(nullptr), 0.0);
    EXPECT_EQ(ssim.compute(nullptr), 0.0);
    EXPECT_EQ(lncc.computePerPixel(nullptr), nullptr);
    // The number of auxiliary targets is a property of the measure itself and is known even when
    // there is nothing to compute.
    EXPECT_EQ(lncc.auxCount(), 3);
    EXPECT_EQ(lc2.auxCount(), 0);
    EXPECT_EQ(ssim.auxCount(), 7);
  }

  TEST_F(PatchMeasureGl, PassDriverRefusesMissingProgramsAndOddTargetCounts)
  {
    auto a = smoothImage<float>({8, 8, 4}, 1.0, 38);
    auto b = smoothImage<float>({8, 8, 4}, 1.0, 39);
    // Drives the shared base class directly with three targets. The images and the program passed
    // first are present, so that refusal can only come from the odd count.
    SimilarityMeasurePatchBased_GL odd(a.get(), b.get(), 3);
    GL::ImageProgram program("TarvonixReg/Similarity3D-LNCC-330.frag", "#define PATCHBASED\n");
    Log::ScopedCapture capture;
    EXPECT_FALSE(odd.compute3D(&program, true));
    EXPECT_FALSE(odd.compute3D(nullptr, true));
    EXPECT_FALSE(odd.compute2D(nullptr));
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Object not correctly initialized"));
    // An even count and an existing program leave the missing fixed image as the only reason to
    // refuse. No auxiliary image is available either, although four were asked for.
    SimilarityMeasurePatchBased_GL withoutImages(nullptr, b.get(), 4);
    EXPECT_FALSE(withoutImages.compute3D(&program, true));
    EXPECT_EQ(withoutImages.aux(0), nullptr);
    // A negative count is rejected by the constructor itself, while the odd count above is
    // accepted there and refused only when the passes are to run.
    EXPECT_THROW(SimilarityMeasurePatchBased_GL(a.get(), b.get(), -1), std::length_error);
  }
} // namespace PatchMeasureGlTestFile
