// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/ControlPointLimit.h"

#include "TarvonixGL/MemoryInfo.h"

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace Tarvonix
{
  namespace
  {
    /// Bytes of one value of the dense thin-plate-spline systems.
    constexpr double g_bytesPerValue = 8.0;
    /// The limit when the machine does not tell its memory.
    constexpr double g_fallbackLimitBytes = 4.0 * 1024 * 1024 * 1024;

    // Counts are doubles so that huge grids do not overflow; this prints them as whole digits,
    // without an exponent.
    std::string countText(double count)
    {
      return fmt::format("{:.0f}", count);
    }
  } // namespace

  // Starts from half the physical memory, or the fallback, and lowers it to half of a tighter
  // process limit. Limit and text change together, because the refusals print the text as the
  // reason for the number.
  ControlPointLimit::ControlPointLimit()
  {
    double const physical = static_cast<double>(GL::memoryInfo().systemKiB) * 1024.0;
    if (physical > 0.0)
    {
      m_limitBytes = physical / 2.0;
      m_limitText = fmt::format("half of this machine's {} of memory", bytesText(physical));
    }
    else
    {
      m_limitBytes = g_fallbackLimitBytes;
      m_limitText = "this machine does not tell its memory";
    }
    // A process limited by `ulimit -v` or `ulimit -d` fails on its own limit first.
    for (int const resource : {RLIMIT_AS, RLIMIT_DATA})
    {
      rlimit limit{};
      // A limit that cannot be read or is unlimited leaves the value found so far. rlim_cur is the
      // soft limit, the one the system enforces.
      if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        continue;
      double const allowed = static_cast<double>(limit.rlim_cur);
      // Halved before comparing, as the memory was: with 16 GiB of memory the limit is 8 GiB,
      // which an allowance of 10 GiB lowers to 5 GiB, while one of 20 GiB changes nothing.
      if (allowed / 2.0 < m_limitBytes)
      {
        m_limitBytes = allowed / 2.0;
        m_limitText = fmt::format("half of the {} of memory that this process may use", bytesText(allowed));
      }
    }
  }

  ControlPointLimit::ControlPointLimit(double limitBytes, std::string limitText)
    : m_limitBytes(limitBytes)
    , m_limitText(std::move(limitText))
  {
  }

  double ControlPointLimit::freeFormBytes(double points)
  {
    return 3.0 * points * freeFormBytesPerParameter;
  }

  double ControlPointLimit::splineBytes(double points)
  {
    // The side of each dense system is n + 4, so this part grows with the square of the count and
    // soon outweighs the linear part: 1000 points take 3 MB for parameters and about 32 MB for
    // systems.
    double const side = points + 4.0;
    return freeFormBytes(points) + splineSystems * g_bytesPerValue * side * side;
  }

  // Subdivisions 10 10 10 give 13 * 13 * 13 = 2197 points, or 169 when planar, where z is ignored.
  // Zero and negative values count as 1. The cast to double comes before the sum and the product,
  // which could overflow an int.
  double ControlPointLimit::freeFormPoints(Eigen::Vector3i const& subdivisions, bool planar)
  {
    // As FreeFormDeformation lays its grid: s + 3 points per axis of s intervals (at least 1), one layer if planar.
    Eigen::Array3d const points = subdivisions.cwiseMax(1).cast<double>().array() + 3.0;
    return planar ? points.x() * points.y() : points.prod();
  }

  std::string ControlPointLimit::refuseFreeFormGrid(Eigen::Vector3i const& subdivisions, bool planar) const
  {
    double const points = freeFormPoints(subdivisions, planar);
    double const bytes = freeFormBytes(points);
    if (bytes <= m_limitBytes)
      return {};
    // Bytes are linear in points, so dividing by the cost of one point, 3000 bytes, inverts the
    // estimate. A limit of 4 GiB fits 1431655 points.
    double const fitting = std::floor(m_limitBytes / freeFormBytes(1.0));
    // The largest grid of equal axes that fits, as an example of what may be asked.
    int const side = static_cast<int>(planar ? std::floor(std::sqrt(fitting)) : std::floor(std::cbrt(fitting))) - 3;
    std::string const example =
        side < 1 ? std::string("not even a grid of one interval fits")
                 : fmt::format("such as subdivisions {} {} {}", side, side, planar ? subdivisions.z() : side);
    return fmt::format("Deformation/subdivisions {} {} {} make a free-form grid of {} control points, whose run would "
                       "hold about {} for them (parameters, optimiser history, gradient sums, copies per level), more "
                       "than the {} it may take ({}); at most {} control points fit, {}",
                       subdivisions.x(), subdivisions.y(), subdivisions.z(), countText(points), bytesText(bytes),
                       bytesText(m_limitBytes), m_limitText, countText(fitting), example);
  }

  std::string ControlPointLimit::refuseSpline(double points) const
  {
    double const bytes = splineBytes(points);
    if (bytes <= m_limitBytes)
      return {};
    // The largest count n whose splineBytes(n) fits: a quadratic in n.
    double const a = splineSystems * g_bytesPerValue;
    // Expanding a * (n + 4)^2 gives a * n^2 + 8a * n + 16a; the linear parameter cost joins b and
    // the limit is subtracted in c. These terms must follow splineBytes if that changes.
    double const b = freeFormBytes(1.0) + 8.0 * a;
    double const c = 16.0 * a - m_limitBytes;
    // The larger root, rounded down: a limit of 4 GiB gives 11534 points. When even the constant
    // 16a exceeds the limit the root is negative, and max turns it into 0.
    double const fitting = std::max(0.0, std::floor((-b + std::sqrt(b * b - 4.0 * a * c)) / (2.0 * a)));
    return fmt::format("Deformation/controlPoints: a thin-plate spline of {} control points would hold about {} in its "
                       "run (dense systems of (n + 4)^2 values besides the parameters), more than the {} it may take "
                       "({}); at most {} control points fit",
                       countText(points), bytesText(bytes), bytesText(m_limitBytes), m_limitText, countText(fitting));
  }

  std::string ControlPointLimit::bytesText(double bytes)
  {
    constexpr double kib = 1024.0;
    // Units are chosen from the largest down, so each test needs only a lower bound; whatever is
    // below 1 GiB is given in whole MiB.
    if (bytes >= kib * kib * kib * kib)
      return fmt::format("{:.1f} TiB", bytes / (kib * kib * kib * kib));
    if (bytes >= kib * kib * kib)
      return fmt::format("{:.1f} GiB", bytes / (kib * kib * kib));
    return fmt::format("{:.0f} MiB", bytes / (kib * kib));
  }
} // namespace Tarvonix
