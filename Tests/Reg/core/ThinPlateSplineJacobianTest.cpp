// SPDX-License-Identifier: Apache-2.0
// The thin-plate spline's side of the analytic gradient: the displacements it gives per row must be the spline's
// own, and its gradient the exact chain through them, for point sets of every shape the spline accepts (a lattice,
// a single point, points in one plane, scattered points) on pixel grids along and across the world axes.
#include "Reg/core/ThinPlateSplineJacobian.h"

#include "TarvonixLib/deformations/GlTPSDeformation.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace Tarvonix;

namespace ThinPlateSplineJacobianTestFile
{
  namespace
  {
    // Both tests walk the same list of cases, so a point layout added there is checked for
    // displacements and gradient alike.
    struct SplineCase
    {
      std::string name;
      std::vector<Eigen::Vector3d> points;
      FixedPixelGrid grid;
    };

    // The turn is about the oblique axis (1, 2, 3), so a grid turned by 25 degrees has no axis
    // left parallel to a world axis, while 0 degrees gives the identity and a grid along them.
    FixedPixelGrid gridOf(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing, double turnDegrees)
    {
      FixedPixelGrid grid;
      grid.size = size;
      Eigen::Matrix3d const turn =
          Eigen::AngleAxisd(turnDegrees * EIGEN_PI / 180.0, Eigen::Vector3d(1.0, 2.0, 3.0).normalized())
              .toRotationMatrix();
      // Column i is the world step of one pixel along grid axis i. The spacing has to be applied
      // before the turn; the other order would scale along the world axes and skew a turned grid.
      grid.pixelToWorld.topLeftCorner<3, 3>() = turn * spacing.asDiagonal();
      grid.pixelToWorld.topRightCorner<3, 1>() = Eigen::Vector3d(-7.0, 3.5, 11.0);
      return grid;
    }

    std::vector<SplineCase> cases()
    {
      // 27 points at x = -4, 5, 14, y = 6, 14, 22 and z = 13, 20, 27. The grid along the axes
      // spans x from -7 to 11, so it has pixels both between the points and outside them.
      std::vector<Eigen::Vector3d> lattice;
      for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
          for (int i = 0; i < 3; ++i)
            lattice.emplace_back(-4.0 + 9.0 * i, 6.0 + 8.0 * j, 13.0 + 7.0 * k);
      // z grows by 5 per point, from 9 to 49, so no two points coincide however the sines in x and
      // y fall.
      std::vector<Eigen::Vector3d> scattered;
      for (int i = 0; i < 9; ++i)
        scattered.emplace_back(10.0 * std::sin(1.3 * i), 12.0 * std::cos(0.7 * i) + 8.0, 5.0 * i + 9.0);
      // All five points share z = 15, so they cannot determine a slope along z. The single slice
      // they are paired with lies at z = 11, parallel to their plane but not in it.
      std::vector<Eigen::Vector3d> const planar = {{0, 5, 15}, {12, 5, 15}, {0, 20, 15}, {12, 20, 15}, {6, 12, 15}};
      FixedPixelGrid const along = gridOf({13, 7, 5}, {1.5, 2.0, 3.0}, 0.0);
      FixedPixelGrid const across = gridOf({11, 6, 4}, {2.0, 2.5, 3.5}, 25.0);
      FixedPixelGrid const planarGrid = gridOf({17, 9, 1}, {1.25, 2.0, 1.0}, 0.0);
      return {
          {"lattice, grid along the axes", lattice, along},
          {"lattice, grid turned", lattice, across},
          {"scattered points, grid turned", scattered, across},
          {"points in one plane, planar grid", planar, planarGrid},
          {"one point", {Eigen::Vector3d(3.0, 9.0, 17.0)}, along},
      };
    }

    // Fixed values within ±2.5 that vary in sign and size, so runs repeat exactly; the phase gives
    // each test its own set.
    std::vector<double> someParameters(std::size_t count, double phase)
    {
      std::vector<double> parameters(count);
      for (std::size_t i = 0; i < count; ++i)
        parameters[i] = 2.5 * std::sin(1.7 * static_cast<double>(i) + phase);
      return parameters;
    }

    /// Every row's displacements, the rows taken by two threads in turn.
    std::vector<Eigen::Vector3d> allDisplacements(ThinPlateSplineJacobian& jacobian, FixedPixelGrid const& grid)
    {
      std::vector<Eigen::Vector3d> field(static_cast<std::size_t>(grid.size.prod()));
      for (int z = 0; z < grid.size.z(); ++z)
        for (int y = 0; y < grid.size.y(); ++y)
        {
          // Rows count y first, then z, and pixels x first: with 13 × 7 pixels per slice, y = 3
          // and z = 2 give row 17, thread index 1 and offset 17 · 13 = 221. The calls run one
          // after another; only the index alternates, and it must stay below the 2 passed to the
          // constructor.
          std::size_t const row = static_cast<std::size_t>(y + grid.size.y() * z);
          jacobian.rowDisplacements(y, z, static_cast<int>(row % 2),
                                    field.data() + row * static_cast<std::size_t>(grid.size.x()));
        }
      return field;
    }
  } // namespace

  TEST(ThinPlateSplineJacobian, RowDisplacementsAreTheSplinesOwn)
  {
    for (SplineCase const& c : cases())
    {
      SCOPED_TRACE(c.name);
      GlTPSDeformation spline;
      spline.setControlPoints(c.points);
      std::vector<double> const parameters = someParameters(3 * c.points.size(), 0.3);
      spline.setParameters(parameters);
      ThinPlateSplineJacobian jacobian(spline, c.grid, 2);
      // setParameters takes a bare pointer without a length, so differing counts must end the test
      // before any values are read through it.
      ASSERT_EQ(jacobian.numberOfParameters(), spline.numberOfParameters());
      jacobian.setParameters(parameters.data());
      std::vector<Eigen::Vector3d> const field = allDisplacements(jacobian, c.grid);

      double largest = 0.0;
      double error = 0.0;
      // Advances with x innermost, the order in which allDisplacements lays out the field.
      std::size_t index = 0;
      for (int z = 0; z < c.grid.size.z(); ++z)
        for (int y = 0; y < c.grid.size.y(); ++y)
          for (int x = 0; x < c.grid.size.x(); ++x, ++index)
          {
            Eigen::Vector3d const expected = spline.displacement(c.grid.world(x, y, z));
            largest = std::max(largest, expected.norm());
            error = std::max(error, (field[index] - expected).norm());
          }
      // The error bound is relative to the largest displacement, so a spline that barely moved
      // would make the comparison say little.
      EXPECT_GT(largest, 1.0) << "the parameters move the pixels";
      EXPECT_LT(error, 1e-10 * largest);
    }
  }

  TEST(ThinPlateSplineJacobian, GradientIsTheDerivativeChainedThroughEveryParameter)
  {
    // With derivatives u per pixel, ∂/∂v_j Σ u · d = Σ u · d_j, where d_j is the field of the unit vector e_j (the
    // displacement is linear in the parameters); pixels with u = 0 stand for those outside the overlap.
    for (SplineCase const& c : cases())
    {
      SCOPED_TRACE(c.name);
      GlTPSDeformation spline;
      spline.setControlPoints(c.points);
      ThinPlateSplineJacobian jacobian(spline, c.grid, 2);
      int const n = jacobian.numberOfParameters();
      std::size_t const pixels = static_cast<std::size_t>(c.grid.size.prod());
      std::vector<Eigen::Vector3d> u(pixels);
      // Pixels 3, 10, 17 and so on are zero. No grid width here is a multiple of 7, so the zeros
      // shift from row to row instead of forming columns.
      for (std::size_t p = 0; p < pixels; ++p)
        u[p] = p % 7 == 3 ? Eigen::Vector3d::Zero()
                          : Eigen::Vector3d(std::sin(0.37 * p), std::cos(0.21 * p), std::sin(0.13 * p + 1.0));

      std::vector<double> const start = someParameters(static_cast<std::size_t>(n), 1.1);
      // As the displacement is linear in the parameters, the gradient must not depend on these
      // values; non-zero ones would expose a dependence.
      jacobian.setParameters(start.data());
      DisplacementJacobian::RowBlocks const blocks{c.grid.rows()};
      jacobian.beginGradient();
      for (int block = 0; block < blocks.count(); ++block)
        for (int row = blocks.begin(block); row < blocks.end(block); ++row)
          jacobian.accumulateRow(row % c.grid.size.y(), row / c.grid.size.y(), block,
                                 u.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(c.grid.size.x()));
      std::vector<double> gradient(static_cast<std::size_t>(n));
      jacobian.finishGradient(gradient.data());

      double largest = 0.0;
      double error = 0.0;
      // Setting one parameter to 1 at a time yields d_j itself, so the reference needs no finite
      // differences and has no step error, at the price of a whole field per parameter.
      for (int j = 0; j < n; ++j)
      {
        std::vector<double> unit(static_cast<std::size_t>(n), 0.0);
        unit[static_cast<std::size_t>(j)] = 1.0;
        jacobian.setParameters(unit.data());
        std::vector<Eigen::Vector3d> const field = allDisplacements(jacobian, c.grid);
        double expected = 0.0;
        for (std::size_t p = 0; p < pixels; ++p)
          expected += u[p].dot(field[p]);
        largest = std::max(largest, std::abs(expected));
        // Every component is held to the scale of the largest one, since a component near zero has
        // no useful relative error.
        error = std::max(error, std::abs(gradient[static_cast<std::size_t>(j)] - expected));
      }
      EXPECT_GT(largest, 1.0);
      EXPECT_LT(error, 1e-9 * largest);
    }
  }
} // namespace ThinPlateSplineJacobianTestFile
