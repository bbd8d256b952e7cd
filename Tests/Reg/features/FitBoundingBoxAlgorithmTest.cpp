// SPDX-License-Identifier: Apache-2.0
#include "Reg/features/FitBoundingBoxAlgorithm.h"

#include "../RegTestSupport.h"
#include "Support/CuboidPhantom.h"
#include "Support/ScopedLogLevel.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

namespace Tarvonix::Testing
{
  namespace
  {
    /// A volume of `size`³ voxels of 1 mm, 1 inside the cube [lo, hi]³ of voxel indices.
    template <class T>
    std::unique_ptr<SharedImage> cube(int size, int lo, int hi)
    {
      return makeImage<T>(size, size, size,
                          [=](int x, int y, int z)
                          { return x >= lo && x <= hi && y >= lo && y <= hi && z >= lo && z <= hi ? 1.0 : 0.0; });
    }

    /// The corners of a box of this extent centred at the origin, turned by `rotation`.
    std::vector<Eigen::Vector3d> boxCorners(Eigen::Vector3d const& extent, Eigen::Matrix3d const& rotation)
    {
      std::vector<Eigen::Vector3d> corners;
      for (int i = 0; i < 8; ++i)
        corners.push_back(
            rotation *
            Eigen::Vector3d((i & 1) ? 0.5 : -0.5, (i & 2) ? 0.5 : -0.5, (i & 4) ? 0.5 : -0.5).cwiseProduct(extent));
      return corners;
    }

    /// Checks a fitted box against the cuboid: every axis within 1°, every extent within `extentTolerance`.
    void expectCuboid(FitBoundingBoxAlgorithm const& fit, CuboidPhantom const& cuboid, double extentTolerance)
    {
      Eigen::Matrix4d transform;
      Eigen::Vector3d extent;
      fit.boundingTransform(transform, extent);
      Eigen::Vector3d angles, expected;
      cuboid.matchAxes(transform.topLeftCorner<3, 3>(), angles, expected);
      EXPECT_LT(angles.maxCoeff(), 1.0) << transform;
      EXPECT_LT((extent - expected).cwiseAbs().maxCoeff(), extentTolerance) << extent.transpose();
    }
  } // namespace

  TEST(FitBoundingBoxAlgorithm, BorderPointsAreTheSurfaceVoxelsAndThoseOnTheImageBorder)
  {
    struct Case
    {
      char const* what;
      int size, lo, hi;
      std::size_t points;
    };
    Case const cases[] = {
        {"a cube inside the image: its 5³ − 3³ surface voxels", 7, 1, 5, 125 - 27},
        {"a cube filling the image: its interior voxels are no border", 4, 0, 3, 64 - 8},
        {"one voxel", 5, 2, 2, 1},
        {"an empty image", 4, 5, 5, 0},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.what);
      auto const image = cube<unsigned char>(c.size, c.lo, c.hi);
      FitBoundingBoxAlgorithm const fit(image.get());
      EXPECT_EQ(fit.borderPoints().size(), c.points);
    }
    auto const image = cube<unsigned char>(7, 1, 5);
    FitBoundingBoxAlgorithm const fit(image.get());
    EXPECT_EQ(fit.borderPoints().front(), Eigen::Vector3d(-2, -2, -2)) << "image coordinates of voxel (1, 1, 1)";
  }

  TEST(FitBoundingBoxAlgorithm, PixelTypesAndMasksDecideWhichVoxelsArePoints)
  {
    EXPECT_EQ(FitBoundingBoxAlgorithm(cube<float>(7, 1, 5).get()).borderPoints().size(), 98u);
    EXPECT_EQ(FitBoundingBoxAlgorithm(cube<unsigned short>(7, 1, 5).get()).borderPoints().size(), 98u);

    auto const signedWords = cube<short>(7, 1, 5);
    signedWords->setMatrix(Pose::translation(Eigen::Vector3d(1, 2, 3)));
    FitBoundingBoxAlgorithm fit(signedWords.get());
    EXPECT_TRUE(fit.borderPoints().empty());
    Log::ScopedCapture capture;
    fit.compute();
    EXPECT_EQ(fit.status(), Algorithm::Error) << "nothing to fit is a failure, not a silent success";
    EXPECT_TRUE(capture.sink().containsText("no foreground"));
    EXPECT_EQ(signedWords->matrix(), Pose::translation(Eigen::Vector3d(1, 2, 3)));

    // A mask decides, whatever the pixels hold.
    auto const masked = cube<short>(7, 0, 6);
    auto maskPixels = TypedImage<unsigned char>::zeros(Eigen::Vector3i(7, 7, 7));
    maskPixels->setValue(1, 3, 3, 3);
    masked->setMask(std::make_shared<ExplicitMask>(std::move(maskPixels)));
    EXPECT_EQ(FitBoundingBoxAlgorithm(masked.get()).borderPoints(),
              std::vector<Eigen::Vector3d>{Eigen::Vector3d::Zero()});
  }

  TEST(FitBoundingBoxAlgorithm, OutsideCostIsTheBoxVolumeInCubicCentimetres)
  {
    PointCloud cloud(boxCorners({10, 20, 30}, Eigen::Matrix3d::Identity()));
    FitBoundingBoxAlgorithm fit(&cloud);
    EXPECT_NEAR(fit.evaluate(0, nullptr, nullptr), 6.0, 1e-12);
    double const turned[] = {0.0, 0.0, 90.0};
    EXPECT_NEAR(fit.evaluate(3, turned, nullptr), 6.0, 1e-9) << "a right angle keeps the box";
  }

  TEST(FitBoundingBoxAlgorithm, OuterBoundingBoxOfPointsSpanningZeroToTen)
  {
    PointCloud cloud({{0, 0, 0}, {10, 0, 0}, {4, 0, 0}});
    FitBoundingBoxAlgorithm fit(&cloud);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    Eigen::Vector3d extent;
    fit.computeOuterBoundingBox(pose, extent);
    EXPECT_TRUE(pose.isApprox(Pose::translation(Eigen::Vector3d(-5, 0, 0))));
    EXPECT_EQ(extent, Eigen::Vector3d(10, 0, 0));

    // The given pose is inverted first: a shift of the pose shifts the box the other way.
    pose = Pose::translation(Eigen::Vector3d(2, 0, 0));
    fit.computeOuterBoundingBox(pose, extent);
    EXPECT_TRUE(pose.isApprox(Pose::translation(Eigen::Vector3d(-3, 0, 0))));
  }

  TEST(FitBoundingBoxAlgorithm, OutsideFitOfACuboidFindsItsAxesAndSidesForEveryInput)
  {
    CuboidPhantom const cuboid;
    auto const image = cuboid.image(96, 0.5);
    FitBoundingBoxAlgorithm fromImage(image.get());
    fromImage.compute();
    ASSERT_EQ(fromImage.status(), Algorithm::Success);
    expectCuboid(fromImage, cuboid, 1.0); // voxel centres lie inside the sides: within two half voxels

    // The image now carries the box frame as its world frame: the box is axis-aligned around the origin.
    Eigen::Matrix4d transform;
    Eigen::Vector3d extent;
    fromImage.boundingTransform(transform, extent);
    EXPECT_TRUE(image->matrix().isApprox(transform.inverse()));

    // The corners of the same cuboid, as a cloud and as a mesh, give the same box exactly.
    std::vector<Eigen::Vector3d> const corners = boxCorners(cuboid.extentMm, cuboid.rotation());
    PointCloud cloud(corners);
    Mesh mesh(corners, {{0, 1, 2}, {1, 3, 2}});
    for (Data* data : std::initializer_list<Data*>{&cloud, &mesh})
    {
      SCOPED_TRACE(data->kind());
      Algorithm* created = nullptr;
      ASSERT_TRUE(FitBoundingBoxAlgorithm::createCompatible(DataList{data}, &created));
      std::unique_ptr<FitBoundingBoxAlgorithm> fit(dynamic_cast<FitBoundingBoxAlgorithm*>(created));
      ASSERT_TRUE(fit);
      fit->compute();
      EXPECT_EQ(fit->status(), Algorithm::Success);
      expectCuboid(*fit, cuboid, 0.05);
      fit->boundingTransform(transform, extent);
      Eigen::Vector3d const corner = (data->matrix().inverse() * corners[7].homogeneous()).head<3>();
      EXPECT_LT((corner.cwiseAbs() - extent / 2).cwiseAbs().maxCoeff(), 0.05) << "a corner of the box in world";
    }
  }

  TEST(FitBoundingBoxAlgorithm, InsidePenaltyCountsPointsInsideOrOnTheBox)
  {
    PointCloud cloud({{0, 0, 0}, {5, 0, 0}, {6, 0, 0}, {0, 0, 9}});
    FitBoundingBoxAlgorithm fit(&cloud);
    fit.setOutsideMode(false);
    Properties settings;
    settings.setParam("penaltyStd", 0.0);
    fit.configure(&settings);
    double const box[] = {0, 0, 0, 10, 10, 10}; // centred at the origin, 10 mm on each side
    // Two points inside or on the box pay 0.5 × 1000 each; those outside pay nothing without fall-off.
    EXPECT_NEAR(fit.evaluate(6, box, nullptr), 2 * 500.0 / 4 - 1.0, 1e-9);
    EXPECT_EQ(fit.insideCount(), 2);

    settings.setParam("penaltyStd", 1.0);
    fit.configure(&settings);
    double const outside = 500.0 * (std::exp(-0.5) + std::exp(-16.0 / 2.0));
    EXPECT_NEAR(fit.evaluate(6, box, nullptr), (1000.0 + outside) / 4 - 1.0, 1e-9) << "Gaussian fall-off outside";
  }

  TEST(FitBoundingBoxAlgorithm, InsideFitGrowsTheLargestClearBox)
  {
    // A box-shaped cavity of 12 × 18 × 24 voxels of 1 mm in a wall 2 voxels thick: the walls' inner voxel centres
    // lie 13, 19 and 25 mm apart. The fit starts from the cube inscribed in the sphere through the nearest wall
    // point, about 7.5 mm on each side, and must grow along every axis towards the walls, keeping the clearance at
    // which the fall-off of the wall points' cost (σ 0.5 mm) balances the volume gained.
    Eigen::Vector3d const cavityHalf(6.0, 9.0, 12.0);
    auto const shell = makeImage<unsigned char>(32, 32, 32,
                                                [&](int x, int y, int z)
                                                {
                                                  Eigen::Array3d const c = (Eigen::Array3d(x, y, z) - 15.5).abs();
                                                  bool const inCavity = (c < cavityHalf.array()).all();
                                                  bool const inWall = (c < cavityHalf.array() + 2.0).all();
                                                  return inWall && !inCavity ? 1.0 : 0.0;
                                                });
    Eigen::Vector3d const wallGap = 2.0 * cavityHalf + Eigen::Vector3d::Ones();
    double const startSide = 2.0 * Eigen::Vector3d(6.5, 0.5, 0.5).norm() / std::sqrt(3.0);
    FitBoundingBoxAlgorithm fit(shell.get());
    fit.setOutsideMode(false);
    fit.setApply(false);
    ScopedLogLevel const info(Log::Info);
    Log::ScopedCapture capture;
    fit.compute();
    EXPECT_EQ(fit.status(), Algorithm::Success);
    Eigen::Matrix4d transform;
    Eigen::Vector3d extent;
    fit.boundingTransform(transform, extent);
    Eigen::Vector3d const centre = -transform.col(3).head<3>();
    EXPECT_LT(centre.norm(), 0.5) << "centred in the cavity";
    for (int axis = 0; axis < 3; ++axis)
    {
      SCOPED_TRACE(axis);
      EXPECT_GT(extent[axis], startSide + 1.0) << "grown past the start: " << extent.transpose();
      // About 2 mm clear of each wall, where the cost is lowest: the same clearance on every axis.
      EXPECT_GT(wallGap[axis] - extent[axis], 3.0) << extent.transpose();
      EXPECT_LT(wallGap[axis] - extent[axis], 5.0) << extent.transpose();
    }

    // The fit lies in the cost's valley: a millimetre more or less along any axis costs more. (The optimiser stops
    // within its model's reach of the lowest cost, some tenths of a millimetre.)
    FitBoundingBoxAlgorithm probe(shell.get()); // never ran: x3..x5 are the whole extent
    probe.setOutsideMode(false);
    auto const cost = [&](Eigen::Vector3d const& size)
    {
      double const box[] = {centre.x(), centre.y(), centre.z(), size.x(), size.y(), size.z()};
      return probe.evaluate(6, box, nullptr);
    };
    double const best = cost(extent);
    for (int axis = 0; axis < 3; ++axis)
      for (double const change : {-1.0, 1.0})
      {
        Eigen::Vector3d other = extent;
        other[axis] += change;
        EXPECT_GT(cost(other), best) << "axis " << axis << " changed by " << change;
      }

    EXPECT_EQ(fit.insideCount(), 0) << "every border point costs more than the volume it would add";
    EXPECT_TRUE(capture.sink().containsText("% of boundary pixels within box"));
    EXPECT_EQ(shell->matrix(), Eigen::Matrix4d::Identity()) << "applyOnData off";
  }

  TEST(FitBoundingBoxAlgorithm, RunawayInsideBoxStopsWithZeroExtentAndStatusOne)
  {
    auto const image = cube<unsigned char>(8, 0, 1);
    FitBoundingBoxAlgorithm fit(image.get());
    fit.setOutsideMode(false);
    Properties settings;
    settings.setParam("penaltyAmp", 0.0); // nothing holds the box back
    fit.configure(&settings);
    ScopedLogLevel const info(Log::Info);
    Log::ScopedCapture capture;
    fit.compute();
    EXPECT_EQ(fit.status(), Algorithm::Error);
    EXPECT_TRUE(capture.sink().contains(Log::Info, "", "Inner box optimization bailed out"));
    Eigen::Matrix4d transform;
    Eigen::Vector3d extent;
    fit.boundingTransform(transform, extent);
    EXPECT_EQ(extent, Eigen::Vector3d::Zero());
    EXPECT_EQ(image->matrix(), Eigen::Matrix4d::Identity());
  }

  TEST(FitBoundingBoxAlgorithm, ResampledGridRoundsUpOutsideAndDownInside)
  {
    struct Case
    {
      double extent;
      bool outside;
      double voxels;
    };
    Case const cases[] = {{9.0, true, 3.0}, {9.0, false, 2.0}, {7.9, false, 1.0}, {8.0, true, 2.0}};
    for (Case const& c : cases)
      EXPECT_EQ(FitBoundingBoxAlgorithm::resampledGridSize(Eigen::Vector3d::Constant(c.extent), 4.0, c.outside),
                Eigen::Vector3d::Constant(c.voxels))
          << c.extent << (c.outside ? " outside" : " inside");
  }

  class FitBoundingBoxResampling : public RegGLTest
  {
  };

  TEST_F(FitBoundingBoxResampling, ResampledVolumeFillsTheBox)
  {
    CuboidPhantom const cuboid;
    auto const image = cuboid.image(64, 0.75);
    FitBoundingBoxAlgorithm fit(image.get());
    fit.setResampling(1.0);
    fit.compute();
    ASSERT_EQ(fit.status(), Algorithm::Success);
    OwningDataList output = fit.takeOutput();
    ASSERT_EQ(output.size(), 1);
    auto* box = dynamic_cast<SharedImageSet*>(output.getItem(0));
    ASSERT_TRUE(box);
    Eigen::Matrix4d transform;
    Eigen::Vector3d extent;
    fit.boundingTransform(transform, extent);
    ImageDescriptor const& grid = box->get()->descriptor();
    EXPECT_EQ(grid.size(), FitBoundingBoxAlgorithm::resampledGridSize(extent, 1.0, true).cast<int>());
    EXPECT_EQ(grid.spacing, Eigen::Vector3d::Ones());
    EXPECT_TRUE(box->matrix().isApprox(transform, 1e-9)) << "the grid lies on the box where the image was";
    // The box is filled by the cuboid: its central voxel is inside, its values are the image's.
    MemImage const* pixels = box->mem();
    ASSERT_TRUE(pixels);
    EXPECT_NEAR(pixels->valueDouble(grid.width / 2, grid.height / 2, grid.slices / 2), 1.0, 1e-6);
    EXPECT_TRUE(fit.takeOutput().empty()) << "the algorithm keeps nothing";
  }

  TEST_F(FitBoundingBoxResampling, TinySpacingIsRefusedInsteadOfAllocated)
  {
    CuboidPhantom const cuboid;
    auto const image = cuboid.image(48, 1.0);
    FitBoundingBoxAlgorithm fit(image.get());
    fit.setResampling(0.01);
    Log::ScopedCapture capture;
    fit.compute();
    EXPECT_EQ(fit.status(), Algorithm::Error);
    EXPECT_TRUE(capture.sink().containsText("more than the limit"));
    EXPECT_TRUE(fit.takeOutput().empty());
  }
} // namespace Tarvonix::Testing
