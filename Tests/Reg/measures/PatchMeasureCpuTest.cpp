// SPDX-License-Identifier: Apache-2.0
#include "PatchMeasureTestSupport.h"

#include "Reg/measures/SimilarityMeasureLC2_CPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"
#include "Reg/measures/SimilarityMeasureSSIM_CPU.h"

#include "TarvonixLib/processing/LC2.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <optional>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  std::string const g_smallPatch =
      "LC2 Similarity Metric: Small patch size of 0.9 mm may result in limited convergence "
      "given other image has a spacing of no less than 1 mm. Try resampling the image or "
      "increase patch size.";

  /// The per-pixel map of a CPU measure, read back.
  MemImage const& mapOf(SharedImage const* map)
  {
    return *const_cast<SharedImage*>(map)->mem();
  }
} // namespace

TEST(PatchMeasureCpu, Lc2WarnsAboutAPatchSmallAgainstTheOtherImagesSpacing)
{
  struct Case
  {
    char const* name;
    int patchSize;
    int channels1;
    bool metric1;
    bool warns;
  };
  Case const cases[] = {
      {"patch 1 on 0.3 mm against 1 mm: 0.9 mm", 1, 1, true, true},
      {"patch 3 on 0.3 mm: 2.1 mm", 3, 1, true, false},
      {"image 1 with two channels", 1, 2, true, false},
      {"a spacing that is not metric", 1, 1, false, false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto fine = makeChannels({10, 10, 1}, c.channels1, [](int x, int, int, int) { return x; });
    fine->mem()->setSpacing({0.3, 0.3, 0.3}, c.metric1);
    auto coarse = makeChannels({10, 10, 1}, 1, [](int x, int, int, int) { return x; }, {1.0, 1.0, 1.0});
    SimilarityMeasureLC2_CPU measure(fine.get(), coarse.get());
    {
      Log::ScopedCapture capture;
      measure.setPatchSize(c.patchSize);
      EXPECT_EQ(capture.sink().contains(Log::Warning, "", g_smallPatch), c.warns);
    }
    Log::ScopedCapture capture;
    Properties p;
    p.setParam("patchSize", c.patchSize);
    measure.configure(&p);
    EXPECT_EQ(capture.sink().contains(Log::Warning, "", g_smallPatch), c.warns) << "through configure";
    EXPECT_EQ(measure.patchSize(), c.patchSize);
  }
}

TEST(PatchMeasureCpu, PatchMeasuresWriteAndReadTheirParameters)
{
  Properties defaults;
  SimilarityMeasureLNCC::defaultConfiguration(&defaults);
  EXPECT_EQ(defaults.keys(),
            (std::vector<std::string>{"useImg1Mask", "useImg2Mask", "patchSize", "weighting", "absCorr"}));

  SimilarityMeasureLNCC_CPU lncc(nullptr, nullptr);
  Properties p;
  p.setParam("patchSize", 6);
  p.setParam("weighting", 0);
  lncc.configure(&p);
  lncc.configure(nullptr);
  EXPECT_EQ(lncc.patchSize(), 6);
  EXPECT_EQ(lncc.weighting(), 0);
  EXPECT_EQ(lncc.absCorr(), 0);
  Properties written;
  lncc.configuration(&written);
  EXPECT_EQ(written.paramOr("patchSize", 0), 6);
  EXPECT_EQ(written.paramAttributes("patchSize"), "min: 1, max: 10, suffix: ' px'");
  EXPECT_EQ(written.paramAttributes("weighting"), "");

  SimilarityMeasureSSIM_CPU ssim(nullptr, nullptr);
  ssim.configure(&p);
  EXPECT_EQ(ssim.patchSize(), 6);
  SimilarityMeasureLC2_CPU lc2(nullptr, nullptr);
  lc2.configure(&p);
  EXPECT_EQ(lc2.patchSize(), 6);
  Properties lc2Written;
  lc2.configuration(&lc2Written);
  EXPECT_EQ(lc2Written.keys(), (std::vector<std::string>{"useImg1Mask", "useImg2Mask", "patchSize"}));
}

TEST(PatchMeasureCpu, CpuPatchMeasuresSupportNoWeights)
{
  auto a = smoothImage<float>({8, 8, 1}, 1.0, 1);
  SimilarityMeasureLC2_CPU lc2(a.get(), a.get());
  SimilarityMeasureLNCC_CPU lncc(a.get(), a.get());
  SimilarityMeasureSSIM_CPU ssim(a.get(), a.get());
  for (SimilarityMeasureImpl* measure : std::initializer_list<SimilarityMeasureImpl*>{&lc2, &lncc, &ssim})
  {
    EXPECT_FALSE(measure->supportsWeights());
    Log::ScopedCapture capture;
    measure->setWeights(a.get(), nullptr);
    EXPECT_TRUE(
        capture.sink().contains(Log::Error, "SimilarityMeasureImpl",
                                "Trying to set weights for a similarity measure that does not support weights."));
  }
}

TEST(PatchMeasureCpu, Lc2OnTheCpuComparesTheStoredGridsAndGivesZeroWhenNothingCanBeEvaluated)
{
  auto multi = intensityAndGradient({20, 18, 1}, 2);
  auto us = ultrasoundLike(*multi, 0.0, 3);
  SimilarityMeasureLC2_CPU measure(us.get(), multi.get());
  double const value = measure.compute(nullptr);
  EXPECT_NEAR(value, 1.0, 2e-3) << "a linear combination of the channels";

  // The transformer is not used: a moved image 2 gives the same value.
  auto moved = copyOf(*multi);
  moved->setMatrix(poseMatrix(10.0, {3.0, 1.0, 0.0}));
  SimilarityMeasureLC2_CPU ignoring(us.get(), moved.get());
  ImageTransformer const transformer(us.get(), moved.get());
  EXPECT_EQ(ignoring.compute(&transformer), value);

  // Unsigned 8- and 16-bit single-channel images enter with their stored values.
  auto us8 =
      makeImage<unsigned char>(20, 18, 1, [&](int x, int y, int) { return 100.0 * us->mem()->valueDouble(x, y, 0); });
  auto us16 =
      makeImage<unsigned short>(20, 18, 1, [&](int x, int y, int) { return 1000.0 * us->mem()->valueDouble(x, y, 0); });
  EXPECT_GT(SimilarityMeasureLC2_CPU(us8.get(), multi.get()).compute(nullptr), 0.9);
  EXPECT_GT(SimilarityMeasureLC2_CPU(us16.get(), multi.get()).compute(nullptr), 0.99);

  // One image alone is taken as a combined image.
  auto combined = LC2::createLC2Aux(*dynamic_cast<TypedImage<float> const*>(multi->mem()),
                                    *dynamic_cast<TypedImage<float> const*>(us->mem()));
  auto alone = std::make_unique<SharedImage>(std::move(combined));
  EXPECT_NEAR(SimilarityMeasureLC2_CPU(nullptr, alone.get()).compute(nullptr), value, 1e-12);
  EXPECT_NEAR(SimilarityMeasureLC2_CPU(alone.get(), nullptr).compute(nullptr), value, 1e-12);

  auto smallerMulti = intensityAndGradient({19, 18, 1}, 4);
  auto multi16 = makeImage<unsigned short>(20, 18, 1, [](int x, int, int) { return x; });
  auto single = smoothImage<float>({20, 18, 1}, 1.0, 5);
  struct Case
  {
    char const* name;
    SharedImage* image1;
    SharedImage* image2;
  };
  Case const zero[] = {
      {"no images", nullptr, nullptr},
      {"an unsigned 16-bit image 1 against a float image 2 of another size", multi16.get(), smallerMulti.get()},
      {"an image 2 that is not float", us.get(), multi16.get()},
      {"two single-channel images", us.get(), single.get()},
      {"a single-channel image alone", nullptr, single.get()},
  };
  for (Case const& c : zero)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SimilarityMeasureLC2_CPU(c.image1, c.image2).compute(nullptr), 0.0);
  }
}

TEST(PatchMeasureCpu, Lc2OnTheCpuTakesAnUnsignedOrFloatImage2WhenImage1IsFloatAndRefusesASignedOne)
{
  // The front end's preprocessing makes the fixed image the float one with the gradient channel; the moving image
  // keeps the type it was read with.
  auto multi = intensityAndGradient({20, 18, 1}, 2);
  auto us = ultrasoundLike(*multi, 0.0, 3);
  double const reference = SimilarityMeasureLC2_CPU(multi.get(), us.get()).compute(nullptr);
  ASSERT_GT(reference, 0.99);
  auto const target = [&](int x, int y, int) { return us->mem()->valueDouble(x, y, 0); };
  auto u8 = makeImage<unsigned char>(20, 18, 1, [&](int x, int y, int z) { return 10.0 + 200.0 * target(x, y, z); });
  auto i16 = makeImage<short>(20, 18, 1, [&](int x, int y, int z) { return -1000.0 + 2500.0 * target(x, y, z); });
  auto u16 = makeImage<unsigned short>(20, 18, 1, [&](int x, int y, int z) { return 100.0 + 3000.0 * target(x, y, z); });
  for (SharedImage* moving : {u8.get(), u16.get()})
  {
    SCOPED_TRACE(std::string(pixelTypeName(moving->descriptor().pixelType)));
    SimilarityMeasureLC2_CPU measure(multi.get(), moving);
    EXPECT_NEAR(measure.compute(nullptr), reference, 0.01) << "LC2 does not see an affine change of the target";
    EXPECT_EQ(measure.failure(), "");
  }
  // A registration warps image 2 with 0 outside it, amid the values of a signed image: refused, and the evaluation
  // fails rather than score.
  std::string const refusal = "LC2 on the CPU cannot take a moving image of int16; it takes uint8, uint16, float or double";
  EXPECT_EQ(SimilarityMeasureLC2_CPU::inputRefusal(multi->descriptor(), i16->descriptor()), refusal);
  Log::ScopedCapture capture;
  SimilarityMeasureLC2_CPU measure(multi.get(), i16.get());
  EXPECT_EQ(measure.compute(nullptr), 0.0);
  EXPECT_EQ(measure.failure(), refusal);
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", refusal));
  // As image 1 a signed image is not warped.
  EXPECT_EQ(SimilarityMeasureLC2_CPU::inputRefusal(i16->descriptor(), multi->descriptor()), "");
}

TEST(PatchMeasureCpu, LnccGivesOneForIdenticalImagesAndMinusOneForAnInvertedCopyUnlessAbsolute)
{
  auto a = makeImage<unsigned char>(30, 24, 1,
                                    [](int x, int y, int) { return 20.0 + 200.0 * smoothPattern(x, y, 0) / 1.2; });
  auto same = copyOf(*a);
  auto inverted =
      makeImage<unsigned char>(30, 24, 1, [&](int x, int y, int) { return 255.0 - a->mem()->valueDouble(x, y, 0); });
  EXPECT_NEAR(SimilarityMeasureLNCC_CPU(a.get(), same.get()).compute(nullptr), 1.0, 1e-12);
  SimilarityMeasureLNCC_CPU negative(a.get(), inverted.get());
  EXPECT_EQ(negative.absCorr(), 0) << "the signed correlation is the default";
  EXPECT_NEAR(negative.compute(nullptr), -1.0, 1e-12);
  negative.setPatchSize(3, 1, 1);
  EXPECT_NEAR(negative.compute(nullptr), 1.0, 1e-12);
}

TEST(PatchMeasureCpu, LnccScoresAndWeighsPatchesAsAbsCorrAndWeightingSay)
{
  // The keys act on the CPU as on the GPU: one statistic for both twins. Images with patches of either sign.
  struct Case
  {
    char const* name;
    int absCorr;
    int weighting;
  };
  Case const cases[] = {
      {"signed, spread-weighted", 0, 1},
      {"absolute, spread-weighted", 1, 1},
      {"signed, uniform weights", 0, 0},
      {"absolute, uniform weights", 1, 0},
  };
  auto fixed = smoothImage<float>({24, 20, 1}, 1.0, 3);
  // The left half follows the fixed image, the right half its inverse.
  auto moving = makeImage<float>(24, 20, 1, [&](int x, int y, int)
                                 {
                                   double const v = fixed->mem()->valueDouble(x, y, 0);
                                   return x < 12 ? 1.0 + v + 0.1 * std::sin(0.7 * y) : 3.0 - v;
                                 });
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    SimilarityMeasureLNCC_CPU measure(fixed.get(), moving.get());
    measure.setPatchSize(2, c.weighting, c.absCorr);
    double const reference = lnccReference(*fixed->mem(), *moving->mem(), 2, c.absCorr != 0, c.weighting != 0);
    EXPECT_NEAR(measure.compute(nullptr), reference, 1e-9);
  }
  // The four statistics differ on these images, so each case tells its keys apart.
  EXPECT_GT(std::abs(lnccReference(*fixed->mem(), *moving->mem(), 2, true, true) -
                     lnccReference(*fixed->mem(), *moving->mem(), 2, false, true)),
            1e-3);
  EXPECT_GT(std::abs(lnccReference(*fixed->mem(), *moving->mem(), 2, false, false) -
                     lnccReference(*fixed->mem(), *moving->mem(), 2, false, true)),
            1e-3);
}

TEST(PatchMeasureCpu, LnccLeavesOutConstantPatchesAndPatchesMostlyZeroInImage2)
{
  // No zero in image 1, whose zeros would leave pixels out as well; two channels, so that the map keeps the weights.
  auto a = makeChannels({24, 20, 1}, 2, [](int x, int y, int, int) { return 1.0 + smoothPattern(x, y, 0); });
  struct Case
  {
    char const* name;
    std::function<double(int, int)> moving;
    std::function<bool(int, int)> evaluated;
  };
  std::vector<Case> const cases = {
      {"image 2 constant on the left", [](int x, int y) { return x < 12 ? 0.5 : smoothPattern(y, x, 2); },
       // Patches reaching at least one column into the varying part.
       [](int x, int) { return x >= 9; }},
      {"image 2 zero on the left", [](int x, int y) { return x < 12 ? 0.0 : smoothPattern(y, x, 2); },
       // More than half of the 49 pixels must be non-zero: the centre at least one column into the non-zero part.
       [](int x, int) { return x >= 12; }},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto b = makeImage<float>(24, 20, 1, [&](int x, int y, int) { return c.moving(x, y); });
    SimilarityMeasureLNCC_CPU measure(a.get(), b.get());
    measure.setComputePerPixel(true);
    double const value = measure.compute(nullptr);
    MemImage const& map = mapOf(measure.perPixelImage());
    for (int y = 3; y < 17; ++y)
      for (int x = 3; x < 21; ++x)
        EXPECT_EQ(map.valueDouble(x, y, 0, 1) != 0.0, c.evaluated(x, y)) << x << "," << y;
    EXPECT_NE(value, 0.0);
  }
}

TEST(PatchMeasureCpu, LnccCountsResidueOfAMillionthOfTheRangeAsConstantAndAHundredthOfAPercentAsData)
{
  // Image 2 spans exactly 1 … 2 (a checkerboard of both on the right); its left half lies at 1.5 and varies by ±d
  // from pixel to pixel, a standard deviation of d over any patch. A patch counts as constant when that is at most
  // 1e-5 of the range: residue that interpolation leaves is, faint structure and scanner noise are not.
  auto a = makeChannels({24, 20, 1}, 2, [](int x, int y, int, int) { return 1.0 + smoothPattern(x, y, 0); });
  struct Case
  {
    char const* name;
    double d;
    bool leftIsData;
  };
  Case const cases[] = {
      {"residue of 1e-6 of the range", 1e-6, false},
      {"residue of 4e-6 of the range", 4e-6, false},
      {"structure of 3e-5 of the range", 3e-5, true},
      {"structure of 1e-4 of the range", 1e-4, true},
      {"noise of a percent of the range", 1e-2, true},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto b = makeImage<float>(24, 20, 1,
                              [&](int x, int y, int)
                              {
                                double const sign = (x + y) % 2 == 0 ? 1.0 : -1.0;
                                return x < 12 ? 1.5 + sign * c.d : 1.5 + 0.5 * sign;
                              });
    SimilarityMeasureLNCC_CPU measure(a.get(), b.get());
    measure.setComputePerPixel(true);
    measure.compute(nullptr);
    MemImage const& map = mapOf(measure.perPixelImage());
    for (int y = 3; y < 17; ++y)
      for (int x = 3; x < 21; ++x)
      {
        // Patches reaching at least one column into the right half vary whatever the left half does.
        bool const evaluated = x >= 9 || c.leftIsData;
        EXPECT_EQ(map.valueDouble(x, y, 0, 1) != 0.0, evaluated) << x << "," << y;
      }
  }
}

TEST(PatchMeasureCpu, AnImageSetInThePlaceOfTheOneBeforeIsJudgedByItsOwnRange)
{
  // A patch counts as constant by the range of the image it comes from, kept while that image stays the same. An
  // image set anew where the one before stood (the same address, the same revision) is scanned again: judged by the
  // old image's range (1e6, from one bright pixel), every patch of the new one (range under 1) would be constant.
  auto const imageOf = [](std::function<double(int, int)> const& value)
  {
    std::shared_ptr<MemImage> image = MemImage::create(ImageDescriptor(PixelType::Float, 24, 20, 1, 1));
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 24; ++x)
        image->setValueDouble(value(x, y), x, y, 0);
    return std::shared_ptr<Image>(std::move(image));
  };
  auto a = makeImage<float>(24, 20, 1, [](int x, int y, int) { return 1.0 + smoothPattern(x, y, 0); });
  auto const pattern = [](int x, int y) { return smoothPattern(y, x, 2); };
  std::optional<SharedImage> b(std::in_place, imageOf([&](int x, int y) { return x + y == 0 ? 1e6 : pattern(x, y); }));
  SimilarityMeasureLNCC_CPU measure(a.get(), &*b);
  measure.compute(nullptr);
  SharedImage const* const before = &*b;
  b.emplace(imageOf(pattern));
  ASSERT_EQ(&*b, before);
  measure.setImage2(&*b);
  SimilarityMeasureLNCC_CPU fresh(a.get(), &*b);
  double const expected = fresh.compute(nullptr);
  EXPECT_NE(expected, 0.0);
  EXPECT_EQ(measure.compute(nullptr), expected);
}

TEST(PatchMeasureCpu, LnccEvaluatesOnlyPixelsWhosePatchFitsTheImage)
{
  auto a = makeImage<float>(7, 7, 1, [](int x, int y, int) { return 1.0 + x * x + 0.5 * y; });
  auto b = makeImage<float>(7, 7, 1, [](int x, int y, int) { return 2.0 + x + y * y; });
  auto twoChannels = makeChannels({7, 7, 1}, 2, [&](int x, int y, int, int) { return a->mem()->valueDouble(x, y, 0); });
  SimilarityMeasureLNCC_CPU measure(twoChannels.get(), b.get());
  measure.setComputePerPixel(true);
  double const value = measure.compute(nullptr);
  MemImage const& map = mapOf(measure.perPixelImage());
  EXPECT_EQ(map.channels(), 2);
  EXPECT_EQ(map.type(), PixelType::Float);
  int evaluated = 0;
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x)
      evaluated += map.valueDouble(x, y, 0, 1) != 0.0 ? 1 : 0;
  EXPECT_EQ(evaluated, 1);
  EXPECT_NEAR(map.valueDouble(3, 3, 0, 0), value, 1e-6) << "the centre alone";
  EXPECT_NEAR(value, lnccReference(*a->mem(), *b->mem(), 3, false, true), 1e-12);
  measure.setPatchSize(4, 1, 1);
  EXPECT_EQ(measure.compute(nullptr), 0.0);
}

TEST(PatchMeasureCpu, LnccComparesChannelsZeroAndThreeOfAFourChannelImageWithoutImage2)
{
  auto image = makeChannels({16, 14, 1}, 4,
                            [](int x, int y, int, int c)
                            { return c == 3 ? 3.0 + 2.0 * smoothPattern(x, y, 0) : smoothPattern(x, y, 0); });
  SimilarityMeasureLNCC_CPU measure(image.get(), nullptr);
  measure.setComputePerPixel(true);
  EXPECT_NEAR(measure.compute(nullptr), 1.0, 1e-9);
  EXPECT_EQ(mapOf(measure.perPixelImage()).channels(), 4);
  EXPECT_EQ(mapOf(measure.perPixelImage()).valueDouble(5, 5, 0, 2), 0.0);
}

TEST(PatchMeasureCpu, LnccOnTheCpuRefusesVolumesSingleRowsAndASmallerImage2)
{
  auto volume = smoothImage<float>({10, 10, 3}, 1.0, 7);
  auto row = smoothImage<float>({10, 1, 1}, 1.0, 8);
  auto image = smoothImage<float>({10, 10, 1}, 1.0, 9);
  auto smaller = smoothImage<float>({9, 10, 1}, 1.0, 10);
  for (SharedImage* refused : {volume.get(), row.get()})
  {
    Log::ScopedCapture capture;
    SimilarityMeasureLNCC_CPU measure(refused, refused);
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    // An error, and the measure's failure, so that a registration does not optimise the 0.
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "LNCC on the CPU takes only 2-D images"));
    EXPECT_EQ(measure.failure(), "LNCC on the CPU takes only 2-D images");
  }
  Log::ScopedCapture capture;
  EXPECT_EQ(SimilarityMeasureLNCC_CPU(image.get(), smaller.get()).compute(nullptr), 0.0);
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", "LNCC on the CPU needs an image 2 at least as large as image 1"));
  EXPECT_EQ(SimilarityMeasureLNCC_CPU(nullptr, image.get()).compute(nullptr), 0.0);
  auto doubles = std::make_unique<SharedImage>(ImageDescriptor(PixelType::Double, 10, 10, 1, 1));
  EXPECT_EQ(SimilarityMeasureLNCC_CPU(doubles.get(), image.get()).compute(nullptr), 0.0) << "an unsupported type";
}

TEST(PatchMeasureCpu, SsimIsOneForIdenticalImagesAndFollowsTheFormulaOnFlatWindows)
{
  for (int slices : {1, 5})
  {
    auto a = smoothImage<float>({12, 10, slices}, 1.0, 11);
    auto same = copyOf(*a);
    EXPECT_NEAR(SimilarityMeasureSSIM_CPU(a.get(), same.get()).compute(nullptr), 1.0, 1e-12);
  }
  // Two images of two levels each, on 0 … 1 by their ranges: a at 0.6 and b at 0.3 of it on the right half. A
  // window inside that half is flat in both, so its index is the luminance term alone.
  double const va = 0.6;
  double const vb = 0.3;
  auto a = makeImage<float>(12, 12, 1, [&](int x, int, int) { return x < 4 ? (x < 2 ? 0.0 : 1.0) : va; });
  auto b = makeImage<float>(12, 12, 1, [&](int x, int, int) { return x < 4 ? (x < 2 ? 0.0 : 1.0) : vb; });
  SimilarityMeasureSSIM_CPU measure(a.get(), b.get());
  measure.setComputePerPixel(true);
  measure.compute(nullptr);
  double const c1 = SimilarityMeasureSSIM_CPU::C1;
  double const expected = (2 * va * vb + c1) / (va * va + vb * vb + c1);
  EXPECT_NEAR(mapOf(measure.perPixelImage()).valueDouble(9, 6, 0, 0), expected, 1e-7) << "a float map";

  measure.setPatchSize(0);
  measure.compute(nullptr);
  EXPECT_NEAR(mapOf(measure.perPixelImage()).valueDouble(5, 6, 0, 0), expected, 1e-7)
      << "a one-tap window compares single values";
}

TEST(PatchMeasureCpu, SsimComparesEachImageOnTheRangeOfItsValues)
{
  // An 8-bit and a 16-bit volume equal their floating-point copies on 0 … 1: the constants C1 and C2 belong to
  // intensities on 0 … 1, where each image enters by its own range.
  Eigen::Vector3i const size(14, 12, 6);
  auto bytes1 = smoothImage<unsigned char>(size, 200.0, 31);
  auto bytes2 = smoothImage<unsigned char>(size, 180.0, 32);
  auto shorts2 = makeImage<unsigned short>(
      size.x(), size.y(), size.z(), [&](int x, int y, int z) { return 257.0 * bytes2->mem()->valueDouble(x, y, z); });
  auto unit = [&](SharedImage const& image, double maximum)
  {
    return makeImage<float>(size.x(), size.y(), size.z(),
                            [&](int x, int y, int z) { return image.mem()->valueDouble(x, y, z) / maximum; });
  };
  auto float1 = unit(*bytes1, 255.0);
  auto float2 = unit(*bytes2, 255.0);
  double const reference = SimilarityMeasureSSIM_CPU(float1.get(), float2.get()).compute(nullptr);
  EXPECT_NEAR(SimilarityMeasureSSIM_CPU(bytes1.get(), bytes2.get()).compute(nullptr), reference, 1e-6);
  EXPECT_NEAR(SimilarityMeasureSSIM_CPU(bytes1.get(), shorts2.get()).compute(nullptr), reference, 1e-6);

  // Two flat regions, and in half of the volume one image varies by one unit: on 0 … 1 by the range that
  // variation is far below C2 and the images are nearly alike; in stored units every window it touches would
  // score nearly 0.
  auto flat = makeImage<unsigned char>(size.x(), size.y(), size.z(), [](int x, int, int) { return x < 7 ? 60 : 160; });
  auto rounded = makeImage<unsigned char>(size.x(), size.y(), size.z(),
                                          [](int x, int y, int z)
                                          { return (x < 7 ? 60 : 160) + ((x + y + z) % 2 == 1 && y < 6 ? 1 : 0); });
  EXPECT_GT(SimilarityMeasureSSIM_CPU(flat.get(), rounded.get()).compute(nullptr), 0.95);
}

TEST(PatchMeasureCpu, SsimTakesEveryPairingOfTheCpuTypesAndRefusesOthersByName)
{
  auto f = smoothImage<float>({10, 8, 1}, 1.0, 12);
  auto b = smoothImage<unsigned char>({10, 8, 1}, 200.0, 13);
  auto s = smoothImage<unsigned short>({10, 8, 1}, 200.0, 14);
  auto i = smoothImage<short>({10, 8, 1}, 200.0, 15);
  for (SharedImage* image1 : {f.get(), b.get(), s.get(), i.get()})
    for (SharedImage* image2 : {f.get(), b.get(), s.get(), i.get()})
    {
      SCOPED_TRACE(std::string(pixelTypeName(image1->descriptor().pixelType)) + " against " +
                   std::string(pixelTypeName(image2->descriptor().pixelType)));
      SimilarityMeasureSSIM_CPU measure(image1, image2);
      EXPECT_NE(measure.compute(nullptr), 0.0);
      EXPECT_EQ(measure.failure(), "");
    }
  // A signed short enters by its range like any other image: the same pattern in float on another scale gives the
  // same value.
  auto iAsFloat = makeImage<float>(10, 8, 1, [&](int x, int y, int) { return i->mem()->valueDouble(x, y, 0) / 32767.0; });
  EXPECT_NEAR(SimilarityMeasureSSIM_CPU(i.get(), f.get()).compute(nullptr),
              SimilarityMeasureSSIM_CPU(iAsFloat.get(), f.get()).compute(nullptr), 1e-6);

  // 32-bit integers and doubles are read through a float copy: the same values give the same SSIM.
  auto fAsDouble = makeImage<double>(10, 8, 1, [&](int x, int y, int) { return f->mem()->valueDouble(x, y, 0); });
  auto bAsInt = makeImage<int>(10, 8, 1, [&](int x, int y, int) { return b->mem()->valueDouble(x, y, 0); });
  auto bAsFloat = makeImage<float>(10, 8, 1, [&](int x, int y, int) { return b->mem()->valueDouble(x, y, 0); });
  EXPECT_DOUBLE_EQ(SimilarityMeasureSSIM_CPU(bAsInt.get(), fAsDouble.get()).compute(nullptr),
                   SimilarityMeasureSSIM_CPU(bAsFloat.get(), f.get()).compute(nullptr));

  // The moving image of a registration is warped on the GPU first, which samples no 32-bit integers.
  auto d = std::make_unique<SharedImage>(ImageDescriptor(PixelType::Int, 10, 8, 1, 1));
  std::string const reason =
      "SSIM on the CPU cannot take a moving image of int32; it takes int8, uint8, int16, uint16, float or double";
  EXPECT_EQ(SimilarityMeasureSSIM_CPU::inputRefusal(f->descriptor(), d->descriptor()), reason);
  Log::ScopedCapture capture;
  SimilarityMeasureSSIM_CPU measure(f.get(), d.get());
  EXPECT_EQ(measure.compute(nullptr), 0.0);
  // Kept, so that a registration fails instead of optimising a constant.
  EXPECT_EQ(measure.failure(), reason);
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", reason));
}

TEST(PatchMeasureCpu, SsimNeedsTwoOrThreeDimensionsAndAnImage2AsLargeAsImage1)
{
  auto point = smoothImage<float>({10, 1, 1}, 1.0, 15);
  {
    Log::ScopedCapture capture;
    SimilarityMeasureSSIM_CPU measure(point.get(), point.get());
    EXPECT_EQ(measure.compute(nullptr), 0.0);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "SSIM on the CPU takes only 2-D or 3-D images"));
    EXPECT_EQ(measure.failure(), "SSIM on the CPU takes only 2-D or 3-D images");
  }
  auto rowOfSlices = smoothImage<float>({10, 1, 4}, 1.0, 16);
  auto other = smoothImage<float>({10, 1, 4}, 1.0, 17);
  double const value = SimilarityMeasureSSIM_CPU(rowOfSlices.get(), other.get()).compute(nullptr);
  EXPECT_NE(value, 0.0) << "a single row with slices is a volume";
  EXPECT_LT(value, 1.0);
  {
    Log::ScopedCapture capture;
    SimilarityMeasureSSIM_CPU measure(rowOfSlices.get(), other.get());
    EXPECT_EQ(measure.computeTypedWrap(*point->mem(), other->mem()), 0.0);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "SimilarityMeasurementSSIM",
                                        "Incompatible input dimensions. Input should be 2 or 3 dimensional."));
  }
  auto image = smoothImage<float>({10, 10, 1}, 1.0, 18);
  auto smaller = smoothImage<float>({10, 9, 1}, 1.0, 19);
  Log::ScopedCapture capture;
  SimilarityMeasureSSIM_CPU measure(image.get(), smaller.get());
  EXPECT_EQ(measure.compute(nullptr), 0.0);
  EXPECT_TRUE(capture.sink().contains(Log::Error, "SimilarityMeasurementSSIM", "Image 2 is smaller than image 1."));
  EXPECT_EQ(measure.failure(), "Image 2 is smaller than image 1.");
}

TEST(PatchMeasureCpu, SsimSkipsMaskedElementsAndGivesZeroWhenAllAreMasked)
{
  auto a = smoothImage<float>({12, 10, 1}, 1.0, 20);
  auto b = smoothImage<float>({12, 10, 1}, 1.0, 21);
  a->setMask(explicitMask({12, 10, 1}, [](int, int, int) { return false; }));
  SimilarityMeasureSSIM_CPU measure(a.get(), b.get());
  EXPECT_EQ(measure.compute(nullptr), 0.0);
  measure.enableImage1Mask(false);
  EXPECT_NE(measure.compute(nullptr), 0.0);

  // A mask taken at construction stays: a later mask of the image is not seen.
  auto c = smoothImage<float>({12, 10, 1}, 1.0, 22);
  SimilarityMeasureSSIM_CPU early(c.get(), b.get());
  double const unmasked = early.compute(nullptr);
  c->setMask(explicitMask({12, 10, 1}, [](int x, int, int) { return x < 3; }));
  EXPECT_EQ(early.compute(nullptr), unmasked);
  SimilarityMeasureSSIM_CPU late(c.get(), b.get());
  late.setComputePerPixel(true);
  double const masked = late.compute(nullptr);
  MemImage const& map = mapOf(late.perPixelImage());
  double sum = 0.0;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 3; ++x)
      sum += map.valueDouble(x, y, 0, 0);
  EXPECT_NEAR(masked, sum / 30.0, 1e-6);
  EXPECT_EQ(map.valueDouble(5, 5, 0, 0), 0.0);
}

TEST(PatchMeasureCpu, GaussianKernelsAreNormalisedSymmetricAndPeakAtTheCentre)
{
  SimilarityMeasureSSIM_CPU measure(nullptr, nullptr);
  std::vector<float> const k1 = measure.createGaussianKernel1D(1, 1.5f);
  ASSERT_EQ(k1.size(), 3u);
  EXPECT_NEAR(std::accumulate(k1.begin(), k1.end(), 0.0), 1.0, 1e-6);
  EXPECT_FLOAT_EQ(k1[0], k1[2]);
  EXPECT_GT(k1[1], k1[0]);
  std::vector<float> const k2 = measure.createGaussianKernel2D(2, 1.5f);
  std::vector<float> const k3 = measure.createGaussianKernel3D(2, 1.5f);
  ASSERT_EQ(k2.size(), 25u);
  ASSERT_EQ(k3.size(), 125u);
  EXPECT_NEAR(std::accumulate(k2.begin(), k2.end(), 0.0), 1.0, 1e-6);
  EXPECT_NEAR(std::accumulate(k3.begin(), k3.end(), 0.0), 1.0, 1e-6);
  // Separable: the 2-D kernel is the outer product of the 1-D one.
  std::vector<float> const k1r2 = measure.createGaussianKernel1D(2, 1.5f);
  EXPECT_NEAR(k2[1 * 5 + 3], k1r2[1] * k1r2[3], 1e-7);
  EXPECT_EQ(measure.createGaussianKernel1D(0, 1.5f), std::vector<float>{1.0f});
  EXPECT_TRUE(measure.createGaussianKernel2D(-1, 1.5f).empty());
}
