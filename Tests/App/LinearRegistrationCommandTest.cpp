// SPDX-License-Identifier: Apache-2.0
// Registers two volume files with the plugin that `tarvonix` loads by default, as a user runs it.
#include "Support/RegistrationPhantom.h"

#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "TarvonixRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace
{
  /// The pose under which the moving file was sampled; the file itself carries the identity.
  Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(-2.0, 3.0, 1.5), Eigen::Vector3d(-3.0, 2.0, 4.0));

  // One run of the command. The settings go onto the command line as they stand, and the two file
  // names serve for the inputs and for finding the moved image under the output folder.
  struct Case
  {
    char const* name;
    std::string settings;
    char const* fixedName;
    char const* movingName;
    // True only for the case that leaves the device at its default. The other two set device=0 and
    // run without a GL context.
    bool needsGl;
  };

  /// Names the case in test listings instead of dumping its bytes.
  void PrintTo(Case const& c, std::ostream* out)
  {
    *out << c.name;
  }

  class LinearRegistrationCommand : public ::testing::TestWithParam<Case>
  {
  protected:
    void SetUp() override
    {
      // Checked before any file is written. A skip or a fatal failure in SetUp keeps googletest
      // from running the test body.
      if (GetParam().needsGl && !GL::ContextManager::get().isAvailable())
        GTEST_SKIP() << GL::ContextManager::get().unavailableReason();
      ASSERT_TRUE(m_folder.isValid());
      Eigen::Vector3i const size(32, 32, 32);
      Eigen::Vector3d const spacing(2.5, 2.5, 2.5);
      // The phantom gets the volume's extent in millimetres, 32 * 2.5 = 80 along each axis, and
      // both files are sampled from it.
      Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
      SharedImageSet const fixed(
          std::shared_ptr<SharedImage>(phantom.sample<unsigned char>(size, spacing, Eigen::Matrix4d::Identity(), 200)));
      SharedImageSet const moving(
          std::shared_ptr<SharedImage>(phantom.sample<unsigned char>(size, spacing, kTruth, 200)));
      ASSERT_EQ(ImageFiles::write(fixed, path(GetParam().fixedName)), "");
      ASSERT_EQ(ImageFiles::write(moving, path(GetParam().movingName)), "");
    }

    std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

  private:
    Filesystem::TemporaryDirectory m_folder{"tarvonix-linear"};
  };
} // namespace

TEST_P(LinearRegistrationCommand, RegistersTwoVolumeFilesAndWritesTheMovedOne)
{
  Case const& c = GetParam();
  CommandRun const run = tarvonix("run Reg.LinearImageRegistration " + c.settings + " " + quoted(path(c.fixedName)) +
                                  " " + quoted(path(c.movingName)) + " --output " + quoted(path("out")));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Reg.LinearImageRegistration finished with status 0"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(std::string(c.movingName) + " world-to-image matrix:"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(path(std::string("out/") + c.fixedName))) << "the fixed image did not move";

  // The moved image keeps its input's file name inside the output folder, so the same extension is
  // written and read back.
  ImageFiles::ReadResult moved = ImageFiles::read(path(std::string("out/") + c.movingName));
  ASSERT_TRUE(moved.data) << moved.error;
  Eigen::Matrix4d const found = moved.data->matrix();
  // Equal rotations give the identity here, since the transpose of the true rotation is its
  // inverse. The affine case may bring scale or shear into this product too.
  Eigen::Matrix3d const relative = found.topLeftCorner<3, 3>() * kTruth.topLeftCorner<3, 3>().transpose();
  // A rotation by angle a has trace 1 + 2 cos a, so trace 3 gives 0 degrees and the limit of 0.5
  // degrees is a trace of about 2.99992. The clamp keeps a trace rounded slightly above 3 from
  // making acos return NaN.
  double const degrees = std::acos(std::clamp(0.5 * (relative.trace() - 1.0), -1.0, 1.0)) * 180.0 / M_PI;
  // Both poses are inverted first, so the distance is between the two places where they put the
  // image's origin in the world. The uninverted translations would mix in the rotation error.
  double const mm = (found.inverse().block<3, 1>(0, 3) - kTruth.inverse().block<3, 1>(0, 3)).norm();
  EXPECT_LT(degrees, 0.5) << found;
  EXPECT_LT(mm, 0.5) << found;
}

// The last argument turns the case name into the test's suffix, so names must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    MeasuresAndFormats, LinearRegistrationCommand,
    ::testing::Values(Case{"SsdOnTheCpuWithNifti",
                           "--set SimilarityMeasureFactory/mode=SSD --set SimilarityMeasureFactory/device=0",
                           "fixed.nii.gz", "moving.nii.gz", false},
                      Case{"DefaultNccOnTheGpuWithMetaImage", "", "fixed.mha", "moving.mha", true},
                      Case{"RigidThenAffineNccOnTheCpu", "--set affine=2 --set SimilarityMeasureFactory/device=0",
                           "fixed.nii", "moving.nii", false}),
    [](auto const& info) { return std::string(info.param.name); });
