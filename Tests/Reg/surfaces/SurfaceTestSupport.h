// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../../TarvonixLib/MeshTestSupport.h"

#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

namespace Tarvonix::Testing
{
  /// A cubic float volume of `size` voxels of 1 mm, centred on the world origin, bright (100) inside a ball of
  /// `radius` mm with a one-voxel ramp at the surface.
  inline std::unique_ptr<SharedImageSet> makeBallVolume(int size, double radius)
  {
    auto image = std::make_unique<TypedImage<float>>(size, size, size);
    double const centre = 0.5 * (size - 1);
    for (int z = 0; z < size; ++z)
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
          double const r = Eigen::Vector3d(x - centre, y - centre, z - centre).norm();
          image->setValue(static_cast<float>(100.0 * std::clamp(radius - r + 0.5, 0.0, 1.0)), x, y, z);
        }
    return std::make_unique<SharedImageSet>(std::move(image));
  }
} // namespace Tarvonix::Testing
