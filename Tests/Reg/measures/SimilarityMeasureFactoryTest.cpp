// SPDX-License-Identifier: Apache-2.0
#include "MeasureTestSupport.h"

#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/measures/SimilarityMeasureDotProduct.h"
#include "Reg/measures/SimilarityMeasureFactory.h"
#include "Reg/measures/SimilarityMeasureLC2_CPU.h"
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasureMI_GL.h"
#include "Reg/measures/SimilarityMeasureML.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"
#include "Reg/measures/SimilarityMeasureSSIM_CPU.h"
#include "Reg/measures/SimilarityMeasureSSIM_GL.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include "TarvonixCore/PluginManager.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace SimilarityMeasureFactoryTestFile
{
  namespace
  {
    using Factory = SimilarityMeasureFactory;

    // The messages are matched as text, so they have to follow the registry's wording. The pair
    // message and the name message tell the two reasons for a refusal apart.
    std::string const g_duplicatePair =
        "There is already a SimilarityMeasure registered for this combination of Mode and Device!";
    std::string const g_duplicateName = "There is already a SimilarityMeasure registered with this name/acronym";
    std::string const g_noEntry = "No SimilarityMeasure registered for this Mode/Device combination";

    SimilarityMeasureRegistry::Entry entry(std::string name, std::string acronym)
    {
      // The registry tests look at name and acronym only, so one callback does nothing and the
      // other members stay value-initialised. The values go by position: a change in the member
      // order of `Entry` has to be repeated here.
      return {std::move(name), std::move(acronym), {}, [](Properties*) {}, {}, {}, {}};
    }

    /// The plugin's registrations in the process-wide registry (a repeated registration changes nothing).
    class SimilarityMeasureFactoryTest : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        // Has to exist before the registration: from the second test in a process on, each pair is
        // already taken and the registration logs errors that are expected here.
        Log::ScopedCapture quiet;
        RegAlgorithmFactory::registerSimilarityMeasures();
      }
    };
  } // namespace

  TEST(SimilarityMeasureRegistry, RefusesATakenPairAndANameOrAcronymOfAnotherMode)
  {
    // A registry of its own keeps these made-up entries out of the process-wide one, whose size
    // and contents other tests check.
    SimilarityMeasureRegistry registry;
    Log::ScopedCapture capture;
    EXPECT_TRUE(registry.add(2, Device::CPU, entry("Normalized Cross Correlation", "NCC")));
    // A second device of the same mode may repeat name and acronym; they are reserved against
    // other modes only.
    EXPECT_TRUE(registry.add(2, Device::GL, entry("Normalized Cross Correlation", "NCC")));
    EXPECT_TRUE(capture.sink().records().empty());

    // Name and acronym are both new, so the taken pair of mode 2 and GL is the only possible
    // reason for the refusal.
    EXPECT_FALSE(registry.add(2, Device::GL, entry("Other", "OTH")));
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", g_duplicatePair));
    // Cleared after each refusal, so that the next `contains` cannot be satisfied by an older
    // message.
    capture.sink().clear();
    // Mode 11 is free on the CPU, so only the acronym, held by mode 2, is in the way; the next
    // attempt does the same with the name.
    EXPECT_FALSE(registry.add(11, Device::CPU, entry("Something new", "NCC")));
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", g_duplicateName));
    capture.sink().clear();
    EXPECT_FALSE(registry.add(11, Device::CPU, entry("Normalized Cross Correlation", "NEW")));
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", g_duplicateName));
    // The three refused entries left no trace.
    EXPECT_EQ(registry.size(), 2u);
  }

  TEST(SimilarityMeasureRegistry, AFurtherDeviceOfAModeMayCarryAnotherAcronymWhileTheFirstEntryNamesTheMode)
  {
    SimilarityMeasureRegistry registry;
    // The entries are added in an order that is neither by mode nor by device, so the sorted
    // answers below cannot come from insertion order.
    EXPECT_TRUE(registry.add(4, Device::GL, entry("Linear Correlation of Linear Combination", "LC2")));
    EXPECT_TRUE(registry.add(4, Device::CPU, entry("Another name", "XLC")));
    EXPECT_TRUE(registry.add(1, Device::GL, entry("Sum of Squared Differences", "SSD")));
    // Table order: ascending modes, CPU before GL.
    EXPECT_EQ(registry.modes(), (std::vector<int>{1, 4}));
    EXPECT_EQ(registry.devices(4), (std::vector<Device>{Device::CPU, Device::GL}));
    // Mode 4 was registered first as LC2 on GL, yet the CPU entry comes first in the table and
    // gives the mode its name.
    EXPECT_EQ(registry.acronym(4), "XLC");
    EXPECT_EQ(registry.name(4), "Another name");
    // An unregistered mode is answered with empty values, so callers can ask about any number
    // without a prior check.
    EXPECT_TRUE(registry.devices(6).empty());
    EXPECT_EQ(registry.name(6), "");
    EXPECT_EQ(registry.acronym(6), "");
  }

  TEST_F(SimilarityMeasureFactoryTest, PluginRegistersThePixelWiseAndPatchMeasuresByModeAndDevice)
  {
    // What the registry has to answer for one mode; the devices are listed CPU first, as the
    // registry orders them.
    struct Row
    {
      Factory::Mode mode;
      std::vector<Device> devices;
      char const* name;
      char const* acronym;
    };
    // Mutual information on the GPU is registered only where its OpenGL features exist.
    std::vector<Device> const miDevices = SimilarityMeasureMI_GL::supportedByHardware()
                                              ? std::vector<Device>{Device::CPU, Device::GL}
                                              : std::vector<Device>{Device::CPU};
    std::vector<Row> const rows = {
        {Factory::SAD, {Device::CPU, Device::GL}, "Sum of Absolute Differences", "SAD"},
        {Factory::SSD, {Device::CPU, Device::GL}, "Sum of Squared Differences", "SSD"},
        {Factory::NCC, {Device::CPU, Device::GL}, "Normalized Cross Correlation", "NCC"},
        {Factory::LNCC, {Device::CPU, Device::GL}, "Local Normalized Cross Correlation", "LNCC"},
        {Factory::LC2, {Device::CPU, Device::GL}, "Linear Correlation of Linear Combination", "LC2"},
        {Factory::MI, miDevices, "Mutual Information", "MI"},
        {Factory::ML, {Device::GL}, "Machine Learning", "ML"},
        {Factory::NGF, {Device::GL}, "Normalized Gradient Fields", "NGF"},
        {Factory::SSIM, {Device::CPU, Device::GL}, "Structural Similarity Measurement", "SSIM"},
        {Factory::DP, {Device::GL}, "Dot Product", "DP"},
    };
    // The comparison includes the order, and it fails when a mode is registered that the list
    // lacks, which the loop over the rows would not notice.
    EXPECT_EQ(Factory::availableModes(),
              (std::vector<Factory::Mode>{Factory::SAD, Factory::SSD, Factory::NCC, Factory::LNCC, Factory::LC2,
                                          Factory::MI, Factory::ML, Factory::NGF, Factory::SSIM, Factory::DP}));
    for (Row const& row : rows)
    {
      SCOPED_TRACE(row.acronym);
      EXPECT_EQ(Factory::availableDevices(row.mode), row.devices);
      EXPECT_EQ(Factory::name(row.mode), row.name);
      EXPECT_EQ(Factory::acronym(row.mode), row.acronym);
    }
    // 17 entries, 16 without the GPU mutual information; nothing under mode 6.
    EXPECT_EQ(Factory::registry().size(), SimilarityMeasureMI_GL::supportedByHardware() ? 17u : 16u);
    // The cast is needed because no enumerator is used for this gap; the queries answer it like
    // any unregistered mode.
    EXPECT_TRUE(Factory::availableDevices(static_cast<Factory::Mode>(6)).empty());
    EXPECT_EQ(Factory::name(static_cast<Factory::Mode>(6)), "");

    // The creators build the classes of their row.
    auto a = makeImage<float>(4, 4, 1, [](int x, int, int) { return x; });
    struct Built
    {
      Factory::Mode mode;
      Device device;
      // Tests the dynamic type. A null measure yields a null cast and thus false, so a creator
      // that returns nothing fails the check too.
      std::function<bool(SimilarityMeasureImpl*)> isRightClass;
    };
    // Fifteen of the up to 17 entries. Left out are ML, whose creator returns null without its
    // plugin and has a test of its own, and MI on GL, which is registered on some machines only.
    std::vector<Built> const built = {
        {Factory::SAD, Device::CPU, [](auto* m) { return dynamic_cast<SimilarityMeasureSAD_CPU*>(m) != nullptr; }},
        {Factory::SSD, Device::CPU, [](auto* m) { return dynamic_cast<SimilarityMeasureSSD_CPU*>(m) != nullptr; }},
        {Factory::NCC, Device::CPU, [](auto* m) { return dynamic_cast<SimilarityMeasureNCC_CPU*>(m) != nullptr; }},
        {Factory::SAD, Device::GL, [](auto* m) { return dynamic_cast<SimilarityMeasureSAD_GL*>(m) != nullptr; }},
        {Factory::SSD, Device::GL, [](auto* m) { return dynamic_cast<SimilarityMeasureSSD_GL*>(m) != nullptr; }},
        {Factory::NCC, Device::GL, [](auto* m) { return dynamic_cast<SimilarityMeasureNCC_GL*>(m) != nullptr; }},
        {Factory::NGF, Device::GL, [](auto* m) { return dynamic_cast<SimilarityMeasureNGF_GL*>(m) != nullptr; }},
        {Factory::LNCC, Device::CPU, [](auto* m) { return dynamic_cast<SimilarityMeasureLNCC_CPU*>(m) != nullptr; }},
        {Factory::LNCC, Device::GL, [](auto* m) { return dynamic_cast<SimilarityMeasureLNCC_GL*>(m) != nullptr; }},
        {Factory::LC2, Device::CPU, [](auto* m) { return dynamic_cast<SimilarityMeasureLC2_CPU*>(m) != nullptr; }},
        {Factory::LC2, Device::GL, [](auto* m) { return dynamic_cast<SimilarityMeasureLC2_GPU*>(m) != nullptr; }},
        {Factory::SSIM, Device::CPU, [](auto* m) { return dynamic_cast<SimilarityMeasureSSIM_CPU*>(m) != nullptr; }},
        {Factory::SSIM, Device::GL, [](auto* m) { return dynamic_cast<SimilarityMeasureSSIM_GL*>(m) != nullptr; }},
        {Factory::MI, Device::CPU, [](auto* m) { return dynamic_cast<SimilarityMeasureMI_CPU*>(m) != nullptr; }},
        {Factory::DP, Device::GL, [](auto* m) { return dynamic_cast<SimilarityMeasureDotProduct*>(m) != nullptr; }},
    };
    for (Built const& b : built)
    {
      auto const* registered = Factory::registry().find(b.mode, b.device);
      // Asserted, not just expected, because the entry is dereferenced right after.
      ASSERT_TRUE(registered);
      // Without images no GPU objects are made, so this needs no GL context.
      auto measure = registered->creator(nullptr, nullptr);
      EXPECT_TRUE(b.isRightClass(measure.get())) << registered->acronym;
    }
  }

  TEST_F(SimilarityMeasureFactoryTest, TheLearnedMeasureIsCreatedOnlyWhileTheMachineLearningPluginIsLoaded)
  {
    // A precondition of the test: with the plugin loaded, the missing-plugin path below would not
    // be reached.
    ASSERT_EQ(PluginManager::get().pluginInstance("Tarvonix.ML"), nullptr);
    auto const* entry = Factory::registry().find(Factory::ML, Device::GL);
    // The entry exists without the plugin, so the measure is listed among the modes; the missing
    // plugin shows only when the creator is called.
    ASSERT_TRUE(entry);
    Log::ScopedCapture capture;
    EXPECT_EQ(entry->creator(nullptr, nullptr), nullptr);
    EXPECT_TRUE(
        capture.sink().contains(Log::Error, "SimilarityMeasureML",
                                "The machine-learning measure needs the plugin \"Tarvonix.ML\", which is not loaded"));
    Properties defaults;
    // The defaults can be read although the measure itself cannot be created, so a front end can
    // still show its settings.
    entry->defaultConfiguration(&defaults);
    // A value other than the expected empty text, so that the check below proves that the
    // parameter was read.
    std::string path = "unset";
    EXPECT_TRUE(defaults.param("predictionModel", path));
    EXPECT_EQ(path, "");
    EXPECT_EQ(defaults.paramAttributes("predictionModel"), "label: 'Model File Path'");
    EXPECT_TRUE(defaults.hasParam("useImg1Mask"));
  }

  TEST_F(SimilarityMeasureFactoryTest, RegisteringTheMeasuresAgainLeavesTheRegistryAsItWas)
  {
    std::size_t const before = Factory::registry().size();
    Log::ScopedCapture capture;
    // Constructing the factory object registers the measures once more; each attempt meets a taken
    // pair, which is logged and otherwise ignored.
    RegAlgorithmFactory const second;
    EXPECT_EQ(Factory::registry().size(), before);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", g_duplicatePair));
    // The two ways to be refused through the typed call: here the pair is taken while the names
    // are new, and below the pair is new while the name belongs to NCC.
    EXPECT_FALSE(Factory::registerSimilarityMeasure<SimilarityMeasureNCC_GL>(Factory::NCC, Device::GL, "x", "y"));
    EXPECT_FALSE(Factory::registerSimilarityMeasure<SimilarityMeasureNCC_GL>(static_cast<Factory::Mode>(11), Device::GL,
                                                                             "Normalized Cross Correlation", "Z"));
    EXPECT_EQ(Factory::registry().size(), before);
  }

  TEST_F(SimilarityMeasureFactoryTest, SelectorStartsWithTheDefaultsOfItsMeasureAndWritesModeDeviceAndSettings)
  {
    // The constructor alone fills in the measure's defaults; the test makes no `configure` call
    // before reading them.
    Factory const factory(Factory::NCC, Device::GL);
    Properties settings;
    factory.similarityMeasureConfiguration(&settings, false);
    EXPECT_EQ(settings.keys(), (std::vector<std::string>{"useImg1Mask", "useImg2Mask", "absolute"}));
    // The fallback is false, so a key that is missing or not readable as a flag fails just like
    // one that is switched off.
    for (auto const& key : settings.keys())
      EXPECT_EQ(settings.paramOr(key, false), true) << key;

    Properties written;
    factory.configuration(&written);
    EXPECT_EQ(written.paramText("mode"), "NCC");
    EXPECT_EQ(written.paramType("mode"), PropertiesDetail::Choice);
    // The choices are the acronyms of the registered modes in mode order, so a newly registered
    // measure changes this text.
    EXPECT_EQ(written.paramAttributes("mode"), "values: 'SAD,SSD,NCC,LNCC,LC2,MI,ML,NGF,SSIM,DP'");
    // The device is written as its number, 1 for GL; the fallback −1 stands for no device and so
    // reveals a missing key.
    EXPECT_EQ(written.paramOr("device", -1), 1);
    // The measure's own settings go into a nested block, apart from the selector's `mode` and
    // `device`.
    Properties const* block = written.subProperties("SimilarityMeasure");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->keys(), settings.keys());
  }

  TEST_F(SimilarityMeasureFactoryTest, SetModeKeepsAnAvailableDeviceOrFallsBackToTheFirstOne)
  {
    Factory factory(Factory::NCC, Device::GL);
    factory.setMode(Factory::SAD);
    // SAD exists on GL as well, so there is no reason to change the device.
    EXPECT_EQ(factory.device(), Device::GL);
    // `absolute` came with NCC and is not among SAD's defaults. It stays in the settings, so its
    // value survives a switch to another measure and back.
    EXPECT_TRUE(factory.settings().hasParam("absolute"));

    Factory cpu(Factory::SAD, Device::CPU);
    // NGF is registered for GL only, so the CPU cannot be kept and the first device of the new
    // mode takes its place.
    cpu.setMode(Factory::NGF);
    EXPECT_EQ(cpu.mode(), Factory::NGF);
    EXPECT_EQ(cpu.device(), Device::GL);

    // The refusal is a debug line: let it through.
    int const savedLevel = Log::g_globalLevel;
    Log::g_globalLevel = Log::Trace;
    Log::ScopedCapture capture;
    // A copy, not a reference, so that the comparison after the refusal can detect a change.
    Properties before = cpu.settings();
    // Unlike `setMode`, which looks for a device that fits, an explicit request for a missing
    // device is refused and leaves mode, device and settings alone.
    EXPECT_FALSE(cpu.setDevice(Device::CPU));
    // The level is global, so it is put back before the checks. Nothing between the change and
    // this line returns early.
    Log::g_globalLevel = savedLevel;
    EXPECT_TRUE(capture.sink().contains(Log::Debug, "", "The current mode does not support the requested device"));
    EXPECT_EQ(cpu.mode(), Factory::NGF);
    EXPECT_EQ(cpu.device(), Device::GL);
    EXPECT_EQ(cpu.settings(), before);
  }

  TEST_F(SimilarityMeasureFactoryTest, SettingsUpkeepAddsMissingDefaultsAndKeepsPresentValues)
  {
    Factory factory(Factory::SAD, Device::CPU);
    Properties edited;
    edited.setParam("useImg1Mask", false);
    // SAD has no patch size; the key is there to show that the settings also keep what the
    // selected measure does not use.
    edited.setParam("patchSize", 9);
    factory.configureSimilarityMeasure(&edited);
    // The switch adds NCC's `absolute`, the only one of its keys that is missing, and leaves the
    // edited values as they are.
    factory.setMode(Factory::NCC);
    Properties const& settings = factory.settings();
    // The order tells the history: SAD's two mask keys, then the merged `patchSize`, and last the
    // key added by the switch to NCC.
    EXPECT_EQ(settings.keys(), (std::vector<std::string>{"useImg1Mask", "useImg2Mask", "patchSize", "absolute"}));
    // NCC's default for this key is true, so a switch that wrote the defaults over present values
    // would fail here. The fallback is true for the same reason.
    EXPECT_FALSE(settings.paramOr("useImg1Mask", true));
    EXPECT_TRUE(settings.paramOr("absolute", false));
    EXPECT_EQ(settings.paramType("absolute"), PropertiesDetail::Bool);

    // Only the selected measure's keys, for the panel.
    Properties shown;
    // With true as the second argument the foreign `patchSize` is held back, although `settings`
    // still contains it.
    factory.similarityMeasureConfiguration(&shown, true);
    EXPECT_EQ(shown.keys(), (std::vector<std::string>{"useImg1Mask", "useImg2Mask", "absolute"}));
  }

  TEST_F(SimilarityMeasureFactoryTest, ConfigureSelectsByAcronymStoresTheDeviceUncheckedAndMergesTheSettings)
  {
    struct Case
    {
      char const* name;
      char const* mode;
      int device;
      Factory::Mode expectedMode;
    };
    // Both rows start from NCC on GL. The first changes the mode and keeps device 1, the second
    // keeps the mode and moves to device 0, so each part is seen to work without the other.
    std::vector<Case> const cases = {
        {"a registered acronym selects its mode", "SSD", 1, Factory::SSD},
        {"an unknown acronym leaves the mode and still applies the device", "LNCC?", 0, Factory::NCC},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      Factory factory(Factory::NCC, Device::GL);
      Properties p;
      p.setParam("mode", std::string(c.mode));
      p.setParam("device", c.device);
      Properties* block = p.addSubProperties("SimilarityMeasure");
      // Given as text on purpose: the merge has to keep the Bool type of the default and convert
      // the text, as the two checks at the end of the loop show.
      block->setParam("useImg2Mask", std::string("false"));
      factory.configure(&p);
      EXPECT_EQ(factory.mode(), c.expectedMode);
      EXPECT_EQ(factory.device(), static_cast<Device>(c.device));
      EXPECT_EQ(factory.settings().paramType("useImg2Mask"), PropertiesDetail::Bool);
      EXPECT_FALSE(factory.settings().paramOr("useImg2Mask", true));
    }

    Factory factory(Factory::NCC, Device::CPU);
    Properties p;
    // 5 matches no device. `configure` stores it all the same, and the failure surfaces only in
    // `generate`, which finds no entry for the pair.
    p.setParam("device", 5);
    factory.configure(&p);
    EXPECT_EQ(factory.device(), static_cast<Device>(5));
    auto a = makeImage<float>(4, 4, 1, [](int x, int, int) { return x; });
    // Starts after `configure`, which logs an error of its own for the unknown device, so the
    // captured message has to come from `generate`.
    Log::ScopedCapture capture;
    // A missing entry is reported as null plus a logged error, so callers have to check the
    // pointer before they use the measure.
    EXPECT_EQ(factory.generate(a.get(), a.get()), nullptr);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", g_noEntry));
  }

  TEST_F(SimilarityMeasureFactoryTest, ConfigureLogsAnUnknownModeOrDeviceAsAnErrorAndDeviceCodesAreNamed)
  {
    Factory factory(Factory::NCC, Device::GL);
    Properties written;
    factory.configuration(&written);
    // Two attributes with different scope: `values` names the device codes as such,
    // `devicesOfMode` only those the selected mode has. For NCC they are equal; NGF below shows
    // the difference.
    EXPECT_EQ(written.paramAttribute("device", "values"), "CPU, GL");
    EXPECT_EQ(written.paramAttribute("device", "devicesOfMode"), "CPU, GL");
    Factory gpuOnly(Factory::NGF, Device::GL);
    Properties gpuOnlyWritten;
    gpuOnly.configuration(&gpuOnlyWritten);
    EXPECT_EQ(gpuOnlyWritten.paramAttribute("device", "devicesOfMode"), "GL")
        << "front ends see that NGF has no CPU twin";

    struct Case
    {
      char const* mode;
      int device;
      char const* error;
    };
    // Each row has one fault: an unknown mode with a valid device, then a known mode with an
    // unknown device. The first message ends in NCC because that is the mode the factory was built
    // with.
    Case const cases[] = {
        {"XYZ", 0, "Unknown similarity measure 'XYZ'; keeping NCC"},
        {"SSD", 7, "Unknown device 7 for the similarity measure (0 CPU, 1 GL)"},
    };
    for (Case const& c : cases)
    {
      Properties p;
      p.setParam("mode", std::string(c.mode));
      p.setParam("device", c.device);
      Factory configured(Factory::NCC, Device::GL);
      Log::ScopedCapture capture;
      configured.configure(&p);
      EXPECT_TRUE(capture.sink().contains(Log::Error, "", c.error)) << c.mode << " " << c.device;
      // Exactly one message, so the valid half of the configuration is not reported and the fault
      // is not logged twice.
      EXPECT_EQ(capture.sink().records().size(), 1u);
    }
  }

  TEST_F(SimilarityMeasureFactoryTest, GenerateConfiguresTheNewMeasureAndHandsItTheWeights)
  {
    auto a = makeImage<float>(6, 5, 1, [](int x, int y, int) { return x + y; });
    // The exact negative of `a`, so the two images are perfectly anti-correlated and the signed
    // coefficient is −1.
    auto b = makeImage<float>(6, 5, 1, [](int x, int y, int) { return -(x + y); });
    Factory factory(Factory::NCC, Device::CPU);
    Properties edited;
    // The default is true, which would drop the sign. The −1 below is therefore evidence that
    // `generate` passes the edited settings on to the new measure.
    edited.setParam("absolute", false);
    factory.configureSimilarityMeasure(&edited);
    auto measure = factory.generate(a.get(), b.get());
    ASSERT_TRUE(measure);
    EXPECT_NEAR(measure->compute(nullptr), -1.0, 1e-12);

    // Weights go to every generated measure; a CPU measure reports that it cannot use them.
    factory.setWeights(a.get(), nullptr);
    // Starts after `setWeights`, so the message about the weights has to come from `generate` or
    // the measure it makes.
    Log::ScopedCapture capture;
    auto weighted = factory.generate(a.get(), b.get());
    ASSERT_TRUE(weighted);
    // The measure holds the same pointer and not a copy of the image, so the weights have to
    // outlive it. Measure creation still succeeds although the CPU cannot use them.
    EXPECT_EQ(weighted->weights1(), a.get());
    EXPECT_TRUE(capture.sink().containsText("does not support weights"));
  }

  TEST_F(SimilarityMeasureFactoryTest, PatchMeasuresComeWithTheirParametersAndAreConfiguredByGenerate)
  {
    struct Case
    {
      Factory::Mode mode;
      std::vector<std::string> keys;
    };
    // The expected keys are compared with their order: the two mask flags come first, then the
    // measure's own parameters.
    std::vector<Case> const cases = {
        {Factory::LNCC, {"useImg1Mask", "useImg2Mask", "patchSize", "weighting", "absCorr"}},
        {Factory::LC2, {"useImg1Mask", "useImg2Mask", "patchSize"}},
        {Factory::SSIM, {"useImg1Mask", "useImg2Mask", "patchSize"}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(Factory::acronym(c.mode));
      Factory factory(c.mode, Device::CPU);
      EXPECT_EQ(factory.settings().keys(), c.keys);
      // The fallback 0 differs from the default 3 and lies outside the permitted range of 1 to 10,
      // so a missing key cannot pass.
      EXPECT_EQ(factory.settings().paramOr("patchSize", 0), 3);
      EXPECT_EQ(factory.settings().paramAttributes("patchSize"), "min: 1, max: 10, suffix: ' px'");
    }

    Factory factory(Factory::LNCC, Device::CPU);
    Properties edited;
    edited.setParam("patchSize", 5);
    edited.setParam("absCorr", 1);
    factory.configureSimilarityMeasure(&edited);
    auto a = makeImage<float>(12, 12, 1, [](int x, int y, int) { return 1.0 + x + y; });
    auto measure = factory.generate(a.get(), a.get());
    // The getters below belong to the concrete class, hence the cast. It gives null for a wrong
    // class and for a null measure alike, so one assertion covers both.
    auto* lncc = dynamic_cast<SimilarityMeasureLNCC_CPU*>(measure.get());
    ASSERT_TRUE(lncc);
    EXPECT_EQ(lncc->patchSize(), 5);
    EXPECT_EQ(lncc->absCorr(), 1);
    // Not among the edited keys, so this is the default, which the merge of the other two left in
    // place.
    EXPECT_EQ(lncc->weighting(), 1);
  }

  TEST_F(SimilarityMeasureFactoryTest, EachMeasureRefusesWhatItsEvaluationCannotTakeNamingTheImageAndItsType)
  {
    // Only the description of a 16 × 12 image; the check under test works on descriptors, so no
    // pixels are needed. One slice makes it 2-D, five make it a volume.
    auto const image = [](PixelType type, int slices = 1, int channels = 1)
    { return ImageDescriptor(type, 16, 12, slices, channels); };
    MeasuredImageNames const byRole;
    // The role names go by position: with this pair the first image is called moving and the
    // second fixed, as when the moving image serves as the reference.
    MeasuredImageNames const movingIsReference{"moving", "fixed"};
    // The expected sentences are put together from these endings, which depend on the device and
    // the measure. Separators and order have to match the produced text exactly.
    std::string const cpuTypes = "; it takes int8, uint8, int16, uint16, int32, uint32, float or double";
    std::string const unsignedCpuTypes = "; it takes uint8, uint16, float or double";
    std::string const gpuTypes = "; it takes int8, uint8, int16, uint16, float, double or half";
    // A refusal of the types alone names the measures that take them.
    std::string const halfTakers = "; SAD on the GPU, SSD on the GPU, NCC on the GPU, LNCC on the GPU, MI on the CPU, "
                                   "NGF on the GPU and SSIM on the GPU take such images";
    std::string const int32Takers = "; SAD on the CPU, SSD on the CPU, NCC on the CPU, LNCC on the CPU, MI on the CPU "
                                    "and SSIM on the CPU take such images";
    // Shorter than the list above because here the integer image is the moving one: LNCC on the
    // CPU takes only uint8, uint16, float or double in that place, and SSIM on the CPU takes no
    // 32-bit integers there.
    std::string const int32MovingTakers =
        "; SAD on the CPU, SSD on the CPU, NCC on the CPU and MI on the CPU take such images";
    struct Case
    {
      Factory::Mode mode;
      Device device;
      ImageDescriptor image1;
      ImageDescriptor image2;
      MeasuredImageNames names;
      std::string refusal; ///< empty: taken
    };
    auto const u8 = PixelType::UnsignedByte;
    auto const i16 = PixelType::Short;
    auto const f32 = PixelType::Float;
    // The place of a type matters: LNCC on the CPU takes int16 as the first image but refuses it
    // as the second. LC2 on the CPU wants float on at least one side, so uint16 with uint8 is
    // refused although both types are on its list. Refusals over channels or slices carry no list
    // of other measures, as the type is not the problem there.
    std::vector<Case> const cases = {
        {Factory::NCC, Device::CPU, image(f32), image(i16), byRole, ""},
        {Factory::SAD, Device::CPU, image(i16), image(u8), byRole, ""},
        {Factory::NCC, Device::CPU, image(f32), image(PixelType::Int), byRole, ""},
        {Factory::NCC, Device::CPU, image(f32), image(PixelType::HalfFloat), byRole,
         "NCC on the CPU cannot take a moving image of half" + cpuTypes + halfTakers},
        {Factory::SAD, Device::CPU, image(PixelType::Byte), image(f32), movingIsReference, ""},
        {Factory::SAD, Device::CPU, image(PixelType::UnsignedInt), image(f32), movingIsReference, ""},
        {Factory::SAD, Device::CPU, image(PixelType::Double), image(PixelType::Int), byRole, ""},
        {Factory::SSD, Device::CPU, image(f32), image(f32, 1, 2), byRole,
         "SSD on the CPU cannot take a moving image of 2 channels; it takes images of one channel"},
        {Factory::NCC, Device::GL, image(PixelType::UnsignedInt), image(f32), byRole,
         "NCC on the GPU cannot take a fixed image of uint32" + gpuTypes + int32Takers},
        {Factory::NGF, Device::GL, image(f32, 1, 3), image(f32), byRole,
         "NGF on the GPU cannot take a fixed image of 3 channels; it takes images of one channel"},
        {Factory::LNCC, Device::CPU, image(i16), image(f32), byRole, ""},
        {Factory::LNCC, Device::CPU, image(f32), image(i16), byRole,
         "LNCC on the CPU cannot take a moving image of int16" + unsignedCpuTypes +
             "; SAD on the CPU, SAD on the GPU, SSD on the CPU, SSD on the GPU, NCC on the CPU, NCC on the GPU, LNCC "
             "on the GPU, MI on the CPU, MI on the GPU, NGF on the GPU, SSIM on the CPU and SSIM on the GPU take such "
             "images"},
        {Factory::LNCC, Device::CPU, image(i16, 5), image(i16, 5), byRole, "LNCC on the CPU takes only 2-D images"},
        {Factory::LNCC, Device::CPU, image(PixelType::Double), image(f32), byRole, ""},
        {Factory::LNCC, Device::CPU, image(f32), image(PixelType::Double), byRole, ""},
        {Factory::LNCC, Device::GL, image(f32, 5), image(i16, 5), byRole, ""},
        {Factory::LNCC, Device::GL, image(f32), image(PixelType::Int), byRole,
         "LNCC on the GPU cannot take a moving image of int32" + gpuTypes + int32MovingTakers},
        {Factory::SSIM, Device::CPU, image(i16, 5), image(u8, 5), byRole, ""},
        {Factory::SSIM, Device::CPU, image(f32), image(PixelType::Double), byRole, ""},
        {Factory::SSIM, Device::CPU, image(PixelType::Int), image(f32), byRole, ""},
        // The moving image is warped on the GPU before SSIM on the CPU compares it, which samples no 32-bit integers.
        {Factory::SSIM, Device::CPU, image(f32), image(PixelType::Int), byRole,
         "SSIM on the CPU cannot take a moving image of int32; it takes int8, uint8, int16, uint16, float or double" +
             int32MovingTakers},
        {Factory::SSIM, Device::GL, image(f32, 1, 2), image(f32), byRole,
         "SSIM on the GPU needs a moving image with at least the 2 channels of the fixed image, not 1"},
        {Factory::LC2, Device::CPU, image(f32, 1, 2), image(u8), byRole, ""},
        {Factory::LC2, Device::CPU, image(i16), image(f32, 1, 2), byRole, ""},
        {Factory::LC2, Device::CPU, image(f32, 1, 2), image(i16), byRole,
         "LC2 on the CPU cannot take a moving image of int16" + unsignedCpuTypes +
             "; LNCC on the GPU, LC2 on the GPU, MI on the CPU, MI on the GPU and DP on the GPU take such images"},
        {Factory::LC2, Device::CPU, image(PixelType::UnsignedShort, 1, 2), image(u8), byRole,
         "LC2 on the CPU needs one of the images stored as float (the one the LC2 preprocessing makes), but the fixed "
         "image is uint16 and the moving image uint8; LNCC on the CPU, LNCC on the GPU, LC2 on the GPU, MI on the CPU, MI "
         "on the GPU and DP on the GPU take such images"},
        {Factory::LC2, Device::GL, image(f32, 1, 2), image(PixelType::Int), byRole,
         "LC2 on the GPU cannot take a moving image of int32" + gpuTypes + "; MI on the CPU and DP on the GPU take such images"},
        {Factory::MI, Device::CPU, image(PixelType::Int, 5), image(PixelType::HalfFloat, 5), byRole, ""},
    };
    for (Case const& c : cases)
    {
      // The parentheses around the device text are needed, because + binds more tightly than the
      // conditional operator. The trace tells rows apart that share measure and device.
      SCOPED_TRACE(Factory::acronym(c.mode) + (c.device == Device::CPU ? " on the CPU: " : " on the GPU: ") +
                   std::string(pixelTypeName(c.image1.pixelType)) + " and " +
                   std::string(pixelTypeName(c.image2.pixelType)));
      Factory const factory(c.mode, c.device);
      // The whole sentence is compared, and an empty one means that the pair is taken. A mismatch
      // does not end the loop, so one run shows each row that differs.
      EXPECT_EQ(factory.inputRefusal(c.device, c.image1, c.image2, false, c.names), c.refusal);
    }
  }
} // namespace SimilarityMeasureFactoryTestFile
