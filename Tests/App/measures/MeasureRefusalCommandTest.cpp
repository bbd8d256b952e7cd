// SPDX-License-Identifier: Apache-2.0
// What a registration's similarity measure cannot do is said before the run (exit 2, nothing written) when the
// command line can know it, and the measures the software renderer would move to a CPU twin that cannot take the
// inputs stay on the GPU and register the bundled example pair.
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../ExamplePair.h"
#include "App/run/MeasureDevicePolicy.h"
#include "../TarvonixRun.h"

#include <Eigen/Core>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::printedMatrix;
using Testing::quoted;
using Testing::tarvonix;

namespace MeasureRefusalCommandTestFile
{
  namespace
  {
    std::string const kExamples = TARVONIX_EXAMPLES_DIR;
    std::string const kPair = quoted(kExamples + "/fixed.nii.gz") + " " + quoted(kExamples + "/moving.nii.gz");
    constexpr char const* kMeasure = "Linear/SimilarityMeasureFactory";

    class MeasureRefusalCommand : public ::testing::Test
    {
    protected:
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-measure-refusal"};
    };
  } // namespace

  TEST_F(MeasureRefusalCommand, WhatCannotRunIsRefusedBeforeTheRunWithTheReason)
  {
    // The example pair with a spacing no scanner makes.
    ImageFiles::ReadResult read = ImageFiles::read(kExamples + "/moving.nii.gz");
    ASSERT_TRUE(read.data) << read.error;
    read.data->get(0)->mem()->setSpacing(Eigen::Vector3d(1e30, 2.5, 3.0), true);
    ASSERT_EQ(ImageFiles::write(*read.data, path("huge.nii.gz")), "");
    std::string const key = std::string(kMeasure);
    struct Case
    {
      char const* name;
      std::string arguments;
      char const* message;
    };
    Case const cases[] = {
        {"NGF on the CPU", "--set " + key + "/device=0 --set " + key + "/mode=NGF " + kPair,
         "NGF has no measure on the CPU (it runs on: GPU)"},
        {"DP on the CPU", "--set " + key + "/device=0 --set " + key + "/mode=DP " + kPair,
         "DP has no measure on the CPU (it runs on: GPU)"},
        {"DP on two intensity volumes", "--set " + key + "/device=GL --set " + key + "/mode=DP " + kPair,
         "DP compares feature images by the dot product of their voxels' feature vectors, but both images have one "
         "channel"},
        {"ML without a model", "--set " + key + "/mode=ML " + kPair,
         "ML needs a model: set Linear/SimilarityMeasureFactory/SimilarityMeasure/predictionModel to a model file"},
        {"LNCC on the CPU set by the user on volumes",
         "--set " + key + "/device=0 --set " + key + "/mode=LNCC " + kPair, "LNCC on the CPU takes only 2-D images"},
        {"an absurd spacing", quoted(kExamples + "/fixed.nii.gz") + " " + quoted(path("huge.nii.gz")),
         "has a voxel spacing of 1e+30 mm along x"},
        {"Gated4D on two single images", "--set Mode=Gated4D " + kPair, "The model 'Gated4D' cannot register"},
    };
    // Without the front end's LC2 filter neither image has the gradient channel that LC2 needs, on any device.
    Case const linear[] = {
        {"LC2 on two single-channel volumes on the GPU",
         "--set SimilarityMeasureFactory/mode=LC2 --set SimilarityMeasureFactory/device=GL " + kPair,
         "LC2 needs one of the images with the gradient magnitude as a second channel, as the LC2 preprocessing of "
         "Reg.ImageRegistration makes it, but both images have one channel"},
        {"LC2 on two single-channel volumes on the CPU",
         "--set SimilarityMeasureFactory/device=CPU --set SimilarityMeasureFactory/mode=LC2 " + kPair,
         "LC2 needs one of the images with the gradient magnitude as a second channel"},
        {"ML without a model", "--set SimilarityMeasureFactory/mode=ML " + kPair,
         "ML needs a model: set SimilarityMeasureFactory/SimilarityMeasure/predictionModel to a model file"},
    };
    auto const refused = [this](std::string const& algorithm, Case const& c)
    {
      std::string const output = path("never");
      CommandRun const run = tarvonix("run " + algorithm + " " + c.arguments + " --output " + quoted(output));
      EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.output;
      EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
      EXPECT_EQ(run.output.find("Registering"), std::string::npos) << c.name << ": the run started";
      EXPECT_FALSE(std::filesystem::exists(output)) << c.name;
    };
    for (Case const& c : cases)
      refused("Reg.ImageRegistration", c);
    for (Case const& c : linear)
      refused("Reg.LinearImageRegistration", c);
  }

  TEST_F(MeasureRefusalCommand, MeasuresWhoseCpuTwinCannotTakeTheExamplePairStayOnTheGpuAndFindItsPose)
  {
    GL::ContextManager const& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable())
      return Testing::reportMissingPart(contexts.unavailableReason());
    bool const software = App::MeasureDevicePolicy::isSoftwareRenderer(contexts.renderer());
    struct Case
    {
      char const* mode;
      char const* why; ///< why the measure stays on the GPU of a software renderer, said as a warning
    };
    Case const cases[] = {
        {"LNCC", "its CPU twin cannot take the images: LNCC on the CPU takes only 2-D images"},
    };
    Eigen::Matrix4d const expected = Testing::examplePairTruth();
    for (Case const& c : cases)
    {
      // Without --verbose: a measure left on a software renderer is slow, which the user hears of anyway.
      CommandRun const run =
          tarvonix("run Reg.ImageRegistration --set " + std::string(kMeasure) + "/mode=" + c.mode + " " + kPair);
      ASSERT_EQ(run.exitCode, 0) << c.mode << ": " << run.output;
      if (software)
      {
        EXPECT_NE(run.output.find(fmt::format("[warning] tarvonix: similarity measure {} ({}) on the GPU: {}", c.mode,
                                              kMeasure, c.why)),
                  std::string::npos)
            << c.mode << run.output;
        EXPECT_NE(run.output.find("a software renderer, so the run may be slow"), std::string::npos)
            << c.mode << run.output;
      }
      double millimetres = 0.0;
      double degrees = 0.0;
      Pose::distance(printedMatrix(run.output), expected, millimetres, degrees);
      EXPECT_LT(millimetres, 0.5) << c.mode << ": " << run.output;
      EXPECT_LT(degrees, 0.5) << c.mode << ": " << run.output;
    }
  }
} // namespace MeasureRefusalCommandTestFile
