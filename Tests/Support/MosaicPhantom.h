// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "RegistrationPhantom.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace Tarvonix::Testing
{
  /// A mosaic of overlapping tiles cut from one smooth scene (a slice, or a block, of the registration phantom with
  /// some texture), row by row, for grid registration tests and benchmarks. Every tile but the first is given a
  /// pose that is off by a known rigid error; the truth is the pose it was cut under.
  class MosaicPhantom
  {
  public:
    struct Layout
    {
      int columns = 3;
      int rows = 3;
      int tileSize = 40;    ///< pixels (1 mm) along each axis of a tile
      int overlap = 10;     ///< pixels shared by neighbouring tiles
      int slices = 1;       ///< 1 for 2-D tiles; otherwise the depth of 3-D tiles (centred on the scene)
      double shiftMm = 2.5; ///< the largest translation error
      double degrees = 1.5; ///< the largest rotation error
    };

    explicit MosaicPhantom(Layout const& layout)
      : m_layout(layout)
      , m_phantom(Eigen::Vector3d(extent(layout.columns), extent(layout.rows), std::max(layout.slices, 40)))
    {
    }

    int tiles() const { return m_layout.columns * m_layout.rows; }

    /// The world → image matrix under which tile k was cut: a translation to the tile's centre in the scene.
    Eigen::Matrix4d truth(int k) const
    {
      Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
      toWorld.block<3, 1>(0, 3) = centre(k);
      return toWorld.inverse();
    }

    /// The pose tile k carries: the truth moved by a rigid error that differs from tile to tile (none for tile 0).
    Eigen::Matrix4d perturbed(int k) const
    {
      if (k == 0)
        return truth(k);
      double const a = std::sin(1.7 * k + 0.3);
      double const b = std::cos(2.3 * k + 0.1);
      Eigen::Affine3d error =
          Eigen::Translation3d(m_layout.shiftMm * a, m_layout.shiftMm * b,
                               m_layout.slices > 1 ? 0.5 * m_layout.shiftMm * a * b : 0.0) *
          Eigen::AngleAxisd(m_layout.degrees * (k % 2 ? b : -a) * M_PI / 180.0, Eigen::Vector3d::UnitZ());
      return error.matrix() * truth(k);
    }

    /// The scene at a world position: the phantom's structures on a textured background, in [0, 1].
    double scene(Eigen::Vector3d const& world) const
    {
      double const texture = 0.12 * std::sin(0.31 * world.x() + 0.7 * std::cos(0.05 * world.y())) *
                                 std::cos(0.23 * world.y() - 0.29 * world.z()) +
                             0.06 * std::sin(0.17 * (world.x() + world.y())) +
                             0.08 * std::sin(0.37 * world.z() + 0.13 * world.x());
      return std::clamp(0.25 + 0.6 * m_phantom(world) + texture, 0.0, 1.0);
    }

    /// The tiles as one set, frame k being tile k with its perturbed pose; `blank` tiles are all zero.
    std::unique_ptr<SharedImageSet> grid(std::vector<int> const& blank = {}) const
    {
      auto set = std::make_unique<SharedImageSet>();
      for (int k = 0; k < tiles(); ++k)
      {
        bool const isBlank = std::find(blank.begin(), blank.end(), k) != blank.end();
        auto tile = std::make_shared<SharedImage>(sampleTile(k, isBlank));
        tile->setMatrix(perturbed(k));
        set->add(tile);
      }
      return set;
    }

    /// Rotation (degrees) and translation (mm, of the tile centre in the world) between a found pose of tile k
    /// and its truth.
    struct Error
    {
      double degrees;
      double mm;
    };
    Error error(int k, Eigen::Matrix4d const& found) const
    {
      Eigen::Matrix4d const t = truth(k);
      Eigen::Matrix3d const relative = found.topLeftCorner<3, 3>() * t.topLeftCorner<3, 3>().transpose();
      double const degrees = std::acos(std::clamp(0.5 * (relative.trace() - 1.0), -1.0, 1.0)) * 180.0 / M_PI;
      double const mm = (found.inverse().block<3, 1>(0, 3) - t.inverse().block<3, 1>(0, 3)).norm();
      return {degrees, mm};
    }

  private:
    double extent(int count) const { return count * m_layout.tileSize - (count - 1) * m_layout.overlap; }

    Eigen::Vector3d centre(int k) const
    {
      int const column = k % m_layout.columns;
      int const row = k / m_layout.columns;
      double const step = m_layout.tileSize - m_layout.overlap;
      // Tiles centred on the scene's origin.
      return Eigen::Vector3d((column - 0.5 * (m_layout.columns - 1)) * step, (row - 0.5 * (m_layout.rows - 1)) * step,
                             0.0);
    }

    std::unique_ptr<TypedImage<float>> sampleTile(int k, bool blank) const
    {
      int const size = m_layout.tileSize;
      auto image = TypedImage<float>::create(size, size, m_layout.slices, 1);
      image->setSpacing(Eigen::Vector3d::Ones(), true);
      Eigen::Matrix4d const pixelToWorld = truth(k).inverse() * image->descriptor().pixelToImageMatrix();
      float* values = image->pointer();
      for (int z = 0; z < m_layout.slices; ++z)
        for (int y = 0; y < size; ++y)
          for (int x = 0; x < size; ++x)
          {
            Eigen::Vector3d const world = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
            *values++ = blank ? 0.0f : static_cast<float>(scene(world));
          }
      return image;
    }

    Layout m_layout;
    RegistrationPhantom m_phantom;
  };
} // namespace Tarvonix::Testing
