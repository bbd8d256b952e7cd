// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <cstdint>

namespace Tarvonix
{
  class Data;
  class Mesh;
  class PointCloud;
  class SharedImageSet;

  /// A 64-bit content hash of an image set, a mesh or a point cloud, by which the same data can be recognised after
  /// they were closed and read again, under another name or from another file. Built on `Hashing::murmur64` over
  /// bytes in a defined (little-endian) order, so it is the same on every machine and may be stored. It never
  /// covers the pose, the name or anything else that a user changes without changing the content.
  class TARVONIX_LIB_EXPORT DataHashAlgorithm
  {
  public:
    /// Frame by frame: the pixel type, the size, the channel count, the spacing and the pixel bytes.
    static std::uint64_t compute(SharedImageSet const& set);
    /// The vertex positions (the mesh's own coordinates), the faces and the vertex labels.
    static std::uint64_t compute(Mesh const& mesh);
    /// The point positions (the cloud's own coordinates) and the labels.
    static std::uint64_t compute(PointCloud const& cloud);
    /// The hash of an image set, a mesh or a point cloud; 0, which no content gives in practice, for other data.
    static std::uint64_t compute(Data const& data);
  };
} // namespace Tarvonix
