// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "RegistrationPhantom.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace Tarvonix::Testing
{
  /// Renders the phantom as a reflectivity-like ultrasound image on a grid of `size` voxels of `spacingMm` (identity
  /// matrix), whose voxel at image position p shows the tissue at `imageToPhantom(p)`: echoes at tissue boundaries
  /// (the gradient magnitude) over a weaker tissue brightness, with a smooth tissue texture that a CT does not show,
  /// inside a fan whose apex lies above the first row; zero outside the fan. LC2 relates such an image to the
  /// phantom's values and gradient magnitude, as it relates ultrasound to CT.
  template <class Map>
  std::unique_ptr<SharedImage> ultrasoundLike(RegistrationPhantom const& phantom, Eigen::Vector3i const& size,
                                              Eigen::Vector3d const& spacingMm, Map const& imageToPhantom)
  {
    auto image = TypedImage<float>::create(size.x(), size.y(), size.z(), 1);
    image->setSpacing(spacingMm, true);
    Eigen::Matrix4d const pixelToImage = image->descriptor().pixelToImageMatrix();
    double const halfHeightMm = 0.5 * size.y() * spacingMm.y();
    Eigen::Vector3d const apex(0.0, -halfHeightMm - 12.0, 0.0);
    double const openingCosine = std::cos(38.0 * std::numbers::pi / 180.0);
    float* values = image->pointer();
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
        {
          Eigen::Vector3d const position = (pixelToImage * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
          Eigen::Vector3d const beam = position - apex;
          bool const insideFan = beam.y() > openingCosine * beam.norm() && beam.norm() > 16.0;
          if (!insideFan)
          {
            *values++ = 0.0f;
            continue;
          }
          Eigen::Vector3d const w = imageToPhantom(position);
          // Central differences over one millimetre: the phantom's edges are a few millimetres wide.
          Eigen::Vector3d gradient;
          for (int axis = 0; axis < 3; ++axis)
          {
            Eigen::Vector3d const step = 0.5 * Eigen::Vector3d::Unit(axis);
            gradient[axis] = phantom(w + step) - phantom(w - step);
          }
          double const texture = 0.04 * std::sin(0.35 * w.x() + 0.2 * w.z()) * std::cos(0.3 * w.y());
          double const echo = 0.25 * phantom(w) + 4.0 * gradient.norm() + texture;
          // A floor above zero inside the fan, so that only the outside is masked as "no data".
          *values++ = static_cast<float>(10.0 + 100.0 * std::max(echo, 0.0));
        }
    return std::make_unique<SharedImage>(std::move(image));
  }
} // namespace Tarvonix::Testing
