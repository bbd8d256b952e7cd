// SPDX-License-Identifier: Apache-2.0
// The mutual information of two volumes written as anyone would write it by hand: the baseline of the MI measure
// and of the MI registrations.
#pragma once

#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Tarvonix::Bench
{
  /// H(fixed) + H(moving) − H(joint) of bins1 × bins2 counts (index fixed bin · bins2 + moving bin), natural log.
  inline double mutualInformation(std::vector<std::uint32_t> const& joint, int bins1, int bins2)
  {
    double total = 0.0;
    for (std::uint32_t c : joint)
      total += c;
    if (total == 0.0)
      return 0.0;
    std::vector<double> p1(static_cast<std::size_t>(bins1), 0.0);
    std::vector<double> p2(static_cast<std::size_t>(bins2), 0.0);
    double h = 0.0;
    for (int b1 = 0; b1 < bins1; ++b1)
      for (int b2 = 0; b2 < bins2; ++b2)
      {
        double const p = joint[static_cast<std::size_t>(b1) * static_cast<std::size_t>(bins2) + b2] / total;
        p1[static_cast<std::size_t>(b1)] += p;
        p2[static_cast<std::size_t>(b2)] += p;
        if (p > 0.0)
          h += p * std::log(p);
      }
    for (double const p : p1)
      if (p > 0.0)
        h -= p * std::log(p);
    for (double const p : p2)
      if (p > 0.0)
        h -= p * std::log(p);
    return h;
  }

  /// The joint histogram of `rows` fixed rows: `countRow(table, row)` counts one row into a table of bins1 × bins2
  /// counts; OpenMP over the rows, one table per thread, merged at the end.
  template <class CountRow>
  std::vector<std::uint32_t> jointHistogram(int rows, int bins1, int bins2, CountRow const& countRow)
  {
    std::size_t const cells = static_cast<std::size_t>(bins1) * static_cast<std::size_t>(bins2);
    std::vector<std::vector<std::uint32_t>> tables(static_cast<std::size_t>(omp_get_max_threads()),
                                                   std::vector<std::uint32_t>(cells, 0));
#pragma omp parallel
    {
      std::uint32_t* const table = tables[static_cast<std::size_t>(omp_get_thread_num())].data();
#pragma omp for schedule(static)
      for (int row = 0; row < rows; ++row)
        countRow(table, row);
    }
    std::vector<std::uint32_t> joint(cells, 0);
    for (auto const& table : tables)
      for (std::size_t i = 0; i < cells; ++i)
        joint[i] += table[i];
    return joint;
  }

  /// Equal bins over a range, as the measure bins: ⌊(v − min) · bins / (max − min)⌋ clamped to the bins (by the
  /// reciprocal of the bin width, as a hand-written loop would; the measure's exact division moves a value that lies
  /// on a bin edge at most), bin 0 for an empty range.
  class Binning
  {
  public:
    Binning(std::pair<double, double> const& range, int bins)
      : m_min(range.first)
      , m_scale(range.second > range.first ? bins / (range.second - range.first) : 0.0)
      , m_last(bins - 1)
    {
    }

    [[gnu::always_inline]] int operator()(double v) const
    {
      double const bin = (v - m_min) * m_scale;
      return bin > 0.0 ? (bin < m_last ? static_cast<int>(bin) : m_last) : 0;
    }

  private:
    double m_min;
    double m_scale;
    int m_last;
  };

  /// Linear interpolation of a float volume (of more than one slice) in double precision, as the measure samples:
  /// inside is 0 ≤ p < n per axis, and a position beyond the last voxel centre is clamped onto it.
  class ClampedTrilinear
  {
  public:
    explicit ClampedTrilinear(TypedImage<float> const& volume)
      : m_data(volume.pointer())
      , m_size{volume.width(), volume.height(), volume.slices()}
      , m_stride{1, static_cast<std::ptrdiff_t>(volume.width()),
                 static_cast<std::ptrdiff_t>(volume.width()) * volume.height()}
    {
    }

    /// The value at (px, py, pz); false outside.
    [[gnu::always_inline]] bool operator()(double px, double py, double pz, double& value) const
    {
      if (!(px >= 0.0 && py >= 0.0 && pz >= 0.0 && px < m_size[0] && py < m_size[1] && pz < m_size[2]))
        return false;
      Axis const x = axis(px, 0);
      Axis const y = axis(py, 1);
      Axis const z = axis(pz, 2);
      float const* const c = m_data + z.lower * m_stride[2] + y.lower * m_stride[1] + x.lower;
      auto const along = [&](std::ptrdiff_t o) { return (1.0 - x.weight) * c[o] + x.weight * c[o + x.next]; };
      double const front = (1.0 - y.weight) * along(0) + y.weight * along(y.next);
      double const back = (1.0 - y.weight) * along(z.next) + y.weight * along(y.next + z.next);
      value = (1.0 - z.weight) * front + z.weight * back;
      return true;
    }

  private:
    struct Axis
    {
      std::ptrdiff_t lower;
      double weight;
      std::ptrdiff_t next; ///< element offset to the upper voxel: 0 on the last voxel
    };

    [[gnu::always_inline]] Axis axis(double p, int a) const
    {
      int const last = m_size[a] - 1;
      double const clamped = p < last ? p : static_cast<double>(last);
      auto const lower = static_cast<int>(clamped);
      return {lower, clamped - lower, lower < last ? m_stride[a] : 0};
    }

    float const* m_data;
    int m_size[3];
    std::ptrdiff_t m_stride[3];
  };

  /// The mutual information of the fixed float volume and the moving one sampled by `ClampedTrilinear` at
  /// fixedToMoving · (x, y, z, 1) (each row's start mapped once, then start + x · first column), `bins` bins per
  /// volume over the given ranges (taken once by the caller, as the measure keeps them).
  inline double handWrittenMi(TypedImage<float> const& fixed, TypedImage<float> const& moving,
                              Eigen::Matrix4d const& fixedToMoving, std::pair<double, double> const& range1,
                              std::pair<double, double> const& range2, int bins)
  {
    int const width = fixed.width();
    int const height = fixed.height();
    Eigen::Vector3d const step = fixedToMoving.block<3, 1>(0, 0);
    ClampedTrilinear const sample(moving);
    Binning const bin1(range1, bins);
    Binning const bin2(range2, bins);
    std::vector<std::uint32_t> const joint =
        jointHistogram(height * fixed.slices(), bins, bins,
                       [&](std::uint32_t* table, int row)
                       {
                         Eigen::Vector3d const start =
                             fixedToMoving.block<3, 1>(0, 1) * static_cast<double>(row % height) +
                             fixedToMoving.block<3, 1>(0, 2) * static_cast<double>(row / height) +
                             fixedToMoving.block<3, 1>(0, 3);
                         float const* const fixedRow = fixed.pointer() + static_cast<std::size_t>(row) * width;
                         for (int x = 0; x < width; ++x)
                         {
                           Eigen::Vector3d const p = start + static_cast<double>(x) * step;
                           double m = 0.0;
                           if (sample(p.x(), p.y(), p.z(), m))
                             ++table[bin1(fixedRow[x]) * bins + bin2(m)];
                         }
                       });
    return mutualInformation(joint, bins, bins);
  }
} // namespace Tarvonix::Bench
