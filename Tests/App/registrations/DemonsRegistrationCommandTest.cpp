// SPDX-License-Identifier: Apache-2.0
// Demons registrations of image files, as a user runs them: the textured phantom as the fixed volume (48³ voxels of
// 2 mm) and its copy sampled through a known smooth warp T (2.7 mm per component: 1.6 voxels on average, 2.3 at most)
// as the moving one, both NIfTI, registered directly and through the image-registration front end with the model
// switched on the command line. The run must write the moved input's files, among them the displacement field as a
// NIfTI vector image; the field read back must bring the moving image back (|T(p + d(p)) − p| over the body below half
// a voxel; see DemonsEndToEndTest for why the phantom is textured), and the image resampled through it must correlate
// with the fixed image above 0.98. With the adjustment Affine, the moving copy is sampled through a known affine map
// instead, and the written field must be affine and recover that map.
#include "Support/RegistrationPhantom.h"
#include "Support/SmoothWarp.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "../GlCommandTest.h"
#include "../TarvonixRun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace DemonsRegistrationCommandTestFile
{
  namespace
  {
    constexpr int kVoxels = 48;
    constexpr double kVoxelMm = 2.0;
    constexpr double kWarpMm = 2.7;

    struct CommandCase
    {
      char const* name;
      char const* arguments;
      char const* algorithm;
      char const* iterationLimitKey;
    };

    void PrintTo(CommandCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    CommandCase const kCases[] = {
        {"Direct", "run Reg.DemonsImageRegistration", "Reg.DemonsImageRegistration", "maxIterations"},
        {"ThroughTheFrontEnd", "run Reg.ImageRegistration --set Mode=Demons --set Demons/maxIterations=100",
         "Reg.ImageRegistration", "Demons/maxIterations"},
    };

    /// Pearson correlation of two float images of the same size.
    double correlation(SharedImage const& a, SharedImage const& b)
    {
      MemImage const* ma = a.mem();
      MemImage const* mb = b.mem();
      std::size_t const n = ma->descriptor().numberOfElements();
      EXPECT_EQ(n, mb->descriptor().numberOfElements());
      double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      for (std::size_t i = 0; i < n; ++i)
      {
        double const x = ma->valueDouble(i);
        double const y = mb->valueDouble(i);
        sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
      }
      double const cov = sxy - sx * sy / double(n);
      return cov / std::sqrt((sxx - sx * sx / double(n)) * (syy - sy * sy / double(n)));
    }

    class DemonsRegistrationCommand : public Testing::GlCommandTest<::testing::TestWithParam<CommandCase>>
    {
    protected:
      DemonsRegistrationCommand()
        : GlCommandTest("tarvonix-demons")
      {
      }

      void SetUp() override
      {
        GlCommandTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
          return;
        Eigen::Vector3i const size = Eigen::Vector3i::Constant(kVoxels);
        Eigen::Vector3d const spacing = Eigen::Vector3d::Constant(kVoxelMm);
        m_fixed = std::make_unique<SharedImageSet>(
            std::shared_ptr<SharedImage>(phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 100.0)));
        m_moving = std::make_unique<SharedImageSet>(
            std::shared_ptr<SharedImage>(phantom.sampleThrough<float>(size, spacing, warp, 100.0)));
        ASSERT_EQ(ImageFiles::write(*m_fixed, path("fixed.nii.gz")), "");
        ASSERT_EQ(ImageFiles::write(*m_moving, path("moving.nii.gz")), "");
      }

      Eigen::Vector3d const fieldOfViewMm = Eigen::Vector3d::Constant(kVoxels * kVoxelMm);
      Testing::RegistrationPhantom const phantom = Testing::RegistrationPhantom::textured(fieldOfViewMm);
      Testing::SmoothWarp const warp{fieldOfViewMm, kWarpMm};
      std::unique_ptr<SharedImageSet> m_fixed;
      std::unique_ptr<SharedImageSet> m_moving;
    };
  } // namespace

  TEST_P(DemonsRegistrationCommand, WritesADisplacementFieldThatUndoesTheWarp)
  {
    ImageDescriptor const& grid = m_fixed->get(-1)->descriptor();
    double const before = Testing::meanWarpErrorMm(phantom, warp, grid, nullptr);
    ASSERT_GT(before, 1.2 * kVoxelMm) << "the start is within the tolerance";

    CommandRun const run =
        tarvonix(fmt::format("{} {} {} --output {}", GetParam().arguments, quoted(path("fixed.nii.gz")),
                             quoted(path("moving.nii.gz")), quoted(path("out"))));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (char const* written : {"moving_deformed.nii.gz", "moving.tvf", "moving_displacement.nii.gz"})
      EXPECT_NE(run.output.find("wrote " + path(std::string("out/") + written) + "\n"), std::string::npos)
          << written << "\n"
          << run.output;

    ImageFiles::ReadResult const field = ImageFiles::read(path("out/moving_displacement.nii.gz"));
    ASSERT_TRUE(field.data) << field.error;
    ASSERT_EQ(field.data->get(-1)->descriptor().channels, 3);
    GlDenseDeformation const deformation(field.data->getShared(-1));
    double const after = Testing::meanWarpErrorMm(phantom, warp, grid, &deformation);
    EXPECT_LT(after, 0.5 * kVoxelMm) << "from " << before;

    ImageFiles::ReadResult const deformed = ImageFiles::read(path("out/moving_deformed.nii.gz"));
    ASSERT_TRUE(deformed.data) << deformed.error;
    EXPECT_GT(correlation(*deformed.data->get(-1), *m_fixed->get(-1)), 0.98);
    EXPECT_GT(correlation(*deformed.data->get(-1), *m_fixed->get(-1)),
              correlation(*m_moving->get(-1), *m_fixed->get(-1)));
  }

  TEST_P(DemonsRegistrationCommand, ARunEndedByItsIterationLimitWritesItsFieldAndALaterRigidRunReplacesItsFilesWhole)
  {
    CommandRun const run =
        tarvonix(fmt::format("{} --set {}=2 {} {} --output {}", GetParam().arguments, GetParam().iterationLimitKey,
                             quoted(path("fixed.nii.gz")), quoted(path("moving.nii.gz")), quoted(path("out"))));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> const lines = Testing::shownLines(run.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string(GetParam().algorithm) +
                                " finished with status 0: the finest level stopped at the limit of 2 iterations")
        << run.output;
    EXPECT_TRUE(ImageFiles::read(path("out/moving_displacement.nii.gz")).data) << run.output;

    // The folder shows one run: a rigid run into it leaves no deformed image or field of the demons run beside its
    // own files.
    CommandRun const rigid = tarvonix(fmt::format("run Reg.ImageRegistration {} {} --output {}",
                                                  quoted(path("fixed.nii.gz")), quoted(path("moving.nii.gz")),
                                                  quoted(path("out"))));
    ASSERT_EQ(rigid.exitCode, 0) << rigid.output;
    std::vector<std::string> left;
    for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator(path("out")))
      left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"moving.nii.gz", "summary.txt"}));
  }

  INSTANTIATE_TEST_SUITE_P(Runs, DemonsRegistrationCommand, ::testing::ValuesIn(kCases),
                           [](auto const& info) { return std::string(info.param.name); });

  namespace
  {
    /// T(p) = L p + t: 3 % scaling, a small shear and a few millimetres of shift.
    Eigen::Matrix4d const kAffineMap = []
    {
      Eigen::Matrix4d map;
      // clang-format off
    map << 1.03, 0.02, 0.0, 2.0,
           0.0, 0.98, 0.015, -1.5,
           0.0, 0.0, 1.02, 1.0,
           0.0, 0.0, 0.0, 1.0;
      // clang-format on
      return map;
    }();

    /// The largest distance between a displacement field and its least-squares affine fit in world coordinates,
    /// computed in double over every voxel.
    double affineRefitResidualMm(SharedImage const& field)
    {
      ImageDescriptor const& d = field.descriptor();
      Eigen::Matrix4d const pixelToWorld = field.pixelToWorldMatrix();
      Eigen::Index const voxels = Eigen::Index(d.width) * d.height * d.slices;
      Eigen::MatrixXd positions(voxels, 4);
      Eigen::MatrixXd values(voxels, d.channels);
      Eigen::Index row = 0;
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x, ++row)
          {
            positions.row(row) = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).transpose();
            for (int c = 0; c < d.channels; ++c)
              values(row, c) = field.mem()->valueDouble(x, y, z, c);
          }
      Eigen::MatrixXd const fit = positions.colPivHouseholderQr().solve(values);
      return (positions * fit - values).cwiseAbs().maxCoeff();
    }

    class DemonsAffineCommand : public Testing::GlCommandTest<>
    {
    protected:
      DemonsAffineCommand()
        : GlCommandTest("tarvonix-demons-affine")
      {
      }
    };
  } // namespace

  TEST_F(DemonsAffineCommand, RecoversAKnownAffineMapWithAnAffineField)
  {
    constexpr int kAffineVoxels = 32;
    constexpr double kAffineVoxelMm = 2.5;
    Eigen::Vector3i const size = Eigen::Vector3i::Constant(kAffineVoxels);
    Eigen::Vector3d const spacing = Eigen::Vector3d::Constant(kAffineVoxelMm);
    Testing::RegistrationPhantom const phantom(size.cast<double>() * kAffineVoxelMm);
    auto const truth = [](Eigen::Vector3d const& p)
    { return Eigen::Vector3d((kAffineMap * p.homogeneous()).head<3>()); };
    SharedImageSet const fixed(
        std::shared_ptr<SharedImage>(phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 100.0)));
    SharedImageSet const moving(
        std::shared_ptr<SharedImage>(phantom.sampleThrough<float>(size, spacing, truth, 100.0)));
    ImageDescriptor const& grid = fixed.get(-1)->descriptor();
    double const before = Testing::meanWarpErrorMm(phantom, truth, grid, nullptr);
    ASSERT_GT(before, kAffineVoxelMm) << "the start is within the tolerance";
    ASSERT_EQ(ImageFiles::write(fixed, path("fixed.nii.gz")), "");
    ASSERT_EQ(ImageFiles::write(moving, path("moving.nii.gz")), "");

    CommandRun const run =
        tarvonix(fmt::format("run Reg.DemonsImageRegistration --set adjustment=Affine {} {} --output {}",
                             quoted(path("fixed.nii.gz")), quoted(path("moving.nii.gz")), quoted(path("out"))));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ImageFiles::ReadResult const field = ImageFiles::read(path("out/moving_displacement.nii.gz"));
    ASSERT_TRUE(field.data) << field.error << "\n" << run.output;
    EXPECT_LT(affineRefitResidualMm(*field.data->get(-1)), 1e-3);

    GlDenseDeformation const deformation(field.data->getShared(-1));
    double const after = Testing::meanWarpErrorMm(phantom, truth, grid, &deformation);
    EXPECT_LT(after, 0.5 * kAffineVoxelMm) << "from " << before;
  }
} // namespace DemonsRegistrationCommandTestFile
