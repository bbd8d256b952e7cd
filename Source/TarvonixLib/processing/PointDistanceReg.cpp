// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/PointDistanceReg.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Tarvonix
{
  namespace
  {
    /// Points per block of the sum: the blocks are summed in parallel and combined in block order.
    constexpr std::int64_t kBlock = 4096;
  } // namespace

  // Scores a rigid transform by the mean distance-map value at the transformed points. The
  // constructor works out the map's box, strides, interpolation limits and outside cost once, so
  // the map's size and values should stay unchanged afterwards. `evaluate` gets the transform from
  // `transformOf`, joins it with the millimetre-to-pixel matrix and averages `distanceAt` over the
  // points. It also stores the transform in `m_transform`, so one object serves one evaluation at
  // a time.
  PointDistanceReg::PointDistanceReg(TypedImage<float> const& distanceMap, Eigen::Vector3d const& rotationCentreMm)
    : m_map(distanceMap)
    , m_centre(rotationCentreMm)
    , m_imageToPixel(distanceMap.descriptor().imageToPixelMatrix())
  {
    ImageDescriptor const& d = distanceMap.descriptor();
    Eigen::Vector3d const size = d.size().cast<double>();
    // Five voxels along an axis give centre 2, half size 2.5 and last index 4: the box runs from
    // −0.5 to 4.5.
    m_pixelCentre = (size.array() - 1.0) / 2.0;
    m_halfSizePixels = size / 2.0;
    m_lastPixel = size.array() - 1.0;
    m_spacing = d.spacing;
    m_rowStride = static_cast<std::size_t>(d.width);
    m_sliceStride = static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height);
    for (int a = 0; a < 3; ++a)
    {
      // Five voxels give a lower limit of 3 and a step of 1. A single voxel gives 0 and 0, so it
      // serves as its own upper neighbour and no read passes the end.
      m_lowerLimit[a] = std::max(d.size()[a] - 2, 0);
      m_step[a] = d.size()[a] > 1 ? 1 : 0;
    }
    std::pair<double, double> const range = distanceMap.minMax(0);
    // The added spacing keeps the outside cost above the map's values even where the map is 0
    // throughout.
    m_outsideBase = std::max(range.second, 0.0) + distanceMap.descriptor().spacing.minCoeff();
  }

  PointDistanceReg::~PointDistanceReg() = default;

  Eigen::Matrix4d PointDistanceReg::transformOf(int n, double const* x) const
  {
    // The coefficients are taken as they come: neither the initial transform nor the rotation
    // centre enters, and nothing forces them to be rigid.
    if (n == 16 && x)
      return Eigen::Map<Eigen::Matrix4d const>(x);
    std::vector<double> parameters(6, 0.0);
    // Parameters past the sixth are ignored. A null x skips the loop, and with all zeros the two
    // centre shifts cancel, which leaves the initial transform.
    for (int i = 0; x && i < std::min(n, 6); ++i)
      parameters[static_cast<std::size_t>(i)] = x[i];
    // Read from the right: the centre moves to the origin, the point is rotated and shifted, and
    // the centre moves back, so a pure rotation leaves the centre in place before the initial
    // transform applies.
    return m_initial * Pose::translation(m_centre) * Pose::eulerToMat(parameters) * Pose::translation(-m_centre);
  }

  double PointDistanceReg::distanceAt(Eigen::Vector3d const& pixel) const
  {
    // Outside the map's box (voxel centres ± half a voxel): the largest value plus the distance to the box.
    Eigen::Vector3d const outsidePixels = ((pixel - m_pixelCentre).cwiseAbs() - m_halfSizePixels).cwiseMax(0.0);
    // On an axis of five voxels of 2 mm, pixel 6.5 lies |6.5 − 2| − 2.5 = 2 pixels outside and
    // adds 4 mm.
    if (outsidePixels.x() > 0.0 || outsidePixels.y() > 0.0 || outsidePixels.z() > 0.0)
      return m_outsideBase + outsidePixels.cwiseProduct(m_spacing).norm();
    // In the outer half voxel the border value holds, and the indices below stay within the map.
    double const px = std::clamp(pixel.x(), 0.0, m_lastPixel.x());
    double const py = std::clamp(pixel.y(), 0.0, m_lastPixel.y());
    double const pz = std::clamp(pixel.z(), 0.0, m_lastPixel.z());
    float const* values = m_map.pointer();
    if (!m_linear)
      return values[static_cast<std::size_t>(std::lround(pz)) * m_sliceStride +
                    static_cast<std::size_t>(std::lround(py)) * m_rowStride +
                    static_cast<std::size_t>(std::lround(px))];
    // The lower corner stays one voxel below the last, so that its upper neighbours exist (single voxels excepted).
    int const ix = std::min(static_cast<int>(px), m_lowerLimit.x());
    int const iy = std::min(static_cast<int>(py), m_lowerLimit.y());
    int const iz = std::min(static_cast<int>(pz), m_lowerLimit.z());
    // At the far border of five voxels, px = 4 gives ix = 3 and fx = 1, so the last voxel takes
    // the whole weight.
    double const fx = px - ix, fy = py - iy, fz = pz - iz;
    std::size_t const dx = m_step.x(), dy = m_step.y() * m_rowStride, dz = m_step.z() * m_sliceStride;
    float const* c =
        values + static_cast<std::size_t>(iz) * m_sliceStride + static_cast<std::size_t>(iy) * m_rowStride + ix;
    // Four blends along x, two along y and one along z; c[0] = 2, c[dx] = 6 and fx = 0.25 give c00
    // = 3.
    double const c00 = c[0] + fx * (c[dx] - c[0]);
    double const c10 = c[dy] + fx * (c[dy + dx] - c[dy]);
    double const c01 = c[dz] + fx * (c[dz + dx] - c[dz]);
    double const c11 = c[dz + dy] + fx * (c[dz + dy + dx] - c[dz + dy]);
    double const c0 = c00 + fy * (c10 - c00);
    double const c1 = c01 + fy * (c11 - c01);
    return c0 + fz * (c1 - c0);
  }

  double PointDistanceReg::evaluate(int n, double const* x, double*)
  {
    m_transform = transformOf(n, x);
    if (m_points.empty())
      return 0.0;
    // Moving millimetres straight to map pixels.
    Eigen::Matrix4d const toPixel = m_imageToPixel * m_transform;
    Eigen::Matrix3d const rotation = toPixel.topLeftCorner<3, 3>();
    Eigen::Vector3d const translation = toPixel.block<3, 1>(0, 3);
    auto const count = static_cast<std::int64_t>(m_points.size());
    // Rounds up so that the last, shorter block counts: 5000 points make 2 blocks, of 4096 and
    // 904.
    std::int64_t const blocks = (count + kBlock - 1) / kBlock;
    std::vector<double> blockSums(static_cast<std::size_t>(blocks), 0.0);
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(count, kWorkPerPoint))
    for (std::int64_t b = 0; b < blocks; ++b)
    {
      double sum = 0.0;
      for (std::int64_t i = b * kBlock; i < std::min(count, (b + 1) * kBlock); ++i)
        sum += distanceAt(rotation * m_points[static_cast<std::size_t>(i)] + translation);
      // Each block writes its own slot, so the threads need no lock. An OpenMP reduction would
      // combine the partial sums in an unspecified order and could change the last bits.
      blockSums[static_cast<std::size_t>(b)] = sum;
    }
    double total = 0.0;
    for (double s : blockSums)
      total += s;
    return total / static_cast<double>(count);
  }
} // namespace Tarvonix
