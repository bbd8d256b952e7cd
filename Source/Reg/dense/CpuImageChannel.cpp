// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/CpuImageChannel.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/MemImage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    /// A double beyond the float range has no float: it reads as infinite (and so lies outside the image), as a GPU
    /// texture holds it. The registrations scale such images into range first (`DenseInputCheck`).
    float asFloat(double value)
    {
      // Converting a double outside the float range is undefined in C++, so both tests precede the
      // cast: 1e39 becomes infinity. NaN fails both comparisons and stays NaN through the cast.
      constexpr double largest = std::numeric_limits<float>::max();
      if (value > largest)
        return std::numeric_limits<float>::infinity();
      if (value < -largest)
        return -std::numeric_limits<float>::infinity();
      return static_cast<float>(value);
    }
  } // namespace

  std::optional<CpuImageChannel> CpuImageChannel::read(SharedImage const& image)
  {
    MemImage const* mem = image.mem();
    if (!mem)
      return std::nullopt;
    ImageDescriptor const& d = mem->descriptor();
    CpuImageChannel channel;
    channel.size = d.size().cwiseMax(1);
    channel.is3D = d.slices > 1;
    channel.worldToPixel = image.worldToPixelMatrix();
    channel.pixelToWorld = image.pixelToWorldMatrix();
    // Transposing inverts this 3x3 block only while it is orthonormal, so the result turns
    // directions without scaling them. Spacing is therefore applied separately wherever gradients
    // are built.
    channel.axesToWorld = image.matrix().topLeftCorner<3, 3>().transpose();
    channel.spacing = d.spacing;
    std::size_t const count = static_cast<std::size_t>(channel.size.prod());
    channel.values.resize(count);
    // Channels are interleaved, so channel 0 of voxel 5 in a three-channel image is element 15.
    std::size_t const stride = static_cast<std::size_t>(std::max(1, d.channels));
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(static_cast <long long>(count)))
    for (std::size_t i = 0; i < count; ++i)
      channel.values[i] = asFloat(d.storedToOriginal(mem->valueDouble(i * stride)));
    return channel;
  }

  bool CpuImageChannel::readInside(Eigen::Vector3f const& p, float& value) const
  {
    // NaN would pass through the clamp below into an undefined int conversion. The test covers z
    // as well, so a 2-D image also needs a finite z.
    if (!p.allFinite())
      return false;
    // A diverging field puts positions beyond any int; converting those is undefined. Every position below −1 or
    // beyond n reads outside as −1 and n do, and the bounds leave positions in between as they are.
    auto const truncated = [](float position, int n)
    { return static_cast<int>(std::clamp(position, -1.0f, float(n))); };
    // Truncation takes -0.3 to voxel 0 with a fraction of -0.3, so the weights become 1.3 and
    // -0.3: voxels of 10 and 20 give 7. Positions at or below -1 yield index -1 and are rejected.
    int const ix = truncated(p.x(), size.x());
    int const iy = truncated(p.y(), size.y());
    float const fx = p.x() - float(ix);
    float const fy = p.y() - float(iy);
    // The last voxel counts only when hit exactly: with 10 voxels, 9.0 can be read and 9.1 cannot.
    // A false return leaves `value` unchanged.
    if (ix < 0 || iy < 0 || ix >= size.x() || iy >= size.y() || (ix == size.x() - 1 && fx != 0.0f) ||
        (iy == size.y() - 1 && fy != 0.0f))
      return false;
    // On the last voxel the fraction is 0, so the missing neighbour carries no weight. The 0 put
    // in its place avoids an index past the row or slice.
    bool const lastX = ix == size.x() - 1;
    bool const lastY = iy == size.y() - 1;
    auto const plane = [&](int z)
    {
      float const q00 = at(ix, iy, z);
      float const q10 = lastX ? 0.0f : at(ix + 1, iy, z);
      float const q01 = lastY ? 0.0f : at(ix, iy + 1, z);
      float const q11 = lastX || lastY ? 0.0f : at(ix + 1, iy + 1, z);
      return ((1.0f - fx) * q00 + fx * q10) * (1.0f - fy) + fy * ((1.0f - fx) * q01 + fx * q11);
    };
    if (!is3D)
    {
      value = plane(0);
      return true;
    }
    // z follows the same rules as x and y, and `plane(iz + 1)` is evaluated only where a next
    // slice exists.
    int const iz = truncated(p.z(), size.z());
    float const fz = p.z() - float(iz);
    if (iz < 0 || iz >= size.z() || (iz == size.z() - 1 && fz != 0.0f))
      return false;
    bool const lastZ = iz == size.z() - 1;
    value = (1.0f - fz) * plane(iz) + fz * (lastZ ? 0.0f : plane(iz + 1));
    return true;
  }

  CpuDisplacementField CpuImageChannel::worldGradient() const
  {
    CpuDisplacementField gradient(size, worldToPixel, !is3D);
    Eigen::Matrix3f const toWorld = axesToWorld.cast<float>();
    CpuDisplacementField::forEachRow(size,
                                     [&](int y, int z)
                                     {
                                       for (int x = 0; x < size.x(); ++x)
                                       {
                                         Eigen::Vector3i const p(x, y, z);
                                         Eigen::Vector3f axes = Eigen::Vector3f::Zero();
                                         for (int a = 0; a < (is3D ? 3 : 2); ++a)
                                         {
                                           int const n = size[a];
                                           // With one voxel, `lo` and `hi` would coincide and the
                                           // division below would be by zero; skipping leaves the
                                           // component at 0.
                                           if (n < 2)
                                             continue;
                                           Eigen::Vector3i lo = p;
                                           Eigen::Vector3i hi = p;
                                           // The divisor is the distance actually spanned, two
                                           // voxels inside and one at a border. For values 10, 14,
                                           // 22 at 2 mm spacing, the first voxel gets 4 / 2 = 2
                                           // per mm and the middle one 12 / 4 = 3.
                                           lo[a] = std::max(p[a] - 1, 0);
                                           hi[a] = std::min(p[a] + 1, n - 1);
                                           axes[a] = (at(hi.x(), hi.y(), hi.z()) - at(lo.x(), lo.y(), lo.z())) /
                                                     static_cast<float>((hi[a] - lo[a]) * spacing[a]);
                                         }
                                         // The spacing is already divided out, so only the turn
                                         // into world axes remains. Each row writes its own
                                         // voxels, which lets the threads share `gradient` without
                                         // locks.
                                         gradient[gradient.index(x, y, z)].head<3>() = toWorld * axes;
                                       }
                                     });
    return gradient;
  }

  std::vector<Eigen::Vector4f> CpuImageChannel::valuesAndHalfDifferences() const
  {
    std::vector<Eigen::Vector4f> result(values.size());
    CpuDisplacementField::forEachRow(size,
                                     [&](int y, int z)
                                     {
                                       for (int x = 0; x < size.x(); ++x)
                                       {
                                         Eigen::Vector3i const p(x, y, z);
                                         Eigen::Vector4f& packed = result[index(x, y, z)];
                                         packed = Eigen::Vector4f::Zero();
                                         packed[0] = at(x, y, z);
                                         for (int a = 0; a < (is3D ? 3 : 2); ++a)
                                         {
                                           Eigen::Vector3i lo = p;
                                           Eigen::Vector3i hi = p;
                                           lo[a] = std::max(p[a] - 1, 0);
                                           hi[a] = std::min(p[a] + 1, size[a] - 1);
                                           // The factor stays 0.5 at the border too, unlike in
                                           // `worldGradient`: 10, 14, 22 give 2 at the first voxel
                                           // and 6 at the middle one. An axis of one voxel gives 0
                                           // by itself. Slot 0 holds the value, hence a + 1.
                                           packed[a + 1] =
                                               0.5f * (at(hi.x(), hi.y(), hi.z()) - at(lo.x(), lo.y(), lo.z()));
                                         }
                                       }
                                     });
    return result;
  }

  std::vector<Eigen::Vector4f> CpuImageChannel::valuesAndSlopes() const
  {
    std::vector<Eigen::Vector4f> result = valuesAndHalfDifferences();
    // Read from right to left, the matrix first divides by the spacing and then turns into world
    // axes: a half difference of 6 at 2 mm becomes 3 per mm. Every spacing must be nonzero, the
    // third of a 2-D image included, as an infinite reciprocal times 0 would give NaN.
    Eigen::Matrix3f const toWorld = (axesToWorld * spacing.cwiseInverse().asDiagonal()).cast<float>();
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(static_cast <long long>(result.size())))
    // The slopes are converted in place, and slot 0 keeps the intensity.
    for (std::size_t i = 0; i < result.size(); ++i)
      result[i].tail<3>() = toWorld * Eigen::Vector3f(result[i].tail<3>());
    return result;
  }

  bool CpuImageChannel::keepsOneVoxelInside(Eigen::Vector3f const& pixel) const
  {
    for (int a = 0; a < (is3D ? 3 : 2); ++a)
      if (!(pixel[a] >= 1.0f && pixel[a] <= float(size[a] - 2)))
        return false;
    return true;
  }

  bool CpuImageChannel::insideTexture(Eigen::Vector3f const& pixel) const
  {
    for (int a = 0; a < (is3D ? 3 : 2); ++a)
      if (!(pixel[a] >= -0.5f && pixel[a] <= float(size[a]) - 0.5f))
        return false;
    return true;
  }

  // The matrices are multiplied in double and cast to float once, so each voxel costs only small
  // float products. `field` is kept by reference and must outlive this object. When
  // `m_onFieldGrid` holds, the call operator uses fixed voxel indices directly in the field, which
  // is why the sizes must match exactly while the matrices may differ by rounding.
  CpuFixedToMoving::CpuFixedToMoving(CpuImageChannel const& fixed, CpuImageChannel const& moving,
                                     CpuDisplacementField const& field)
    : m_field(field)
    , m_fixedToField(CpuAffineMap::of(field.worldToPixel() * fixed.pixelToWorld))
    , m_fixedToMoving(CpuAffineMap::of(moving.worldToPixel * fixed.pixelToWorld))
    , m_worldToMoving(moving.worldToPixel.topLeftCorner<3, 3>().cast<float>())
    , m_onFieldGrid(field.size() == fixed.size && field.worldToPixel().isApprox(fixed.worldToPixel, 1e-9))
  {
  }
} // namespace Tarvonix
