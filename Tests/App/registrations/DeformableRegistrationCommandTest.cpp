// SPDX-License-Identifier: Apache-2.0
// Deformable registrations of image files, as a user runs them: the smooth phantom as the fixed volume and its copy
// sampled through a known smooth warp T as the moving one, both NIfTI. The run must write the moved input's files
// (pose file, "_deformed" image on the fixed grid, ".tvf" with the deformation), and the deformation d read back from
// the ".tvf" must bring the moving image back: |T(p + d(p)) − p| over the body below one voxel and below half of what
// it was. Sizes as in the in-process runs, which keep each run within seconds: on the CPU 24³ voxels of 4 mm under a
// 5 mm warp, on the software GPU 16³ voxels of 6 mm under a 7 mm warp; the free-form grid is a single cell.
#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"
#include "Support/SmoothWarp.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace DeformableRegistrationCommandTestFile
{
  namespace
  {
    enum class Device
    {
      CPU,
      GPU,
    };

    struct CommandCase
    {
      char const* name;
      char const* algorithm;
      /// Settings of the run besides the measure; the measure's block is `measureBlock` + "SimilarityMeasureFactory".
      char const* settings;
      char const* measureBlock;
      Device device;
      char const* deformationId;
    };

    void PrintTo(CommandCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    constexpr char const* kFrontEndFFD = "--set Mode=FFD --set 'FFD/Deformation/subdivisions=1 1 1'";
    /// The second run: BOBYQA's first model of a free-form grid plus a few steps of a thin-plate spline.
    constexpr char const* kShortRefinement =
        "--set Parametric/Optimizer/maxEvaluations=200 --set Parametric/Optimizer/maxIterations=200";
    constexpr char const* kDirectFFD = "--set 'Deformation/subdivisions=1 1 1'";

    CommandCase const kCases[] = {
        {"FrontEndFFDWithSsdOnTheCpu", "Reg.ImageRegistration", kFrontEndFFD, "FFD/", Device::CPU,
         "FreeFormDeformation"},
        {"FrontEndFFDWithNccOnTheGpu", "Reg.ImageRegistration", kFrontEndFFD, "FFD/", Device::GPU,
         "FreeFormDeformation"},
        {"FFDWithSsdOnTheCpu", "Reg.FFDImageRegistration", kDirectFFD, "", Device::CPU, "FreeFormDeformation"},
        {"FFDWithNccOnTheGpu", "Reg.FFDImageRegistration", kDirectFFD, "", Device::GPU, "FreeFormDeformation"},
        {"TPSWithSsdOnTheCpu", "Reg.TPSImageRegistration", "", "", Device::CPU, "GlTPSDeformation"},
        {"TPSWithNccOnTheGpu", "Reg.TPSImageRegistration", "", "", Device::GPU, "GlTPSDeformation"},
    };

    /// "--set BLOCK/SimilarityMeasureFactory/mode=SSD --set …/device=CPU" (NCC and GL on the GPU).
    std::string measureSettings(std::string const& block, Device device)
    {
      std::string const factory = block + "SimilarityMeasureFactory/";
      return device == Device::GPU ? "--set " + factory + "mode=NCC --set " + factory + "device=GL"
                                   : "--set " + factory + "mode=SSD --set " + factory + "device=CPU";
    }

    /// Pearson correlation of two float images of the same size.
    double correlation(SharedImage const& a, SharedImage const& b)
    {
      MemImage const* ma = a.mem();
      MemImage const* mb = b.mem();
      EXPECT_EQ(ma->descriptor().pixelType, PixelType::Float);
      EXPECT_EQ(mb->descriptor().pixelType, PixelType::Float);
      std::size_t const n = ma->descriptor().numberOfElements();
      EXPECT_EQ(n, mb->descriptor().numberOfElements());
      auto const* x = static_cast<float const*>(ma->data());
      auto const* y = static_cast<float const*>(mb->data());
      double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      for (std::size_t i = 0; i < n; ++i)
      {
        sx += x[i], sy += y[i];
        sxx += double(x[i]) * x[i], syy += double(y[i]) * y[i], sxy += double(x[i]) * y[i];
      }
      double const cov = sxy - sx * sy / double(n);
      return cov / std::sqrt((sxx - sx * sx / double(n)) * (syy - sy * sy / double(n)));
    }

    class DeformableRegistrationCommand : public ::testing::TestWithParam<CommandCase>
    {
    protected:
      void SetUp() override
      {
        if (GetParam().device == Device::GPU && !GL::ContextManager::get().isAvailable())
          return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
        ASSERT_TRUE(m_folder.isValid());
        m_fixed = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
            phantom.sample<float>(geometry.size(), geometry.spacing(), Eigen::Matrix4d::Identity(), 100.0)));
        m_moving = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
            phantom.sampleThrough<float>(geometry.size(), geometry.spacing(), warp, 100.0)));
        ASSERT_EQ(ImageFiles::write(*m_fixed, path("fixed.nii.gz")), "");
        ASSERT_EQ(ImageFiles::write(*m_moving, path("moving.nii.gz")), "");
      }

      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      /// The error |T(p + d(p)) − p| of the deformation of a written file, over the body on the fixed grid.
      double errorOf(SharedImageSet const& moved) const
      {
        return Testing::meanWarpErrorMm(phantom, warp, m_fixed->get(-1)->descriptor(), moved.deformation(-1));
      }

      Testing::WarpedPairGeometry const geometry = Testing::WarpedPairGeometry::on(GetParam().device == Device::GPU);
      Testing::RegistrationPhantom const phantom{geometry.fieldOfViewMm()};
      Testing::SmoothWarp const warp{geometry.fieldOfViewMm(), geometry.warpMm};
      std::unique_ptr<SharedImageSet> m_fixed;
      std::unique_ptr<SharedImageSet> m_moving;

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-deformable"};
    };
  } // namespace

  TEST_P(DeformableRegistrationCommand, WritesADeformationThatUndoesTheWarpAndAnImageOnTheFixedGrid)
  {
    CommandCase const& c = GetParam();
    double const before = errorOf(*m_moving);
    ASSERT_GT(before, geometry.voxelMm) << "the start is outside the tolerance";

    CommandRun const run = tarvonix(fmt::format("run {} {} {} {} {} --output {}", c.algorithm, c.settings,
                                                measureSettings(c.measureBlock, c.device), quoted(path("fixed.nii.gz")),
                                                quoted(path("moving.nii.gz")), quoted(path("out"))));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (char const* written : {"moving.nii.gz", "moving_deformed.nii.gz", "moving.tvf"})
      EXPECT_NE(run.output.find("wrote " + path(std::string("out/") + written) + "\n"), std::string::npos)
          << written << "\n"
          << run.output;
    EXPECT_FALSE(std::filesystem::exists(path("out/fixed.nii.gz"))) << "the fixed image did not change";

    ImageFiles::ReadResult const moved = ImageFiles::read(path("out/moving.tvf"));
    ASSERT_TRUE(moved.data) << moved.error;
    ASSERT_NE(moved.data->deformation(-1), nullptr);
    EXPECT_EQ(moved.data->deformation(-1)->id(), c.deformationId);
    double const after = errorOf(*moved.data);
    EXPECT_LT(after, geometry.voxelMm) << "from " << before;
    EXPECT_LT(after, 0.5 * before);

    ImageFiles::ReadResult const deformed = ImageFiles::read(path("out/moving_deformed.nii.gz"));
    ASSERT_TRUE(deformed.data) << deformed.error;
    SharedImage const& fixedFrame = *m_fixed->get(-1);
    SharedImage const& deformedFrame = *deformed.data->get(-1);
    EXPECT_TRUE(deformedFrame.descriptor().isApprox(fixedFrame.descriptor(),
                                                    ImageDescriptor::CompareSize | ImageDescriptor::CompareSpacing))
        << "on the fixed grid";
    EXPECT_TRUE(deformedFrame.matrix().isApprox(fixedFrame.matrix(), 1e-6)) << deformedFrame.matrix();
    EXPECT_EQ(deformedFrame.deformation(), nullptr);
    EXPECT_GT(correlation(deformedFrame, fixedFrame), correlation(*m_moving->get(-1), fixedFrame));

    // A second run on the written file starts from the deformation it carries and keeps its kind. It is short: its
    // best point of a few hundred evaluations may trade a hundredth of a voxel of body error for a better similarity
    // (the truth is not exactly the optimum of the measure), hence the margin.
    CommandRun const again =
        tarvonix(fmt::format("run Reg.ImageRegistration --set Mode=Parametric {} {} {} {} --output {}",
                             measureSettings("Parametric/", c.device), kShortRefinement, quoted(path("fixed.nii.gz")),
                             quoted(path("out/moving.tvf")), quoted(path("again"))));
    ASSERT_EQ(again.exitCode, 0) << again.output;
    ImageFiles::ReadResult const refined = ImageFiles::read(path("again/moving.tvf"));
    ASSERT_TRUE(refined.data) << refined.error;
    ASSERT_NE(refined.data->deformation(-1), nullptr);
    EXPECT_EQ(refined.data->deformation(-1)->id(), c.deformationId);
    EXPECT_LE(errorOf(*refined.data), after + 0.01 * geometry.voxelMm);
  }

  INSTANTIATE_TEST_SUITE_P(ModelsAndDevices, DeformableRegistrationCommand, ::testing::ValuesIn(kCases),
                           [](auto const& info) { return std::string(info.param.name); });
} // namespace DeformableRegistrationCommandTestFile
