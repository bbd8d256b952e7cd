// SPDX-License-Identifier: Apache-2.0
// Whole deformable registrations of the smooth phantom against its copy sampled through a known smooth warp T: the
// deformation d found must bring the moving image back, |T(p + d(p)) − p| averaged over the body below one voxel and
// below half of what it was before the run, on the CPU (SSD) and the GPU (NCC), through the front end and directly.
// On the CPU the volumes are 24³ voxels of 4 mm and the warp 5 mm, one period over the field of view, so the body moves
// by 5.9 mm on average: more than a voxel. The software GPU pays per voxel and per evaluation, so its volumes are 16³
// voxels of 6 mm under a 7 mm warp (8.3 mm on average). The free-form grid is the coarsest one (a single cell, 192
// parameters), laid before the run and kept by the registration, which keeps each run within seconds; the default
// grid is registered by the benchmark. The thin-plate spline uses its default lattice; both use their default
// optimisers, whose whole budget of evaluations each run spends, so the voxel count sets what a run costs.
#include "RegistrationTestSupport.h"

#include "Support/RegistrationPhantom.h"
#include "Support/RequiredParts.h"
#include "Support/SmoothWarp.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/ImageRegistration.h"
#include "Reg/core/TPSImageRegistration.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace DeformableRegistrationEndToEndTestFile
{
  namespace
  {
    enum class Model
    {
      FrontEndFFD,
      FFD,
      TPS,
    };

    struct EndToEndCase
    {
      char const* name;
      Model model;
      SimilarityMeasureFactory::Mode mode;
      Device device;
    };

    void PrintTo(EndToEndCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    std::vector<EndToEndCase> const kCases = {
        {"FFD through the front end with SSD on the CPU", Model::FrontEndFFD, SimilarityMeasureFactory::SSD,
         Device::CPU},
        {"FFD through the front end with NCC on the GPU", Model::FrontEndFFD, SimilarityMeasureFactory::NCC,
         Device::GL},
        {"FFD with SSD on the CPU", Model::FFD, SimilarityMeasureFactory::SSD, Device::CPU},
        {"FFD with NCC on the GPU", Model::FFD, SimilarityMeasureFactory::NCC, Device::GL},
        {"TPS with SSD on the CPU", Model::TPS, SimilarityMeasureFactory::SSD, Device::CPU},
        {"TPS with NCC on the GPU", Model::TPS, SimilarityMeasureFactory::NCC, Device::GL},
    };

    class DeformableRegistrationEndToEnd : public ::testing::TestWithParam<EndToEndCase>
    {
    protected:
      void SetUp() override
      {
        {
          Log::ScopedCapture quiet;
          RegAlgorithmFactory::registerTransformationModels();
          RegAlgorithmFactory::registerSimilarityMeasures();
        }
        if (GetParam().device == Device::GL)
        {
          auto& contexts = GL::ContextManager::get();
          if (!contexts.isAvailable())
            return Testing::reportMissingPart(contexts.unavailableReason());
          ASSERT_TRUE(contexts.makeCurrent());
          m_repository = std::make_unique<Repository_TarvonixReg>();
          Resource::addRepository(m_repository.get());
        }
        fixed = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
            phantom.sample<float>(geometry.size(), geometry.spacing(), Eigen::Matrix4d::Identity(), 100.0)));
        moving = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(
            phantom.sampleThrough<float>(geometry.size(), geometry.spacing(), warp, 100.0)));
        fixed->setName("fixed");
        moving->setName("moving");
      }
      void TearDown() override { m_repository.reset(); }

      // Lays the single-cell free-form grid over the fixed box on the moving image.
      void layCoarseGrid()
      {
        auto grid = std::make_shared<FreeFormDeformation>(*moving->get(-1));
        grid->setSubdivisions(Eigen::Vector3i::Ones(), true);
        grid->fitGridToContent(*fixed->get(-1));
        moving->setDeformation(std::move(grid), -1);
      }

      WarpedPairGeometry const geometry = WarpedPairGeometry::on(GetParam().device == Device::GL);
      RegistrationPhantom const phantom{geometry.fieldOfViewMm()};
      SmoothWarp const warp{geometry.fieldOfViewMm(), geometry.warpMm};
      std::unique_ptr<SharedImageSet> fixed;
      std::unique_ptr<SharedImageSet> moving;

    private:
      std::unique_ptr<Repository_TarvonixReg> m_repository;
    };
  } // namespace

  TEST_P(DeformableRegistrationEndToEnd, TheDeformationUndoesTheWarpWithinAVoxelAndHalvesTheError)
  {
    EndToEndCase const& c = GetParam();
    double const before = meanWarpErrorMm(phantom, warp, fixed->get(-1)->descriptor(), nullptr);
    ASSERT_GT(before, geometry.voxelMm) << "the start is outside the tolerance";
    if (c.model != Model::TPS)
      layCoarseGrid();

    auto const useMeasure = [&c](ParametricImageRegistration& registration)
    {
      registration.similarityMeasureFactory().setMode(c.mode);
      EXPECT_TRUE(registration.similarityMeasureFactory().setDevice(c.device));
    };
    int status = Algorithm::NotFinished;
    if (c.model == Model::FrontEndFFD)
    {
      ImageRegistration registration(fixed.get(), moving.get());
      registration.setVerbose(false);
      Properties tree;
      tree.setParam("Mode", std::string("FFD"));
      registration.configure(&tree);
      ASSERT_NE(registration.parametric(), nullptr);
      useMeasure(*registration.parametric());
      registration.compute();
      status = registration.status();
      auto const* grid = dynamic_cast<FreeFormDeformation*>(moving->deformation(-1));
      ASSERT_NE(grid, nullptr);
      EXPECT_EQ(grid->gridSize(), Eigen::Vector3i::Constant(4)) << "the front end replaced the grid";
    }
    else
    {
      std::unique_ptr<ParametricDeformableRegistration> registration;
      if (c.model == Model::FFD)
        registration = std::make_unique<FFDImageRegistration>(fixed.get(), moving.get());
      else
        registration = std::make_unique<TPSImageRegistration>(fixed.get(), moving.get());
      registration->initializeTransformationModel();
      useMeasure(*registration);
      registration->compute();
      status = registration->status();
    }
    ASSERT_EQ(status, Algorithm::Success);
    ASSERT_NE(moving->deformation(-1), nullptr);
    EXPECT_EQ(fixed->deformation(-1), nullptr);
    double const after = meanWarpErrorMm(phantom, warp, fixed->get(-1)->descriptor(), moving->deformation(-1));
    EXPECT_LT(after, geometry.voxelMm) << "from " << before;
    EXPECT_LT(after, 0.5 * before);
  }

  INSTANTIATE_TEST_SUITE_P(Models, DeformableRegistrationEndToEnd, ::testing::ValuesIn(kCases),
                           [](auto const& info) { return sentenceName(info.param.name); });
} // namespace DeformableRegistrationEndToEndTestFile
