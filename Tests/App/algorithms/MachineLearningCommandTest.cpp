// SPDX-License-Identifier: Apache-2.0
// The machine-learning plugin as users run it through `tarvonix`: its descriptors, and the learned measure that
// needs it.
#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../ExamplePair.h"
#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace MachineLearningCommandTestFile
{
  namespace
  {
    // SetUp samples the moving volume under this pose and the dot-product test measures its result
    // against it, so both must go on using the one constant.
    Eigen::Matrix4d const kTruth = Pose::eulerToMat(Eigen::Vector3d(-2.0, 3.0, 1.5), Eigen::Vector3d(-3.0, 2.0, 4.0));

    class MachineLearningCommand : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        if (!GL::ContextManager::get().isAvailable())
          return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
        ASSERT_TRUE(m_folder.isValid());
        Eigen::Vector3i const size(32, 32, 32);
        Eigen::Vector3d const spacing(2.5, 2.5, 2.5);
        // The phantom fills the volume: 32 voxels of 2.5 mm give 80 mm along each axis. The cast
        // is needed because Eigen does not multiply integer and double vectors with each other.
        Testing::RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
        // The writer returns an error text that is empty on success, so comparing with "" makes a
        // failure print its reason.
        ASSERT_EQ(ImageFiles::write(SharedImageSet(std::shared_ptr<SharedImage>(phantom.sample<unsigned char>(
                                        size, spacing, Eigen::Matrix4d::Identity(), 200))),
                                    path("fixed.nii.gz")),
                  "");
        // This volume differs from the fixed one only in the pose it is sampled under. The pose is
        // not set on the image, so a registration has to find it from the voxels.
        ASSERT_EQ(ImageFiles::write(SharedImageSet(std::shared_ptr<SharedImage>(
                                        phantom.sample<unsigned char>(size, spacing, kTruth, 200))),
                                    path("moving.nii.gz")),
                  "");
      }

      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-ml"};
    };
  } // namespace

  TEST_F(MachineLearningCommand, TheLearnedMeasureWithTheShippedModelRecoversTheExamplePose)
  {
    // The bundled pair and the pose its moving volume was sampled under.
    std::string const& examples = Testing::g_examples;
    Eigen::Matrix4d const truth = Testing::examplePairTruth();
    // A zero matrix is no pose and has no inverse, so the test stops here before the error
    // measures below would turn into meaningless numbers.
    ASSERT_FALSE(truth.isZero());

    // The model is given by its bare file name, so finding it is left to the program. The default
    // plugins stay enabled here, unlike in the next test, which switches them off to provoke the
    // error.
    CommandRun const run = tarvonix("run Reg.LinearImageRegistration --set SimilarityMeasureFactory/mode=ML --set "
                                    "SimilarityMeasureFactory/SimilarityMeasure/predictionModel="
                                    "PixelwiseAbsoluteDifference.xml " +
                                    quoted(examples + "/fixed.nii.gz") + " " + quoted(examples + "/moving.nii.gz") +
                                    " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ImageFiles::ReadResult moved = ImageFiles::read(path("out/moving.nii.gz"));
    ASSERT_TRUE(moved.data) << moved.error;
    Eigen::Matrix4d const found = moved.data->matrix();
    // The transpose of a rotation is its inverse, so this product is the identity when both
    // rotations agree and otherwise the rotation that is left between them.
    Eigen::Matrix3d const relative = found.topLeftCorner<3, 3>() * truth.topLeftCorner<3, 3>().transpose();
    // The trace of a rotation by an angle a is 1 + 2 cos a, so a trace of 3 gives 0 degrees and a
    // trace of 1 gives 90. Rounding can push the cosine just above 1, where acos returns NaN and
    // the comparison below would fail for a perfect match; the clamp prevents that.
    double const degrees = std::acos(std::clamp(0.5 * (relative.trace() - 1.0), -1.0, 1.0)) * 180.0 / M_PI;
    // The last column of the inverse is where the inverse pose puts the origin. Comparing these
    // points gives the position error as a distance, separate from the angle above.
    double const mm = (found.inverse().block<3, 1>(0, 3) - truth.inverse().block<3, 1>(0, 3)).norm();
    EXPECT_LT(degrees, 1.0) << found;
    EXPECT_LT(mm, 1.0) << found;
  }

  TEST_F(MachineLearningCommand, TheLearnedMeasureFailsClearlyWithoutTheMachineLearningPlugin)
  {
    // Only the registration plugin is loaded, so the algorithm itself is found and the run gets as
    // far as asking for the learned measure. The small phantom pair is enough, as no result is
    // expected.
    CommandRun const run = tarvonix("run Reg.LinearImageRegistration --no-default-plugins --plugin " +
                                    quoted(TARVONIX_REG_PLUGIN) + " --set SimilarityMeasureFactory/mode=ML " +
                                    quoted(path("fixed.nii.gz")) + " " + quoted(path("moving.nii.gz")));
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("The machine-learning measure needs the plugin \"Tarvonix.ML\", which is not loaded"),
              std::string::npos)
        << run.output;
  }

  TEST_F(MachineLearningCommand, DescriptorFilesOfBothVolumesRegisterWithTheDotProduct)
  {
    // A folder each: a run into a folder replaces the files an earlier run wrote there.
    for (char const* input : {"fixed", "moving"})
    {
      // The output names derive from the input's: "fixed.nii.gz" written to "d-fixed" gives
      // "fixed_DISA.tvf" and "fixed_companion.tvf" there. The registration below relies on these
      // names.
      CommandRun const run = tarvonix("run ML.DISAFeatures " + quoted(path(std::string(input) + ".nii.gz")) +
                                      " --output " + quoted(path(std::string("d-") + input)));
      ASSERT_EQ(run.exitCode, 0) << run.output;
    }
    for (char const* written :
         {"d-fixed/fixed_DISA.tvf", "d-fixed/fixed_companion.tvf", "d-moving/moving_DISA.tvf", "d-moving/moving_companion.tvf"})
      EXPECT_TRUE(std::filesystem::exists(path(written))) << written;

    // The registration gets the descriptor files in place of the volumes, so the moved result is
    // named after "moving_DISA.tvf" as well.
    CommandRun const run = tarvonix("run Reg.LinearImageRegistration --set SimilarityMeasureFactory/mode=DP " +
                                    quoted(path("d-fixed/fixed_DISA.tvf")) + " " + quoted(path("d-moving/moving_DISA.tvf")) +
                                    " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ImageFiles::ReadResult moved = ImageFiles::read(path("out/moving_DISA.tvf"));
    ASSERT_TRUE(moved.data) << moved.error;
    Eigen::Matrix4d const found = moved.data->matrix();
    double const mm = (found.inverse().block<3, 1>(0, 3) - kTruth.inverse().block<3, 1>(0, 3)).norm();
    // This is the error of a result that was never moved: with the identity as the found pose, mm
    // would equal this value and miss the limit of half of it. Only the translation is checked
    // here, not the rotation.
    double const before = kTruth.inverse().block<3, 1>(0, 3).norm();
    // The dot product of linearly interpolated descriptors is linear between voxel positions, so a shift settles on
    // the voxel grid: the translation is found to within a voxel (2.5 mm here).
    EXPECT_LT(mm, 0.5 * before) << found;
  }
} // namespace MachineLearningCommandTestFile
