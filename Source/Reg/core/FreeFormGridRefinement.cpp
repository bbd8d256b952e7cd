// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/FreeFormGridRefinement.h"

#include "TarvonixLib/deformations/FreeFormDeformation.h"

#include "TarvonixCore/Log.h"

#include <Eigen/Core>

#include <cstddef>

namespace Tarvonix
{
  namespace
  {
    // Doubles the intervals of a cubic B-spline displacement grid along chosen axes while its
    // field over the box stays the same. The control displacements are copied into a zero-padded
    // box, passed through the subdivision rule once per doubled axis and flattened back into a
    // parameter list. The grid itself is written after that list exists, so a refused refinement
    // leaves it untouched. An axis may keep or double its count in one call; a larger factor takes
    // several calls.
    constexpr std::string_view g_gridRefinementCategory = "FreeFormGridRefinement";

    /// Control displacements on a box of points, zero outside it.
    class PointBox
    {
    public:
      explicit PointBox(Eigen::Vector3i const& size)
        : m_size(size)
        , m_values(static_cast<std::size_t>(size.prod()), Eigen::Vector3d::Zero())
      {
      }

      Eigen::Vector3i const& size() const { return m_size; }

      Eigen::Vector3d at(Eigen::Vector3i const& p) const
      {
        if ((p.array() < 0).any() || (p.array() >= m_size.array()).any())
          return Eigen::Vector3d::Zero();
        return m_values[index(p)];
      }

      // Unlike at, this does no range test: p has to lie inside the box.
      Eigen::Vector3d& operator[](Eigen::Vector3i const& p) { return m_values[index(p)]; }

      std::vector<double> flattened() const
      {
        std::vector<double> parameters;
        parameters.reserve(3 * m_values.size());
        for (Eigen::Vector3d const& d : m_values)
          parameters.insert(parameters.end(), {d.x(), d.y(), d.z()});
        return parameters;
      }

    private:
      std::size_t index(Eigen::Vector3i const& p) const
      {
        // x runs fastest, then y, then z. The flattened parameters come out in this same order,
        // three numbers per point.
        return static_cast<std::size_t>(p.x() + m_size.x() * (p.y() + m_size.y() * p.z()));
      }

      Eigen::Vector3i m_size;
      std::vector<Eigen::Vector3d> m_values;
    };

    /// `coarse` with twice its intervals along `axis`: n points (n − 3 intervals) become 2n − 3.
    PointBox refinedAlong(PointBox const& coarse, int axis)
    {
      Eigen::Vector3i size = coarse.size();
      // For example, 4 points (1 interval) become 5 (2 intervals). New points 0, 2 and 4 lie
      // between the old pairs (0, 1), (1, 2) and (2, 3), and new points 1 and 3 lie on old points
      // 1 and 2.
      size[axis] = 2 * size[axis] - 3;
      PointBox fine(size);
      Eigen::Vector3i const step = Eigen::Vector3i::Unit(axis);
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            Eigen::Vector3i const p(x, y, z);
            int const k = p[axis];
            Eigen::Vector3i q = p;
            if (k % 2 == 1)
            {
              // On old point u = (k + 1) / 2.
              q[axis] = (k + 1) / 2;
              // The weights 1/8, 6/8 and 1/8 add up to one, as do the two halves below, so equal
              // displacements stay equal.
              fine[p] = (coarse.at(q - step) + 6.0 * coarse.at(q) + coarse.at(q + step)) / 8.0;
            }
            else
            {
              // Halfway between old points k / 2 and k / 2 + 1.
              q[axis] = k / 2;
              fine[p] = 0.5 * (coarse.at(q) + coarse.at(q + step));
            }
          }
      return fine;
    }
  } // namespace

  bool FreeFormGridRefinement::isExact(Eigen::Vector3i const& from, Eigen::Vector3i const& to, bool planar)
  {
    int const axes = planar ? 2 : 3;
    for (int a = 0; a < axes; ++a)
      if (from[a] < 1 || (to[a] != from[a] && to[a] != 2 * from[a]))
        return false;
    return true;
  }

  std::optional<std::vector<double>> FreeFormGridRefinement::refinedParameters(FreeFormDeformation const& grid,
                                                                               Eigen::Vector3i const& subdivisions)
  {
    bool const planar = grid.dimension() == 2;
    Eigen::Vector3i const& from = grid.subdivisions();
    Eigen::Vector3i const size = grid.gridSize();
    if ((size.array() < 1).any())
    {
      Log::write(Log::Error, g_gridRefinementCategory, "A grid without control points cannot be refined");
      return std::nullopt;
    }
    if (!isExact(from, subdivisions, planar))
    {
      Log::write(Log::Error, g_gridRefinementCategory,
                 "A grid of ({}, {}, {}) intervals does not refine exactly to ({}, {}, {}): each axis keeps its "
                 "intervals or doubles them",
                 from.x(), from.y(), from.z(), subdivisions.x(), subdivisions.y(), subdivisions.z());
      return std::nullopt;
    }

    PointBox points(size);
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
          points[{x, y, z}] = grid.controlPointDisplacement({x, y, z});
    // Each pass works on the result of the one before, while the test compares with the original
    // counts. A box of 4 x 4 x 4 points doubled along x and y goes through 5 x 4 x 4 to 5 x 5 x 4.
    for (int a = 0; a < (planar ? 2 : 3); ++a)
      if (subdivisions[a] == 2 * from[a])
        points = refinedAlong(points, a);
    return points.flattened();
  }

  bool FreeFormGridRefinement::refine(FreeFormDeformation& grid, Eigen::Vector3i const& subdivisions)
  {
    std::optional<std::vector<double>> const parameters = refinedParameters(grid, subdivisions);
    if (!parameters)
      return false;
    // A planar grid keeps the z value it was given, which its layout ignores.
    Eigen::Vector3i kept = subdivisions;
    if (grid.dimension() == 2)
      kept.z() = grid.subdivisions().z();
    // The new parameters are laid out for the new intervals, so the intervals have to change
    // before the parameters are set.
    grid.setSubdivisions(kept, true);
    grid.setParameters(*parameters);
    return true;
  }
} // namespace Tarvonix
