// SPDX-License-Identifier: Apache-2.0
// Rigid registrations of real image pairs with a known pose through `tarvonix`, as a user runs them: mutual
// information across contrasts on both devices, a run that throws the moving image off the fixed one, and voxels far
// below a millimetre, of equal sides or not.
#include "Support/BrainSlicePair.h"
#include "Support/RequiredParts.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include "../ExamplePair.h"
#include "../TarvonixRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

using namespace Tarvonix;
using Testing::CommandRun;
using Testing::quoted;
using Testing::tarvonix;

namespace TruePoseCommandTestFile
{
  namespace
  {
    constexpr char const* kRun = "run Reg.LinearImageRegistration ";

    std::string measureOn(char const* mode, int device)
    {
      return std::string("--set SimilarityMeasureFactory/mode=") + mode +
             " --set SimilarityMeasureFactory/device=" + std::to_string(device) + " ";
    }

    /// The angle between two poses' rotations in degrees.
    double degreesBetween(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b)
    {
      Eigen::Matrix3d const relative = a.topLeftCorner<3, 3>() * b.topLeftCorner<3, 3>().transpose();
      return std::acos(std::clamp(0.5 * (relative.trace() - 1.0), -1.0, 1.0)) * 180.0 / std::numbers::pi;
    }

    class TruePoseCommand : public ::testing::Test
    {
    protected:
      void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

      std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

      /// Writes a fixed and a moving image as FIXED.nii and MOVING.nii; "FIXED.nii MOVING.nii", quoted.
      std::string write(SharedImage const& fixed, SharedImage const& moving, std::string const& name)
      {
        std::string const fixedPath = path(name + "-fixed.nii");
        std::string const movingPath = path(name + "-moving.nii");
        EXPECT_EQ(ImageFiles::write(SharedImageSet(std::shared_ptr<SharedImage>(fixed.clone())), fixedPath), "");
        EXPECT_EQ(ImageFiles::write(SharedImageSet(std::shared_ptr<SharedImage>(moving.clone())), movingPath), "");
        return quoted(fixedPath) + " " + quoted(movingPath);
      }

      /// Whether `device` (0 the CPU, 1 the GPU, run last) lacks the GL context it needs.
      static bool needsGl(int device) { return device == 1 && !GL::ContextManager::get().isAvailable(); }

    private:
      Filesystem::TemporaryDirectory m_folder{"tarvonix-true-pose"};
    };
  } // namespace

  // Hard bins peak where both grids align, which left the CPU 6.7 mm off on the T1 slice against its T2-like copy.
  TEST_F(TruePoseCommand, MutualInformationFindsTheT2LikeBrainSliceOnBothDevices)
  {
    Testing::BrainPair const pair = Testing::brainSlicePair(Testing::BrainVariant::T2Like);
    ASSERT_TRUE(pair) << pair.error;
    std::string const inputs = write(*pair.fixed, *pair.moving, "t2");
    for (int const device : {0, 1})
    {
      SCOPED_TRACE(device == 0 ? "CPU" : "GPU");
      if (needsGl(device))
        return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
      CommandRun const run = tarvonix(kRun + measureOn("MI", device) + inputs);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_LT(pair.meanMaskDistanceMm(Testing::printedMatrix(run.output, "t2-moving.nii"), pair.truth), 0.5)
          << run.output;
    }
  }

  // The bundled example pair (8-bit phantom volumes), 2.1° off on the CPU with hard bins.
  TEST_F(TruePoseCommand, MutualInformationFindsTheExamplePairOnBothDevices)
  {
    std::string const& examples = Testing::g_examples;
    Eigen::Matrix4d const truth = Testing::examplePairTruth();
    for (int const device : {0, 1})
    {
      SCOPED_TRACE(device == 0 ? "CPU" : "GPU");
      if (needsGl(device))
        return Testing::reportMissingPart(GL::ContextManager::get().unavailableReason());
      CommandRun const run = tarvonix(kRun + measureOn("MI", device) + quoted(examples + "/fixed.nii.gz") + " " +
                                      quoted(examples + "/moving.nii.gz"));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      Eigen::Matrix4d const found = Testing::printedMatrix(run.output);
      EXPECT_LT(degreesBetween(found, truth), 1.0) << found;
      EXPECT_LT((found.inverse().block<3, 1>(0, 3) - truth.inverse().block<3, 1>(0, 3)).norm(), 0.5) << found;
    }
  }

  // SSD between a float T1 slice and its CT-like int16 copy (values of other units, a misuse) prefers to move the
  // images apart; the run fails with that reason instead of reporting the pose.
  TEST_F(TruePoseCommand, ARunThatMovesTheImagesApartFailsAndSaysWhy)
  {
    Testing::BrainPair const t1 = Testing::brainSlicePair(Testing::BrainVariant::Unit);
    Testing::BrainPair const ctLike = Testing::brainSlicePair(Testing::BrainVariant::CtLike);
    ASSERT_TRUE(t1) << t1.error;
    ASSERT_TRUE(ctLike) << ctLike.error;
    std::string const inputs = write(*t1.fixed, *ctLike.moving, "units");
    CommandRun const run = tarvonix(kRun + measureOn("SSD", 0) + inputs);
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("overlapping in"), std::string::npos) << run.output;
  }

  // The brain slice stored with every spacing a tenth (voxels unchanged, as small-animal scans are): the default
  // rigid run steps by voxels, so it finds the pose as on the 1 mm pair, within half a voxel of 0.1 mm.
  TEST_F(TruePoseCommand, TheSameVoxelsRegisterAlikeAtATenthOfTheSpacing)
  {
    Testing::BrainPair const pair = Testing::brainSlicePair(Testing::BrainVariant::TenthSpacing);
    ASSERT_TRUE(pair) << pair.error;
    CommandRun const run = tarvonix(kRun + write(*pair.fixed, *pair.moving, "tenth"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_LT(pair.meanMaskDistanceMm(Testing::printedMatrix(run.output, "tenth-moving.nii"), pair.truth), 0.05)
        << run.output;
  }

  // A slice of 0.001 mm pixels 1 mm thick: the optimiser once stepped by the mean of all three sides (0.334 mm, 334
  // pixels) and ended 2.4 pixels off with NCC and 3.6 with MI. It steps by the pixels and finds the pose as on the
  // 1 mm pair, within a pixel.
  TEST_F(TruePoseCommand, ThinPixelsOfAThickSliceRegisterAsMillimetrePixelsDo)
  {
    Testing::BrainPair const pair = Testing::brainSlicePair(Testing::BrainVariant::ThinPixels);
    ASSERT_TRUE(pair) << pair.error;
    for (char const* mode : {"NCC", "MI"})
    {
      SCOPED_TRACE(mode);
      std::string const name = std::string("thin-") + mode;
      CommandRun const run = tarvonix(kRun + measureOn(mode, 0) + write(*pair.fixed, *pair.moving, name));
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_LT(pair.meanMaskDistanceMm(Testing::printedMatrix(run.output, name + "-moving.nii"), pair.truth), 0.001)
          << run.output;
    }
  }

  // A slab of the brain volume in voxels of 0.25 x 0.25 x 1 mm: each translation steps by the spacing along its own
  // axis (a quarter of a millimetre in the plane, a millimetre across the slices), so the rigid run finds the pose
  // within a pixel.
  TEST_F(TruePoseCommand, AVolumeOfUnequalSpacingStepsEachTranslationByItsAxisSpacing)
  {
    Testing::BrainVolumes const volumes = Testing::BrainVolumes::read();
    Testing::BrainPair pair = Testing::brainVolumePair(volumes, Testing::BrainVariant::Unit, 31);
    ASSERT_TRUE(pair) << pair.error;
    Eigen::Vector3d const spacing(0.25, 0.25, 1.0);
    for (std::shared_ptr<SharedImage> const& image : {pair.fixed, pair.moving, pair.mask})
      image->mem()->setSpacing(spacing, true);
    // The turn is about z, which the equal in-plane sides leave as it is; only the translation shrinks.
    pair.truth.topRightCorner<3, 1>() = pair.truth.topRightCorner<3, 1>().cwiseProduct(spacing);
    CommandRun const run = tarvonix(kRun + measureOn("NCC", 0) + write(*pair.fixed, *pair.moving, "unequal"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_LT(pair.meanMaskDistanceMm(Testing::printedMatrix(run.output, "unequal-moving.nii"), pair.truth), 0.25)
        << run.output;
  }

  // The same at 0.3 mm, a fine scan's voxels, with LC2 on the CPU: stepping by millimetres (a step crossing three
  // voxels, and tolerances of a millimetre's precision) once left it 7.6 voxels off, where the 1 mm pair and the 0.1
  // mm one reach the truth.
  TEST_F(TruePoseCommand, TheSameVoxelsRegisterAlikeAtAThirdOfAMillimetre)
  {
    GL::ContextManager const& contexts = GL::ContextManager::get();
    // The LC2 preprocessing and the warp that the CPU LC2 compares run through OpenGL.
    if (!contexts.isAvailable())
      return Testing::reportMissingPart(contexts.unavailableReason());
    Testing::BrainPair const pair = Testing::brainSlicePair(Testing::BrainVariant::ThirdSpacing);
    ASSERT_TRUE(pair) << pair.error;
    // LC2 takes its fixed image through the preprocessing of the image registration.
    CommandRun const run = tarvonix("run Reg.ImageRegistration --set Linear/SimilarityMeasureFactory/mode=LC2 --set "
                                    "Linear/SimilarityMeasureFactory/device=0 " +
                                    write(*pair.fixed, *pair.moving, "third"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_LT(pair.meanMaskDistanceMm(Testing::printedMatrix(run.output, "third-moving.nii"), pair.truth), 0.15)
        << run.output;
  }
} // namespace TruePoseCommandTestFile
