// SPDX-License-Identifier: Apache-2.0
// Registers two feature files (and a weight) with Reg.FeatureMapsRegistration, as a user runs it.
#include "Support/PhantomFeatures.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"

#include "../ExamplePair.h"
#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace FeatureMapsRegistrationCommandTestFile
{
  namespace
  {
    /// The pose under which the moving features were sampled: 4 mm and 4 degrees away from the fixed ones.
    std::vector<double> const kTruth = {4.0, -4.0, 4.0, 4.0, -4.0, 4.0};

    // SetUp writes a fixed, a moving and a weight file anew for each test; the test on the example
    // pair uses only the folder.
    class FeatureMapsRegistrationCommand : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        // Asking for the default environment is the probe for a device. Its exception is caught
        // here because googletest would otherwise count it as a failure of the test, not as a
        // missing part of the machine.
        try
        {
          ClEnvironment::defaultEnvironment();
        }
        catch (std::exception const& e)
        {
          return Testing::reportMissingPart(std::string("no OpenCL device: ") + e.what());
        }
        ASSERT_TRUE(m_folder.isValid());
        Testing::PhantomFeatures const phantom(Eigen::Vector3d(60.0, 60.0, 60.0));
        Eigen::Vector3i const size(32, 32, 32);
        Eigen::Vector3d const spacing(3.0, 3.0, 3.0);
        Eigen::Matrix4d const identity = Eigen::Matrix4d::Identity();
        auto const fixed = Testing::sampleFeatures(phantom, 12, size, spacing, identity, identity);
        // Same phantom, grid and 12 channels as the fixed features, but sampled through the
        // inverse of the true pose, so a correct registration gives the moving file the pose
        // kTruth itself.
        auto const moving =
            Testing::sampleFeatures(phantom, 12, size, spacing, Pose::eulerToMat(kTruth).inverse(), identity);
        // The weight is derived from the moving features, not the fixed ones, so it belongs to the
        // moving file.
        auto const weight = Testing::weightFromChannel(*moving, Testing::PhantomFeatures::kBroadestIntensity);
        ASSERT_EQ(ImageFiles::write(*fixed, path("fixed.tvf")), "");
        ASSERT_EQ(ImageFiles::write(*moving, path("moving.tvf")), "");
        ASSERT_EQ(ImageFiles::write(*weight, path("weight.tvf")), "");
      }

      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-feature-maps"};
    };
  } // namespace

  TEST_F(FeatureMapsRegistrationCommand, RegistersFeatureFilesAndWritesTheMovedOne)
  {
    // The order of the files gives them their roles: fixed, moving, then the optional weight.
    CommandRun const run = tarvonix("run Reg.FeatureMapsRegistration --set similarity=1 --set weightThreshold=0.2 " +
                                    quoted(path("fixed.tvf")) + " " + quoted(path("moving.tvf")) + " " +
                                    quoted(path("weight.tvf")) + " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Reg.FeatureMapsRegistration finished with status 0"), std::string::npos) << run.output;
    // Only the moving input changes its pose, so neither of the other two inputs may appear among
    // the results.
    EXPECT_FALSE(std::filesystem::exists(path("out/fixed.tvf")));
    EXPECT_FALSE(std::filesystem::exists(path("out/weight.tvf")));

    ImageFiles::ReadResult moved = ImageFiles::read(path("out/moving.tvf"));
    ASSERT_TRUE(moved.data) << moved.error;
    Eigen::Matrix4d const found = moved.data->matrixToWorld();
    Eigen::Matrix4d const truth = Pose::eulerToMat(kTruth);
    // The transpose of a rotation is its inverse, so this product is the rotation left between the
    // found and the true pose, and the identity when they agree.
    Eigen::Matrix3d const relative = found.topLeftCorner<3, 3>() * truth.topLeftCorner<3, 3>().transpose();
    // The trace of a rotation by θ is 1 + 2 cos θ: a trace of 2.999924 gives a cosine of 0.999962
    // and about 0.5 degrees, the limit below. Rounding can push the cosine just past 1 for a
    // nearly perfect result, where acos would return NaN and fail the comparison, hence the clamp.
    double const degrees = std::acos(std::clamp(0.5 * (relative.trace() - 1.0), -1.0, 1.0)) * 180.0 / M_PI;
    // The true shift is √48 ≈ 6.9 mm long, so a moving file left at the identity is well outside
    // the 1.5 mm allowed.
    double const mm = (found.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm();
    EXPECT_LT(degrees, 0.5) << found;
    EXPECT_LT(mm, 1.5) << found;
  }

  // The DISA descriptors of the example pair (unit length per voxel) with the algorithm's defaults: the dot product
  // of their interpolation stops a local search on the voxel grid (7.9 degrees and 9.9 mm off), the default
  // squared distance does not.
  TEST_F(FeatureMapsRegistrationCommand, RegistersTheDisaFeaturesOfTheExamplePairWithItsDefaults)
  {
    for (char const* side : {"fixed", "moving"})
    {
      // Each side gets an output folder of its own name, which is why the features are read from
      // fixed/fixed_DISA.tvf and moving/moving_DISA.tvf below. These folders sit beside the
      // phantom's fixed.tvf and moving.tvf without clashing.
      std::string const image = Testing::g_examples + "/" + side + ".nii.gz";
      CommandRun const features = tarvonix("run ML.DISAFeatures " + quoted(image) + " --output " + quoted(path(side)));
      ASSERT_EQ(features.exitCode, 0) << features.output;
    }
    // No --set and no weight here: adding an option would stop this test from covering the
    // defaults.
    CommandRun const run = tarvonix("run Reg.FeatureMapsRegistration " + quoted(path("fixed/fixed_DISA.tvf")) + " " +
                                    quoted(path("moving/moving_DISA.tvf")) + " --output " + quoted(path("out")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ImageFiles::ReadResult moved = ImageFiles::read(path("out/moving_DISA.tvf"));
    ASSERT_TRUE(moved.data) << moved.error;
    double mm = 0.0, degrees = 0.0;
    Pose::distance(moved.data->matrix(), Testing::examplePairTruth(), mm, degrees);
    EXPECT_LT(degrees, 0.25) << moved.data->matrix();
    EXPECT_LT(mm, 0.25) << moved.data->matrix();
  }

  TEST_F(FeatureMapsRegistrationCommand, RefusesFeaturesOfDifferentChannelCounts)
  {
    // The weight file is passed in the place of the moving features. It was made from a single
    // channel, while the fixed features have 12, so the pair cannot be compared voxel by voxel.
    CommandRun const run =
        tarvonix("run Reg.FeatureMapsRegistration " + quoted(path("fixed.tvf")) + " " + quoted(path("weight.tvf")));
    EXPECT_NE(run.exitCode, 0);
    // A non-zero exit code alone could come from some other failure; the message shows that the
    // inputs were what was refused.
    EXPECT_NE(run.output.find("cannot run on the given inputs"), std::string::npos) << run.output;
  }
} // namespace FeatureMapsRegistrationCommandTestFile
