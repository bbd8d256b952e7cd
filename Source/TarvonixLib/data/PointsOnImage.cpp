// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/PointsOnImage.h"

#include "TarvonixLib/data/SharedImageSet.h"

#include <Eigen/LU>

#include <utility>

namespace Tarvonix
{
  // Keeps points in the coordinates of an image set and converts them on the way in and out with
  // the set's current matrix, so a later pose change moves their world positions. The list is
  // changed before its signal is emitted.
  PointsOnImage::PointsOnImage(SharedImageSet* image, Points points)
    : m_image(image)
    , m_points(std::move(points))
  {
  }

  Eigen::Vector3d PointsOnImage::worldPoint(int i) const
  {
    // A bad index throws std::out_of_range here, also a negative one, which becomes huge in the
    // cast.
    Eigen::Vector3d const& point = m_points.at(static_cast<std::size_t>(i));
    if (!m_image)
      return point;
    // The set's matrix maps world to image coordinates.
    return (m_image->matrix().inverse() * point.homogeneous()).head<3>();
  }

  Eigen::Vector3d PointsOnImage::toImage(Eigen::Vector3d const& world) const
  {
    return m_image ? Eigen::Vector3d((m_image->matrix() * world.homogeneous()).head<3>()) : world;
  }

  void PointsOnImage::addWorldPoint(Eigen::Vector3d const& world)
  {
    m_points.push_back(toImage(world));
    signalPointsAdded.emitSignal(size() - 1, 1);
  }

  void PointsOnImage::setWorldPoint(int i, Eigen::Vector3d const& world)
  {
    if (i < 0 || i >= size())
      return;
    m_points[static_cast<std::size_t>(i)] = toImage(world);
    signalPointsChanged.emitSignal(i, 1);
  }

  void PointsOnImage::removeAllPoints()
  {
    // Taken before clearing, because the signal reports how many points went.
    int const count = size();
    if (count == 0)
      return;
    m_points.clear();
    signalPointsRemoved.emitSignal(0, count);
  }
} // namespace Tarvonix
