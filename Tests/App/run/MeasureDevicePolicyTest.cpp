// SPDX-License-Identifier: Apache-2.0
// The device the command line gives a similarity measure: the CPU twin under a software OpenGL renderer unless the
// user chose, the algorithm's own choice on a hardware renderer.
#include "App/run/MeasureDevicePolicy.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixLib/algorithms/Algorithm.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Tarvonix;
using App::MeasureDevicePolicy;

namespace MeasureDevicePolicyTestFile
{
  namespace
  {
    // Both renderer strings are spelled out again inside the expected messages below, so a change
    // here has to be made there too.
    constexpr char const* kLlvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
    constexpr char const* kHardware = "NVIDIA GeForce RTX 3080/PCIe/SSE2";

    /// A measure block as `SimilarityMeasureFactory` writes it.
    void addMeasure(Properties& block, char const* mode, int device, char const* devicesOfMode)
    {
      block.setParam("mode", std::string(mode));
      // The number is an index into the "values" list set next: 0 is CPU, 1 is GL.
      block.setParam("device", device);
      block.setParamAttribute("device", "values", "CPU, GL");
      // Narrows "values" to what the current mode runs on. For NGF it is "GL" alone, which is how
      // a measure without a CPU twin is recognised although "values" still lists both devices.
      block.setParamAttribute("device", "devicesOfMode", devicesOfMode);
    }

    /// An algorithm whose whole configuration is one tree: two measures, one of them without a CPU twin, and a
    /// "device" of another kind that is no measure's.
    class TreeAlgorithm : public Algorithm
    {
    public:
      // Both measures start on device 1, the GPU, so that a move to the CPU shows as a change to
      // 0. Linear is added before Gradient, and the tests expect the measures in that order.
      TreeAlgorithm()
      {
        addMeasure(*m_tree.addSubProperties("Linear")->addSubProperties("SimilarityMeasureFactory"), "NCC", 1,
                   "CPU, GL");
        addMeasure(*m_tree.addSubProperties("Gradient")->addSubProperties("SimilarityMeasureFactory"), "NGF", 1, "GL");
        // Has a "device" but no "devicesOfMode" attribute, so it must neither be listed as a
        // measure nor be changed by the policy.
        m_tree.addSubProperties("Display")->setParam("device", 1);
      }

      // Nothing is computed, as the policy works through `configure` and `configuration` alone.
      void compute() override {}
      void configure(Properties const* properties) override
      {
        // Null leaves the tree as it is; otherwise the whole tree is replaced, not merged, so a
        // caller has to pass back a complete configuration.
        if (properties)
          m_tree = *properties;
        // `configure` returns nothing, so a refusal can be told only through the log. The new tree
        // has already been taken over by then.
        if (m_refuse)
          Log::write(Log::Error, "Test", "refusing the tree");
      }
      void configuration(Properties* properties) const override { *properties = m_tree; }

      // Reads the device from the block's measure factory if it has one, else from the block
      // itself: "Linear" takes the first way, "Display" the second. -1 stands for a missing
      // parameter. `block` has to name a direct child of the tree.
      int deviceOf(char const* block) const
      {
        Properties const* b = m_tree.subProperties(block);
        Properties const* factory = b ? b->subProperties("SimilarityMeasureFactory") : nullptr;
        return factory ? factory->paramOr("device", -1) : b->paramOr("device", -1);
      }

      // Public so that a test can switch it on after construction; it makes each later `configure`
      // log an error.
      bool m_refuse = false;

    private:
      Properties m_tree;
    };
  } // namespace

  TEST(MeasureDevicePolicy, SoftwareRenderersAreToldFromGpusByTheirRendererString)
  {
    struct Case
    {
      char const* renderer;
      bool software;
    };
    // The name may stand inside a longer string, as with zink running on llvmpipe. "LLVM" alone
    // decides nothing: a hardware driver may name it as well, as one of the false cases does.
    Case const cases[] = {
        {kLlvmpipe, true},
        {"softpipe", true},
        {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true},
        {"SWR (LLVM 11.0.1, 256 bits)", true},
        {"Software Rasterizer", true},
        {"GDI Generic", true},
        {kHardware, false},
        {"AMD Radeon RX 6800 (navi21, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"Apple M1", false},
        {"virgl (Intel(R) Iris(R) Xe Graphics)", false},
    };
    for (Case const& c : cases)
      EXPECT_EQ(MeasureDevicePolicy::isSoftwareRenderer(c.renderer), c.software) << c.renderer;
  }

  TEST(MeasureDevicePolicy, ASoftwareRendererMovesUnsetMeasuresWithACpuTwinToTheCpuAndNothingElse)
  {
    using Measure = MeasureDevicePolicy::Measure;
    // The base of most cases: on the GPU by default, with a CPU twin, not set by the user. The
    // copies below change just the fields their case is about. The initialiser goes by position,
    // so a new field in `Measure` shifts the values here.
    Measure const ncc{
        "FFD/SimilarityMeasureFactory", "NCC", MeasureDevicePolicy::GL, true, false, false, "", "", "", ""};
    Measure nccByUser = ncc;
    nccByUser.setByUser = true;
    // Needs both changes: the device alone would look like an algorithm whose default is the CPU,
    // as in `cpuDefault`.
    Measure cpuByUser = ncc;
    cpuByUser.device = MeasureDevicePolicy::CPU;
    cpuByUser.setByUser = true;
    // Stays on the GPU even under a software renderer, because there is no twin to move it to.
    Measure const ngf{"SimilarityMeasureFactory", "NGF", MeasureDevicePolicy::GL, false, false, false, "", "", "", ""};
    Measure const cpuDefault{
        "SimilarityMeasureFactory", "SSD", MeasureDevicePolicy::CPU, true, false, false, "", "", "", ""};
    // Weights keep the measure on the GPU under a software renderer, although its CPU twin exists.
    Measure weighted = ncc;
    weighted.weighted = true;
    // Copied from `cpuByUser`, so it is still set by the user. The case shows that this choice
    // goes before the rule for weights.
    Measure weightedOnCpu = cpuByUser;
    weightedOnCpu.weighted = true;
    Measure lnccOnVolumes{
        "Linear/SimilarityMeasureFactory", "LNCC", MeasureDevicePolicy::GL, true, false, false, "", "", "", ""};
    // The reason is quoted word for word in the expected message, after the policy's own text.
    lnccOnVolumes.cpuRefusal = "LNCC on the CPU takes only 2-D images";
    // Neither device takes the images: the measure goes where it would run, and its refusal names that device.
    Measure refusedByBoth = ncc;
    refusedByBoth.cpuRefusal = "NCC on the CPU cannot take a moving image of int32";
    refusedByBoth.gpuRefusal = "NCC on the GPU cannot take a moving image of int32";
    // Only the CPU twin takes the images: the measure runs there on any renderer.
    Measure onlyCpuTakes = ncc;
    onlyCpuTakes.gpuRefusal = "NCC on the GPU cannot take a moving image of int32";
    // The demons block names the devices of its iteration; it has no "mode".
    Measure const demons{"Demons", "", MeasureDevicePolicy::GL, true, false, false, "", "", "", ""};
    Measure const greedy{"Greedy Demons", "", MeasureDevicePolicy::GL, true, false, false, "", "", "", ""};
    // Images whose levels the CPU iteration cannot take: they run on the GPU whatever the device.
    Measure greedyPlanar = greedy;
    greedyPlanar.cpuFallback = "the force of planar or multi-channel images is probed on the GPU";
    // A copy of `greedyPlanar`, so it keeps the fallback reason while the user asks for the CPU.
    Measure greedyPlanarOnCpu = greedyPlanar;
    greedyPlanarOnCpu.device = MeasureDevicePolicy::CPU;
    greedyPlanarOnCpu.setByUser = true;
    struct Case
    {
      char const* name;
      Measure measure;
      char const* renderer;
      // The device the policy settles on, which need not be where the work is done. For the planar
      // images with the user's CPU it stays CPU, while the message says that the iteration is on
      // the GPU.
      int device;
      // The full text, compared character by character. It starts with "similarity measure" and
      // the mode, or with "iteration" for the demons blocks, which have no mode.
      char const* line;
    };
    // Together the cases fix which rule wins. For example, `ncc` on llvmpipe moves to the CPU;
    // with `setByUser` it stays on the GPU; with weights it stays there too, but for another
    // reason.
    Case const cases[] = {
        {"software renderer", ncc, kLlvmpipe, MeasureDevicePolicy::CPU,
         "similarity measure NCC (FFD/SimilarityMeasureFactory) on the CPU: the OpenGL renderer is llvmpipe (LLVM "
         "15.0.6, 256 bits), a software renderer; set FFD/SimilarityMeasureFactory/device=GL to override"},
        {"hardware renderer", ncc, kHardware, MeasureDevicePolicy::GL,
         "similarity measure NCC (FFD/SimilarityMeasureFactory) on the GPU: the algorithm's default on the OpenGL "
         "renderer NVIDIA GeForce RTX 3080/PCIe/SSE2"},
        {"the user's GPU on a software renderer", nccByUser, kLlvmpipe, MeasureDevicePolicy::GL,
         "similarity measure NCC (FFD/SimilarityMeasureFactory) on the GPU: set by the user"},
        {"the user's CPU on a hardware renderer", cpuByUser, kHardware, MeasureDevicePolicy::CPU,
         "similarity measure NCC (FFD/SimilarityMeasureFactory) on the CPU: set by the user"},
        {"no CPU twin", ngf, kLlvmpipe, MeasureDevicePolicy::GL,
         "similarity measure NGF (SimilarityMeasureFactory) on the GPU: the OpenGL renderer is llvmpipe (LLVM 15.0.6, "
         "256 bits), a software renderer, but NGF has no CPU twin"},
        {"a CPU default", cpuDefault, kHardware, MeasureDevicePolicy::CPU,
         "similarity measure SSD (SimilarityMeasureFactory) on the CPU: the algorithm's default"},
        {"weights on a software renderer", weighted, kLlvmpipe, MeasureDevicePolicy::GL,
         "similarity measure NCC (FFD/SimilarityMeasureFactory) on the GPU: weight images are given, and the CPU "
         "measures take none"},
        {"weights, the user's CPU", weightedOnCpu, kLlvmpipe, MeasureDevicePolicy::CPU,
         "similarity measure NCC (FFD/SimilarityMeasureFactory) on the CPU: set by the user"},
        {"a CPU twin that cannot take the images", lnccOnVolumes, kLlvmpipe, MeasureDevicePolicy::GL,
         "similarity measure LNCC (Linear/SimilarityMeasureFactory) on the GPU: its CPU twin cannot take the images: "
         "LNCC on the CPU takes only 2-D images; the OpenGL renderer is llvmpipe (LLVM 15.0.6, 256 bits), a software "
         "renderer, so the run may be slow"},
        {"a CPU twin that cannot take the images on a hardware renderer", lnccOnVolumes, kHardware,
         MeasureDevicePolicy::GL,
         "similarity measure LNCC (Linear/SimilarityMeasureFactory) on the GPU: its CPU twin cannot take the images: "
         "LNCC on the CPU takes only 2-D images"},
        {"images neither device takes", refusedByBoth, kLlvmpipe, MeasureDevicePolicy::CPU,
         "similarity measure NCC (FFD/SimilarityMeasureFactory) on the CPU: the OpenGL renderer is llvmpipe (LLVM "
         "15.0.6, 256 bits), a software renderer; set FFD/SimilarityMeasureFactory/device=GL to override"},
        {"images neither device takes on a hardware renderer", refusedByBoth, kHardware, MeasureDevicePolicy::GL,
         "similarity measure NCC (FFD/SimilarityMeasureFactory) on the GPU: the algorithm's default on the OpenGL "
         "renderer NVIDIA GeForce RTX 3080/PCIe/SSE2"},
        {"images only the CPU twin takes on a hardware renderer", onlyCpuTakes, kHardware, MeasureDevicePolicy::CPU,
         "similarity measure NCC (FFD/SimilarityMeasureFactory) on the CPU: the GPU measure cannot take the images: "
         "NCC on the GPU cannot take a moving image of int32; its CPU twin can"},
        {"demons on a software renderer", demons, kLlvmpipe, MeasureDevicePolicy::CPU,
         "iteration (Demons) on the CPU: the OpenGL renderer is llvmpipe (LLVM 15.0.6, 256 bits), a software "
         "renderer; set Demons/device=GL to override"},
        {"greedy demons on a software renderer", greedy, kLlvmpipe, MeasureDevicePolicy::CPU,
         "iteration (Greedy Demons) on the CPU: the OpenGL renderer is llvmpipe (LLVM 15.0.6, 256 bits), a software "
         "renderer; set Greedy Demons/device=GL to override"},
        {"greedy demons on planar images on a software renderer", greedyPlanar, kLlvmpipe, MeasureDevicePolicy::GL,
         "iteration (Greedy Demons) on the GPU: the CPU iteration cannot take the images: the force of planar or "
         "multi-channel images is probed on the GPU; the OpenGL renderer is llvmpipe (LLVM 15.0.6, 256 bits), a "
         "software renderer, so the run may be slow"},
        {"greedy demons on planar images on a hardware renderer", greedyPlanar, kHardware, MeasureDevicePolicy::GL,
         "iteration (Greedy Demons) on the GPU: the CPU iteration cannot take the images: the force of planar or "
         "multi-channel images is probed on the GPU"},
        {"greedy demons on planar images, the user's CPU", greedyPlanarOnCpu, kLlvmpipe, MeasureDevicePolicy::CPU,
         "iteration (Greedy Demons) on the GPU: Greedy Demons/device=CPU is set by the user, but the CPU iteration "
         "cannot take the images: the force of planar or multi-channel images is probed on the GPU"},
        {"no OpenGL context", ncc, "", MeasureDevicePolicy::CPU,
         "similarity measure NCC (FFD/SimilarityMeasureFactory) on the CPU: there is no OpenGL context; set "
         "FFD/SimilarityMeasureFactory/device=GL to override"},
    };
    for (Case const& c : cases)
    {
      // `describe` gets the measure as well as the choice, so both calls in this loop must be
      // given the same measure.
      MeasureDevicePolicy::Choice const choice = MeasureDevicePolicy::choose(c.measure, c.renderer);
      EXPECT_EQ(choice.device, c.device) << c.name;
      EXPECT_EQ(MeasureDevicePolicy::describe(c.measure, choice), c.line) << c.name;
      // Only a measure kept on a software renderer's GPU for its CPU twin's refusal, or a user's CPU overridden, is
      // worth a warning.
      EXPECT_EQ(choice.warn, std::string(c.name) == "a CPU twin that cannot take the images" ||
                                 std::string(c.name) == "greedy demons on planar images on a software renderer" ||
                                 std::string(c.name) == "greedy demons on planar images, the user's CPU")
          << c.name;
    }
  }

  TEST(MeasureDevicePolicy, AMeasureThatCannotRunOnItsDeviceIsRefusedWithTheReason)
  {
    using Measure = MeasureDevicePolicy::Measure;
    // On the GPU with a reason against its CPU twin. That reason must not count as long as the GPU
    // is the device.
    Measure const gpu{"Linear/SimilarityMeasureFactory",
                      "LNCC",
                      MeasureDevicePolicy::GL,
                      true,
                      false,
                      false,
                      "LNCC on the CPU takes only 2-D images",
                      "",
                      "",
                      ""};
    // Differs from `gpu` in the device alone, so the same reason now leads to a refusal.
    Measure cpu = gpu;
    cpu.device = MeasureDevicePolicy::CPU;
    Measure ngfOnCpu{
        "Linear/SimilarityMeasureFactory", "NGF", MeasureDevicePolicy::CPU, false, true, false, "", "", "", ""};
    // `refusal` is about the device having no such measure at all, unlike `cpuRefusal` and
    // `gpuRefusal`, which are about the images.
    ngfOnCpu.refusal = "NGF has no measure on the CPU (it runs on: GPU)";
    Measure const fine{
        "Linear/SimilarityMeasureFactory", "NCC", MeasureDevicePolicy::CPU, true, false, false, "", "", "", ""};
    Measure lc2OnGpu{"SimilarityMeasureFactory", "LC2", MeasureDevicePolicy::GL, true, false, false, "", "", "", ""};
    // The counterpart of `cpu`: the reason belongs to the device the measure is on, so it counts.
    lc2OnGpu.gpuRefusal = "LC2 needs one of the images with the gradient magnitude as a second channel";
    struct Case
    {
      char const* name;
      Measure measure;
      char const* refusal;
    };
    // A refusal is the reason with the measure's mode and block put in front, so that a user with
    // several measures can tell which one is meant.
    Case const cases[] = {
        {"on the GPU its CPU twin's refusal does not count", gpu, ""},
        {"on the CPU it does", cpu,
         "similarity measure LNCC (Linear/SimilarityMeasureFactory) cannot run: LNCC on the CPU takes only 2-D "
         "images"},
        {"no measure on the device", ngfOnCpu,
         "similarity measure NGF (Linear/SimilarityMeasureFactory) cannot run: NGF has no measure on the CPU (it runs "
         "on: GPU)"},
        {"nothing to refuse", fine, ""},
        {"the GPU measure cannot take the images either", lc2OnGpu,
         "similarity measure LC2 (SimilarityMeasureFactory) cannot run: LC2 needs one of the images with the gradient "
         "magnitude as a second channel"},
    };
    for (Case const& c : cases)
      EXPECT_EQ(MeasureDevicePolicy::refusalOf(c.measure), c.refusal) << c.name;
  }

  TEST(MeasureDevicePolicy, MeasuresAreTheBlocksThatNameTheDevicesOfTheirModeAtAnyDepth)
  {
    TreeAlgorithm const algorithm;
    Properties tree;
    algorithm.configuration(&tree);
    // User keys are full paths down to the parameter, weighted measures are paths of blocks.
    // "Linear/other" checks that a key elsewhere under Linear does not mark that measure's device
    // as set by the user.
    std::vector<MeasureDevicePolicy::Measure> const measures = MeasureDevicePolicy::measuresOf(
        tree, {"Gradient/SimilarityMeasureFactory/device", "Linear/other"}, {"Linear/SimilarityMeasureFactory"});
    // Has to stop the test on failure, as the lines below index both entries.
    ASSERT_EQ(measures.size(), 2u) << "the display's device is no measure's";
    EXPECT_EQ(measures[0].block, "Linear/SimilarityMeasureFactory");
    EXPECT_EQ(measures[0].mode, "NCC");
    EXPECT_EQ(measures[0].device, 1);
    EXPECT_TRUE(measures[0].hasCpuTwin);
    EXPECT_FALSE(measures[0].setByUser);
    EXPECT_TRUE(measures[0].weighted);
    EXPECT_EQ(measures[1].block, "Gradient/SimilarityMeasureFactory");
    EXPECT_FALSE(measures[1].hasCpuTwin);
    EXPECT_TRUE(measures[1].setByUser);
    EXPECT_FALSE(measures[1].weighted);
  }

  TEST(MeasureDevicePolicy, ApplyingHandsTheAlgorithmTheChosenDevicesAndNamesRefusals)
  {
    struct Case
    {
      char const* name;
      char const* renderer;
      std::set<std::string> userKeys;
      // 0 for the CPU, 1 for the GPU. With llvmpipe and no user key, the NCC measure starts at 1
      // and ends at 0; a user key for its device keeps it at 1.
      int linearDevice;
    };
    Case const cases[] = {
        {"software renderer", kLlvmpipe, {}, 0},
        {"software renderer, device set by the user", kLlvmpipe, {"Linear/SimilarityMeasureFactory/device"}, 1},
        {"hardware renderer", kHardware, {}, 1},
    };
    for (Case const& c : cases)
    {
      // A new algorithm for each case, because `apply` changes its configuration and the next case
      // has to start from device 1 again.
      TreeAlgorithm algorithm;
      std::string error;
      std::vector<std::string> const lines = MeasureDevicePolicy::apply(algorithm, c.userKeys, c.renderer, error);
      EXPECT_EQ(error, "") << c.name;
      // One line for each measure, NCC and NGF, whether or not its device changed. The display
      // adds none.
      EXPECT_EQ(lines.size(), 2u) << c.name;
      EXPECT_EQ(algorithm.deviceOf("Linear"), c.linearDevice) << c.name;
      EXPECT_EQ(algorithm.deviceOf("Gradient"), 1) << c.name << ": NGF has no CPU twin";
      // The policy hands back a whole tree, so this also checks that parameters that belong to no
      // measure survive the way there and back.
      EXPECT_EQ(algorithm.deviceOf("Display"), 1) << c.name;
    }

    TreeAlgorithm refusing;
    // Set after construction, so the refusal comes when `apply` hands the tree back.
    refusing.m_refuse = true;
    std::string error;
    MeasureDevicePolicy::apply(refusing, {}, kLlvmpipe, error);
    // The text that `configure` logged has to arrive here unchanged, without the log's "Test"
    // source.
    EXPECT_EQ(error, "refusing the tree");
  }
} // namespace MeasureDevicePolicyTestFile
