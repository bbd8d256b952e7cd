// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Tarvonix::Testing
{
  /// A one-channel image of the given size whose stored values are `values` in storage order (x fastest).
  inline std::unique_ptr<MemImage> imageOf(PixelType type, Eigen::Vector3i const& size,
                                           std::vector<double> const& values,
                                           Eigen::Vector3d const& spacing = Eigen::Vector3d::Ones(), int channels = 1)
  {
    ImageDescriptor d(type, size[0], size[1], size[2], channels);
    d.setSpacing(spacing, true);
    std::unique_ptr<MemImage> image = MemImage::create(d);
    for (std::size_t i = 0; i < values.size() && i < d.numberOfElements(); ++i)
    {
      int const c = static_cast<int>(i % static_cast<std::size_t>(channels));
      std::size_t const pixel = i / static_cast<std::size_t>(channels);
      int const x = static_cast<int>(pixel % static_cast<std::size_t>(size[0]));
      int const y = static_cast<int>(pixel / static_cast<std::size_t>(size[0]) % static_cast<std::size_t>(size[1]));
      int const z = static_cast<int>(pixel / (static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1])));
      image->setValueDouble(values[i], x, y, z, c);
    }
    return image;
  }

  /// All stored values of an image in storage order.
  inline std::vector<double> valuesOf(MemImage const& image)
  {
    std::vector<double> values(image.descriptor().numberOfElements());
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = image.valueDouble(i);
    return values;
  }

  /// A set holding one frame made of `image`.
  inline std::unique_ptr<SharedImageSet> setOf(std::unique_ptr<MemImage> image)
  {
    return std::make_unique<SharedImageSet>(std::move(image));
  }

  /// Runs `algorithm`, expects it to succeed and hands over the first image set of its output (null if none).
  inline std::unique_ptr<SharedImageSet> computedSet(Algorithm& algorithm)
  {
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    return algorithm.takeOutput().extractFirstImage();
  }

  /// A translation as a 4 × 4 matrix.
  inline Eigen::Matrix4d translation(Eigen::Vector3d const& t)
  {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 3) = t;
    return m;
  }
} // namespace Tarvonix::Testing
