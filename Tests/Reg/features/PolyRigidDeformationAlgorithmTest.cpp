// SPDX-License-Identifier: Apache-2.0
#include "../RegTestSupport.h"
#include "../core/PolyRigidTestSupport.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ImageTransformer.h"
#include "Reg/core/PolyRigidImageRegistration.h"
#include "Reg/features/PolyRigidDeformationAlgorithm.h"
#include "Reg/frame/RegAlgorithmFactory.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <array>

namespace Tarvonix::Testing
{
  namespace
  {
    /// A grid over the phantom's field of view: fine enough for the masks of the segment registrations, or coarse
    /// for the image registrations, whose every evaluation warps the whole image. The CPU measure's SSD, summed in
    /// double, finds the angles within a degree on a coarser grid still; the GPU's NCC, summed in single precision,
    /// needs the finer one.
    struct Grid
    {
      Eigen::Vector3i size;
      double spacing;
    };
    Grid const g_fine{{72, 60, 48}, 1.25};
    Grid const g_coarse{{48, 40, 32}, 1.75};
    Grid const g_coarser{{34, 28, 22}, 2.5};

    /// The phantom seen by the moving image: each structure moved by its own rigid motion (2 to 4 mm, 2 to 4
    /// degrees), the body staying; the blurred edges blend the structures smoothly into the body. The structures
    /// carry a strong pattern: the body's plain contrast dominates the image, and without the pattern a rotation of
    /// a degree changes the similarity by less than the GPU's rounding.
    struct MovedPhantom
    {
      SegmentPhantom fixed{.texture = 120.0};
      // Motions of the structures from the fixed to the moving image (world).
      std::array<Eigen::Matrix4d, 2> motion{motionAbout(fixed.left.centre(), {2.5, -2.0, 3.0}, {3.0, -2.0, 2.5}),
                                            motionAbout(fixed.right.centre(), {-3.0, 2.0, -2.0}, {-2.5, 3.0, -3.5})};

      /// Where structure i's point shown at q was in the fixed image.
      Eigen::Vector3d before(std::size_t i, Eigen::Vector3d const& q) const
      {
        return (motion[i].inverse() * q.homogeneous()).head<3>();
      }
      double intensityAt(Eigen::Vector3d const& q) const { return fixed.intensityAt(q, before(0, q), before(1, q)); }
      int labelAt(Eigen::Vector3d const& q) const
      {
        if (fixed.left.contains(before(0, q)))
          return 2;
        if (fixed.right.contains(before(1, q)))
          return 3;
        return fixed.body.contains(q) ? 1 : 0;
      }
    };

    std::unique_ptr<SharedImageSet> movingImage(MovedPhantom const& p, Grid const& grid)
    {
      auto set = sampledSet<float>(grid.size, grid.spacing, [&](Eigen::Vector3d const& q) { return p.intensityAt(q); });
      set->setName("moving");
      return set;
    }

    std::unique_ptr<SharedImageSet> movingLabels(MovedPhantom const& p, Grid const& grid)
    {
      auto set =
          sampledSet<unsigned char>(grid.size, grid.spacing, [&](Eigen::Vector3d const& q) { return p.labelAt(q); });
      set->setModality(Data::LabelMap);
      set->setName("moving labels");
      return set;
    }

    /// Errors of the motion a segment found (current · initial⁻¹, moving → fixed) against the truth, at the
    /// structure's fixed centre: millimetres and degrees.
    std::pair<double, double> motionError(Eigen::Matrix4d const& found, Eigen::Matrix4d const& truthFixedToMoving,
                                          Eigen::Vector3d const& fixedCentre)
    {
      Eigen::Matrix4d const roundTrip = found * truthFixedToMoving; // the identity when exact
      double const mm = ((roundTrip * fixedCentre.homogeneous()).head<3>() - fixedCentre).norm();
      double const cosine = std::clamp(0.5 * (roundTrip.topLeftCorner<3, 3>().trace() - 1.0), -1.0, 1.0);
      return {mm, std::acos(cosine) * 180.0 / M_PI};
    }
  } // namespace

  TEST(PolyRigidDeformationAlgorithm, SplitsASingleLabelMapIntoMasksAndAttachesAnIdentityDeformation)
  {
    SegmentPhantom const phantom;
    auto image = sampledSet<float>({40, 32, 24}, 2.0, [&](Eigen::Vector3d const& p) { return phantom.intensityAt(p); });
    auto labels = labelMapOf(phantom, {40, 32, 24}, 2.0);
    PolyRigidDeformationAlgorithm algorithm(*image, *labels, nullptr);
    Log::ScopedCapture quiet;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), 0);
    ASSERT_EQ(algorithm.initialMatrices().size(), 3u);
    EXPECT_EQ(algorithm.currentMatrices(), algorithm.initialMatrices());
    auto* deformation = dynamic_cast<GlPolyRigidDeformation*>(image->deformation(-1));
    ASSERT_TRUE(deformation);
    EXPECT_TRUE(deformation->isIdentity());
    EXPECT_EQ(deformation->segmentCount(), 3);

    algorithm.compute(); // built already: nothing changes
    EXPECT_EQ(image->deformation(-1), deformation);

    OwningDataList output = algorithm.takeOutput();
    std::unique_ptr<SharedImageSet> masks = output.extractFirstImage(0, 0);
    ASSERT_TRUE(masks);
    EXPECT_EQ(masks->size(), 3);
  }

  TEST(PolyRigidDeformationAlgorithm, RefusesASecondLabelMapWithAnotherSegmentCount)
  {
    SegmentPhantom const phantom;
    auto image = sampledSet<float>({40, 32, 24}, 2.0, [](Eigen::Vector3d const&) { return 1.0; });
    auto labels = labelMapOf(phantom, {40, 32, 24}, 2.0);
    auto twoLabels = labelMapOf(phantom, {40, 32, 24}, 2.0, false);
    PolyRigidDeformationAlgorithm algorithm(*image, *labels, twoLabels.get());
    Log::ScopedCapture capture;
    algorithm.compute();
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Invalid size of second label map provided"));
    EXPECT_EQ(image->deformation(-1), nullptr);
  }

  TEST(PolyRigidDeformationAlgorithm, ConfigureBuildsAndParametersReachTheDeformation)
  {
    SegmentPhantom const phantom;
    auto image = sampledSet<float>({40, 32, 24}, 2.0, [](Eigen::Vector3d const&) { return 1.0; });
    auto labels = labelMapOf(phantom, {40, 32, 24}, 2.0);
    PolyRigidDeformationAlgorithm algorithm(*image, *labels, nullptr);
    Log::ScopedCapture quiet;
    Properties parameters;
    parameters.setParam("inversionSteps", 7);
    algorithm.configure(&parameters);
    auto* deformation = dynamic_cast<GlPolyRigidDeformation*>(image->deformation(-1));
    ASSERT_TRUE(deformation);

    algorithm.p_mode = GlPolyRigidDeformation::OnlyRigid;
    EXPECT_EQ(deformation->mode(), GlPolyRigidDeformation::OnlyRigid);
    algorithm.p_sphereMode = true;
    EXPECT_TRUE(deformation->sphereMode());
    EXPECT_EQ(deformation->inversionSteps, 50) << "the steps wait for the next change of the label frames";

    // Moving a mask frame in the host moves its distance volume and current matrix, and dirties the caches.
    SharedImageSet& masks = *algorithm.segmentLabels();
    Eigen::Matrix4d moved = masks.matrixToWorld(2);
    moved(0, 3) += 5.0;
    masks.setMatrixToWorld(moved, 2, false);
    EXPECT_TRUE(deformation->distanceVolumes()->matrixToWorld(2).isApprox(moved));
    EXPECT_TRUE(deformation->currentSegmentMatrices[2].isApprox(moved));
    EXPECT_TRUE(algorithm.currentMatrices()[2].isApprox(moved));
    EXPECT_TRUE(deformation->isCacheDirty());
    EXPECT_EQ(deformation->inversionSteps, 7);
    EXPECT_FALSE(deformation->isIdentity());
  }

  TEST(PolyRigidDeformationAlgorithm, CompatibleWithAnImageAndOneOrTwoByteLabelMaps)
  {
    SegmentPhantom const phantom;
    auto image = sampledSet<float>({8, 8, 8}, 2.0, [](Eigen::Vector3d const&) { return 1.0; });
    auto labels = labelMapOf(phantom, {8, 8, 8}, 2.0);
    auto second = labelMapOf(phantom, {8, 8, 8}, 2.0);
    auto floatLabels = sampledSet<float>({8, 8, 8}, 2.0, [](Eigen::Vector3d const&) { return 1.0; });
    floatLabels->setModality(Data::LabelMap);
    EXPECT_TRUE(PolyRigidDeformationAlgorithm::createCompatible(DataList({image.get(), labels.get()}), nullptr));
    EXPECT_TRUE(
        PolyRigidDeformationAlgorithm::createCompatible(DataList({labels.get(), image.get(), second.get()}), nullptr));
    EXPECT_FALSE(PolyRigidDeformationAlgorithm::createCompatible(DataList({image.get(), floatLabels.get()}), nullptr));
    EXPECT_FALSE(PolyRigidDeformationAlgorithm::createCompatible(DataList({labels.get(), second.get()}), nullptr));
    EXPECT_FALSE(PolyRigidDeformationAlgorithm::createCompatible(DataList({image.get()}), nullptr));
  }

  // End to end, as the desktop runs it: the stand-alone algorithm builds the deformation, then registers.

  class PolyRigidEndToEnd : public RegGLTest
  {
  protected:
    void SetUp() override
    {
      RegGLTest::SetUp();
      if (IsSkipped() || HasFatalFailure())
        return;
      Log::ScopedCapture quiet;
      RegAlgorithmFactory::registerSimilarityMeasures();
      RegAlgorithmFactory::registerTransformationModels();
    }

    /// The moving image and labels show the phantom with each structure moved rigidly; the fixed image is the
    /// moving one seen through the model's own blend at the true motions (the Backwards blend of a deformation
    /// built from the moving labels, as the algorithm builds it), so the truth is an exact optimum of the model.
    void build(Grid const& grid)
    {
      m_moving = movingImage(m_truth, grid);
      m_movingLabels = movingLabels(m_truth, grid);
      m_fixedLabels = labelMapOf(m_truth.fixed, grid.size, grid.spacing);

      m_truthCarrier = sampledSet<float>(grid.size, grid.spacing, [](Eigen::Vector3d const&) { return 0.0; });
      PolyRigidDeformationAlgorithm building(*m_truthCarrier, *m_movingLabels, nullptr);
      building.compute();
      SharedImageSet& masks = *building.segmentLabels();
      for (std::size_t i = 0; i < 2; ++i) // segment i + 1 moves back by the inverse of structure i's motion
        masks.setMatrixToWorld(m_truth.motion[i].inverse() * masks.matrixToWorld(static_cast<int>(i + 1)),
                               static_cast<int>(i + 1), false);
      m_fixed = sampledSet<float>(grid.size, grid.spacing,
                                  [&](Eigen::Vector3d const& p)
                                  { return m_truth.intensityAt(p + backwardsOnCpu(truthDeformation(), p)); });
      m_fixed->setName("fixed");
    }

    /// The model at the true motions, which made the fixed image from the moving one.
    GlPolyRigidDeformation const& truthDeformation() const
    {
      return dynamic_cast<GlPolyRigidDeformation const&>(*m_truthCarrier->deformation(-1));
    }

    /// Position and angle errors of the motions the three segments found: the body (segment 0) stays, the two
    /// structures (segments 1 and 2) move.
    std::array<std::pair<double, double>, 3> motionErrors(PolyRigidDeformationAlgorithm const& algorithm) const
    {
      SegmentPhantom const& fixed = m_truth.fixed;
      std::array<Eigen::Vector3d, 3> const centres{fixed.body.centre, fixed.left.centre(), fixed.right.centre()};
      std::array<Eigen::Matrix4d, 3> const truth{Eigen::Matrix4d::Identity(), m_truth.motion[0], m_truth.motion[1]};
      std::array<std::pair<double, double>, 3> errors;
      for (std::size_t i = 0; i < 3; ++i)
      {
        Eigen::Matrix4d const found = algorithm.currentMatrices()[i] * algorithm.initialMatrices()[i].inverse();
        errors[i] = motionError(found, truth[i], centres[i]);
      }
      return errors;
    }

    /// Dice overlap of each label (1 to 3) of the moving labels warped onto the fixed grid by `deformation` with
    /// the labels the fixed image shows: the moving labels warped by the true motions. (Where a structure moved
    /// away, the body's mask of the moving image covers a rim of the structure's fixed place, and the model lets the
    /// deeper mask win there, so the fixed image shows body in that rim.)
    std::array<double, 3> diceOfWarpedLabels(GlPolyRigidDeformation const& deformation, Grid const& grid) const
    {
      std::array<int, 3> both{}, inFixed{}, inWarped{};
      Eigen::Vector3d const firstCentre = -0.5 * grid.spacing * (grid.size.array() - 1).cast<double>().matrix();
      for (int z = 0; z < grid.size.z(); ++z)
        for (int y = 0; y < grid.size.y(); ++y)
          for (int x = 0; x < grid.size.x(); ++x)
          {
            Eigen::Vector3d const p = firstCentre + grid.spacing * Eigen::Vector3d(x, y, z);
            int const fixedLabel = m_truth.labelAt(p + backwardsOnCpu(truthDeformation(), p));
            int const warpedLabel = m_truth.labelAt(p + backwardsOnCpu(deformation, p));
            for (int label = 1; label <= 3; ++label)
            {
              inFixed[label - 1] += fixedLabel == label;
              inWarped[label - 1] += warpedLabel == label;
              both[label - 1] += fixedLabel == label && warpedLabel == label;
            }
          }
      std::array<double, 3> dice{};
      for (std::size_t i = 0; i < 3; ++i)
        dice[i] = 2.0 * both[i] / std::max(1, inFixed[i] + inWarped[i]);
      return dice;
    }

    MovedPhantom m_truth;
    std::unique_ptr<SharedImageSet> m_fixed, m_fixedLabels, m_moving, m_movingLabels, m_truthCarrier;
  };

  TEST_F(PolyRigidEndToEnd, PerSegmentPreRegistrationWithASecondLabelMapFindsEveryMotion)
  {
    build(g_fine);
    PolyRigidDeformationAlgorithm algorithm(*m_moving, *m_movingLabels, m_fixedLabels.get());
    Log::ScopedCapture quiet;
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), 0);
    ASSERT_EQ(algorithm.currentMatrices().size(), 3u);
    // The masks are binary and registered as they are: their similarity hardly changes with a rotation of a degree
    // or two (the boundary of a structure 10 mm across moves by less than a voxel), so the angles are looser than
    // the positions.
    for (auto const& [mm, degrees] : motionErrors(algorithm))
    {
      EXPECT_LT(mm, 0.5);
      EXPECT_LT(degrees, 2.5);
    }
  }

  struct FrontEndCase
  {
    char const* name;
    SimilarityMeasureFactory::Mode mode;
    Device device;
    int downsamplingLayers;
    Grid const* grid;
  };

  class PolyRigidFrontEnd : public PolyRigidEndToEnd, public ::testing::WithParamInterface<FrontEndCase>
  {
  };

  TEST_P(PolyRigidFrontEnd, RecoversEverySegmentMotionThroughTheModel)
  {
    FrontEndCase const& c = GetParam();
    Grid const& grid = *c.grid;
    build(grid);
    PolyRigidDeformationAlgorithm algorithm(*m_moving, *m_movingLabels, nullptr);
    Log::ScopedCapture capture;
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), 0);
    std::vector<Eigen::Matrix4d> const before = algorithm.currentMatrices();

    ImageRegistration front(m_fixed.get(), m_moving.get(), ImageRegistration::PolyRigid);
    auto* model = dynamic_cast<PolyRigidImageRegistration*>(front.registrationObject());
    ASSERT_TRUE(model);
    ASSERT_EQ(model->numberOfParameters(), 18);
    model->setSimilarityMeasure(c.mode);
    model->similarityMeasureFactory().setDevice(c.device);
    model->setDownsamplingLayers(c.downsamplingLayers);
    front.compute();
    EXPECT_EQ(front.status(), 0);
    EXPECT_EQ(capture.sink().containsText("warped on the GPU before every evaluation"), c.device == Device::CPU);

    // The segment moves reach the label frames and the algorithm: every segment ends at its true motion, and the
    // warped moving labels cover the fixed ones. A turn of a segment this small hardly changes the similarity: NCC
    // summed in double precision on the CPU ends its segments up to 1.2° off their turns (with positions within
    // 0.05 mm), and the rounding of the GPU's sums picks other ends within that flat stretch.
    EXPECT_NE(algorithm.currentMatrices(), before);
    for (auto const& [mm, degrees] : motionErrors(algorithm))
    {
      EXPECT_LT(mm, 1.0);
      EXPECT_LT(degrees, 2.0);
    }
    auto const& deformation = dynamic_cast<GlPolyRigidDeformation const&>(*m_moving->deformation(-1));
    for (double dice : diceOfWarpedLabels(deformation, grid))
      EXPECT_GT(dice, 0.9);
    // The inputs keep their pixels whatever the pyramid did.
    EXPECT_EQ(m_fixed->get(0)->descriptor().size(), grid.size);
    EXPECT_EQ(m_moving->get(0)->descriptor().size(), grid.size);
  }

  INSTANTIATE_TEST_SUITE_P(
      All, PolyRigidFrontEnd,
      ::testing::Values(FrontEndCase{"GpuNcc", SimilarityMeasureFactory::NCC, Device::GL, 0, &g_coarse},
                        FrontEndCase{"CpuSsdForcedPreApply", SimilarityMeasureFactory::SSD, Device::CPU, 0, &g_coarser},
                        FrontEndCase{"GpuNccOnePyramidLayer", SimilarityMeasureFactory::NCC, Device::GL, 1, &g_coarse}),
      [](auto const& info) { return std::string(info.param.name); });
} // namespace Tarvonix::Testing
