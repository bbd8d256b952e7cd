// SPDX-License-Identifier: Apache-2.0
// From a far start, where a measure's default rigid run may stop short of the truth, the ways docs/measures.md tells
// reach it through `tarvonix`: a first run with NCC whose result the second run starts from, or a wider first step of
// the optimiser. Each row is a brain slice pair (Support/BrainSlicePair.h) whose start lies more than 10 mm from the
// truth: CPU LNCC on a coronal slice turned 12° and shifted (8, −6) mm and CPU SSIM on an axial one turned 9° and
// shifted 15 mm, where the patch measures' value barely changes until the outlines nearly meet (docs/measures.md,
// the reach table), and NCC on sagittal slice 105 turned 20°, whose start is a local maximum of the correlation
// (every first step of 1 mm or 1° lowers it). The test asserts what the user of the documented way gets, the truth;
// how the default run ends from those starts is the reach table's business (TarvonixMeasureReachBench).
#include "Support/BrainSlicePair.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../ExamplePair.h"
#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::BrainPlane;
using Testing::CommandRun;
using Testing::quoted;

namespace MeasureReachCommandTestFile
{
  namespace
  {
    /// How the row's far start is reached.
    enum class Way
    {
      NccFirst,      ///< NCC from the start, then the measure from NCC's result (written moving image)
      WideFirstStep, ///< the measure alone, the optimiser's first step 10 (mm, degrees) and its tolerance 0.001 of it
    };

    struct Row
    {
      char const* name;
      char const* measure;
      char const* device; ///< empty: the command line's choice
      Testing::BrainSliceGeometry geometry;
      Way way;
    };

    void PrintTo(Row const& row, std::ostream* out)
    {
      *out << row.name;
    }

    std::string rowName(::testing::TestParamInfo<Row> const& info)
    {
      return info.param.name;
    }

    /// Every row starts further off than this (mean distance over the brain): beyond the patch measures' reach.
    constexpr double kFarStartMm = 10.0;
    constexpr double kReachedMm = 0.5;

    std::vector<Row> rows()
    {
      Testing::BrainSliceGeometry const coronalTurned12{BrainPlane::Coronal, 108, 12.0, {8.0, -6.0}};
      Testing::BrainSliceGeometry const sagittalTurned20{BrainPlane::Sagittal, 105, 20.0, {8.0, -6.0}};
      // The default SSIM run, restarting while it gains, reaches the coronal start above; this one lies 16.5 mm off.
      Testing::BrainSliceGeometry const axialFarOff{BrainPlane::Axial, 96, 9.120634, {-11.429457, -10.131961}};
      return {
          {"LNCC_CPU_CoronalTurned12_AfterNcc", "LNCC", "CPU", coronalTurned12, Way::NccFirst},
          {"SSIM_CPU_AxialFarOff_AfterNcc", "SSIM", "CPU", axialFarOff, Way::NccFirst},
          {"NCC_SagittalTurned20_WideFirstStep", "NCC", "", sagittalTurned20, Way::WideFirstStep},
      };
    }

    /// `tarvonix run Reg.ImageRegistration` of one measure (on `device` when given) with further settings.
    CommandRun registration(std::string const& measure, std::string const& device, std::string const& fixed,
                            std::string const& moving, std::string const& output, std::string const& settings = "")
    {
      std::string arguments = "run Reg.ImageRegistration --set Linear/SimilarityMeasureFactory/mode=" + measure;
      if (!device.empty())
        arguments += " --set Linear/SimilarityMeasureFactory/device=" + device;
      return Testing::tarvonix(arguments + settings + " " + quoted(fixed) + " " + quoted(moving) + " --output " +
                               quoted(output));
    }

    class MeasureReach : public ::testing::TestWithParam<Row>
    {
    protected:
      static void SetUpTestSuite()
      {
        s_volumes = std::make_unique<Testing::BrainVolumes>(Testing::BrainVolumes::read());
      }
      static void TearDownTestSuite() { s_volumes.reset(); }
      void SetUp() override
      {
        ASSERT_TRUE(m_folder.isValid());
        ASSERT_TRUE(s_volumes->error.empty()) << s_volumes->error;
      }
      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      static std::unique_ptr<Testing::BrainVolumes> s_volumes;

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-measure-reach"};
    };
    std::unique_ptr<Testing::BrainVolumes> MeasureReach::s_volumes;
  } // namespace

  TEST_P(MeasureReach, DocumentedWayReachesTheTruthFromAFarStart)
  {
    Row const& row = GetParam();
    GL::ContextManager const& contexts = GL::ContextManager::get();
    // The CPU patch measures compare a moving image warped through OpenGL.
    if (!contexts.isAvailable())
      return Testing::reportMissingPart(contexts.unavailableReason());

    Testing::BrainPair const pair = Testing::brainSlicePair(*s_volumes, row.geometry);
    ASSERT_TRUE(pair) << pair.error;
    ASSERT_GT(pair.meanMaskDistanceMm(Eigen::Matrix4d::Identity(), pair.truth), kFarStartMm)
        << "a row starts far off, where the documented way is needed";
    ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.fixed), path("fixed.nii")), "");
    ASSERT_EQ(ImageFiles::write(SharedImageSet(pair.moving), path("moving.nii")), "");

    CommandRun way;
    if (row.way == Way::NccFirst)
    {
      CommandRun const first = registration("NCC", "", path("fixed.nii"), path("moving.nii"), path("ncc"));
      ASSERT_EQ(first.exitCode, 0) << first.output;
      // The written moving image carries NCC's pose in its header: the second run starts there.
      way = registration(row.measure, row.device, path("fixed.nii"), path("ncc/moving.nii"), path("way"));
    }
    else
      way = registration(row.measure, row.device, path("fixed.nii"), path("moving.nii"), path("way"),
                         " --set Linear/Optimizer/stepSize=10 --set Linear/Optimizer/tolerance=0.001");
    ASSERT_EQ(way.exitCode, 0) << way.output;
    Eigen::Matrix4d const found = Testing::printedMatrix(way.output, "moving.nii");
    ASSERT_NE(found, Eigen::Matrix4d::Zero()) << way.output;
    EXPECT_LT(pair.meanMaskDistanceMm(found, pair.truth), kReachedMm) << way.output;
  }

  INSTANTIATE_TEST_SUITE_P(Rows, MeasureReach, ::testing::ValuesIn(rows()), rowName);
} // namespace MeasureReachCommandTestFile
