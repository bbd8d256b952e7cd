// SPDX-License-Identifier: Apache-2.0
#include "MeasureToolsTestSupport.h"

#include "Reg/measures/SimilarityMeasureFactory.h"
#include "Reg/measures/SimilarityMeasureLC2_CPU.h"
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"
#include "Reg/measures/SimilarityMeasureWrapper.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace SimilarityMeasureWrapperTestFile
{
  namespace
  {
    // The factory reports this text when it finds no entry, so counting it tells how often the
    // wrapper has tried to build a measure.
    std::string const g_noEntry = "No SimilarityMeasure registered for this Mode/Device combination";

    /// Two float images of one grid, on the CPU wrapper by default (no GL needed).
    class SimilarityMeasureWrapperTest : public ::testing::Test
    {
    protected:
      // The wrapper builds its inner measure through the factory, so the measures have to be
      // registered before the first evaluation.
      void SetUp() override { registerMeasures(); }

      /// A wrapper on the fixture's images with the CPU device.
      std::unique_ptr<SimilarityMeasureWrapper> cpuWrapper(int mode)
      {
        auto wrapper = std::make_unique<SimilarityMeasureWrapper>(m_fixed.get(), m_moving.get(), mode);
        // A new wrapper is set to the GPU. Switching before anything is evaluated means that no GL
        // measure gets built, and these tests run without a GL context.
        wrapper->setUseGPU(false);
        return wrapper;
      }

      // The wrapper works on raw pointers to these images, which the fixture owns. Both have a
      // grid of 20 x 18 pixels; an image of this size counts as the same geometry in the tests
      // below.
      std::unique_ptr<SharedImage> m_fixed = smoothImage<float>({20, 18, 1}, 1.0, 1);
      std::unique_ptr<SharedImage> m_moving = smoothImage<float>({20, 18, 1}, 1.0, 2);
    };

    using SimilarityMeasureWrapperGlTest = RegGLTest;
  } // namespace

  TEST_F(SimilarityMeasureWrapperTest, StartsWithTheDefaultSettingsAndNoInnerMeasure)
  {
    SimilarityMeasureWrapper wrapper(m_fixed.get(), m_moving.get(), SimilarityMeasureFactory::NCC);
    // Modes are compared as plain numbers in several tests because the configuration stores them
    // that way: SAD is 0, SSD 1, NCC 2, LNCC 3 and LC2 4.
    EXPECT_EQ(wrapper.mode(), 2);
    EXPECT_TRUE(wrapper.useGPU());
    EXPECT_EQ(wrapper.patchSize(), 3);
    EXPECT_EQ(wrapper.patchWeighting(), 1);
    EXPECT_EQ(wrapper.patchAbsCorr(), 1);
    // `measure(false)` returns the present inner measure or null and builds nothing, so a test can
    // look without changing the state. `measure(true)` builds a missing one first.
    EXPECT_EQ(wrapper.measure(false), nullptr);
    EXPECT_EQ(wrapper.image1(), m_fixed.get());
    EXPECT_EQ(wrapper.image2(), m_moving.get());
  }

  TEST_F(SimilarityMeasureWrapperTest, AnswersThatItSupportsNoWeightsBeforeAnyEvaluationWithoutBuildingAMeasure)
  {
    SimilarityMeasureWrapper wrapper(m_fixed.get(), m_moving.get(), SimilarityMeasureFactory::NCC);
    // The wrapper has no answer of its own and says false while there is no inner measure, even
    // for a mode and device whose measure would support weights. The query must not build one
    // either.
    EXPECT_FALSE(wrapper.supportsWeights());
    EXPECT_EQ(wrapper.measure(false), nullptr);
  }

  TEST_F(SimilarityMeasureWrapperTest, BuildsTheMeasureOfItsModeAndDeviceAtTheFirstEvaluationAndForwardsIt)
  {
    auto wrapper = cpuWrapper(SimilarityMeasureFactory::NCC);
    unsigned long count = 0;
    double const value = wrapper->compute(nullptr, &count);
    // The evaluation has built the measure by now, so looking without building finds it. The cast
    // checks that mode and device led to the right class.
    auto const* inner = dynamic_cast<SimilarityMeasureNCC_CPU*>(wrapper->measure(false));
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->image1(), m_fixed.get());
    EXPECT_EQ(inner->image2(), m_moving.get());

    SimilarityMeasureNCC_CPU direct(m_fixed.get(), m_moving.get());
    unsigned long directCount = 0;
    EXPECT_EQ(value, direct.compute(nullptr, &directCount));
    EXPECT_EQ(count, directCount);
    // Zero is what the wrapper returns when it cannot evaluate, so the comparison above says more
    // once the value is known to differ from it.
    EXPECT_NE(value, 0.0);
  }

  TEST_F(SimilarityMeasureWrapperTest, WithoutBothImagesYieldsZeroAndBuildsNothing)
  {
    SimilarityMeasureWrapper wrapper(m_fixed.get(), nullptr, SimilarityMeasureFactory::NCC);
    wrapper.setUseGPU(false);
    // An arbitrary start value: if the evaluation cannot take place, the caller's count is left
    // alone and not set to zero. Callers therefore need to initialise it themselves.
    unsigned long count = 77;
    EXPECT_EQ(wrapper.compute(nullptr, &count), 0.0);
    EXPECT_EQ(count, 77u);
    // Even an explicit request to build gives null while one image is missing.
    EXPECT_EQ(wrapper.measure(true), nullptr);

    SimilarityMeasureWrapper empty(nullptr, nullptr, SimilarityMeasureFactory::NCC);
    EXPECT_EQ(empty.compute(nullptr), 0.0);
    EXPECT_EQ(empty.measure(true), nullptr);
  }

  TEST_F(SimilarityMeasureWrapperTest, SettingTheCurrentModeOrDeviceAgainKeepsTheInnerMeasure)
  {
    auto wrapper = cpuWrapper(SimilarityMeasureFactory::SSD);
    // The address is kept to tell whether later calls leave this very object in place or drop it.
    SimilarityMeasureImpl* const inner = wrapper->measure(true);
    ASSERT_NE(inner, nullptr);
    wrapper->setMode(SimilarityMeasureFactory::SSD);
    wrapper->setUseGPU(false);
    EXPECT_EQ(wrapper->measure(false), inner);
  }

  TEST_F(SimilarityMeasureWrapperTest, AnotherModeOrDeviceDropsTheInnerMeasureAndTheNextNeedBuildsTheNewOne)
  {
    auto wrapper = cpuWrapper(SimilarityMeasureFactory::SSD);
    ASSERT_NE(wrapper->measure(true), nullptr);
    // A new mode drops the old measure at once, but the new one is not built until something needs
    // it, here the evaluation.
    wrapper->setMode(SimilarityMeasureFactory::SAD);
    EXPECT_EQ(wrapper->mode(), 0);
    EXPECT_EQ(wrapper->measure(false), nullptr);
    wrapper->compute(nullptr);
    EXPECT_NE(dynamic_cast<SimilarityMeasureSAD_CPU*>(wrapper->measure(false)), nullptr);

    // A change of device drops the measure in the same way. The test stops before the next
    // evaluation, which would build a GL measure.
    wrapper->setUseGPU(true);
    EXPECT_TRUE(wrapper->useGPU());
    EXPECT_EQ(wrapper->measure(false), nullptr);
  }

  TEST_F(SimilarityMeasureWrapperTest, SettingTheCurrentImageAgainChangesNothing)
  {
    auto wrapper = cpuWrapper(SimilarityMeasureFactory::NCC);
    SimilarityMeasureImpl* const inner = wrapper->measure(true);
    // These are the pointers the wrapper already holds. Both calls report success and the inner
    // measure stays the same object.
    EXPECT_TRUE(wrapper->setImage1(m_fixed.get()));
    EXPECT_TRUE(wrapper->setImage2(m_moving.get()));
    EXPECT_EQ(wrapper->measure(false), inner);
  }

  TEST_F(SimilarityMeasureWrapperTest, AnImageOfTheSameGeometryReachesTheInnerMeasureWhichStays)
  {
    auto wrapper = cpuWrapper(SimilarityMeasureFactory::NCC);
    SimilarityMeasureImpl* const inner = wrapper->measure(true);
    // The grid is again 20 x 18, so the inner measure can take over the new image and does not
    // have to be built again.
    auto other = smoothImage<float>({20, 18, 1}, 1.0, 3);
    EXPECT_TRUE(wrapper->setImage2(other.get()));
    EXPECT_EQ(wrapper->measure(false), inner);
    EXPECT_EQ(inner->image2(), other.get());
    EXPECT_EQ(wrapper->image2(), other.get());

    // A new measure on the same pair must give the identical value, so nothing computed from the
    // former image may survive in the one that was kept.
    SimilarityMeasureNCC_CPU direct(m_fixed.get(), other.get());
    EXPECT_EQ(wrapper->compute(nullptr), direct.compute(nullptr));
  }

  TEST_F(SimilarityMeasureWrapperTest, AnInnerMeasureThatRefusesAnImageIsBuiltAgainRatherThanKeepingTheOldOne)
  {
    auto wrapper = cpuWrapper(SimilarityMeasureFactory::NCC);
    SimilarityMeasureImpl* const inner = wrapper->measure(true);
    ASSERT_NE(inner, nullptr);
    // Behind the wrapper's back the inner measure is given an image of another grid, which then refuses the next one.
    auto bigger = smoothImage<float>({24, 18, 1}, 1.0, 4);
    // The slot is emptied before the image of 24 x 18 goes in, because the inner measure turns
    // down an image whose grid differs from that of the one it holds.
    inner->setImage2(nullptr);
    inner->setImage2(bigger.get());
    auto other = smoothImage<float>({20, 18, 1}, 1.0, 3);
    // The wrapper still holds the former 20 x 18 image and hands on one of the same size, but the
    // inner measure holds 24 x 18 and refuses. The call succeeds all the same, because the wrapper
    // stores the image and lets go of the measure. `inner` is therefore not used after this point.
    EXPECT_TRUE(wrapper->setImage2(other.get()));
    EXPECT_EQ(wrapper->measure(false), nullptr);
    SimilarityMeasureNCC_CPU direct(m_fixed.get(), other.get());
    EXPECT_EQ(wrapper->compute(nullptr), direct.compute(nullptr));
  }

  TEST_F(SimilarityMeasureWrapperTest, AnImageOfAnotherGeometryIsStoredAndTheMeasureIsBuiltAgainForIt)
  {
    auto wrapper = cpuWrapper(SimilarityMeasureFactory::NCC);
    ASSERT_NE(wrapper->measure(true), nullptr);
    auto bigger = smoothImage<float>({24, 18, 1}, 1.0, 4);
    auto biggerMoving = smoothImage<float>({24, 18, 1}, 1.0, 5);
    // Until the second image follows, the wrapper holds grids of 24 x 18 and 20 x 18. This works
    // because setting an image does not build a measure; the next evaluation does, when both sizes
    // agree again.
    EXPECT_TRUE(wrapper->setImage1(bigger.get()));
    EXPECT_EQ(wrapper->image1(), bigger.get());
    EXPECT_EQ(wrapper->measure(false), nullptr);
    EXPECT_TRUE(wrapper->setImage2(biggerMoving.get()));
    EXPECT_EQ(wrapper->image2(), biggerMoving.get());

    SimilarityMeasureNCC_CPU direct(bigger.get(), biggerMoving.get());
    EXPECT_EQ(wrapper->compute(nullptr), direct.compute(nullptr));
    ASSERT_NE(wrapper->measure(false), nullptr);
    EXPECT_EQ(wrapper->measure(false)->image1(), bigger.get());
  }

  TEST_F(SimilarityMeasureWrapperTest, ANullImageDropsTheMeasureAndEvaluationsGiveZeroUntilBothImagesAreBack)
  {
    auto wrapper = cpuWrapper(SimilarityMeasureFactory::NCC);
    // The value is kept to show at the end that putting the image back restores the same result to
    // the last bit.
    double const before = wrapper->compute(nullptr);
    EXPECT_TRUE(wrapper->setImage1(nullptr));
    EXPECT_EQ(wrapper->image1(), nullptr);
    EXPECT_EQ(wrapper->measure(false), nullptr);
    EXPECT_EQ(wrapper->compute(nullptr), 0.0);
    // The evaluation with one image missing must not have left a measure behind.
    EXPECT_EQ(wrapper->measure(false), nullptr);
    EXPECT_TRUE(wrapper->setImage1(m_fixed.get()));
    // The measure dropped with the null image is built again by this call.
    EXPECT_EQ(wrapper->compute(nullptr), before);
  }

  TEST_F(SimilarityMeasureWrapperTest, AModeWithoutMeasureYieldsZeroAndEveryAttemptLetsTheFactoryReportIt)
  {
    auto wrapper = cpuWrapper(6);
    Log::ScopedCapture capture;
    // The failure is not remembered: each of the two evaluations asks the factory again, which
    // gives two records. The `measure(false)` below adds none because it does not try to build.
    EXPECT_EQ(wrapper->compute(nullptr), 0.0);
    EXPECT_EQ(wrapper->compute(nullptr), 0.0);
    EXPECT_EQ(wrapper->measure(false), nullptr);
    EXPECT_EQ(countRecords(capture.sink(), Log::Error, "", g_noEntry), 2);
  }

  TEST_F(SimilarityMeasureWrapperTest, PatchSettingsForAnotherMeasureAreKeptForAnLnccMeasureBuiltLater)
  {
    auto wrapper = cpuWrapper(SimilarityMeasureFactory::NCC);
    ASSERT_NE(wrapper->measure(true), nullptr);
    // NCC takes no patch settings, so the wrapper just stores them. The values 5, 0, 0 differ from
    // the defaults 3, 1, 1, so the LNCC measure built later can have got them from nowhere but the
    // wrapper.
    wrapper->setPatchSize(5, 0, 0);
    EXPECT_EQ(wrapper->patchSize(), 5);
    EXPECT_EQ(wrapper->patchWeighting(), 0);
    EXPECT_EQ(wrapper->patchAbsCorr(), 0);

    wrapper->setMode(SimilarityMeasureFactory::LNCC);
    auto const* lncc = dynamic_cast<SimilarityMeasureLNCC_CPU*>(wrapper->measure(true));
    ASSERT_NE(lncc, nullptr);
    EXPECT_EQ(lncc->patchSize(), 5);
    EXPECT_EQ(lncc->weighting(), 0);
    EXPECT_EQ(lncc->absCorr(), 0);

    // An existing LNCC measure receives all three at once.
    wrapper->setPatchSize(2, 1, 1);
    // `lncc` is the same pointer as before, so the new values have reached the existing measure
    // without a rebuild.
    EXPECT_EQ(lncc->patchSize(), 2);
    EXPECT_EQ(lncc->weighting(), 1);
    EXPECT_EQ(lncc->absCorr(), 1);
  }

  TEST_F(SimilarityMeasureWrapperTest, AnLc2MeasureReceivesThePatchSize)
  {
    auto multi = intensityAndGradient({20, 18, 1}, 7);
    auto single = ultrasoundLike(*multi, 0.02, 8);
    SimilarityMeasureWrapper wrapper(single.get(), multi.get(), SimilarityMeasureFactory::LC2);
    wrapper.setUseGPU(false);
    // Set before a measure exists, the size is handed over when LC2 is built; the later call with
    // 2 reaches the measure that is already there.
    wrapper.setPatchSize(4, 0, 0);
    Log::ScopedCapture quiet;
    auto* lc2 = dynamic_cast<SimilarityMeasureLC2_CPU*>(wrapper.measure(true));
    ASSERT_NE(lc2, nullptr);
    EXPECT_EQ(lc2->patchSize(), 4);
    wrapper.setPatchSize(2, 1, 1);
    EXPECT_EQ(lc2->patchSize(), 2);
  }

  TEST_F(SimilarityMeasureWrapperTest, MaskSwitchesReachTheInnerMeasureNowAndWhenItIsBuiltAgain)
  {
    auto wrapper = cpuWrapper(SimilarityMeasureFactory::NCC);
    // The switches are set while there is no inner measure, with different values for the two
    // images so that a mix-up between them would show.
    wrapper->enableMasks(false, true);
    EXPECT_FALSE(wrapper->image1MaskEnabled());
    EXPECT_TRUE(wrapper->image2MaskEnabled());
    SimilarityMeasureImpl* inner = wrapper->measure(true);
    ASSERT_NE(inner, nullptr);
    EXPECT_FALSE(inner->image1MaskEnabled());
    EXPECT_TRUE(inner->image2MaskEnabled());

    // Both values are reversed, and the existing measure must follow at once, without an
    // evaluation in between.
    wrapper->enableMasks(true, false);
    EXPECT_TRUE(inner->image1MaskEnabled());
    EXPECT_FALSE(inner->image2MaskEnabled());

    wrapper->setMode(SimilarityMeasureFactory::SSD);
    // The mode change has dropped the former measure, so the pointer is fetched anew. The new
    // measure must start with the switches last set.
    inner = wrapper->measure(true);
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(inner->image1MaskEnabled());
    EXPECT_FALSE(inner->image2MaskEnabled());
  }

  TEST_F(SimilarityMeasureWrapperTest, ConfigureReadsItsKeysBuildsTheMeasureAndLetsItReadTheSameTree)
  {
    SimilarityMeasureWrapper wrapper(m_fixed.get(), m_moving.get(), SimilarityMeasureFactory::NCC);
    Properties p;
    // The wrapper starts with NCC on the GPU. The tree moves it to mode 3, LNCC, on the CPU, with
    // patch values that all differ from the defaults.
    p.setParam("mode", 3);
    p.setParam("gpu", false);
    p.setParam("patchSize", 4);
    p.setParam("weighting", 0);
    p.setParam("absCorr", 0);
    p.setParam("useImg1Mask", false);
    wrapper.configure(&p);
    EXPECT_EQ(wrapper.mode(), 3);
    EXPECT_FALSE(wrapper.useGPU());
    EXPECT_EQ(wrapper.patchSize(), 4);
    EXPECT_EQ(wrapper.patchWeighting(), 0);
    EXPECT_EQ(wrapper.patchAbsCorr(), 0);
    EXPECT_FALSE(wrapper.image1MaskEnabled());
    // Looking without building already finds a measure, so `configure` itself has built it, after
    // the new mode and device were in place.
    auto const* lncc = dynamic_cast<SimilarityMeasureLNCC_CPU*>(wrapper.measure(false));
    ASSERT_NE(lncc, nullptr);
    EXPECT_EQ(lncc->patchSize(), 4);
    EXPECT_EQ(lncc->weighting(), 0);
    EXPECT_FALSE(lncc->image1MaskEnabled());
  }

  TEST_F(SimilarityMeasureWrapperTest, ConfigureWithTheCurrentModeKeepsTheMeasureAndANullTreeChangesNothing)
  {
    auto wrapper = cpuWrapper(SimilarityMeasureFactory::NCC);
    SimilarityMeasureImpl* const inner = wrapper->measure(true);
    Properties p;
    // Mode 2 and the CPU are what the wrapper already uses. Reading them back must not count as a
    // change, or the measure and any state in it would be lost.
    p.setParam("mode", 2);
    p.setParam("gpu", false);
    wrapper->configure(&p);
    EXPECT_EQ(wrapper->measure(false), inner);
    wrapper->configure(nullptr);
    EXPECT_EQ(wrapper->measure(false), inner);
    EXPECT_EQ(wrapper->mode(), 2);
  }

  TEST_F(SimilarityMeasureWrapperTest, ConfigurationListsEveryRegisteredModeAsChoiceWithItsNumber)
  {
    // The choices come from the registered modes and not from a measure, so a wrapper without
    // images can list them.
    SimilarityMeasureWrapper wrapper(nullptr, nullptr, SimilarityMeasureFactory::NCC);
    Properties p;
    wrapper.configuration(&p);
    int mode = -1;
    ASSERT_TRUE(p.param("mode", mode));
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(p.paramType("mode"), PropertiesDetail::Enum);
    std::string values;
    std::string keys;
    // The two lists run in parallel: an acronym and its number stand at the same position, such as
    // SAD and 0, or LC2 and 4. The expected text is built from the factory, so a newly registered
    // mode does not break it.
    for (auto const m : SimilarityMeasureFactory::availableModes())
    {
      values += (values.empty() ? "" : ",") + SimilarityMeasureFactory::acronym(m);
      keys += (keys.empty() ? "" : ",") + std::to_string(int(m));
    }
    EXPECT_EQ(p.paramAttributes("mode"), "values: '" + values + "',keys: '" + keys + "'");
    // The plugin's measures are among them, in ascending modes.
    EXPECT_EQ(values.rfind("SAD,SSD,NCC,LNCC,LC2", 0), 0u);
    // The start of the list is compared and not the whole, which leaves room for modes with higher
    // numbers.
    EXPECT_EQ(keys.rfind("0,1,2,3,4", 0), 0u);
    // The lists contain commas, and a comma also separates the attributes. Reading `keys` back has
    // to respect the quotes and return the whole list, not just its first number.
    EXPECT_EQ(PropertiesDetail::findAttribute(p.paramAttributes("mode"), "keys"), keys);
  }

  TEST_F(SimilarityMeasureWrapperTest, ConfigurationWritesItsKeysThenTheMaskSwitchesWithoutAMeasure)
  {
    SimilarityMeasureWrapper wrapper(nullptr, nullptr, SimilarityMeasureFactory::LNCC);
    wrapper.setUseGPU(false);
    // The arguments are size, weighting and absolute correlation. Weighting 0 and absolute
    // correlation 1 differ on purpose, since the configuration writes `absCorr` before `weighting`
    // and a swap would otherwise go unseen.
    wrapper.setPatchSize(6, 0, 1);
    wrapper.enableMasks(false, true);
    Properties p;
    wrapper.configuration(&p);
    // The mask switches come last, and all keys are written although there are no images and hence
    // no inner measure.
    EXPECT_EQ(p.keys(), (std::vector<std::string>{"mode", "gpu", "patchSize", "absCorr", "weighting", "useImg1Mask",
                                                  "useImg2Mask"}));
    EXPECT_FALSE(p.paramOr("gpu", true));
    EXPECT_EQ(p.paramOr("patchSize", 0), 6);
    EXPECT_EQ(p.paramOr("weighting", -1), 0);
    EXPECT_EQ(p.paramOr("absCorr", -1), 1);
    EXPECT_FALSE(p.paramOr("useImg1Mask", true));

    // A configuration read back gives a wrapper of the same settings.
    SimilarityMeasureWrapper copy(nullptr, nullptr, SimilarityMeasureFactory::NCC);
    // The copy has no images either, so `configure` can build nothing here; the settings are
    // stored in the wrapper alone.
    copy.configure(&p);
    EXPECT_EQ(copy.mode(), 3);
    EXPECT_FALSE(copy.useGPU());
    EXPECT_EQ(copy.patchSize(), 6);
    EXPECT_EQ(copy.patchWeighting(), 0);
    EXPECT_FALSE(copy.image1MaskEnabled());
  }

  TEST_F(SimilarityMeasureWrapperTest, ConfigurationTakesTheInnerMeasuresValuesForKeysItWritesToo)
  {
    auto wrapper = cpuWrapper(SimilarityMeasureFactory::LNCC);
    // The cast goes to the common LNCC class, because the patch settings do not depend on the
    // device.
    auto* lncc = dynamic_cast<SimilarityMeasureLNCC*>(wrapper->measure(true));
    ASSERT_NE(lncc, nullptr);
    // Set on the measure behind the wrapper's back: the measure's own value wins.
    lncc->setPatchSize(7, 1, 1);
    Properties p;
    wrapper->configuration(&p);
    EXPECT_EQ(p.paramOr("patchSize", 0), 7);
    // The measure's 7 goes into the tree but not into the wrapper, which keeps its own 3. A
    // measure built later gets the wrapper's value.
    EXPECT_EQ(wrapper->patchSize(), 3);
  }

  TEST_F(SimilarityMeasureWrapperTest, ConfigureAndConfigurationIgnoreANullTree)
  {
    SimilarityMeasureWrapper wrapper(nullptr, nullptr, SimilarityMeasureFactory::NCC);
    wrapper.configure(nullptr);
    wrapper.configuration(nullptr);
    EXPECT_EQ(wrapper.mode(), 2);
  }

  TEST_F(SimilarityMeasureWrapperGlTest, WeightsReachOnlyTheInnerMeasureOfTheTimeAndAreLostWhenItIsBuiltAgain)
  {
    // The GL tests use `RegGLTest` itself as their fixture, which this file does not extend, so
    // they register the measures in the test body.
    registerMeasures();
    auto fixed = smoothImage<float>({16, 14, 1}, 1.0, 1);
    auto moving = smoothImage<float>({16, 14, 1}, 1.0, 2);
    auto weights = smoothImage<float>({16, 14, 1}, 1.0, 3);
    SimilarityMeasureWrapper wrapper(fixed.get(), moving.get(), SimilarityMeasureFactory::SSD);
    wrapper.setWeights(weights.get(), nullptr);
    // Looking without building finds a measure, so `setWeights` has built it. Unlike mode and
    // patch settings, the weights need an object to go to.
    auto* inner = dynamic_cast<SimilarityMeasureSSD_GL*>(wrapper.measure(false));
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(wrapper.supportsWeights());
    EXPECT_EQ(inner->weights1(), weights.get());
    // The wrapper keeps no copy of the weights, so it has nothing to hand to a measure built
    // later.
    EXPECT_EQ(wrapper.weights1(), nullptr);

    // Going to SAD and back to SSD ends at the same mode, but the first step has already dropped
    // the measure with its weights. Weights have to be set again after such a change.
    wrapper.setMode(SimilarityMeasureFactory::SAD);
    wrapper.setMode(SimilarityMeasureFactory::SSD);
    SimilarityMeasureImpl* rebuilt = wrapper.measure(true);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->weights1(), nullptr);
  }

  TEST_F(SimilarityMeasureWrapperGlTest, WeightsWithoutImagesGoNowhere)
  {
    registerMeasures();
    auto weights = smoothImage<float>({16, 14, 1}, 1.0, 3);
    SimilarityMeasureWrapper wrapper(nullptr, nullptr, SimilarityMeasureFactory::SSD);
    // Without images no measure can be built, and the wrapper does not store the weights, so the
    // call has no lasting effect.
    wrapper.setWeights(weights.get(), weights.get());
    EXPECT_EQ(wrapper.measure(false), nullptr);
    EXPECT_FALSE(wrapper.supportsWeights());
  }

  TEST_F(SimilarityMeasureWrapperGlTest, TheGpuMeasureOfTheModeGivesTheValueOfTheSameMeasureBuiltDirectly)
  {
    registerMeasures();
    auto fixed = smoothImage<float>({16, 14, 1}, 1.0, 1);
    auto moving = smoothImage<float>({16, 14, 1}, 1.0, 2);
    SimilarityMeasureWrapper wrapper(fixed.get(), moving.get(), SimilarityMeasureFactory::LNCC);
    // The device is not set here: a new wrapper uses the GPU, and the cast below confirms that the
    // GL class was built.
    double const value = wrapper.compute(nullptr);
    ASSERT_NE(dynamic_cast<SimilarityMeasureLNCC_GL*>(wrapper.measure(false)), nullptr);
    SimilarityMeasureLNCC_GL direct(fixed.get(), moving.get());
    // The same program on the same data: the same single-precision sums.
    EXPECT_EQ(value, direct.compute(nullptr));
    EXPECT_NE(value, 0.0);
  }

  TEST_F(SimilarityMeasureWrapperGlTest, AnEvaluationThatThrowsYieldsZeroAndIsLoggedAtDebugLevel)
  {
    registerMeasures();
    // LC2 needs a multi-channel image; on two single-channel images the GPU measure throws.
    auto fixed = smoothImage<float>({16, 14, 1}, 1.0, 1);
    auto moving = smoothImage<float>({16, 14, 1}, 1.0, 2);
    SimilarityMeasureWrapper wrapper(fixed.get(), moving.get(), SimilarityMeasureFactory::LC2);
    // The wrapper logs a failed evaluation at Debug level, so the message reaches the capture only
    // while that level is on.
    ScopedLogLevel debug(Log::Debug);
    Log::ScopedCapture capture;
    unsigned long count = 5;
    EXPECT_EQ(wrapper.compute(nullptr, &count), 0.0);
    // The caller's count stays at 5, just as it does when an image is missing. A zero result with
    // an unchanged count can thus stand for a failed evaluation.
    EXPECT_EQ(count, 5u);
    // The exception does not cost the wrapper its inner measure; the object built for this
    // evaluation is still there afterwards.
    EXPECT_NE(dynamic_cast<SimilarityMeasureLC2_GPU*>(wrapper.measure(false)), nullptr);
    EXPECT_TRUE(capture.sink().contains(Log::Debug, "",
                                        "The wrapped similarity measure failed: LC2 requires a multi-channel image!"));
  }
} // namespace SimilarityMeasureWrapperTestFile
