// SPDX-License-Identifier: Apache-2.0
// Initialises a registration from the command line: `tarvonix run Reg.RegistrationInit FIXED MOVING`.
#include "Support/RegistrationPhantom.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"

#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace RegistrationInitCommandTestFile
{
  namespace
  {
    // 32 voxels of 2.5 mm give a cube of 80 mm. The spacing is the same on each axis, which lets
    // the half-voxel bound below use its x component alone (1.25 mm).
    Eigen::Vector3i const kSize(32, 32, 32);
    Eigen::Vector3d const kSpacing(2.5, 2.5, 2.5);
    /// The translation under which the moving file was sampled; the file itself carries the identity.
    Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(3.7, -2.2, 5.1), Eigen::Vector3d::Zero());

    // Writes one phantom as three files in a temporary folder for each test: the fixed image, the
    // moving image with an identity pose, and the same moving voxels under a stated pose.
    class RegistrationInitCommand : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        ASSERT_TRUE(m_folder.isValid());
        Testing::RegistrationPhantom const phantom(kSize.cast<double>().cwiseProduct(kSpacing));
        SharedImageSet const fixed(std::shared_ptr<SharedImage>(
            phantom.sample<unsigned char>(kSize, kSpacing, Eigen::Matrix4d::Identity(), 200)));
        SharedImageSet moving(
            std::shared_ptr<SharedImage>(phantom.sample<unsigned char>(kSize, kSpacing, kTruth, 200)));
        ASSERT_EQ(ImageFiles::write(fixed, path("fixed.nii.gz")), "");
        ASSERT_EQ(ImageFiles::write(moving, path("moving.nii.gz")), "");
        // Only the matrix changes here, after moving.nii.gz is on disk, so both moving files hold
        // the same voxels and differ in their pose alone.
        moving.setMatrix(Pose::eulerToMat(Eigen::Vector3d(6, -4, 2), Eigen::Vector3d(0, 0, 10)));
        ASSERT_EQ(ImageFiles::write(moving, path("posed.nii.gz")), "");
      }

      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      // Runs the command on the fixed file and the named moving file, then reads the resulting
      // pose from the file of the same name in the output folder. ASSERT macros need a void
      // function, so failures are recorded with EXPECT, and an unreadable result returns the zero
      // matrix, which no caller's checks accept.
      Eigen::Matrix4d run(std::string const& moving, std::string const& settings)
      {
        // The settings go into the command line unquoted, so a caller must quote a value that
        // contains a space.
        CommandRun const result = tarvonix("run Reg.RegistrationInit " + settings + " " + quoted(path("fixed.nii.gz")) +
                                           " " + quoted(path(moving)) + " --output " + quoted(path("out")));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        ImageFiles::ReadResult moved = ImageFiles::read(path("out/" + moving));
        EXPECT_TRUE(moved.data) << moved.error << result.output;
        return moved.data ? moved.data->matrix() : Eigen::Matrix4d::Zero();
      }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-init"};
    };
  } // namespace

  TEST_F(RegistrationInitCommand, CentresOfMassGiveTheTranslationWithinHalfAVoxel)
  {
    Eigen::Matrix4d const found = run("moving.nii.gz", "--set mode=1");
    // The inverse poses' translations say where the image origin lies in the world, so this is a
    // distance in millimetres. A result left at the identity would be about 6.67 mm off, well
    // beyond the 1.25 mm allowed.
    double const mm = (found.inverse().block<3, 1>(0, 3) - kTruth.inverse().block<3, 1>(0, 3)).norm();
    EXPECT_LT(mm, 0.5 * kSpacing.x()) << found;
    // The extra parentheses keep the comma of the template arguments from splitting the macro's
    // argument.
    EXPECT_TRUE((found.topLeftCorner<3, 3>().isIdentity(1e-9)));
  }

  TEST_F(RegistrationInitCommand, ImageCentresComeTogetherAndTheRotationStays)
  {
    Eigen::Matrix4d const found = run("posed.nii.gz", "--set mode=0");
    // The file starts with a translation of (6, -4, 2), about 7.48 mm long, so an unchanged pose
    // fails here.
    EXPECT_LT((found.inverse().block<3, 1>(0, 3).norm()), 1e-4) << "the moving image centre lies on the fixed one";
    Eigen::Matrix4d const posed = Pose::eulerToMat(Eigen::Vector3d(6, -4, 2), Eigen::Vector3d(0, 0, 10));
    EXPECT_TRUE((found.topLeftCorner<3, 3>().isApprox(posed.topLeftCorner<3, 3>(), 1e-6)));
  }
  TEST_F(RegistrationInitCommand, HelpGivesTheMeaningOfEveryModeAndOtherModesAreRefused)
  {
    CommandRun const help = tarvonix("run Reg.RegistrationInit --help");
    EXPECT_EQ(help.exitCode, 0) << help.output;
    EXPECT_NE(help.output.find("mode (int) = 0 (image centres); allowed: 0 (image centres), 1 (intensity centres of mass)"),
              std::string::npos)
        << help.output;
    // A mode that would move nothing is refused before the run; a mode's name is taken for its code.
    CommandRun const refused = tarvonix("run Reg.RegistrationInit --set mode=2 " + quoted(path("fixed.nii.gz")) + " " +
                                        quoted(path("moving.nii.gz")));
    // Exit code 2 stands for a refused setting, apart from the 1 that a failed registration
    // returns.
    EXPECT_EQ(refused.exitCode, 2) << refused.output;
    EXPECT_NE(refused.output.find("'2' is not a valid value for mode"), std::string::npos) << refused.output;
    // The inner single quotes keep the name with its space in one argument. The result must match
    // that of mode=0.
    Eigen::Matrix4d const found = run("posed.nii.gz", "--set 'mode=image centres'");
    EXPECT_LT((found.inverse().block<3, 1>(0, 3).norm()), 1e-4);
  }
} // namespace RegistrationInitCommandTestFile
