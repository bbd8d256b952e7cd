// SPDX-License-Identifier: Apache-2.0
// Free-form registrations that go coarse to fine: the phantom against its copy sampled through a known smooth warp T,
// registered with SSD on the CPU (the pyramids are made on the GPU, so the tests need a GL context), once in a single
// level and once over a pyramid. The deformation d found must bring the moving image back: |T(p + d(p)) − p| averaged
// over the body (see `meanWarpErrorMm`).
#include "RegistrationTestSupport.h"

#include "Support/RegistrationPhantom.h"
#include "Support/SmoothWarp.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/FreeFormCoarseToFine.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace FreeFormCoarseToFineTestFile
{
  namespace
  {
    /// 32³ voxels of 4 mm under a warp of 6 mm (one period over the field of view).
    struct WarpedPair
    {
      static constexpr int voxels = 32;
      static constexpr double voxelMm = 4.0;
      static constexpr double warpMm = 6.0;

      Eigen::Vector3d fieldOfViewMm = Eigen::Vector3d::Constant(voxels * voxelMm);
      RegistrationPhantom phantom = RegistrationPhantom::textured(fieldOfViewMm);
      SmoothWarp warp{fieldOfViewMm, warpMm};
      std::unique_ptr<SharedImageSet> fixed;
      std::unique_ptr<SharedImageSet> moving;

      WarpedPair()
      {
        Eigen::Vector3i const size = Eigen::Vector3i::Constant(voxels);
        Eigen::Vector3d const spacing = Eigen::Vector3d::Constant(voxelMm);
        fixed = std::make_unique<SharedImageSet>(
            std::shared_ptr<SharedImage>(phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 100.0)));
        moving = std::make_unique<SharedImageSet>(
            std::shared_ptr<SharedImage>(phantom.sampleThrough<float>(size, spacing, warp, 100.0)));
        fixed->setName("fixed");
        moving->setName("moving");
      }

      /// Lays a grid of `subdivisions` intervals over the fixed box on the moving image.
      void layGrid(int subdivisions) const
      {
        auto grid = std::make_shared<FreeFormDeformation>(*moving->get(-1));
        grid->setSubdivisions(Eigen::Vector3i::Constant(subdivisions), true);
        grid->fitGridToContent(*fixed->get(-1));
        moving->setDeformation(std::move(grid), -1);
      }

      double errorMm() const
      {
        return meanWarpErrorMm(phantom, warp, fixed->get(-1)->descriptor(), moving->deformation(-1));
      }
    };

    class FreeFormCoarseToFineTest : public RegGLTest
    {
    protected:
      void SetUp() override
      {
        RegGLTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
          return;
        registerMeasuresQuietly();
      }

      /// A registration of the pair with SSD on the CPU over `levels` levels.
      static std::unique_ptr<FFDImageRegistration> registrationOf(WarpedPair const& pair, int levels)
      {
        auto registration = std::make_unique<FFDImageRegistration>(pair.fixed.get(), pair.moving.get());
        registration->initializeTransformationModel();
        registration->similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
        EXPECT_TRUE(registration->similarityMeasureFactory().setDevice(Device::CPU));
        registration->setLevels(levels);
        return registration;
      }
    };
  } // namespace

  TEST_F(FreeFormCoarseToFineTest, ThreeLevelsRegisterAWarpedPairAtLeastAsWellAsOne)
  {
    double errors[2] = {};
    int const levelCounts[2] = {1, 3};
    for (int run = 0; run < 2; ++run)
    {
      SCOPED_TRACE(levelCounts[run]);
      WarpedPair const pair;
      pair.layGrid(2);
      std::unique_ptr<FFDImageRegistration> const registration = registrationOf(pair, levelCounts[run]);
      Log::ScopedCapture capture;
      registration->compute();
      ASSERT_EQ(registration->status(), Algorithm::Success);
      errors[run] = pair.errorMm();
      auto const* grid = dynamic_cast<FreeFormDeformation const*>(pair.moving->deformation(-1));
      ASSERT_NE(grid, nullptr);
      EXPECT_EQ(grid->subdivisions(), Eigen::Vector3i::Constant(2)) << "the user's grid at the end";
      if (levelCounts[run] == 3)
      {
        // 8 voxels cannot tell two intervals apart, 16 can.
        EXPECT_TRUE(capture.sink().contains(Log::Info, "",
                                            "Free-form level 1 of 3: 8 x 8 x 8 voxels, grid of 1 x 1 x 1 intervals"));
        EXPECT_TRUE(capture.sink().contains(Log::Info, "",
                                            "Free-form level 2 of 3: 16 x 16 x 16 voxels, grid of 2 x 2 x 2 intervals"));
        EXPECT_TRUE(capture.sink().contains(Log::Info, "",
                                            "Free-form level 3 of 3: 32 x 32 x 32 voxels, grid of 2 x 2 x 2 intervals"));
      }
    }
    WarpedPair const start;
    double const before = start.errorMm();
    EXPECT_LT(errors[1], WarpedPair::voxelMm) << "from " << before;
    EXPECT_LT(errors[1], 0.5 * before);
    EXPECT_LE(errors[1], 1.05 * errors[0]) << "one level reached " << errors[0] << " mm";
  }

  TEST_F(FreeFormCoarseToFineTest, AGridThatStartsDisplacedRegistersAtFullResolutionOnly)
  {
    WarpedPair const pair;
    pair.layGrid(1);
    auto* grid = dynamic_cast<FreeFormDeformation*>(pair.moving->deformation(-1));
    ASSERT_NE(grid, nullptr);
    grid->setControlPointDisplacement({1, 1, 1}, Eigen::Vector3d(1.0, 0.0, 0.0));
    std::unique_ptr<FFDImageRegistration> const registration = registrationOf(pair, 3);
    FreeFormCoarseToFine coarseToFine(*registration);
    EXPECT_EQ(coarseToFine.schedule(3).size(), 3u);
    Log::ScopedCapture capture;
    EXPECT_EQ(coarseToFine.runCoarseLevels(3), 1);
    EXPECT_TRUE(capture.sink().contains(
        Log::Info, "", "The free-form grid starts from its displacements: one level at full resolution"));
    EXPECT_EQ(grid->controlPointDisplacement({1, 1, 1}), Eigen::Vector3d(1.0, 0.0, 0.0));
    EXPECT_EQ(grid->controlPointDisplacement({2, 1, 1}), Eigen::Vector3d::Zero());
  }

  TEST_F(FreeFormCoarseToFineTest, ASmallPairLeftToTheAutomaticCountRunsOneLevel)
  {
    WarpedPair const pair;
    pair.layGrid(2);
    std::unique_ptr<FFDImageRegistration> const registration = registrationOf(pair, FreeFormLevelSchedule::automatic);
    FreeFormCoarseToFine coarseToFine(*registration);
    EXPECT_EQ(coarseToFine.schedule(FreeFormLevelSchedule::automatic).size(), 1u) << "16 voxels would be too few";
    EXPECT_EQ(coarseToFine.runCoarseLevels(FreeFormLevelSchedule::automatic), 1);
    EXPECT_TRUE(pair.moving->deformation(-1)->isIdentity());
  }
} // namespace FreeFormCoarseToFineTestFile
