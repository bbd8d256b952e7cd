// SPDX-License-Identifier: Apache-2.0
#include "MeasureToolsTestSupport.h"

#include "Support/RequiredParts.h"

#include "Reg/measures/SimilarityMeasureFactory.h"
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"
#include "Reg/measures/SimilarityMeasureSSIM_GL.h"
#include "Reg/measures/SimilarityMeasureTester.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/OwningDataList.h"

#include "TarvonixCore/Properties.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  // The refusal tests on the CPU and on the GPU both look for this text at the Error level, so a
  // change of the tester's wording has to be made here too.
  std::string const g_perPixelOnly = "Compute Per Pixel is only available for SSIM, LC2 and LNCC.";

  /// The line of one evaluation, as the tester formats it.
  std::string similarityLine(double value, unsigned long overlap)
  {
    // The `g` format keeps six significant digits and drops trailing zeros, so a value matches the
    // log only to that precision. For 1.0 and 360 the line is "Similarity: 1 Overlap: 360".
    return fmt::format("Similarity: {:g} Overlap: {}", value, overlap);
  }

  /// Two float images of one size on the CPU measures (no GL needed).
  class SimilarityMeasureTesterTest : public ::testing::Test
  {
  protected:
    // The factory finds a measure by mode and device among the registered ones, so registration
    // has to come before a tester evaluates anything.
    void SetUp() override { registerMeasures(); }

    /// A tester of the fixture's sets that uses the CPU measure of `mode`.
    std::unique_ptr<SimilarityMeasureTester> cpuTester(SimilarityMeasureFactory::Mode mode)
    {
      // The tester gets raw pointers. The fixture owns both sets and outlives a tester that is
      // local to a test body.
      auto tester = std::make_unique<SimilarityMeasureTester>(m_fixed.get(), m_moving.get());
      tester->factory().setMode(mode);
      // A new tester starts on the GL device. The result is checked so that a test does not go on
      // unnoticed with a device other than the CPU.
      EXPECT_TRUE(tester->factory().setDevice(Device::CPU));
      return tester;
    }

    // Both images have the same grid of 20 x 18 = 360 pixels, which is the full overlap the tests
    // expect, and differ in the last argument so that their contents are not the same.
    std::unique_ptr<SharedImageSet> m_fixed = setOf(smoothImage<float>({20, 18, 1}, 1.0, 1));
    std::unique_ptr<SharedImageSet> m_moving = setOf(smoothImage<float>({20, 18, 1}, 1.0, 2));
  };

  /// The same on the GPU measures.
  class SimilarityMeasureTesterGlTest : public RegGLTest
  {
  protected:
    void SetUp() override
    {
      RegGLTest::SetUp();
      // A skip or fatal failure in the base `SetUp` returns from that function alone, so it has to
      // be asked for here before this one goes on.
      if (IsSkipped() || HasFatalFailure())
        return;
      registerMeasures();
    }
  };

  /// The image of the only set an output list holds.
  SharedImage* onlyImage(OwningDataList const& output)
  {
    // Fatal assertions need a function that returns void, so this helper answers null instead and
    // leaves the assertion to the caller. The image is a raw pointer into the list, which the
    // caller has to keep alive while reading it.
    if (output.size() != 1)
      return nullptr;
    auto* set = dynamic_cast<SharedImageSet*>(output.getItem(0));
    return set && set->size() == 1 ? set->get(0) : nullptr;
  }
} // namespace

TEST_F(SimilarityMeasureTesterTest, StartsWithNccOnTheGpuAndTheTransformationOnly)
{
  SimilarityMeasureTester tester(m_fixed.get(), m_moving.get());
  EXPECT_EQ(tester.factory().mode(), SimilarityMeasureFactory::NCC);
  EXPECT_EQ(tester.factory().device(), Device::GL);
  EXPECT_TRUE(tester.useTransformation());
  EXPECT_FALSE(tester.computePerPixel());
  EXPECT_FALSE(tester.measurePerformance());

  Properties p;
  tester.configuration(&p);
  // The comparison is between ordered lists, so the order of writing counts too. The factory's
  // `SimilarityMeasure` entry is a subtree and does not appear among the keys.
  EXPECT_EQ(p.keys(),
            (std::vector<std::string>{"mode", "device", "useTransformation", "computePerPixel", "measurePerformance"}));
  // The mode is stored as its acronym, the device as a number, with 1 for GL. The fallbacks here
  // and below differ from the expected values, so a missing key fails the test instead of passing
  // by default.
  EXPECT_EQ(p.paramOr<std::string>("mode", ""), "NCC");
  EXPECT_EQ(p.paramOr("device", -1), 1);
  EXPECT_NE(p.subProperties("SimilarityMeasure"), nullptr);
  EXPECT_TRUE(p.paramOr("useTransformation", false));
  EXPECT_FALSE(p.paramOr("computePerPixel", true));
  EXPECT_FALSE(p.paramOr("measurePerformance", true));
}

TEST_F(SimilarityMeasureTesterTest, ConfigureReadsTheFactorysKeysAndThePresentFlags)
{
  SimilarityMeasureTester tester(m_fixed.get(), m_moving.get());
  Properties p;
  // The tree names the mode by text and the device by number, 0 being the CPU. The two flags it
  // leaves out must keep their defaults, true for the transformation and false for the per-pixel
  // map.
  p.setParam("mode", std::string("SSD"));
  p.setParam("device", 0);
  p.setParam("measurePerformance", true);
  tester.configure(&p);
  EXPECT_EQ(tester.factory().mode(), SimilarityMeasureFactory::SSD);
  EXPECT_EQ(tester.factory().device(), Device::CPU);
  EXPECT_TRUE(tester.measurePerformance());
  EXPECT_TRUE(tester.useTransformation());
  EXPECT_FALSE(tester.computePerPixel());

  // The same tree is extended and read again, now with both missing flags set to the opposite of
  // their defaults.
  p.setParam("useTransformation", false);
  p.setParam("computePerPixel", true);
  tester.configure(&p);
  EXPECT_FALSE(tester.useTransformation());
  EXPECT_TRUE(tester.computePerPixel());
  // A null tree is accepted by both calls and leaves the settings as they were, which the flag set
  // just before shows.
  tester.configure(nullptr);
  tester.configuration(nullptr);
  EXPECT_TRUE(tester.computePerPixel());
}

TEST_F(SimilarityMeasureTesterTest, OneEvaluationLogsTheValueAndOverlapOfTheMeasure)
{
  auto tester = cpuTester(SimilarityMeasureFactory::SSD);
  // The result line is logged at Info level, so that level is set for the length of the test.
  ScopedLogLevel info(Log::Info);
  Log::ScopedCapture capture;
  tester->compute();
  EXPECT_EQ(tester->status(), Algorithm::Success);

  // The expected numbers come from the same measure class on the same images, called without the
  // tester and with a transformer of its own.
  SimilarityMeasureSSD_CPU direct(m_fixed->get(), m_moving->get());
  ImageTransformer transformer(m_fixed->get(), m_moving->get());
  unsigned long overlap = 0;
  double const value = direct.compute(&transformer, &overlap);
  // Exactly one record means that a single evaluation adds no timing line or other message to the
  // result.
  ASSERT_EQ(capture.sink().records().size(), 1u);
  EXPECT_TRUE(capture.sink().contains(Log::Info, "", similarityLine(value, overlap)));
  // Neither set has been moved, so all 360 pixels of the grid overlap.
  EXPECT_EQ(overlap, 20u * 18u);
  // A plain value goes to the log alone; the output list is left for image results.
  EXPECT_TRUE(tester->takeOutput().empty());
}

TEST_F(SimilarityMeasureTesterTest, WithoutTheTransformationComparesBothImagesOnOneGrid)
{
  // The moving image lies elsewhere: through the poses only part of it overlaps; on one grid all of it does.
  m_moving->setMatrix(poseMatrix(0.0, {6.0, 0.0, 0.0}));
  auto tester = cpuTester(SimilarityMeasureFactory::SSD);
  tester->setUseTransformation(false);
  ScopedLogLevel info(Log::Info);
  Log::ScopedCapture capture;
  tester->compute();

  SimilarityMeasureSSD_CPU direct(m_fixed->get(), m_moving->get());
  unsigned long overlap = 0;
  // A null transformer makes the measure compare pixels at equal indices and leave the poses out,
  // so the overlap stays at 360 although the moving set has been shifted.
  double const value = direct.compute(nullptr, &overlap);
  EXPECT_EQ(overlap, 20u * 18u);
  EXPECT_TRUE(capture.sink().contains(Log::Info, "", similarityLine(value, overlap)));

  // This is the counter-check: through the poses the overlap is smaller, so the two lines differ
  // at least in that number. Without it, a tester that ignored the switch could go unnoticed.
  ImageTransformer transformer(m_fixed->get(), m_moving->get());
  unsigned long movedOverlap = 0;
  double const moved = direct.compute(&transformer, &movedOverlap);
  EXPECT_LT(movedOverlap, overlap);
  EXPECT_FALSE(capture.sink().contains(Log::Info, "", similarityLine(moved, movedOverlap)));
}

TEST_F(SimilarityMeasureTesterTest, ThePerformanceTestOfAStableMeasureLogsTheFirstRunAndTheAverageTimeOnly)
{
  auto tester = cpuTester(SimilarityMeasureFactory::NCC);
  tester->setMeasurePerformance(true);
  // The rounding of a floating-point sum can depend on how the pixels are split among threads. One
  // thread rules this out, so the runs have no such reason to differ and the direct value below is
  // computed under the same condition.
  ScopedThreadCount oneThread(1);
  ScopedLogLevel info(Log::Info);
  Log::ScopedCapture capture;
  tester->compute();

  SimilarityMeasureNCC_CPU direct(m_fixed->get(), m_moving->get());
  ImageTransformer transformer(m_fixed->get(), m_moving->get());
  unsigned long overlap = 0;
  double const value = direct.compute(&transformer, &overlap);
  auto const records = capture.sink().records();
  // The order is part of the check: the value of the first run comes first and the average second.
  // A warning about a changed value or overlap would raise the count above two.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, similarityLine(value, overlap));
  EXPECT_EQ(records[1].level, Log::Info);
  // The measured time differs from one test run to the next, so the fixed start and the unit at
  // the end are compared but not the number. `rfind` with position 0 matches at the very start of
  // the text or not at all.
  EXPECT_EQ(records[1].message.rfind("Average over 100 runs: ", 0), 0u);
  EXPECT_EQ(records[1].message.substr(records[1].message.size() - 3), " ms");
  EXPECT_EQ(countPrefixed(capture.sink(), "Similarity measure changed"), 0);
  EXPECT_EQ(countPrefixed(capture.sink(), "Similarity overlap changed"), 0);
}

TEST_F(SimilarityMeasureTesterTest, ThePerformanceTestOfAnImageWithAPixelThatIsNotANumberFindsOneValue)
{
  // The measures leave a pixel that is not a number out, as if it lay outside the image: every run gives the same
  // finite value over the other pixels.
  auto withNan = smoothImage<float>({20, 18, 1}, 1.0, 3);
  // A single bad pixel is enough here: if it entered the sum of squared differences, the whole sum
  // would become NaN.
  withNan->mem()->setValueDouble(std::numeric_limits<double>::quiet_NaN(), 4, 5, 0);
  withNan->setDirtyMem();
  auto nanSet = setOf(std::move(withNan));
  SimilarityMeasureTester tester(m_fixed.get(), nanSet.get());
  tester.factory().setMode(SimilarityMeasureFactory::SSD);
  tester.factory().setDevice(Device::CPU);
  tester.setMeasurePerformance(true);
  ScopedThreadCount oneThread(1);
  ScopedLogLevel info(Log::Info);
  Log::ScopedCapture capture;
  tester.compute();
  // NaN is unequal even to itself, so a NaN result would look like a change when two runs are
  // compared. No change reported and no "nan" in the log together show that the pixel stayed out
  // of the value.
  EXPECT_EQ(countPrefixed(capture.sink(), "Similarity measure changed between run "), 0);
  EXPECT_EQ(countPrefixed(capture.sink(), "Similarity overlap changed"), 0);
  EXPECT_FALSE(capture.sink().containsText("nan"));
}

TEST_F(SimilarityMeasureTesterTest, PerPixelMapsOfAnotherMeasureAreRefusedWithNoOutput)
{
  auto tester = cpuTester(SimilarityMeasureFactory::NCC);
  tester->setComputePerPixel(true);
  // Timing is asked for together with the per-pixel map, to show that the refusal comes before
  // either kind of evaluation.
  tester->setMeasurePerformance(true);
  ScopedThreadCount oneThread(1);
  ScopedLogLevel info(Log::Info);
  Log::ScopedCapture capture;
  tester->compute();
  EXPECT_TRUE(capture.sink().contains(Log::Error, "SimilarityMeasureTester", g_perPixelOnly));
  // A refused map must not fall back to a plain value or to the timed runs, so neither line may
  // appear.
  EXPECT_EQ(countPrefixed(capture.sink(), "Similarity: "), 0);
  EXPECT_EQ(countPrefixed(capture.sink(), "Average over"), 0);
  EXPECT_EQ(tester->status(), Algorithm::Error);
  EXPECT_TRUE(tester->takeOutput().empty());
}

TEST_F(SimilarityMeasureTesterTest, WithoutAMeasureForModeAndDeviceReportsItAndProducesNothing)
{
  SimilarityMeasureTester tester(m_fixed.get(), m_moving.get());
  Properties p;
  // The CPU is 0 and GL is 1; no measure is registered for device 5. The mode stays at NCC, so the
  // device alone makes the lookup fail.
  p.setParam("device", 5);
  tester.configure(&p);
  Log::ScopedCapture capture;
  tester.compute();
  // Two messages are expected, one for the failed creation and one that names the missing mode and
  // device combination.
  EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Could not create similarity measure"));
  EXPECT_TRUE(
      capture.sink().contains(Log::Error, "", "No SimilarityMeasure registered for this Mode/Device combination"));
  EXPECT_EQ(tester.status(), Algorithm::Error);
  EXPECT_TRUE(tester.takeOutput().empty());
}

TEST_F(SimilarityMeasureTesterTest, ReportsInputsWithoutImagesAsInvalid)
{
  SharedImageSet empty;
  // The cases are an empty first set, an empty second set and two null pointers. The last pair
  // spells out its types because the elements of the braced list must share one type, while
  // `std::pair{nullptr, nullptr}` would deduce a pair of `std::nullptr_t`.
  for (auto const& [first, second] : {std::pair{&empty, m_moving.get()}, std::pair{m_fixed.get(), &empty},
                                      std::pair<SharedImageSet*, SharedImageSet*>{nullptr, nullptr}})
  {
    SimilarityMeasureTester tester(first, second);
    Log::ScopedCapture capture;
    tester.compute();
    // Missing input has its own status, distinct from the `Error` that a missing or failing
    // measure gives.
    EXPECT_EQ(tester.status(), Algorithm::InvalidInput);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "SimilarityMeasureTester", "Both inputs must hold an image"));
  }
}

TEST_F(SimilarityMeasureTesterTest, AcceptsOneOrTwoImageSetsOfOneKindAndNothingElse)
{
  // The volumes have different sizes, 6 x 5 x 4 and 7 x 5 x 4, and are still accepted as a pair.
  // What counts is that both sets are of the same kind, not that their grids agree.
  auto volume = setOf(smoothImage<float>({6, 5, 4}, 1.0));
  auto otherVolume = setOf(smoothImage<float>({7, 5, 4}, 1.0));
  Mesh mesh;
  struct Case
  {
    char const* name;
    DataList data;
    bool compatible;
  };
  std::vector<Case> const cases = {
      {"one set", {m_fixed.get()}, true},
      {"two 2-D sets", {m_fixed.get(), m_moving.get()}, true},
      {"two volumes", {volume.get(), otherVolume.get()}, true},
      {"a 2-D set and a volume", {m_fixed.get(), volume.get()}, false},
      {"three sets", {m_fixed.get(), m_moving.get(), m_fixed.get()}, false},
      {"a set and a mesh", {m_fixed.get(), &mesh}, false},
      {"a mesh", {&mesh}, false},
      {"nothing", {}, false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // With a null output pointer the call answers the question without handing back an algorithm.
    EXPECT_EQ(SimilarityMeasureTester::createCompatible(c.data, nullptr), c.compatible);
    Algorithm* created = nullptr;
    EXPECT_EQ(SimilarityMeasureTester::createCompatible(c.data, &created), c.compatible);
    // The caller owns the created tester, so it goes straight into a smart pointer. For a refused
    // list the pointer must still be null, which the cast below turns into the expected false.
    std::unique_ptr<Algorithm> owned(created);
    EXPECT_EQ(dynamic_cast<SimilarityMeasureTester*>(owned.get()) != nullptr, c.compatible);
  }
}

TEST_F(SimilarityMeasureTesterTest, ATesterOfOneSetComparesItWithItself)
{
  Algorithm* created = nullptr;
  ASSERT_TRUE(SimilarityMeasureTester::createCompatible(DataList{m_fixed.get()}, &created));
  std::unique_ptr<Algorithm> tester(created);
  // The factory belongs to the concrete class, hence the cast. A cast to a reference throws on a
  // wrong type, so no null check is needed.
  auto& typed = dynamic_cast<SimilarityMeasureTester&>(*tester);
  typed.factory().setMode(SimilarityMeasureFactory::SSD);
  typed.factory().setDevice(Device::CPU);
  ScopedLogLevel info(Log::Info);
  Log::ScopedCapture capture;
  tester->compute();
  // SSD of an image with itself: 1 − 0.
  EXPECT_TRUE(capture.sink().contains(Log::Info, "", similarityLine(1.0, 20u * 18u)));
}

TEST_F(SimilarityMeasureTesterGlTest, PerPixelWithTheDefaultMeasureIsRefused)
{
  auto fixed = setOf(smoothImage<float>({16, 14, 1}, 1.0, 1));
  auto moving = setOf(smoothImage<float>({16, 14, 1}, 1.0, 2));
  SimilarityMeasureTester tester(fixed.get(), moving.get());
  // The mode is left at its default, NCC, which is not among the three measures that offer a map.
  // The refusal therefore does not depend on the device being the CPU.
  tester.setComputePerPixel(true);
  Log::ScopedCapture capture;
  tester.compute();
  EXPECT_TRUE(capture.sink().contains(Log::Error, "SimilarityMeasureTester", g_perPixelOnly));
  EXPECT_TRUE(tester.takeOutput().empty());
}

TEST_F(SimilarityMeasureTesterGlTest, TheDefaultMeasureGivesTheValueOfTheGpuNcc)
{
  auto fixed = setOf(smoothImage<float>({16, 14, 1}, 1.0, 1));
  auto moving = setOf(smoothImage<float>({16, 14, 1}, 1.0, 2));
  SimilarityMeasureTester tester(fixed.get(), moving.get());
  ScopedLogLevel info(Log::Info);
  Log::ScopedCapture capture;
  tester.compute();
  // Going through the factory gives the class that is registered for NCC on GL, so the test does
  // not have to name it.
  auto direct =
      SimilarityMeasureFactory(SimilarityMeasureFactory::NCC, Device::GL).generate(fixed->get(), moving->get());
  ASSERT_NE(direct, nullptr);
  ImageTransformer transformer(fixed->get(), moving->get());
  unsigned long overlap = 0;
  double const value = direct->compute(&transformer, &overlap);
  EXPECT_TRUE(capture.sink().contains(Log::Info, "", similarityLine(value, overlap)));
}

// One row of the per-pixel test: `name` becomes part of the test name, and `multiChannelFixed` is
// set for LC2, which throws when both images have a single channel.
struct PerPixelCase
{
  std::string name;
  SimilarityMeasureFactory::Mode mode;
  bool multiChannelFixed;
};

// `TEST_P` takes its parameter from `WithParamInterface`, so the GL setup and the registration are
// combined with it in a fixture of their own.
class SimilarityMeasureTesterPerPixel : public RegGLTest, public ::testing::WithParamInterface<PerPixelCase>
{
protected:
  void SetUp() override
  {
    RegGLTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    registerMeasures();
  }
};

TEST_P(SimilarityMeasureTesterPerPixel, AppendsTheMeasuresPerPixelMapAsANewSetInsteadOfAValue)
{
  PerPixelCase const& c = GetParam();
  // The pointer is of the base type so that the single-channel image can be replaced by the
  // multi-channel one before the set is made.
  std::shared_ptr<SharedImage> fixedImage = smoothImage<float>({18, 15, 1}, 1.0, 1);
  if (c.multiChannelFixed)
    fixedImage = intensityAndGradient({18, 15, 1}, 3);
  auto fixed = setOf(fixedImage);
  auto moving = setOf(smoothImage<float>({18, 15, 1}, 1.0, 2));
  // A pose away from the identity makes the map depend on the transformation, so a tester that
  // left the pose out would be expected to give a different map.
  moving->setMatrix(poseMatrix(4.0, {0.5, -0.3, 0.0}));
  SimilarityMeasureTester tester(fixed.get(), moving.get());
  tester.factory().setMode(c.mode);
  tester.setComputePerPixel(true);
  // Timing is switched on as well, to show that the request for a map takes precedence over it.
  tester.setMeasurePerformance(true);
  ScopedLogLevel info(Log::Info);
  Log::ScopedCapture capture;
  tester.compute();
  EXPECT_EQ(tester.status(), Algorithm::Success);
  // Neither a value nor a time: the per-pixel map replaces both.
  EXPECT_EQ(countPrefixed(capture.sink(), "Similarity: "), 0);
  EXPECT_EQ(countPrefixed(capture.sink(), "Average over"), 0);

  OwningDataList output = tester.takeOutput();
  SharedImage* map = onlyImage(output);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->descriptor().size(), Eigen::Vector3i(18, 15, 1));
  // Taking the output hands it over and empties the tester, so a second call finds nothing.
  EXPECT_TRUE(tester.takeOutput().empty());

  // The map of the same measure, built and run directly on the same pose: the same GPU passes, the same bits.
  auto measure = SimilarityMeasureFactory(c.mode, Device::GL).generate(fixed->get(), moving->get());
  ImageTransformer transformer(fixed->get(), moving->get());
  std::unique_ptr<SharedImage> expected;
  // Each measure class has its own `computePerPixel`, so the concrete type is found by casting. If
  // none of the three matches, `expected` stays null and the assertion after the chain ends the
  // test.
  if (auto* lc2 = dynamic_cast<SimilarityMeasureLC2_GPU*>(measure.get()))
    expected = lc2->computePerPixel(&transformer);
  else if (auto* lncc = dynamic_cast<SimilarityMeasureLNCC_GL*>(measure.get()))
    expected = lncc->computePerPixel(&transformer);
  else if (auto* ssim = dynamic_cast<SimilarityMeasureSSIM_GL*>(measure.get()))
    expected = ssim->computePerPixel(&transformer);
  ASSERT_NE(expected, nullptr);
  MemImage const* a = map->mem();
  MemImage const* b = expected->mem();
  ASSERT_TRUE(a && b);
  // Equal element counts are required first, because the loop uses one index for both images.
  ASSERT_EQ(a->descriptor().numberOfElements(), b->descriptor().numberOfElements());
  double largest = 0.0;
  for (std::size_t i = 0; i < a->descriptor().numberOfElements(); ++i)
  {
    // Exact equality is intended; a tolerance would hide a difference in the pose or the settings
    // passed to the measure.
    EXPECT_EQ(a->valueDouble(i), b->valueDouble(i)) << i;
    largest = std::max(largest, std::abs(a->valueDouble(i)));
  }
  // Two maps filled with zeros would also agree, so at least one value has to differ from zero.
  EXPECT_GT(largest, 0.0);
}

// GoogleTest builds the test names from the text the lambda returns, so the case names must be
// unique and hold nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Measures, SimilarityMeasureTesterPerPixel,
                         ::testing::Values(PerPixelCase{"LC2", SimilarityMeasureFactory::LC2, true},
                                           PerPixelCase{"LNCC", SimilarityMeasureFactory::LNCC, false},
                                           PerPixelCase{"SSIM", SimilarityMeasureFactory::SSIM, false}),
                         [](auto const& info) { return info.param.name; });

TEST_F(SimilarityMeasureTesterGlTest, OutputsOfSeveralRunsCollectUntilTheyAreTaken)
{
  auto fixed = setOf(smoothImage<float>({12, 10, 1}, 1.0, 1));
  auto moving = setOf(smoothImage<float>({12, 10, 1}, 1.0, 2));
  SimilarityMeasureTester tester(fixed.get(), moving.get());
  tester.factory().setMode(SimilarityMeasureFactory::LNCC);
  tester.setComputePerPixel(true);
  // Two runs without taking the output in between: the second appends its map and does not replace
  // the first, which gives two entries.
  tester.compute();
  tester.compute();
  EXPECT_EQ(tester.takeOutput().size(), 2);
  EXPECT_TRUE(tester.takeOutput().empty());
}

TEST_F(SimilarityMeasureTesterGlTest, AnExceptionOfTheMeasureIsLoggedWithItsText)
{
  // The GPU LC2 measure throws on two single-channel images.
  auto fixed = setOf(smoothImage<float>({12, 10, 1}, 1.0, 1));
  auto moving = setOf(smoothImage<float>({12, 10, 1}, 1.0, 2));
  SimilarityMeasureTester tester(fixed.get(), moving.get());
  tester.factory().setMode(SimilarityMeasureFactory::LC2);
  Log::ScopedCapture capture;
  tester.compute();
  // The exception does not leave `compute`; it ends as the status `Error` and as log records with
  // its text.
  EXPECT_EQ(tester.status(), Algorithm::Error);
  EXPECT_EQ(countRecords(capture.sink(), Log::Error, "", "LC2 requires a multi-channel image!"), 2);
  EXPECT_TRUE(tester.takeOutput().empty());
}

TEST_F(SimilarityMeasureTesterTest, TheCpuMutualInformationHandsOutACopyOfItsJointHistogramAfterOneRunOrTheTimedRuns)
{
  auto tester = cpuTester(SimilarityMeasureFactory::MI);
  tester->compute();
  // The first run was made before this one-thread scope began, yet its histogram has to match the
  // expected one as exactly as that of the timed runs.
  ScopedThreadCount oneThread(1);
  tester->setMeasurePerformance(true);
  tester->compute();
  EXPECT_EQ(tester->status(), Algorithm::Success);
  OwningDataList output = tester->takeOutput();
  // One set comes from the single run and one from the timed runs together, so repeating the
  // evaluation does not add a histogram per run.
  ASSERT_EQ(output.size(), 2);

  // The joint histogram is read through a reference into this measure, so `direct` has to live
  // until the comparison is done.
  SimilarityMeasureMI_CPU direct(m_fixed->get(), m_moving->get());
  ImageTransformer transformer(m_fixed->get(), m_moving->get());
  direct.compute(&transformer, nullptr);
  ASSERT_NE(direct.histogramJoint(), nullptr);
  MemImage const& expected = *direct.histogramJoint()->mem();
  for (int i = 0; i < output.size(); ++i)
  {
    auto* set = dynamic_cast<SharedImageSet*>(output.getItem(i));
    ASSERT_NE(set, nullptr);
    MemImage const& histogram = *set->get(0)->mem();
    ASSERT_EQ(histogram.descriptor().numberOfElements(), expected.descriptor().numberOfElements());
    double counts = 0.0;
    for (std::size_t e = 0; e < expected.descriptor().numberOfElements(); ++e)
    {
      ASSERT_EQ(histogram.valueDouble(e), expected.valueDouble(e)) << e;
      counts += histogram.valueDouble(e);
    }
    // A histogram without counts would match another empty one, so the sum has to be above zero.
    EXPECT_GT(counts, 0.0);
  }
}

TEST_F(SimilarityMeasureTesterGlTest, TheGpuMutualInformationHandsOutNoHistogram)
{
  auto fixed = setOf(smoothImage<float>({12, 10, 1}, 1.0, 1));
  auto moving = setOf(smoothImage<float>({12, 10, 1}, 1.0, 2));
  SimilarityMeasureTester tester(fixed.get(), moving.get());
  tester.factory().setMode(SimilarityMeasureFactory::MI);
  // After the mode is set, the tester may be on another device than GL. The test then reports the
  // missing part, since a CPU measure would hand out a histogram and the expectation below would
  // not apply.
  if (tester.factory().device() != Device::GL)
    return Testing::reportMissingPart("No GPU mutual information on this OpenGL");
  Log::ScopedCapture capture;
  tester.compute();
  EXPECT_EQ(tester.status(), Algorithm::Success);
  EXPECT_TRUE(tester.takeOutput().empty());
}
