// SPDX-License-Identifier: Apache-2.0
#include "MeasureReference.h"
#include "MeasureTestSupport.h"

#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"
#include "Reg/measures/UnitIntensityRange.h"

#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace PixelWiseMeasureGlTestFile
{
  namespace
  {
    using PixelWiseMeasureGl = RegGLTest;

    /// GPU and CPU agree to 1e-4 relative (absolute below 1): the GPU reads the same stored values, maps positions
    /// in double precision and interpolates like the CPU in single precision (~1e-7 per sample), then sums per-pixel
    /// terms in single precision over at most 2^15 pixels per case (blending over slices, pairwise in the
    /// reduction), which stays below ~1e-5. A half-voxel error of the shader changes the values by far more; every
    /// case checks that against a shifted CPU evaluation.
    double tolerance(double reference)
    {
      // With a reference of 0.5 the bound is 1e-4, with -300 it is 0.03: the floor of 1.0 keeps
      // the bound from shrinking to nothing when a correlation is close to 0.
      return 1e-4 * std::max(1.0, std::abs(reference));
    }

    // The entries hold lambdas instead of images, so a caller gets a fresh pair from `make()`,
    // with masks and matrices no earlier evaluation has touched. The names are more than labels:
    // the comparison test looks for "constant" in them to decide whether its half-voxel check
    // applies, so rename with care.
    std::vector<PairCase> pairCases()
    {
      return {
          {"identical float volumes without transformer",
           []
           {
             // The last field is `withTransformer`. With false, `run` passes a null transformer
             // and the measures compare pixel with pixel, which needs two images of the same size.
             auto a = randomImage<float>({20, 17, 6}, 11, -1000.0, 1000.0);
             auto b = std::make_unique<SharedImage>(a->mem()->clone());
             return ImagePair{std::move(a), std::move(b), false};
           }},
          {"identical float volumes through an identity transformer (every border pixel enters)",
           []
           {
             auto a = smoothImage<float>({20, 17, 6}, 300.0, 12);
             auto b = std::make_unique<SharedImage>(a->mem()->clone());
             return ImagePair{std::move(a), std::move(b), true};
           }},
          {"float volumes of ten slices under a rotation and shift",
           []
           {
             // The two sizes differ on purpose along all three axes. That works because the pair
             // is compared through a transformer; without one the GPU measure reports an error for
             // images of different sizes.
             ImagePair p{smoothImage<float>({24, 21, 10}, 500.0, 13), smoothImage<float>({22, 23, 9}, 500.0, 14), true};
             p.moving->setMatrix(poseMatrix(14.0, {1.3, -0.6, 0.8}));
             return p;
           }},
          {"unsigned-byte volumes under a rotation",
           []
           {
             ImagePair p{smoothImage<unsigned char>({21, 19, 7}, 250.0, 15),
                         smoothImage<unsigned char>({20, 20, 8}, 250.0, 16, {1.1, 0.9, 1.2}), true};
             p.moving->setMatrix(poseMatrix(-9.0, {0.4, 0.9, -0.3}));
             return p;
           }},
          {"unsigned-byte fixed against unsigned-short moving",
           []
           {
             ImagePair p{smoothImage<unsigned char>({18, 16, 5}, 200.0, 17),
                         smoothImage<unsigned short>({18, 16, 5}, 50000.0, 18), true};
             p.moving->setMatrix(poseMatrix(0.0, {0.37, -0.21, 0.12}));
             return p;
           }},
          {"unsigned-short fixed against unsigned-byte moving",
           []
           {
             ImagePair p{smoothImage<unsigned short>({18, 16, 5}, 60000.0, 19),
                         smoothImage<unsigned char>({18, 16, 5}, 255.0, 20), true};
             p.moving->setMatrix(poseMatrix(6.0, {-0.5, 0.3, 0.0}));
             return p;
           }},
          {"unsigned-short volumes",
           []
           {
             ImagePair p{smoothImage<unsigned short>({18, 16, 5}, 40000.0, 21),
                         smoothImage<unsigned short>({17, 18, 5}, 40000.0, 22), true};
             p.moving->setMatrix(poseMatrix(3.0, {0.2, 0.7, 0.25}));
             return p;
           }},
          {"2-D float images under a rotation",
           []
           {
             ImagePair p{smoothImage<float>({48, 40, 1}, 1.0, 23), smoothImage<float>({44, 45, 1}, 1.0, 24), true};
             p.moving->setMatrix(poseMatrix(27.0, {1.5, -2.0, 0.0}));
             return p;
           }},
          {"a 2-D moving image under a 3-D fixed volume",
           []
           {
             // The moving image has one slice while the fixed one has four. The shift along z
             // stays 0, so the moving plane is not pushed out of the fixed volume's slices.
             ImagePair p{smoothImage<float>({20, 18, 4}, 10.0, 25), smoothImage<float>({22, 20, 1}, 10.0, 26), true};
             p.moving->setMatrix(poseMatrix(5.0, {0.3, 0.1, 0.0}));
             return p;
           }},
          {"anti-correlated volumes",
           []
           {
             // The lambda for `b` reads `a` by reference, so `a` may be moved into the pair only
             // after `b` exists. At equal pixels 7 - 2a correlates with `a` at exactly -1; the
             // quarter shift set afterwards makes the moving image interpolated as well.
             auto a = smoothImage<float>({16, 15, 6}, 100.0, 27);
             auto b = makeImage<float>(16, 15, 6,
                                       [&](int x, int y, int z) { return 7.0 - 2.0 * a->mem()->valueDouble(x, y, z); });
             b->setMatrix(poseMatrix(0.0, {0.25, 0.0, 0.0}));
             return ImagePair{std::move(a), std::move(b), true};
           }},
          {"a constant fixed volume",
           []
           {
             // A constant image has a standard deviation of 0, which leaves a correlation nothing
             // to respond to when the moving image shifts. The word "constant" in this case's name
             // therefore takes it out of the half-voxel check.
             return ImagePair{makeImage<float>(12, 10, 4, [](int, int, int) { return 3.0; }),
                              smoothImage<float>({12, 10, 4}, 50.0, 28), true};
           }},
          {"a moving volume that overlaps nothing",
           []
           {
             ImagePair p{smoothImage<float>({12, 10, 4}, 50.0, 29), smoothImage<float>({12, 10, 4}, 50.0, 30), true};
             // A shift of 80 against 10 rows leaves no common region. With a count of 0 the
             // half-voxel check is skipped, and what remains is that both devices agree on the
             // empty result.
             p.moving->setMatrix(poseMatrix(0.0, {0.0, 80.0, 0.0}));
             return p;
           }},
          {"explicit masks on both images",
           []
           {
             ImagePair p{smoothImage<float>({20, 18, 6}, 100.0, 31), smoothImage<float>({20, 18, 6}, 100.0, 32), true};
             p.moving->setMatrix(poseMatrix(8.0, {0.6, 0.2, 0.1}));
             // The two masks have different shapes: the fixed one keeps 16 of 20 columns and 15 of
             // 18 rows, the moving one drops a fourth of the columns, moving on by one column per
             // slice. Swapped masks or mixed-up axes therefore change the pixel count.
             p.fixed->setMask(explicitMask({20, 18, 6}, [](int x, int y, int) { return x > 3 && y < 15; }));
             p.moving->setMask(explicitMask({20, 18, 6}, [](int x, int, int z) { return (x + z) % 4 != 0; }));
             return p;
           }},
          {"an intensity mask on the moving image",
           []
           {
             // The value 0 occurs just where the modulo hits; the other values run from 40 to 40 +
             // 15 + 13 + 4 = 72, which fits a byte. The intensity mask set up below with the value
             // 0 thus picks out exactly the pixels placed here.
             auto moving = makeImage<unsigned char>(
                 16, 14, 5, [](int x, int y, int z) { return (x * 7 + y * 3 + z) % 5 == 0 ? 0 : 40 + x + y + z; });
             ImagePair p{smoothImage<unsigned char>({16, 14, 5}, 200.0, 33), std::move(moving), true};
             p.moving->setMatrix(poseMatrix(0.0, {0.3, 0.4, 0.0}));
             p.moving->setMask(std::make_shared<IntensityMask>(PixelType::UnsignedByte, 0.0));
             return p;
           }},
          {"masks switched off",
           []
           {
             ImagePair p{smoothImage<float>({16, 14, 5}, 100.0, 34), smoothImage<float>({16, 14, 5}, 100.0, 35), true};
             p.moving->setMatrix(poseMatrix(4.0, {0.2, 0.2, 0.2}));
             // Both masks are attached but disabled through the two flags, which `run` hands to
             // the measure. Were they still applied, at most 5 of 16 fixed columns could enter and
             // the count would drop far below the reference.
             p.fixed->setMask(explicitMask({16, 14, 5}, [](int x, int, int) { return x < 5; }));
             p.moving->setMask(explicitMask({16, 14, 5}, [](int, int y, int) { return y < 5; }));
             p.useMask1 = false;
             p.useMask2 = false;
             return p;
           }},
      };
    }

    struct Result
    {
      double value = 0.0;
      unsigned long count = 0;
    };

    // Both `cpu` and `gpu` go through here, so the two devices get the same settings. The absolute
    // value is switched off because it would hide the sign of the correlation: a GPU result of +1
    // for an anti-correlated pair would then match a reference of -1.
    Result run(SimilarityMeasureImplPixelWise& measure, ImagePair const& p, ImageTransformer const& transformer)
    {
      measure.setAbsolute(false);
      measure.enableImage1Mask(p.useMask1);
      measure.enableImage2Mask(p.useMask2);
      Result r;
      r.value = measure.compute(p.withTransformer ? &transformer : nullptr, &r.count);
      return r;
    }

    // Evaluates the pair on the CPU, optionally with another pose of the moving image. The pose is
    // written into the pair's own image, since a const `ImagePair` still gives access to the image
    // its pointer holds, and it is put back before returning.
    Result cpu(ImagePair const& p, int mode, Eigen::Matrix4d const* movingMatrix = nullptr)
    {
      SimilarityMeasurePixelWise_CPU measure(p.fixed.get(), p.moving.get(), mode);
      Eigen::Matrix4d const original = p.moving->matrix();
      if (movingMatrix)
        p.moving->setMatrix(*movingMatrix);
      // Built after the matrix is replaced, so that the transformer is set up with the pose under
      // test.
      ImageTransformer const transformer(p.fixed.get(), p.moving.get());
      Result const r = run(measure, p, transformer);
      // Puts the pose back so that a later evaluation of the same pair starts from the matrix its
      // case set, whichever pose was tried here.
      p.moving->setMatrix(original);
      return r;
    }

    Result gpu(ImagePair const& p, int mode)
    {
      SimilarityMeasurePixelWise_GL measure(p.fixed.get(), p.moving.get(), mode);
      ImageTransformer const transformer(p.fixed.get(), p.moving.get());
      return run(measure, p, transformer);
    }

    /// The moving pose moved by half a voxel along x of the moving image.
    Eigen::Matrix4d halfVoxelShifted(SharedImage const& moving)
    {
      Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
      shift(0, 3) = -0.5 * moving.descriptor().spacing.x();
      // Multiplying from the left applies the shift after the pose, in the frame the matrix maps
      // into. In the other order a rotated pose would turn the shift away from the x axis. For a
      // spacing of 1.1 the entry is -0.55.
      return shift * moving.matrix();
    }

    /// Normalized gradient fields evaluated on the CPU by the rule the GPU measure documents: central differences
    /// along the fixed axes, the moving image interpolated like the CPU measures at the mapped neighbours, each image
    /// both smoothed where either is noisy, each with its ε (`MeasureReference::ngfImage`).
    double ngfReference(ImagePair const& p, unsigned long* count)
    {
      // The casts are unchecked, so this reference takes float images alone; the cases that call
      // it are built from `smoothImage<float>`.
      auto const& givenFixed = static_cast<TypedImage<float> const&>(*p.fixed->mem());
      auto const& givenMoving = static_cast<TypedImage<float> const&>(*p.moving->mem());
      Eigen::Vector3i const size = givenFixed.descriptor().size();
      // A single slice has no neighbours along z. With three axes the interior test below would
      // reject each of its pixels, so a 2-D image is differentiated along x and y.
      int const axes = size.z() > 1 ? 3 : 2;
      double const sigma = Testing::MeasureReference::ngfPairSmoothing(givenFixed, givenMoving);
      Testing::MeasureReference::NgfImage const fixedRead =
          Testing::MeasureReference::ngfImage(givenFixed, sigma, givenFixed.spacing(), axes);
      // The moving image is read with the fixed image's spacing too, because its differences below
      // are taken between positions one fixed pixel apart.
      Testing::MeasureReference::NgfImage const movingRead =
          Testing::MeasureReference::ngfImage(givenMoving, sigma, givenFixed.spacing(), axes);
      // The smoothed image is set only where smoothing took place; otherwise the given one is
      // used. These references may point into `fixedRead` and `movingRead`, which must therefore
      // live until the loop has ended.
      auto const& fixed = fixedRead.smoothed ? static_cast<TypedImage<float> const&>(*fixedRead.smoothed) : givenFixed;
      auto const& moving =
          movingRead.smoothed ? static_cast<TypedImage<float> const&>(*movingRead.smoothed) : givenMoving;
      ImageTransformer const transformer(p.fixed.get(), p.moving.get());
      double const eps2 = fixedRead.epsilon * fixedRead.epsilon;
      double const movingEps2 = movingRead.epsilon * movingRead.epsilon;
      // Each image's gradients on 0 … 1 by the range of its given values.
      UnitIntensityRange const range1 = UnitIntensityRange::of(givenFixed);
      UnitIntensityRange const range2 = UnitIntensityRange::of(givenMoving);
      // The difference of the two mapped values is the slope of the map onto 0 … 1; its offset
      // cancels, as it does in a gradient. A map that brings a span of 200 onto 0 … 1 has the
      // slope 1 / 200 = 0.005.
      double const unit1 = range1(1.0) - range1(0.0);
      double const unit2 = range2(1.0) - range2(0.0);
      double sum = 0.0;
      unsigned long c = 0;
      // Maps a fixed pixel into the moving image in double precision and interpolates there at a
      // float position. The result is false where the moving image does not cover that position,
      // and the callers then discard the value.
      auto const sample = [&](Eigen::Vector3i const& q, double& value)
      {
        return SimilarityMeasurePixelWise_CPU::interpolate(
            moving, transformer.getMovingCoord(q.cast<double>()).cast<float>(), value);
      };
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            Eigen::Vector3i const q(x, y, z);
            // Which pixels enter depends on the fixed image alone: every pixel with both neighbours along every
            // axis inside the fixed image and inside the fixed mask; a pixel the moving image does not cover adds
            // the term 0.
            bool entersFixed = true;
            // With a size of 18 the indices 1 to 16 pass, so the neighbours read below are inside
            // the fixed image. For a 2-D image z is not tested.
            for (int a = 0; a < axes; ++a)
              entersFixed = entersFixed && q[a] >= 1 && q[a] + 1 < size[a];
            if (!entersFixed || (p.fixed->mask() && p.fixed->mask()->maskValue(q, fixed.value(x, y, z)) == 0.0f))
              continue;
            // Counted before the moving image is looked at, so uncovered pixels still enlarge the
            // divisor and lower the mean. In the 10 × 10 × 4 case without overlap, 8 · 8 · 2 = 128
            // pixels count and the value is 0 / 128 = 0.
            ++c;
            double centre = 0.0;
            // The sampled centre value is not used in the term; what matters is whether the moving
            // image covers the pixel itself. If it does not, the pixel has been counted and adds
            // 0.
            if (!sample(q, centre))
              continue;
            Eigen::Vector3d gf = Eigen::Vector3d::Zero();
            Eigen::Vector3d gm = Eigen::Vector3d::Zero();
            bool covered = true;
            for (int a = 0; a < axes && covered; ++a)
            {
              Eigen::Vector3i const e = Eigen::Vector3i::Unit(a);
              Eigen::Vector3i const lo = q - e;
              Eigen::Vector3i const hi = q + e;
              double mlo = 0.0;
              double mhi = 0.0;
              // If the lower neighbour is not covered, the upper one is not sampled and `mhi`
              // stays 0. The gradient component computed from it is meaningless, which does no
              // harm because the pixel is skipped after the loop.
              covered = sample(lo, mlo) && sample(hi, mhi);
              // Central differences span two pixels: a spacing of 0.8 gives a step of 1.6. The
              // moving gradient is divided by the same step, since its samples lie at the same
              // fixed neighbours.
              double const step = 2.0 * fixed.spacing()[a];
              gf[a] = (fixed.value(hi.x(), hi.y(), hi.z()) - fixed.value(lo.x(), lo.y(), lo.z())) * unit1 / step;
              gm[a] = (mhi - mlo) * unit2 / step;
            }
            if (!covered)
              continue;
            double const d = gf.dot(gm);
            // The squared dot product makes parallel and opposite gradients count alike and
            // perpendicular ones give 0. The two ε² terms keep the denominator above 0 in flat
            // regions and damp weak gradients: for gf = gm = (3, 0, 0) and both ε = 1 the term is
            // 81 / (10 · 10) = 0.81.
            sum += d * d / ((gf.squaredNorm() + eps2) * (gm.squaredNorm() + movingEps2));
          }
      *count = c;
      // With no pixel counted the result is 0 instead of a division by zero.
      return c ? sum / c : 0.0;
    }
  } // namespace

  // Runs three comparisons per pair and mode: the values within the tolerance, the counts exactly,
  // and, where a shift can show, the GPU value against a deliberately displaced CPU evaluation.
  // The last one proves that the tolerance is tight enough to notice a sampling error.
  TEST_F(PixelWiseMeasureGl, AgreesWithTheCpuMeasuresOnEveryImagePairAndCatchesAHalfVoxelShift)
  {
    char const* const modes[] = {"SAD", "SSD", "NCC"};
    for (PairCase const& c : pairCases())
    {
      SCOPED_TRACE(c.name);
      for (int mode = 0; mode < 3; ++mode)
      {
        SCOPED_TRACE(modes[mode]);
        // A new pair per mode, so that neither a pose nor anything a measure attached to the
        // images carries over from one mode to the next.
        ImagePair const p = c.make();
        Result const reference = cpu(p, mode);
        Result const value = gpu(p, mode);
        EXPECT_NEAR(value.value, reference.value, tolerance(reference.value));
        // The counts are compared without tolerance: one border or mask pixel decided differently
        // may vanish within the tolerance of the value, but not here.
        EXPECT_EQ(value.count, reference.count);
        // The shift says nothing where it cannot act: without a transformer the pose is not used,
        // with a count of 0 no pixel contributes, and the constant case is left out by its name.
        if (p.withTransformer && reference.count > 0 && c.name.find("constant") == std::string::npos)
        {
          Eigen::Matrix4d const shifted = halfVoxelShifted(*p.moving);
          Result const wrong = cpu(p, mode, &shifted);
          // Compares with the GPU value, not with the CPU reference, so a shader that itself
          // sampled half a voxel off in this direction would fail here as well.
          EXPECT_GT(std::abs(value.value - wrong.value), tolerance(reference.value)) << "a half-voxel shift passes";
        }
      }
    }
  }

  // SAD and SSD are checked in their similarity form, where identical images give 1. The
  // correlation is checked at both ends of its range, with the same measure object used before and
  // after its absolute value is switched off.
  TEST_F(PixelWiseMeasureGl, GivesOneForIdenticalImagesAndMinusOneForAnImageAndItsNegative)
  {
    auto a = smoothImage<float>({14, 12, 5}, 100.0, 40);
    auto same = std::make_unique<SharedImage>(a->mem()->clone());
    auto negative = makeImage<float>(14, 12, 5, [&](int x, int y, int z) { return -a->mem()->valueDouble(x, y, z); });
    ImageTransformer const transformer(a.get(), same.get());
    EXPECT_NEAR(SimilarityMeasureSAD_GL(a.get(), same.get()).compute(&transformer), 1.0, 1e-6);
    EXPECT_NEAR(SimilarityMeasureSSD_GL(a.get(), same.get()).compute(&transformer), 1.0, 1e-6);
    EXPECT_NEAR(SimilarityMeasureNCC_GL(a.get(), same.get()).compute(&transformer), 1.0, 1e-5);
    SimilarityMeasureNCC_GL ncc(a.get(), negative.get());
    // The images correlate at -1, yet 1 is expected: the absolute value is in effect until
    // `setAbsolute(false)` is called below. This pins the default that `run` has to switch off.
    EXPECT_NEAR(ncc.compute(nullptr), 1.0, 1e-5);
    ncc.setAbsolute(false);
    EXPECT_NEAR(ncc.compute(nullptr), -1.0, 1e-5);
  }

  TEST_F(PixelWiseMeasureGl, KeepsTheMeansAndDeviationsOfTheLastCorrelation)
  {
    auto a = makeImage<float>(8, 6, 4, [](int x, int, int) { return x; });
    auto b = makeImage<float>(8, 6, 4, [](int, int y, int) { return 2.0 * y; });
    SimilarityMeasureNCC_GL ncc(a.get(), b.get());
    // The returned value is not needed; the call is what fills in the means and deviations read
    // below.
    ncc.compute(nullptr);
    // Every pixel enters: the population mean and deviation of 0..7 and of 0, 2, .., 10.
    EXPECT_NEAR(ncc.mean1(), 3.5, 1e-5);
    EXPECT_NEAR(ncc.mean2(), 5.0, 1e-5);
    // For n consecutive integers the population variance is (n² - 1) / 12: 63 / 12 = 5.25 for 0..7
    // and 35 / 12 for 0..5, whose deviation is then doubled for `b`. Dividing by 191 instead of
    // the 192 pixels would move the first deviation by about 0.006, well beyond the bound.
    EXPECT_NEAR(ncc.sigma1(), std::sqrt(5.25), 1e-4);
    EXPECT_NEAR(ncc.sigma2(), 2.0 * std::sqrt(35.0 / 12.0), 1e-4);
  }

  // Compares the GPU measure with `ngfReference`, value and count, and adds fixed expectations for
  // two cases picked out by their names. Renaming one of those cases would silently skip its extra
  // check.
  TEST_F(PixelWiseMeasureGl, NormalizedGradientFieldsFollowTheDocumentedTermOnEveryPair)
  {
    std::vector<PairCase> const cases = {
        {"identical volumes",
         []
         {
           auto a = smoothImage<float>({18, 16, 6}, 100.0, 50);
           auto b = std::make_unique<SharedImage>(a->mem()->clone());
           return ImagePair{std::move(a), std::move(b), true};
         }},
        {"rotated and shifted volumes with anisotropic spacing",
         []
         {
           // The fixed spacing makes the difference steps 1.6, 2.0 and 3.0 along x, y and z, so a
           // gradient divided by the wrong axis' spacing changes the value.
           ImagePair p{smoothImage<float>({20, 18, 7}, 100.0, 51, {0.8, 1.0, 1.5}),
                       smoothImage<float>({19, 20, 7}, 100.0, 52), true};
           p.moving->setMatrix(poseMatrix(11.0, {0.5, -0.4, 0.3}));
           return p;
         }},
        {"2-D images with a fixed mask",
         []
         {
           ImagePair p{smoothImage<float>({40, 36, 1}, 1.0, 53), smoothImage<float>({40, 36, 1}, 1.0, 54), true};
           p.moving->setMatrix(poseMatrix(-15.0, {1.0, 0.5, 0.0}));
           p.fixed->setMask(explicitMask({40, 36, 1}, [](int x, int y, int) { return x + y > 20; }));
           return p;
         }},
        {"no overlap",
         []
         {
           ImagePair p{smoothImage<float>({10, 10, 4}, 1.0, 55), smoothImage<float>({10, 10, 4}, 1.0, 56), true};
           p.moving->setMatrix(poseMatrix(0.0, {50.0, 0.0, 0.0}));
           return p;
         }},
    };
    for (PairCase const& c : cases)
    {
      SCOPED_TRACE(c.name);
      ImagePair const p = c.make();
      unsigned long expectedCount = 0;
      double const expected = ngfReference(p, &expectedCount);
      SimilarityMeasureNGF_GL measure(p.fixed.get(), p.moving.get());
      ImageTransformer const transformer(p.fixed.get(), p.moving.get());
      unsigned long count = 0;
      double const value = measure.compute(&transformer, &count);
      EXPECT_NEAR(value, expected, tolerance(expected));
      EXPECT_EQ(count, expectedCount);
      if (c.name == "identical volumes")
      {
        // Below 1 only where a gradient is weak beside ε, which these volumes' fine texture (read as noise, so ε
        // lies at three times its smoothed gradient) makes of some pixels.
        EXPECT_GT(value, 0.95);
      }
      if (c.name == "no overlap")
      {
        // Exact equality holds because the uncovered pixels add a term of exactly 0; the count
        // compared above is still that of the fixed image's interior pixels.
        EXPECT_EQ(value, 0.0);
      }
    }
  }

  // Uses the CPU measure with an explicit mask as the reference for weights on the GPU. Both are
  // built from the same `inside` rule, which leaves out the pixels where x + 2y + z is divisible
  // by 3.
  TEST_F(PixelWiseMeasureGl, WeightsOfZeroAndOneLeaveOutPixelsLikeAMask)
  {
    auto fixed = smoothImage<float>({16, 14, 5}, 100.0, 60);
    auto moving = smoothImage<float>({16, 14, 5}, 100.0, 61);
    moving->setMatrix(poseMatrix(6.0, {0.3, 0.2, 0.1}));
    auto const inside = [](int x, int y, int z) { return (x + 2 * y + z) % 3 != 0; };
    auto weights = makeImage<float>(16, 14, 5, [&](int x, int y, int z) { return inside(x, y, z) ? 1.0 : 0.0; });
    ImageTransformer const transformer(fixed.get(), moving.get());
    for (int mode = 0; mode < 3; ++mode)
    {
      SCOPED_TRACE(mode);
      SimilarityMeasurePixelWise_GL weighted(fixed.get(), moving.get(), mode);
      weighted.setAbsolute(false);
      weighted.setWeights(weights.get(), nullptr);
      double const value = weighted.compute(&transformer);

      // The mask is attached only after the weighted value has been computed and is removed again
      // below, before the next mode. Otherwise the weighted measure would be masked too, and the
      // test could pass with weights that do nothing.
      fixed->setMask(explicitMask({16, 14, 5}, inside));
      SimilarityMeasurePixelWise_CPU masked(fixed.get(), moving.get(), mode);
      masked.setAbsolute(false);
      double const reference = masked.compute(&transformer);
      fixed->setMask(nullptr);
      EXPECT_NEAR(value, reference, tolerance(reference));
    }
  }

  // Follows one program object through changes of the weights. The define text depends on whether
  // a weight image is present, not on which one, so exchanging images leaves the program as it is.
  // The pointer is fetched once and must stay valid across `setWeights`.
  TEST_F(PixelWiseMeasureGl, RecompilesOnlyWhenAWeightImageAppearsOrGoes)
  {
    auto a = smoothImage<float>({8, 8, 3}, 1.0, 62);
    auto w1 = makeImage<float>(8, 8, 3, [](int, int, int) { return 1.0; });
    auto w2 = makeImage<float>(8, 8, 3, [](int, int, int) { return 0.5; });
    // The same image stands on both sides, so the squared differences are 0 and the expected value
    // is 1 whatever the weights are.
    SimilarityMeasureSSD_GL measure(a.get(), a.get());
    GL::ImageProgram const* program = measure.program();
    ASSERT_TRUE(program);
    EXPECT_EQ(program->defines(), "#define SIM_3D\n#define MOVING_3D\n");
    EXPECT_FALSE(program->needsRebuild());

    measure.setWeights(w1.get(), nullptr);
    EXPECT_EQ(program->defines(), "#define SIM_3D\n#define HAS_WEIGHTS1\n#define MOVING_3D\n");
    // Setting the weights just marks the program as outdated; the rebuild happens in the next
    // `compute`, after which the flag is clear again.
    EXPECT_TRUE(program->needsRebuild());
    EXPECT_NEAR(measure.compute(nullptr), 1.0, 1e-6);
    EXPECT_FALSE(program->needsRebuild());

    measure.setWeights(w2.get(), nullptr);
    EXPECT_FALSE(program->needsRebuild());
    measure.setWeights(nullptr, nullptr);
    EXPECT_EQ(program->defines(), "#define SIM_3D\n#define MOVING_3D\n");
    EXPECT_TRUE(program->needsRebuild());
  }

  TEST_F(PixelWiseMeasureGl, MasksFollowTheImagesTheMeasureIsPointedAt)
  {
    auto fixedA = smoothImage<float>({14, 12, 4}, 100.0, 70);
    // The clones carry the same pixels as the first image but not its mask, so differences between
    // the steps come from the masks alone.
    auto fixedB = std::make_unique<SharedImage>(fixedA->mem()->clone());
    auto fixedC = std::make_unique<SharedImage>(fixedA->mem()->clone());
    auto moving = smoothImage<float>({14, 12, 4}, 100.0, 71);
    moving->setMatrix(poseMatrix(0.0, {0.4, 0.0, 0.0}));
    fixedA->setMask(explicitMask({14, 12, 4}, [](int x, int, int) { return x < 7; }));
    // Taking the value from pixel (3, 3, 1) makes sure that the intensity mask finds at least one
    // pixel with it in `fixedC`.
    fixedC->setMask(std::make_shared<IntensityMask>(PixelType::Float, fixedA->mem()->valueDouble(3, 3, 1)));

    SimilarityMeasureSSD_GL measure(fixedA.get(), moving.get());
    ImageTransformer transformer(fixedA.get(), moving.get());

    struct Step
    {
      char const* name;
      SharedImage* fixed;
      bool warns;
    };
    // The order matters, since one measure runs through the whole list and a warning depends on
    // the mask the previous step left behind. The third step warns because the explicit mask goes
    // away without a replacement; the fourth starts without a mask and gains one.
    std::vector<Step> const steps = {
        {"the first image's explicit mask", fixedA.get(), false},
        {"the same image again keeps its include silently", fixedA.get(), false},
        {"an image without a mask drops the old mask, with a warning", fixedB.get(), true},
        {"an image with an intensity mask brings that mask in", fixedC.get(), false},
        {"back to the explicit mask", fixedA.get(), false},
    };
    for (Step const& step : steps)
    {
      SCOPED_TRACE(step.name);
      Log::ScopedCapture capture;
      ASSERT_TRUE(measure.setImage1(step.fixed));
      EXPECT_EQ(capture.sink().contains(Log::Warning, "", "Similarity measure image update with incompatible mask"),
                step.warns);
      // The transformer is told about the new image as well, so that it and the measure refer to
      // the same fixed image when `compute` runs.
      transformer.setImage1(step.fixed);
      unsigned long count = 0;
      double const value = measure.compute(&transformer, &count);
      SimilarityMeasureSSD_CPU reference(step.fixed, moving.get());
      unsigned long expectedCount = 0;
      double const expected = reference.compute(&transformer, &expectedCount);
      EXPECT_NEAR(value, expected, tolerance(expected));
      EXPECT_EQ(count, expectedCount);
    }
  }

  TEST_F(PixelWiseMeasureGl, ReportsWhatItCannotEvaluateAndReturnsZero)
  {
    auto one = smoothImage<float>({8, 8, 3}, 1.0, 80);
    auto deformed = smoothImage<float>({8, 8, 3}, 1.0, 81);
    deformed->setDeformation(std::make_shared<WavyDeformation>());
    auto twoChannels = std::make_unique<SharedImage>(TypedImage<float>::create(8, 8, 3, 2));
    // Used for both sides of its case, while the expected message speaks of the fixed image: the
    // fixed side's format is the one reported.
    auto integers = makeImage<int>(8, 8, 3, [](int x, int, int) { return x; });
    auto larger = smoothImage<float>({9, 8, 3}, 1.0, 82);
    struct Case
    {
      char const* name;
      SharedImage* fixed;
      SharedImage* moving;
      bool withTransformer;
      // Null means that the case must log nothing at all, as for a missing image.
      char const* message;
    };
    std::vector<Case> const cases = {
        {"a missing moving image", one.get(), nullptr, true, nullptr},
        {"a deformed moving image whose deformation has no GLSL text", one.get(), deformed.get(), true,
         "The moving image's deformation has no GPU form; the GPU measure cannot evaluate it"},
        {"a two-channel image", one.get(), twoChannels.get(), true,
         "NCC on the GPU cannot take a moving image of 2 channels; it takes images of one channel"},
        {"an integer texture format", integers.get(), integers.get(), true,
         "NCC on the GPU cannot take a fixed image of int32; it takes int8, uint8, int16, uint16, float, double or half"},
        {"images of different sizes without transformer", one.get(), larger.get(), false,
         "Images of different sizes need a transformer to be compared"},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Opened before the measure is built, so that messages logged during construction are
      // captured along with those of `compute`.
      Log::ScopedCapture capture;
      SimilarityMeasureNCC_GL measure(c.fixed, c.moving);
      ImageTransformer const transformer(c.fixed, c.moving);
      unsigned long count = 5;
      EXPECT_EQ(measure.compute(c.withTransformer ? &transformer : nullptr, &count), 0.0);
      if (c.message)
      {
        EXPECT_TRUE(capture.sink().contains(Log::Error, "", c.message));
      }
      else
      {
        EXPECT_TRUE(capture.sink().records().empty());
      }
    }
    // The CPU measure evaluates the deformed pair through the deformation's displacement.
    ImageTransformer const transformer(one.get(), deformed.get());
    unsigned long count = 0;
    SimilarityMeasureNCC_CPU(one.get(), deformed.get()).compute(&transformer, &count);
    // Shows that the deformed pair itself can be evaluated: pixels enter on the CPU, so the
    // refusal above concerns the GPU form alone.
    EXPECT_GT(count, 0u);
  }

  // Without images there is no program and `compute` gives 0. Once both setters have been called,
  // the same object must deliver the CPU value and own a program.
  TEST_F(PixelWiseMeasureGl, MeasureBuiltWithoutImagesMakesItsGpuObjectsWhenFirstGivenBoth)
  {
    auto fixed = smoothImage<float>({10, 9, 3}, 1.0, 90);
    auto moving = smoothImage<float>({10, 9, 3}, 1.0, 91);
    SimilarityMeasureSSD_GL measure(nullptr, nullptr);
    EXPECT_EQ(measure.program(), nullptr);
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    measure.setImage1(fixed.get());
    measure.setImage2(moving.get());
    double const expected = SimilarityMeasureSSD_CPU(fixed.get(), moving.get()).compute(nullptr);
    EXPECT_NEAR(measure.compute(nullptr), expected, tolerance(expected));
    EXPECT_NE(measure.program(), nullptr);
  }

  TEST_F(PixelWiseMeasureGl, ComparesPixelTypesBeyondTheCpuTableAsTheirStoredValues)
  {
    // With N = 1 for these fixed types, the GPU value is the CPU float measure of float images holding the same
    // stored values (signed normalised textures read their lowest value as the one above it, so it is left out).
    struct Case
    {
      char const* name;
      std::function<std::unique_ptr<SharedImage>(unsigned)> fixed;
      std::function<std::unique_ptr<SharedImage>(unsigned)> moving;
    };
    // The range starts at -32767, one above the lowest short, and that of the signed bytes at
    // -127, for the reason given above.
    auto const shorts = [](unsigned seed) { return randomImage<short>({14, 12, 4}, seed, -32767.0, 32767.0); };
    auto const bytes = [](unsigned seed) { return randomImage<char>({14, 12, 4}, seed, -127.0, 127.0); };
    auto const halves = [](unsigned seed) { return randomImage<Eigen::half>({14, 12, 4}, seed, -50.0, 50.0); };
    auto const doubles = [](unsigned seed) { return randomImage<double>({14, 12, 4}, seed, -500.0, 500.0); };
    auto const floats = [](unsigned seed) { return randomImage<float>({14, 12, 4}, seed, -500.0, 500.0); };
    auto const ubytes = [](unsigned seed) { return randomImage<unsigned char>({14, 12, 4}, seed, 0.0, 255.0); };
    std::vector<Case> const cases = {
        {"signed short against signed short", shorts, shorts},
        {"signed byte against signed short", bytes, shorts},
        {"half against float", halves, floats},
        {"double against double", doubles, doubles},
        {"float against unsigned byte", floats, ubytes},
    };
    // Copies the stored values into a float image of the same size. The pose is not copied, which
    // is why the moving copy gets its matrix separately below.
    auto const asFloat = [](SharedImage const& image)
    {
      auto const& d = image.descriptor();
      return makeImage<float>(d.width, d.height, d.slices,
                              [&](int x, int y, int z) { return float(image.mem()->valueDouble(x, y, z)); });
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      for (int mode = 0; mode < 3; ++mode)
      {
        SCOPED_TRACE(mode);
        auto fixed = c.fixed(100);
        auto moving = c.moving(101);
        moving->setMatrix(poseMatrix(7.0, {0.3, -0.2, 0.1}));
        // The float copies have to be made before the originals are moved into the pair, after
        // which `fixed` and `moving` are empty.
        auto fixedFloat = asFloat(*fixed);
        auto movingFloat = asFloat(*moving);
        movingFloat->setMatrix(moving->matrix());
        ImagePair const p{std::move(fixed), std::move(moving), true};
        ImagePair const reference{std::move(fixedFloat), std::move(movingFloat), true};
        Result const value = gpu(p, mode);
        Result const expected = cpu(reference, mode);
        EXPECT_NEAR(value.value, expected.value, tolerance(expected.value));
        EXPECT_EQ(value.count, expected.count);
      }
    }
  }

  namespace
  {
    /// A mask with no GPU side.
    class CpuOnlyMask final : public Mask
    {
    public:
      // Lets the odd columns enter, whatever the pixel's intensity.
      float maskValue(Eigen::Vector3i const& pixel, float) const override { return pixel.x() % 2 ? 1.0f : 0.0f; }
    };
  } // namespace

  // Covers two ways in which a measure ends up without a usable mask include: a mask that offers
  // no OpenGL interface, noticed at construction, and a mask destroyed while the measure still
  // holds its include, cleaned up in the next `compute`.
  TEST_F(PixelWiseMeasureGl, ReportsAMaskWithoutGpuSideAndDropsAnIncludeWhoseMaskIsGone)
  {
    auto fixed = smoothImage<float>({12, 10, 3}, 10.0, 110);
    auto moving = smoothImage<float>({12, 10, 3}, 10.0, 111);
    moving->setMask(std::make_shared<CpuOnlyMask>());
    {
      Log::ScopedCapture capture;
      SimilarityMeasureSSD_GL measure(fixed.get(), moving.get());
      EXPECT_TRUE(capture.sink().contains(Log::Warning, "",
                                          "The current mask of image2 does not implement an OpenGL interface"));
      EXPECT_EQ(measure.maskInclude2(), nullptr);
    }

    moving->setMask(nullptr);
    fixed->setMask(explicitMask({12, 10, 3}, [](int x, int, int) { return x < 6; }));
    SimilarityMeasureSSD_GL measure(fixed.get(), moving.get());
    ASSERT_NE(measure.maskInclude1(), nullptr);
    // The image gets another mask and the old one dies: its include is detached and must go.
    fixed->setMask(explicitMask({12, 10, 3}, [](int, int y, int) { return y < 4; }));
    EXPECT_FALSE(measure.maskInclude1()->isValid());
    int const savedLevel = Log::g_globalLevel;
    // The expected message has Debug level, so the global level is opened for this one evaluation.
    // It is restored before the checks, so that later tests log as before whether or not these
    // checks pass.
    Log::g_globalLevel = Log::Trace;
    Log::ScopedCapture capture;
    unsigned long count = 0;
    double const value = measure.compute(nullptr, &count);
    Log::g_globalLevel = savedLevel;
    EXPECT_TRUE(capture.sink().contains(Log::Debug, "", "Deleting invalid MultiMask"));
    unsigned long expectedCount = 0;
    double const expected = SimilarityMeasureSSD_CPU(fixed.get(), moving.get()).compute(nullptr, &expectedCount);
    EXPECT_NEAR(value, expected, tolerance(expected));
    EXPECT_EQ(count, expectedCount);
    // The new mask keeps 12 · 4 · 3 = 144 pixels. The old one would have given 6 · 10 · 3 = 180
    // and no mask 360, so the number shows that the replacement mask was the one applied.
    EXPECT_EQ(count, 12u * 4u * 3u);
  }
} // namespace PixelWiseMeasureGlTestFile
