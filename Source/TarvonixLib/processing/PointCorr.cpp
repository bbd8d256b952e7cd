// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/PointCorr.h"

#include "TarvonixLib/data/SharedImageSet.h"

#include <algorithm>
#include <numeric>

namespace Tarvonix
{
  // Keeps two parallel lists of points, pair i being entry i of both, and measures how far apart
  // the pairs lie in world space. `addPair` converts through `toLocal` on the way in and the world
  // getters through `toWorld` on the way out, each with the pose of that moment, so the distances
  // of attached points change with a pose although the stored points do not. `distances` feeds
  // both `meanDistance` and `evaluateError`.
  PointCorr::PointCorr(SharedImageSet const* fixed, SharedImageSet const* moving, bool attachToImages)
    : m_fixedSet(fixed)
    , m_movingSet(moving)
    , m_attached(attachToImages)
  {
  }

  PointCorr::~PointCorr() = default;

  Eigen::Vector3d PointCorr::toWorld(SharedImageSet const* set, Eigen::Vector3d const& point) const
  {
    if (!m_attached || !set)
      return point;
    // The appended 1 lets the translation count. `head<3>` drops the fourth coordinate without
    // dividing by it, which fits rigid and other affine matrices.
    return (set->matrixToWorld() * point.homogeneous()).head<3>();
  }

  Eigen::Vector3d PointCorr::toLocal(SharedImageSet const* set, Eigen::Vector3d const& point) const
  {
    if (!m_attached || !set)
      return point;
    return (set->matrix() * point.homogeneous()).head<3>();
  }

  void PointCorr::addPair(Eigen::Vector3d const& fixedWorld, Eigen::Vector3d const& movingWorld)
  {
    m_fixed.push_back(toLocal(m_fixedSet, fixedWorld));
    m_moving.push_back(toLocal(m_movingSet, movingWorld));
  }

  void PointCorr::setLocalPoints(std::vector<Eigen::Vector3d> fixedPoints, std::vector<Eigen::Vector3d> movingPoints)
  {
    // Both lists must stay equally long, since `size` reads only the fixed one: 5 fixed and 3
    // moving points leave 3 pairs.
    std::size_t const n = std::min(fixedPoints.size(), movingPoints.size());
    fixedPoints.resize(n);
    movingPoints.resize(n);
    m_fixed = std::move(fixedPoints);
    m_moving = std::move(movingPoints);
  }

  void PointCorr::clear()
  {
    m_fixed.clear();
    m_moving.clear();
  }

  Eigen::Vector3d PointCorr::fixedWorld(int i) const
  {
    // `at` throws for an index out of range; a negative i turns into a huge one in the cast and
    // throws as well.
    return toWorld(m_fixedSet, m_fixed.at(static_cast<std::size_t>(i)));
  }

  Eigen::Vector3d PointCorr::movingWorld(int i) const
  {
    return toWorld(m_movingSet, m_moving.at(static_cast<std::size_t>(i)));
  }

  std::vector<double> PointCorr::distances() const
  {
    std::vector<double> result;
    result.reserve(m_fixed.size());
    for (int i = 0; i < size(); ++i)
      result.push_back((fixedWorld(i) - movingWorld(i)).norm());
    return result;
  }

  double PointCorr::meanDistance() const
  {
    std::vector<double> const d = distances();
    return d.empty() ? 0.0 : std::accumulate(d.begin(), d.end(), 0.0) / static_cast<double>(d.size());
  }

  void PointCorr::evaluateError(std::vector<double>& errors)
  {
    std::vector<double> const d = distances();
    // The largest element of an empty list is its end iterator, which must not be dereferenced.
    double const largest = d.empty() ? 0.0 : *std::max_element(d.begin(), d.end());
    // Replaces whatever the caller's list held: distances 1, 2 and 6 give {3, 6}.
    errors = {meanDistance(), largest};
  }
} // namespace Tarvonix
