// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/DataHashAlgorithm.h"

#include "TarvonixCore/Hashing.h"
#include "TarvonixLib/data/Mesh.h"
#include "TarvonixLib/data/PointCloud.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    /// Appends a value to the header bytes in little-endian order, so that the hash is the same everywhere.
    template <typename T>
    void appendLittleEndian(std::vector<std::uint8_t>& bytes, T value)
    {
      std::array<std::uint8_t, sizeof(T)> raw{};
      std::memcpy(raw.data(), &value, sizeof(T));
      if constexpr (std::endian::native == std::endian::big)
        std::reverse(raw.begin(), raw.end());
      bytes.insert(bytes.end(), raw.begin(), raw.end());
    }

    /// The bytes of a point set: a tag of its kind (a mesh and a point cloud of the same points differ), the count
    /// and coordinates of its positions, the count and vertex indices of its faces, the count and values of its
    /// labels, each number little-endian.
    std::uint64_t hashPoints(char const (&kind)[5], std::vector<Eigen::Vector3d> const& positions,
                             std::vector<Eigen::Vector3i> const& faces, std::vector<int> const& labels)
    {
      std::vector<std::uint8_t> bytes(kind, kind + 4);
      bytes.reserve(16 + positions.size() * 24 + faces.size() * 12 + labels.size() * 4);
      appendLittleEndian<std::uint64_t>(bytes, positions.size());
      for (Eigen::Vector3d const& p : positions)
        for (int axis = 0; axis < 3; ++axis)
          appendLittleEndian<double>(bytes, p[axis]);
      appendLittleEndian<std::uint64_t>(bytes, faces.size());
      for (Eigen::Vector3i const& f : faces)
        for (int corner = 0; corner < 3; ++corner)
          appendLittleEndian<std::int32_t>(bytes, f[corner]);
      appendLittleEndian<std::uint64_t>(bytes, labels.size());
      for (int label : labels)
        appendLittleEndian<std::int32_t>(bytes, label);
      return Hashing::murmur64(ByteBufferView(bytes.data(), bytes.size()));
    }
  } // namespace

  std::uint64_t DataHashAlgorithm::compute(SharedImageSet const& set)
  {
    // Each part is hashed with the hash so far as its seed: the frames' order matters and no two parts can
    // exchange bytes unnoticed.
    std::vector<std::uint8_t> header;
    appendLittleEndian<std::int32_t>(header, set.size());
    std::uint64_t hash = Hashing::murmur64(ByteBufferView(header.data(), header.size()));
    for (int i = 0; i < set.size(); ++i)
    {
      SharedImage* frame = set.get(i);
      MemImage const* pixels = frame->mem(); // brings a CPU copy up to date when the GPU one is newer
      ImageDescriptor const& d = frame->descriptor();
      header.clear();
      appendLittleEndian<std::int32_t>(header, static_cast<std::int32_t>(d.pixelType));
      appendLittleEndian<std::int32_t>(header, d.width);
      appendLittleEndian<std::int32_t>(header, d.height);
      appendLittleEndian<std::int32_t>(header, d.slices);
      appendLittleEndian<std::int32_t>(header, d.channels);
      for (int axis = 0; axis < 3; ++axis)
        appendLittleEndian<double>(header, d.spacing[axis]);
      hash = Hashing::murmur64(ByteBufferView(header.data(), header.size()), hash);
      if (pixels)
        hash = Hashing::murmur64(ByteBufferView(pixels->data(), d.byteSize()), hash);
    }
    return hash;
  }

  std::uint64_t DataHashAlgorithm::compute(Mesh const& mesh)
  {
    return hashPoints("mesh", mesh.vertices(), mesh.faces(), mesh.vertexLabels());
  }

  std::uint64_t DataHashAlgorithm::compute(PointCloud const& cloud)
  {
    return hashPoints("pnts", cloud.points(), {}, cloud.labels());
  }

  std::uint64_t DataHashAlgorithm::compute(Data const& data)
  {
    if (auto const* set = dynamic_cast<SharedImageSet const*>(&data))
      return compute(*set);
    if (auto const* mesh = dynamic_cast<Mesh const*>(&data))
      return compute(*mesh);
    if (auto const* cloud = dynamic_cast<PointCloud const*>(&data))
      return compute(*cloud);
    return 0;
  }
} // namespace Tarvonix
