// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Signal.h"

#include <Eigen/Core>

#include <vector>

namespace Tarvonix
{
  class SharedImageSet;

  /// A list of points together with the image set whose coordinates they are given in, so that they move with the
  /// set. Without a set the coordinates are world coordinates. Changes are announced with the index of the first
  /// point concerned and the number of points.
  class TARVONIX_LIB_EXPORT PointsOnImage
  {
  public:
    using Points = std::vector<Eigen::Vector3d>;

    explicit PointsOnImage(SharedImageSet* image, Points points = {});

    SharedImageSet* image() const { return m_image; }
    Points const& points() const { return m_points; }
    bool empty() const { return m_points.empty(); }
    int size() const { return static_cast<int>(m_points.size()); }

    /// Point i in world coordinates, through the set's current pose.
    Eigen::Vector3d worldPoint(int i) const;
    /// Appends a point given in world coordinates.
    void addWorldPoint(Eigen::Vector3d const& world);
    /// Moves point i to a world position; ignored for a bad index.
    void setWorldPoint(int i, Eigen::Vector3d const& world);
    void removeAllPoints();

    /// (first, count) of appended points.
    SignalImpl<int, int> signalPointsAdded;
    /// (first, count) of moved points.
    SignalImpl<int, int> signalPointsChanged;
    /// (first, count) of removed points, emitted after they are gone.
    SignalImpl<int, int> signalPointsRemoved;

  private:
    Eigen::Vector3d toImage(Eigen::Vector3d const& world) const;

    SharedImageSet* m_image; // not owned
    Points m_points;
  };
} // namespace Tarvonix
