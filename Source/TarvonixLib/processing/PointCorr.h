// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/optimization/ErrorFunction.h"

#include <Eigen/Dense>

#include <vector>

namespace Tarvonix
{
  class SharedImageSet;

  /// Pairs of corresponding points on a fixed and a moving image set, and how far apart they are: the error that
  /// an optimiser reports beside the cost of a registration (as its point correspondences, see
  /// `Optimizer::setPointCorrespondences`).
  ///
  /// Attached points (the usual case) are kept in the coordinates of their image set (millimetres, origin at the
  /// image centre), so they follow the set's pose: moving the moving set moves its points with it. Detached points
  /// are world positions that no pose changes. Points are given and returned in world coordinates either way.
  ///
  /// The sets are not owned and must outlive the object; a missing set leaves its points where they are in world.
  class TARVONIX_LIB_EXPORT PointCorr : public ErrorFunction
  {
  public:
    PointCorr(SharedImageSet const* fixed, SharedImageSet const* moving, bool attachToImages);
    ~PointCorr() override;

    bool isAttachedToImages() const { return m_attached; }

    /// Adds a pair, both points in world coordinates at the sets' current poses.
    void addPair(Eigen::Vector3d const& fixedWorld, Eigen::Vector3d const& movingWorld);
    /// Replaces all pairs by points in the sets' own coordinates (world coordinates when detached); the longer
    /// list is cut to the length of the shorter one.
    void setLocalPoints(std::vector<Eigen::Vector3d> fixedPoints, std::vector<Eigen::Vector3d> movingPoints);
    void clear();

    int size() const { return static_cast<int>(m_fixed.size()); }
    /// The points in the sets' own coordinates (world coordinates when detached).
    std::vector<Eigen::Vector3d> const& fixedLocalPoints() const { return m_fixed; }
    std::vector<Eigen::Vector3d> const& movingLocalPoints() const { return m_moving; }
    /// Point i in world coordinates at the sets' current poses.
    Eigen::Vector3d fixedWorld(int i) const;
    Eigen::Vector3d movingWorld(int i) const;

    /// The world distance of each pair at the current poses, in millimetres.
    std::vector<double> distances() const;
    /// Mean of `distances`; 0 without pairs.
    double meanDistance() const;

    /// Two values: the mean and the largest distance of the pairs (both 0 without pairs).
    void evaluateError(std::vector<double>& errors) override;

  private:
    Eigen::Vector3d toWorld(SharedImageSet const* set, Eigen::Vector3d const& point) const;
    Eigen::Vector3d toLocal(SharedImageSet const* set, Eigen::Vector3d const& point) const;

    SharedImageSet const* m_fixedSet;
    SharedImageSet const* m_movingSet;
    bool m_attached;
    std::vector<Eigen::Vector3d> m_fixed;
    std::vector<Eigen::Vector3d> m_moving;
  };
} // namespace Tarvonix
