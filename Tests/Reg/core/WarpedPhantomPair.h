// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "DeformableTestSupport.h"

#include "Support/RegistrationPhantom.h"
#include "Support/SmoothWarp.h"

#include "Reg/measures/SimilarityMeasureFactory.h"

#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"

#include <Eigen/Core>

#include <memory>

namespace Tarvonix::Testing
{
  /// The phantom and its copy sampled through a known smooth warp: 24³ voxels of 4 mm under a warp of 5 mm (one
  /// period over the field of view), for the coarse-to-fine tests of the deformable models.
  struct WarpedPhantomPair
  {
    static constexpr int voxels = 24;
    static constexpr double voxelMm = 4.0;
    static constexpr double warpMm = 5.0;

    Eigen::Vector3d fieldOfViewMm = Eigen::Vector3d::Constant(voxels * voxelMm);
    RegistrationPhantom phantom{fieldOfViewMm};
    SmoothWarp warp{fieldOfViewMm, warpMm};
    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;

    WarpedPhantomPair()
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

    /// The moving set's deformation against the warp, averaged over the body (see `meanWarpErrorMm`).
    double errorMm() const
    {
      return meanWarpErrorMm(phantom, warp, fixed->get(-1)->descriptor(), moving->deformation(-1));
    }
  };

  /// The coarse-to-fine tests' fixture: a GL context for the pyramids and the registered measures.
  class CoarseToFineTest : public RegGLTest
  {
  protected:
    void SetUp() override
    {
      RegGLTest::SetUp();
      if (IsSkipped() || HasFatalFailure())
        return;
      registerMeasuresQuietly();
    }

    /// A registration of `pair` by `Model` (free-form or thin-plate) with SSD on the CPU over `levels` levels.
    template <class Model>
    static std::unique_ptr<Model> ssdRegistrationOf(WarpedPhantomPair const& pair, int levels)
    {
      auto registration = std::make_unique<Model>(pair.fixed.get(), pair.moving.get());
      registration->initializeTransformationModel();
      registration->similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
      EXPECT_TRUE(registration->similarityMeasureFactory().setDevice(Device::CPU));
      registration->setLevels(levels);
      return registration;
    }
  };
} // namespace Tarvonix::Testing
