// SPDX-License-Identifier: Apache-2.0
// The free-form grid's side of the analytic gradient on grids turned against the fixed pixels: the displacements it
// gives per row must be the deformation's own, and its gradient the plain scatter of every pixel's derivative over
// its 4 × 4 × 4 taps, for grids and pixel grids drawn from a seed (turned about three axes, past 45°, planar, partly
// outside the image, over sheared pixels, finer than the pixels). The seed is printed; TARVONIX_FREE_FORM_SEED
// replays another.
#include "Reg/core/FreeFormJacobian.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"

#include "TarvonixCore/Properties.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Tarvonix;

namespace FreeFormJacobianTestFile
{
  namespace
  {
    std::uint32_t seed()
    {
      char const* const chosen = std::getenv("TARVONIX_FREE_FORM_SEED");
      std::uint32_t const value = chosen ? static_cast<std::uint32_t>(std::strtoul(chosen, nullptr, 10)) : 20240613u;
      std::printf("free-form Jacobian cases drawn from seed %u (TARVONIX_FREE_FORM_SEED)\n", value);
      return value;
    }

    /// What a case draws.
    enum class Shape
    {
      TurnedAboutThreeAxes, ///< any turn, grid and pixels of similar size
      TurnedPast45Degrees,  ///< the rows run along the grid's y axis
      Planar,               ///< a grid of one layer over a slice, turned in its plane
      PartlyOutside,        ///< a grid over part of the image: rows enter and leave its support
      ShearedPixels,        ///< the fixed pixel axes are not perpendicular
      FinerThanPixels,      ///< a row steps over more than one cell per pixel
      Aligned,              ///< the grid runs along the pixel axes (the separable path's case, here through this one)
    };

    struct Case
    {
      std::string name;
      Shape shape;
    };

    struct Drawn
    {
      FixedPixelGrid grid;
      std::unique_ptr<FreeFormDeformation> deformation = std::make_unique<FreeFormDeformation>();
    };

    Eigen::Matrix3d turn(std::mt19937& random, double maxDegrees)
    {
      std::uniform_real_distribution<double> angle(-maxDegrees, maxDegrees);
      double const toRadians = EIGEN_PI / 180.0;
      return (Eigen::AngleAxisd(angle(random) * toRadians, Eigen::Vector3d::UnitZ()) *
              Eigen::AngleAxisd(angle(random) * toRadians, Eigen::Vector3d::UnitY()) *
              Eigen::AngleAxisd(angle(random) * toRadians, Eigen::Vector3d::UnitX()))
          .toRotationMatrix();
    }

    Drawn draw(Shape shape, std::mt19937& random)
    {
      std::uniform_int_distribution<int> pixels(9, 27);
      std::uniform_real_distribution<double> spacing(0.6, 2.2);
      std::uniform_int_distribution<int> intervals(2, 6);
      std::uniform_real_distribution<double> unit(-1.0, 1.0);
      bool const planar = shape == Shape::Planar;

      Drawn d;
      d.grid.size = Eigen::Vector3i(pixels(random), pixels(random), planar ? 1 : pixels(random) / 2 + 2);
      Eigen::Vector3d const pixelSize(spacing(random), spacing(random), planar ? 1.0 : spacing(random));
      Eigen::Matrix3d axes = turn(random, shape == Shape::Aligned ? 0.0 : 30.0);
      if (shape == Shape::ShearedPixels)
        axes.col(1) = (axes.col(1) + 0.4 * axes.col(0)).normalized();
      d.grid.pixelToWorld.topLeftCorner<3, 3>() = axes * pixelSize.asDiagonal();
      d.grid.pixelToWorld.topRightCorner<3, 1>() = 20.0 * Eigen::Vector3d(unit(random), unit(random), unit(random));
      Eigen::Vector3d const extent = (d.grid.size.cast<double>() - Eigen::Vector3d::Ones()).cwiseProduct(pixelSize);
      Eigen::Vector3d const centre = d.grid.world(0, 0, 0) + 0.5 * d.grid.pixelToWorld.topLeftCorner<3, 3>() *
                                                                 (d.grid.size.cast<double>() - Eigen::Vector3d::Ones());

      // The grid's box: about the image's, turned against it and moved a little.
      Eigen::Matrix3d gridAxes = axes;
      if (shape == Shape::TurnedPast45Degrees)
        gridAxes = axes * Eigen::AngleAxisd((90.0 + 20.0 * unit(random)) * EIGEN_PI / 180.0,
                                            Eigen::Vector3d::UnitZ());
      else if (planar)
        gridAxes = axes * Eigen::AngleAxisd(35.0 * unit(random) * EIGEN_PI / 180.0, Eigen::Vector3d::UnitZ());
      else if (shape != Shape::Aligned)
        gridAxes = axes * turn(random, 40.0);
      Eigen::Vector3d boxExtent = extent.cwiseMax(1.0) * (1.0 + 0.2 * unit(random));
      Eigen::Vector3d boxCentre = centre + 2.0 * Eigen::Vector3d(unit(random), unit(random), unit(random));
      if (shape == Shape::PartlyOutside)
      {
        boxExtent *= 0.45;
        boxCentre += 0.3 * axes * extent.cwiseProduct(Eigen::Vector3d(unit(random), unit(random), unit(random)));
      }
      if (shape == Shape::Aligned)
        boxCentre = centre;
      if (planar)
        boxExtent.z() = 1.0;
      Eigen::Matrix4d regionToWorld = Eigen::Matrix4d::Identity();
      regionToWorld.topLeftCorner<3, 3>() = gridAxes;
      regionToWorld.topRightCorner<3, 1>() = boxCentre;
      Eigen::Vector3i subdivisions(intervals(random), intervals(random), intervals(random));
      if (shape == Shape::FinerThanPixels)
        subdivisions = (1.6 * d.grid.size.cast<double>()).cast<int>();

      Properties block;
      block.setParam("subdivisions", subdivisions);
      block.setParam("regionToWorld", regionToWorld);
      block.setParam("regionExtent", boxExtent);
      block.setParam("planar", planar);
      d.deformation->configure(&block);
      std::vector<double> parameters(static_cast<std::size_t>(d.deformation->numberOfParameters()));
      std::uniform_real_distribution<double> displacement(-4.0, 4.0);
      for (double& p : parameters)
        p = displacement(random);
      d.deformation->setParameters(parameters);
      return d;
    }

    /// The plain gradient: every pixel's derivative spread over its 4 × 4 × 4 taps as `BSplineTaps` finds them.
    std::vector<Eigen::Vector3d> plainGradient(FreeFormDeformation const& deformation, FixedPixelGrid const& grid,
                                               std::vector<Eigen::Vector3d> const& derivatives)
    {
      Eigen::Vector3i const points = deformation.gridSize();
      Eigen::Matrix4d const pixelToGrid = deformation.gridToWorld().inverse() * grid.pixelToWorld;
      std::vector<Eigen::Vector3d> sums(static_cast<std::size_t>(points.prod()), Eigen::Vector3d::Zero());
      std::size_t pixel = 0;
      for (int z = 0; z < grid.size.z(); ++z)
        for (int y = 0; y < grid.size.y(); ++y)
          for (int x = 0; x < grid.size.x(); ++x, ++pixel)
          {
            Eigen::Vector3d const g = (pixelToGrid * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
            BSplineTaps const tx = BSplineTaps::at(g.x(), points.x());
            BSplineTaps const ty = BSplineTaps::at(g.y(), points.y());
            BSplineTaps const tz = BSplineTaps::at(g.z(), points.z());
            for (std::size_t n = 0; n < 4; ++n)
              for (std::size_t m = 0; m < 4; ++m)
                for (std::size_t l = 0; l < 4; ++l)
                {
                  int const index = tx.index[l] + points.x() * (ty.index[m] + points.y() * tz.index[n]);
                  sums[static_cast<std::size_t>(index)] +=
                      tx.weight[l] * ty.weight[m] * tz.weight[n] * derivatives[pixel];
                }
          }
      return sums;
    }

    /// The Jacobian's gradient with its rows in block order, the blocks taken in the order given.
    std::vector<double> gradientOf(FreeFormJacobian& jacobian, FixedPixelGrid const& grid,
                                   std::vector<Eigen::Vector3d> const& derivatives, bool blocksBackwards)
    {
      DisplacementJacobian::RowBlocks const blocks{grid.rows()};
      jacobian.beginGradient();
      for (int b = 0; b < blocks.count(); ++b)
      {
        int const block = blocksBackwards ? blocks.count() - 1 - b : b;
        for (int row = blocks.begin(block); row < blocks.end(block); ++row)
          jacobian.accumulateRow(row % grid.size.y(), row / grid.size.y(), block,
                                 derivatives.data() + static_cast<std::size_t>(row) * grid.size.x());
      }
      std::vector<double> gradient(static_cast<std::size_t>(jacobian.numberOfParameters()));
      jacobian.finishGradient(gradient.data());
      return gradient;
    }

    class FreeFormJacobianCases : public ::testing::TestWithParam<Case>
    {
    };
  } // namespace

  TEST_P(FreeFormJacobianCases, GivesTheDeformationsDisplacementsAndThePlainScatterAsGradient)
  {
    std::uint32_t const first = seed();
    std::mt19937 random(first + static_cast<std::uint32_t>(GetParam().shape));
    for (int draw = 0; draw < 6; ++draw)
    {
      SCOPED_TRACE("seed " + std::to_string(first) + ", draw " + std::to_string(draw));
      Drawn const d = FreeFormJacobianTestFile::draw(GetParam().shape, random);
      FixedPixelGrid const& grid = d.grid;
      int const threads = 2;
      FreeFormJacobian jacobian(*d.deformation, grid, threads);
      ASSERT_EQ(jacobian.numberOfParameters(), d.deformation->numberOfParameters());
      std::vector<double> parameters;
      d.deformation->parameters(parameters);
      jacobian.setParameters(parameters.data());
      double scale = 0.0;
      for (double p : parameters)
        scale = std::max(scale, std::abs(p));

      // Displacements: the deformation's own at every pixel's world position, the rows taken by two threads in turn.
      std::vector<Eigen::Vector3d> row(static_cast<std::size_t>(grid.size.x()));
      double worst = 0.0;
      int displaced = 0;
      for (int r = 0; r < grid.rows(); ++r)
      {
        int const y = r % grid.size.y();
        int const z = r / grid.size.y();
        jacobian.rowDisplacements(y, z, r % threads, row.data());
        for (int x = 0; x < grid.size.x(); ++x)
        {
          Eigen::Vector3d const expected = d.deformation->displacement(grid.world(x, y, z));
          worst = std::max(worst, (row[static_cast<std::size_t>(x)] - expected).cwiseAbs().maxCoeff());
          displaced += expected.isZero(0.0) ? 0 : 1;
        }
      }
      EXPECT_LE(worst, 1e-12 * scale) << "largest difference from the deformation's displacement";
      EXPECT_GT(displaced, grid.size.prod() / 8) << "the case must displace a good part of the pixels";

      // Gradient: derivatives drawn per pixel, some pixels left out (zero) as the measures leave them.
      std::uniform_real_distribution<double> derivative(-1.0, 1.0);
      std::bernoulli_distribution leftOut(0.2);
      std::vector<Eigen::Vector3d> derivatives(static_cast<std::size_t>(grid.size.prod()));
      for (Eigen::Vector3d& u : derivatives)
        u = leftOut(random) ? Eigen::Vector3d::Zero()
                            : Eigen::Vector3d(derivative(random), derivative(random), derivative(random));
      std::vector<Eigen::Vector3d> const expected = plainGradient(*d.deformation, grid, derivatives);
      std::vector<double> const gradient = gradientOf(jacobian, grid, derivatives, false);
      double gradientScale = 0.0;
      double gradientWorst = 0.0;
      for (std::size_t i = 0; i < expected.size(); ++i)
        for (int a = 0; a < 3; ++a)
        {
          gradientScale = std::max(gradientScale, std::abs(expected[i][a]));
          gradientWorst = std::max(gradientWorst, std::abs(gradient[3 * i + static_cast<std::size_t>(a)] - expected[i][a]));
        }
      EXPECT_GT(gradientScale, 0.0);
      EXPECT_LE(gradientWorst, 1e-11 * gradientScale) << "largest difference from the plain scatter";

      // The blocks' sums are added in block order whichever thread made them: the same gradient to the last bit.
      EXPECT_EQ(gradientOf(jacobian, grid, derivatives, true), gradient);
    }
  }

  INSTANTIATE_TEST_SUITE_P(Grids, FreeFormJacobianCases,
                           ::testing::Values(Case{"TurnedAboutThreeAxes", Shape::TurnedAboutThreeAxes},
                                             Case{"TurnedPast45Degrees", Shape::TurnedPast45Degrees},
                                             Case{"Planar", Shape::Planar},
                                             Case{"PartlyOutside", Shape::PartlyOutside},
                                             Case{"ShearedPixels", Shape::ShearedPixels},
                                             Case{"FinerThanPixels", Shape::FinerThanPixels},
                                             Case{"Aligned", Shape::Aligned}),
                           [](auto const& info) { return info.param.name; });
} // namespace FreeFormJacobianTestFile
