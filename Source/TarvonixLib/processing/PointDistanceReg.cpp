// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/PointDistanceReg.h"

#include "TarvonixLib/data/Pose.h"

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

  PointDistanceReg::PointDistanceReg(TypedImage<float> const& distanceMap, Eigen::Vector3d const& rotationCentreMm)
    : m_map(distanceMap)
    , m_centre(rotationCentreMm)
    , m_imageToPixel(distanceMap.descriptor().imageToPixelMatrix())
    , m_halfExtent(distanceMap.descriptor().extent() / 2.0)
  {
    std::pair<double, double> const range = distanceMap.minMax(0);
    m_outsideBase = std::max(range.second, 0.0) + distanceMap.descriptor().spacing.minCoeff();
  }

  PointDistanceReg::~PointDistanceReg() = default;

  Eigen::Matrix4d PointDistanceReg::transformOf(int n, double const* x) const
  {
    if (n == 16 && x)
      return Eigen::Map<Eigen::Matrix4d const>(x);
    std::vector<double> parameters(6, 0.0);
    for (int i = 0; x && i < std::min(n, 6); ++i)
      parameters[static_cast<std::size_t>(i)] = x[i];
    return m_initial * Pose::translation(m_centre) * Pose::eulerToMat(parameters) * Pose::translation(-m_centre);
  }

  double PointDistanceReg::distanceAt(Eigen::Vector3d const& referenceMm) const
  {
    Eigen::Vector3d const outside = (referenceMm.cwiseAbs() - m_halfExtent).cwiseMax(0.0);
    if ((outside.array() > 0.0).any())
      return m_outsideBase + outside.norm();
    Eigen::Vector3i const size = m_map.descriptor().size();
    Eigen::Vector3d const pixel = (m_imageToPixel * referenceMm.homogeneous())
                                      .head<3>()
                                      .cwiseMax(Eigen::Vector3d::Zero())
                                      .cwiseMin((size.array() - 1).cast<double>().matrix());
    if (!m_linear)
    {
      Eigen::Vector3i const nearest = pixel.array().round().cast<int>();
      return m_map.value(nearest.x(), nearest.y(), nearest.z());
    }
    Eigen::Vector3i base;
    Eigen::Vector3d fraction;
    for (int a = 0; a < 3; ++a)
    {
      base[a] = std::min(static_cast<int>(std::floor(pixel[a])), std::max(size[a] - 2, 0));
      fraction[a] = size[a] > 1 ? pixel[a] - base[a] : 0.0;
    }
    double sum = 0.0;
    for (int corner = 0; corner < 8; ++corner)
    {
      double weight = 1.0;
      Eigen::Vector3i q = base;
      for (int a = 0; a < 3; ++a)
      {
        bool const upper = (corner >> a) & 1;
        weight *= upper ? fraction[a] : 1.0 - fraction[a];
        if (upper)
          q[a] = std::min(q[a] + 1, size[a] - 1);
      }
      if (weight != 0.0)
        sum += weight * m_map.value(q.x(), q.y(), q.z());
    }
    return sum;
  }

  double PointDistanceReg::evaluate(int n, double const* x, double*)
  {
    m_transform = transformOf(n, x);
    if (m_points.empty())
      return 0.0;
    Eigen::Matrix3d const rotation = m_transform.topLeftCorner<3, 3>();
    Eigen::Vector3d const translation = m_transform.block<3, 1>(0, 3);
    auto const count = static_cast<std::int64_t>(m_points.size());
    std::int64_t const blocks = (count + kBlock - 1) / kBlock;
    std::vector<double> blockSums(static_cast<std::size_t>(blocks), 0.0);
#pragma omp parallel for schedule(static) if (blocks > 1)
    for (std::int64_t b = 0; b < blocks; ++b)
    {
      double sum = 0.0;
      for (std::int64_t i = b * kBlock; i < std::min(count, (b + 1) * kBlock); ++i)
        sum += distanceAt(rotation * m_points[static_cast<std::size_t>(i)] + translation);
      blockSums[static_cast<std::size_t>(b)] = sum;
    }
    double total = 0.0;
    for (double s : blockSums)
      total += s;
    return total / static_cast<double>(count);
  }
} // namespace Tarvonix
