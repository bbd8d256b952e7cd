// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <Eigen/Core>

namespace Tarvonix::GL
{
  /// Integer region of a texture in texels: `offset` is the first texel, `size` the number of
  /// texels along x, y and slices. A cuboid of zero volume (the default) means the whole texture.
  struct Cuboid
  {
    Eigen::Vector3i offset = Eigen::Vector3i::Zero();
    Eigen::Vector3i size = Eigen::Vector3i::Zero();

    Cuboid() = default;
    Cuboid(Eigen::Vector3i const& offset_, Eigen::Vector3i const& size_)
      : offset(offset_)
      , size(size_)
    {
    }

    /// Whether the cuboid stands for the whole texture.
    bool isEmpty() const { return size.x() <= 0 || size.y() <= 0 || size.z() <= 0; }

    /// The region this cuboid selects in a texture of the given size: the whole texture when
    /// empty, itself otherwise.
    Cuboid resolved(Eigen::Vector3i const& textureSize) const
    {
      return isEmpty() ? Cuboid(Eigen::Vector3i::Zero(), textureSize) : *this;
    }

    /// Whether the cuboid lies inside a texture of the given size (an empty one always does).
    bool fitsInto(Eigen::Vector3i const& textureSize) const
    {
      if (isEmpty())
        return true;
      return (offset.array() >= 0).all() && ((offset + size).array() <= textureSize.array()).all();
    }

    bool operator==(Cuboid const& other) const { return offset == other.offset && size == other.size; }
  };
} // namespace Tarvonix::GL
