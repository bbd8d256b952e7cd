// SPDX-License-Identifier: Apache-2.0
#pragma once

// Plain references of the similarity measures: each measure computed from its definition in double precision, pixel
// by pixel and patch by patch, slowly and without the kernels' ways of summing (running windows, separable passes,
// single precision). The tests hold the CPU and GPU measures against them at poses of every kind.
//
// The images are one-channel float images (the fixed image of LC2 its two-channel preprocessed form) without masks;
// `toMoving` maps a fixed pixel (voxel centres at integers) to its moving pixel position.
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/processing/PatchSpreadRule.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace Tarvonix::Testing::MeasureReference
{
  /// A fixed image, a moving image and where the fixed pixels lie in the moving image.
  struct Pair
  {
    MemImage const& fixed;
    MemImage const& moving;
    Eigen::Matrix4d toMoving;

    Eigen::Vector3i size() const { return fixed.descriptor().size(); }
    bool volume() const { return fixed.slices() > 1; }
    Eigen::Vector3d movingPosition(Eigen::Vector3i const& pixel) const
    {
      return (toMoving * Eigen::Vector4d(pixel.x(), pixel.y(), pixel.z(), 1.0)).head<3>();
    }
    double fixedValue(Eigen::Vector3i const& pixel, int channel = 0) const
    {
      return fixed.valueDouble(pixel.x(), pixel.y(), pixel.z(), channel);
    }
  };

  /// The largest less the smallest finite value of a channel.
  inline double rangeOf(MemImage const& image, int channel = 0)
  {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (int z = 0; z < image.slices(); ++z)
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (double const v = image.valueDouble(x, y, z, channel); std::isfinite(v))
          {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
    return hi >= lo ? hi - lo : 0.0;
  }

  inline std::pair<double, double> extentOf(MemImage const& image)
  {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (int z = 0; z < image.slices(); ++z)
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (double const v = image.valueDouble(x, y, z, 0); std::isfinite(v))
          {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
    return {lo, hi};
  }

  /// Linear interpolation between voxel centres, as the GPU measures and the warp of the CPU patch measures sample
  /// the moving image (and the CPU SAD, SSD and NCC): at the position rounded to single precision, as they take it,
  /// per axis inside for −1 < p ≤ n − 1, the integer part truncated toward zero (so that between −1 and 0 the first
  /// two voxels extrapolate), a neighbour beyond the last voxel weighing 0; an image of one slice is sampled in that
  /// slice. Nothing outside, or where a voxel read is not finite.
  inline std::optional<double> sampleBetweenCentres(MemImage const& image, Eigen::Vector3d const& position,
                                                    int channel = 0)
  {
    Eigen::Vector3d p;
    for (int a = 0; a < 3; ++a)
    {
      // Through memory: in this file GCC 12 at -O2 kept the double where a float was asked for, which put a pixel
      // 1e-6 beyond the last voxel centre outside where the measures, holding its position as a float, take it in.
      volatile float rounded = static_cast<float>(position[a]);
      p[a] = rounded;
    }
    int const axes = image.slices() > 1 ? 3 : 2;
    Eigen::Vector3i const size = image.descriptor().size();
    Eigen::Vector3i base = Eigen::Vector3i::Zero();
    Eigen::Vector3d fraction = Eigen::Vector3d::Zero();
    for (int a = 0; a < axes; ++a)
    {
      if (!(p[a] > -1.0 && p[a] <= size[a] - 1))
        return std::nullopt;
      base[a] = static_cast<int>(p[a]);
      fraction[a] = p[a] - base[a];
    }
    double value = 0.0;
    for (int corner = 0; corner < (1 << axes); ++corner)
    {
      Eigen::Vector3i voxel = base;
      double weight = 1.0;
      for (int a = 0; a < axes; ++a)
      {
        int const step = (corner >> a) & 1;
        voxel[a] += step;
        weight *= step ? fraction[a] : 1.0 - fraction[a];
      }
      if ((voxel.array() >= size.array()).any())
        continue;
      double const v = image.valueDouble(voxel.x(), voxel.y(), voxel.z(), channel);
      if (!std::isfinite(v))
        return std::nullopt;
      value += weight * v;
    }
    return value;
  }

  /// The sampling of the CPU mutual information: inside for 0 ≤ p < n per axis, a position between the last voxel
  /// centre and n taken onto that centre; an image of one slice is sampled in that slice.
  inline std::optional<double> sampleClamped(MemImage const& image, Eigen::Vector3d p)
  {
    int const axes = image.slices() > 1 ? 3 : 2;
    Eigen::Vector3i const size = image.descriptor().size();
    for (int a = 0; a < axes; ++a)
    {
      if (!(p[a] >= 0.0 && p[a] < size[a]))
        return std::nullopt;
      p[a] = std::min(p[a], static_cast<double>(size[a] - 1));
    }
    if (axes == 2)
      p.z() = 0.0;
    return sampleBetweenCentres(image, p);
  }

  /// The moving values at every fixed pixel (nothing where it is not sampled).
  inline std::vector<std::optional<double>> movingOnFixedGrid(Pair const& pair)
  {
    Eigen::Vector3i const size = pair.size();
    std::vector<std::optional<double>> values;
    values.reserve(static_cast<std::size_t>(size.prod()));
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
          values.push_back(sampleBetweenCentres(pair.moving, pair.movingPosition({x, y, z})));
    return values;
  }

  /// The offsets of a patch of radius p: a square, or a cube for a volume.
  inline std::vector<Eigen::Vector3i> patchOffsets(int p, bool volume)
  {
    std::vector<Eigen::Vector3i> offsets;
    int const pz = volume ? p : 0;
    for (int dz = -pz; dz <= pz; ++dz)
      for (int dy = -p; dy <= p; ++dy)
        for (int dx = -p; dx <= p; ++dx)
          offsets.emplace_back(dx, dy, dz);
    return offsets;
  }

  inline bool insideGrid(Eigen::Vector3i const& q, Eigen::Vector3i const& size)
  {
    return (q.array() >= 0).all() && (q.array() < size.array()).all();
  }

  /// The weighted mean of vectors and their centred sums of products Σ w (v − v̄)(v − v̄)ᵀ, in two passes so that
  /// values far from zero keep their spread.
  template <int N>
  struct Moments
  {
    Eigen::Matrix<double, N, 1> mean;
    Eigen::Matrix<double, N, N> sums;
  };

  /// `weights` empty: every vector weighs 1.
  template <int N>
  Moments<N> centredMoments(std::span<Eigen::Matrix<double, N, 1> const> values, std::span<double const> weights = {})
  {
    auto const weight = [&](std::size_t i) { return weights.empty() ? 1.0 : weights[i]; };
    double total = 0.0;
    Moments<N> m{Eigen::Matrix<double, N, 1>::Zero(), Eigen::Matrix<double, N, N>::Zero()};
    for (std::size_t i = 0; i < values.size(); ++i)
    {
      total += weight(i);
      m.mean += weight(i) * values[i];
    }
    m.mean /= total;
    for (std::size_t i = 0; i < values.size(); ++i)
      m.sums += weight(i) * (values[i] - m.mean) * (values[i] - m.mean).transpose();
    return m;
  }

  /// A value of a measure, or nothing when the measure has none at the pose (no patch or pixel pair entered).
  using Value = std::optional<double>;

  /// LNCC (signed correlation, each patch weighed by the spread of A): over the fixed pixels whose whole patch lies
  /// inside the fixed image, whose value B is finite and not 0 and whose moving position lies inside the moving
  /// image; the patch's pixels that take part have a moving sample A that is finite and not 0 and a finite B; more
  /// than half the patch must take part, and neither B nor A may be constant by `PatchSpreadRule` of its image's range.
  /// The value is Σ ncc·w / Σ w with w = sqrt(Σ(A − Ā)²).
  inline Value lncc(Pair const& pair, int p)
  {
    Eigen::Vector3i const size = pair.size();
    std::vector<std::optional<double>> const moving = movingOnFixedGrid(pair);
    auto const a = [&](Eigen::Vector3i const& q)
    { return moving[static_cast<std::size_t>((q.z() * size.y() + q.y()) * size.x() + q.x())]; };
    double const floorB = PatchSpreadRule::smallestDeviation(rangeOf(pair.fixed));
    double const floorA = PatchSpreadRule::smallestDeviation(rangeOf(pair.moving));
    std::vector<Eigen::Vector3i> const offsets = patchOffsets(p, pair.volume());
    double const needed = static_cast<double>(offsets.size() / 2);
    int const pz = pair.volume() ? p : 0;
    double weighted = 0.0;
    double weights = 0.0;
    std::vector<Eigen::Vector2d> values;
    for (int z = pz; z < size.z() - pz; ++z)
      for (int y = p; y < size.y() - p; ++y)
        for (int x = p; x < size.x() - p; ++x)
        {
          Eigen::Vector3i const centre(x, y, z);
          double const bc = pair.fixedValue(centre);
          if (bc == 0.0 || !std::isfinite(bc) || !sampleBetweenCentres(pair.moving, pair.movingPosition(centre)))
            continue;
          values.clear();
          for (Eigen::Vector3i const& d : offsets)
          {
            double const b = pair.fixedValue(centre + d);
            std::optional<double> const av = a(centre + d);
            if (av && *av != 0.0 && std::isfinite(b))
              values.emplace_back(b, *av);
          }
          auto const n = static_cast<double>(values.size());
          if (!(n > needed))
            continue;
          Eigen::Matrix2d const s = centredMoments<2>(values).sums;
          double const sbb = s(0, 0);
          double const saa = s(1, 1);
          double const sba = s(0, 1);
          if (!(sbb > n * floorB * floorB) || !(saa > n * floorA * floorA))
            continue;
          double const w = std::sqrt(saa);
          weighted += sba / std::sqrt(sbb * saa) * w;
          weights += w;
        }
    return weights > 0.0 ? Value(weighted / weights) : std::nullopt;
  }

  /// LC2 of the fixed image's two channels (intensity m0, gradient magnitude m1: the LC2 preprocessing) as
  /// regressors and the moving sample u as the target, over patches clipped to the fixed image: a pixel takes part
  /// when its channels and its moving sample are finite; a patch is evaluated when its centre takes part and more
  /// than half the full patch does. The target must vary and a regressor enters only when it varies
  /// (`PatchSpreadRule` of the channel's range) and, for m1, when what m0 leaves of it exceeds 1e-4 of its spread;
  /// lc2 is the share of the target's centred sum of squares that least squares on the entered regressors with an
  /// intercept explains, weighed by the target's standard deviation.
  inline Value lc2(Pair const& pair, int p)
  {
    Eigen::Vector3i const size = pair.size();
    std::vector<std::optional<double>> const moving = movingOnFixedGrid(pair);
    double const floors[3] = {PatchSpreadRule::smallestDeviation(rangeOf(pair.fixed, 0)),
                              PatchSpreadRule::smallestDeviation(rangeOf(pair.fixed, 1)),
                              PatchSpreadRule::smallestDeviation(rangeOf(pair.moving))};
    std::vector<Eigen::Vector3i> const offsets = patchOffsets(p, pair.volume());
    double const needed = static_cast<double>(offsets.size() / 2);
    auto const takesPart = [&](Eigen::Vector3i const& q) -> std::optional<Eigen::Vector3d>
    {
      std::optional<double> const u = moving[static_cast<std::size_t>((q.z() * size.y() + q.y()) * size.x() + q.x())];
      Eigen::Vector3d const v(pair.fixedValue(q, 0), pair.fixedValue(q, 1), u.value_or(0.0));
      if (!u || !v.allFinite())
        return std::nullopt;
      return v;
    };
    double weighted = 0.0;
    double weights = 0.0;
    std::vector<Eigen::Vector3d> values;
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
        {
          Eigen::Vector3i const centre(x, y, z);
          if (!takesPart(centre))
            continue;
          values.clear();
          for (Eigen::Vector3i const& d : offsets)
            if (insideGrid(centre + d, size))
              if (std::optional<Eigen::Vector3d> const v = takesPart(centre + d))
                values.push_back(*v);
          auto const n = static_cast<double>(values.size());
          if (!(n > needed))
            continue;
          Eigen::Matrix3d const s = centredMoments<3>(values).sums;
          double const suu = s(2, 2);
          auto const varies = [&](int c) { return s(c, c) > n * floors[c] * floors[c]; };
          if (!varies(2))
            continue;
          std::vector<int> entered;
          if (varies(0))
            entered.push_back(0);
          if (varies(1))
          {
            double const left = entered.empty() ? s(1, 1) : s(1, 1) - s(0, 1) * s(0, 1) / s(0, 0);
            if (left > 1e-4 * s(1, 1))
              entered.push_back(1);
          }
          double explained = 0.0;
          if (entered.size() == 1)
          {
            int const c = entered[0];
            explained = s(c, 2) * s(c, 2) / s(c, c);
          }
          else if (entered.size() == 2)
          {
            Eigen::Matrix2d const regressors = s.topLeftCorner<2, 2>();
            Eigen::Vector2d const withTarget = s.block<2, 1>(0, 2);
            explained = withTarget.dot(regressors.inverse() * withTarget);
          }
          double const w = std::sqrt(suu / n);
          weighted += std::clamp(explained / suu, 0.0, 1.0) * w;
          weights += w;
        }
    return weights > 0.0 ? Value(weighted / weights) : std::nullopt;
  }

  /// SSIM with a Gaussian window of standard deviation 1.5 pixels and radius p, clipped to the fixed image, over
  /// intensities brought onto 0 … 1 by each image's range, with C1 = 1e-4 and C2 = 9e-4: each fixed pixel whose
  /// value and moving sample are finite is evaluated, its window taking the pixels that are so too, with the weights
  /// renormalised; the value is the mean index.
  inline Value ssim(Pair const& pair, int p)
  {
    constexpr double c1 = 1e-4;
    constexpr double c2 = 9e-4;
    Eigen::Vector3i const size = pair.size();
    std::vector<std::optional<double>> const moving = movingOnFixedGrid(pair);
    auto const [lo1, hi1] = extentOf(pair.fixed);
    auto const [lo2, hi2] = extentOf(pair.moving);
    std::vector<std::optional<Eigen::Vector2d>> unit(moving.size());
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
        {
          auto const i = static_cast<std::size_t>((z * size.y() + y) * size.x() + x);
          double const f = pair.fixedValue({x, y, z});
          if (moving[i] && std::isfinite(f))
            unit[i] = Eigen::Vector2d((f - lo1) / (hi1 - lo1), (*moving[i] - lo2) / (hi2 - lo2));
        }
    std::vector<Eigen::Vector3i> const offsets = patchOffsets(p, pair.volume());
    std::vector<double> gaussian;
    for (Eigen::Vector3i const& d : offsets)
      gaussian.push_back(std::exp(-static_cast<double>(d.squaredNorm()) / (2.0 * 1.5 * 1.5)));
    double sum = 0.0;
    double count = 0.0;
    std::vector<Eigen::Vector2d> values;
    std::vector<double> weights;
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
        {
          Eigen::Vector3i const centre(x, y, z);
          if (!unit[static_cast<std::size_t>((z * size.y() + y) * size.x() + x)])
            continue;
          values.clear();
          weights.clear();
          for (std::size_t k = 0; k < offsets.size(); ++k)
          {
            Eigen::Vector3i const q = centre + offsets[k];
            if (!insideGrid(q, size))
              continue;
            if (auto const& v = unit[static_cast<std::size_t>((q.z() * size.y() + q.y()) * size.x() + q.x())])
            {
              values.push_back(*v);
              weights.push_back(gaussian[k]);
            }
          }
          auto const [mean, sums] = centredMoments<2>(values, weights);
          double total = 0.0;
          for (double const w : weights)
            total += w;
          Eigen::Matrix2d const moments = sums / total;
          double const luminance = (2.0 * mean.x() * mean.y() + c1) / (mean.squaredNorm() + c1);
          double const structure = (2.0 * moments(0, 1) + c2) / (moments.trace() + c2);
          sum += luminance * structure;
          count += 1.0;
        }
    return count > 0.0 ? Value(sum / count) : std::nullopt;
  }

  /// What SAD, SSD and NCC compare: the fixed values and the moving samples of the fixed pixels whose value and
  /// sample are finite.
  inline std::vector<std::pair<double, double>> pixelPairs(Pair const& pair)
  {
    Eigen::Vector3i const size = pair.size();
    std::vector<std::pair<double, double>> pairs;
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
        {
          double const f = pair.fixedValue({x, y, z});
          std::optional<double> const m = sampleBetweenCentres(pair.moving, pair.movingPosition({x, y, z}));
          if (m && std::isfinite(f))
            pairs.emplace_back(f, *m);
        }
    return pairs;
  }

  /// The power of two 2^k with 2^(k−1) ≤ magnitude < 2^k for images whose values all lie below 1 in magnitude,
  /// else 1: the unit by which SAD and SSD take the differences.
  inline double differenceUnit(MemImage const& fixed, MemImage const& moving)
  {
    auto const [lo1, hi1] = extentOf(fixed);
    auto const [lo2, hi2] = extentOf(moving);
    double const magnitude = std::max({std::abs(lo1), std::abs(hi1), std::abs(lo2), std::abs(hi2)});
    if (!(magnitude > 0.0) || magnitude >= 1.0)
      return 1.0;
    int exponent = 0;
    std::frexp(magnitude, &exponent);
    return std::ldexp(1.0, exponent);
  }

  /// SAD: 1 − mean |f − m| / N; SSD: 1 − mean (f − m)² / N² (N: `differenceUnit`).
  inline Value sad(Pair const& pair)
  {
    auto const pairs = pixelPairs(pair);
    if (pairs.empty())
      return std::nullopt;
    double const unit = differenceUnit(pair.fixed, pair.moving);
    double sum = 0.0;
    for (auto const& [f, m] : pairs)
      sum += std::abs(f - m) / unit;
    return 1.0 - sum / static_cast<double>(pairs.size());
  }

  inline Value ssd(Pair const& pair)
  {
    auto const pairs = pixelPairs(pair);
    if (pairs.empty())
      return std::nullopt;
    double const unit = differenceUnit(pair.fixed, pair.moving);
    double sum = 0.0;
    for (auto const& [f, m] : pairs)
      sum += (f - m) / unit * (f - m) / unit;
    return 1.0 - sum / static_cast<double>(pairs.size());
  }

  /// NCC: the magnitude of the correlation coefficient of the pixel pairs.
  inline Value ncc(Pair const& pair)
  {
    auto const pairs = pixelPairs(pair);
    if (pairs.empty())
      return std::nullopt;
    std::vector<Eigen::Vector2d> values;
    for (auto const& [f, m] : pairs)
      values.emplace_back(f, m);
    Eigen::Matrix2d const s = centredMoments<2>(values).sums;
    return std::abs(s(0, 1) / std::sqrt(s(0, 0) * s(1, 1)));
  }

  /// Mutual information H(f) + H(m) − H(f, m) (natural logarithms) of a joint histogram of 256 × 256 bins, each
  /// image binned over its own finite range; each value spreads over four neighbouring bins by the cubic B-spline
  /// window at t = (v − min) / (max − min) · 256 − ½ (clamped to −1 … 256, bins beyond the edges folded onto the edge
  /// bins), and a pixel pair adds round(w_f · u) · round(w_m · u) to the cells of its windows, with the unit
  /// u = floor(sqrt(2^31 / fixed pixels)) within 2 … 256. The moving image is sampled as `sampleClamped` does.
  inline Value mi(Pair const& pair)
  {
    constexpr int bins = 256;
    Eigen::Vector3i const size = pair.size();
    auto const [lo1, hi1] = extentOf(pair.fixed);
    auto const [lo2, hi2] = extentOf(pair.moving);
    double const unit = std::clamp(std::floor(std::sqrt(2147483648.0 / static_cast<double>(size.prod()))), 2.0, 256.0);
    /// The bins and their integer weights of a value.
    auto const window = [&](double v, double lo, double hi)
    {
      double t = std::clamp((v - lo) / (hi - lo) * bins - 0.5, -1.0, static_cast<double>(bins));
      double const base = std::floor(t);
      double const u = t - base;
      // The cubic B-spline at distances 1 + u, u, 1 − u and 2 − u.
      double const weights[4] = {(1 - u) * (1 - u) * (1 - u) / 6.0, (3 * u * u * u - 6 * u * u + 4) / 6.0,
                                 (-3 * u * u * u + 3 * u * u + 3 * u + 1) / 6.0, u * u * u / 6.0};
      std::vector<std::pair<int, double>> spread;
      for (int k = 0; k < 4; ++k)
        spread.emplace_back(std::clamp(static_cast<int>(base) - 1 + k, 0, bins - 1),
                            std::floor(weights[k] * unit + 0.5));
      return spread;
    };
    std::vector<double> joint(static_cast<std::size_t>(bins * bins), 0.0);
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
        {
          double const f = pair.fixedValue({x, y, z});
          std::optional<double> const m = sampleClamped(pair.moving, pair.movingPosition({x, y, z}));
          if (!m || !std::isfinite(f))
            continue;
          for (auto const& [bf, wf] : window(f, lo1, hi1))
            for (auto const& [bm, wm] : window(*m, lo2, hi2))
              joint[static_cast<std::size_t>(bf * bins + bm)] += wf * wm;
        }
    double total = 0.0;
    std::vector<double> fixedCounts(bins, 0.0);
    std::vector<double> movingCounts(bins, 0.0);
    for (int bf = 0; bf < bins; ++bf)
      for (int bm = 0; bm < bins; ++bm)
      {
        double const count = joint[static_cast<std::size_t>(bf * bins + bm)];
        total += count;
        fixedCounts[static_cast<std::size_t>(bf)] += count;
        movingCounts[static_cast<std::size_t>(bm)] += count;
      }
    if (!(total > 0.0))
      return std::nullopt;
    auto const entropyTerm = [&](double count) { return count > 0.0 ? -count / total * std::log(count / total) : 0.0; };
    double value = 0.0;
    for (double c : fixedCounts)
      value += entropyTerm(c);
    for (double c : movingCounts)
      value += entropyTerm(c);
    for (double c : joint)
      value -= entropyTerm(c);
    return value;
  }

  /// The finite values of channel 0 of an image.
  inline std::vector<double> finiteValuesOf(MemImage const& image)
  {
    std::vector<double> values;
    for (int z = 0; z < image.slices(); ++z)
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (double const v = image.valueDouble(x, y, z); std::isfinite(v))
            values.push_back(v);
    return values;
  }

  /// The spread up to which NGF's noise estimate counts a neighbourhood as flat: 1e-6 of the 99.9th percentile of
  /// the finite values' magnitudes (the k-th smallest, k = ⌊0.999 (n − 1)⌋).
  inline double ngfFlatSpread(MemImage const& image)
  {
    std::vector<double> magnitudes = finiteValuesOf(image);
    if (magnitudes.empty())
      return 0.0;
    for (double& v : magnitudes)
      v = std::abs(v);
    std::sort(magnitudes.begin(), magnitudes.end());
    return 1e-6 * magnitudes[static_cast<std::size_t>(std::floor(0.999 * static_cast<double>(magnitudes.size() - 1)))];
  }

  /// Whether an image's finite values take at most 16 distinct values (a label map: NGF estimates no noise on it).
  inline bool ngfHasFewValues(MemImage const& image)
  {
    std::vector<double> values = finiteValuesOf(image);
    std::sort(values.begin(), values.end());
    return std::unique(values.begin(), values.end()) - values.begin() <= 16;
  }

  /// The voxels NGF's noise estimate reads: those whose 3 × 3 (× 3) neighbourhood (along the axes of 3 voxels or
  /// more) is finite and spreads over more than `ngfFlatSpread`; none on an image of at most 16 distinct values
  /// (`ngfHasFewValues`). Of each, its value and its residue Σ w(i) w(j) [w(k)] v(x + i, y + j [, z + k]) with
  /// w = (1, −2, 1).
  struct NgfReadVoxels
  {
    int axes = 0;
    std::vector<double> values;
    std::vector<double> residues;
  };

  inline NgfReadVoxels ngfReadVoxels(MemImage const& image)
  {
    NgfReadVoxels read;
    Eigen::Vector3i const size = image.descriptor().size();
    Eigen::Vector3i reach = Eigen::Vector3i::Zero();
    for (int a = 0; a < 3; ++a)
      if (size[a] >= 3)
      {
        reach[a] = 1;
        ++read.axes;
      }
    if (read.axes == 0 || ngfHasFewValues(image))
      return read;
    double const flat = ngfFlatSpread(image);
    constexpr double w[3] = {1.0, -2.0, 1.0};
    for (int z = reach.z(); z + reach.z() < size.z(); ++z)
      for (int y = reach.y(); y + reach.y() < size.y(); ++y)
        for (int x = reach.x(); x + reach.x() < size.x(); ++x)
        {
          double r = 0.0;
          bool finite = true;
          double lowest = std::numeric_limits<double>::infinity();
          double highest = -lowest;
          for (int k = -reach.z(); k <= reach.z(); ++k)
            for (int j = -reach.y(); j <= reach.y(); ++j)
              for (int i = -reach.x(); i <= reach.x(); ++i)
              {
                double const v = image.valueDouble(x + i, y + j, z + k);
                finite = finite && std::isfinite(v);
                lowest = std::min(lowest, v);
                highest = std::max(highest, v);
                r += (reach.x() ? w[i + 1] : 1.0) * (reach.y() ? w[j + 1] : 1.0) * (reach.z() ? w[k + 1] : 1.0) * v;
              }
          if (finite && std::isfinite(r) && highest - lowest > flat)
          {
            read.values.push_back(image.valueDouble(x, y, z));
            read.residues.push_back(std::abs(r));
          }
        }
    return read;
  }

  /// The deviation of an image's noise as NGF estimates it: the median residue of the voxels it reads
  /// (`ngfReadVoxels`) over 0.6745 · 6^(d/2) (d the axes of 3 voxels or more; white noise of deviation σ gives
  /// residues of deviation σ · 6^(d/2), and 0.6745 is the median of |N(0, 1)|); 0 without such voxels.
  inline double ngfNoise(MemImage const& image)
  {
    NgfReadVoxels read = ngfReadVoxels(image);
    if (read.residues.empty())
      return 0.0;
    std::vector<double>& residues = read.residues;
    std::nth_element(residues.begin(), residues.begin() + static_cast<std::ptrdiff_t>(residues.size() / 2),
                     residues.end());
    return residues[residues.size() / 2] / (0.6744897501960817 * std::pow(6.0, 0.5 * read.axes));
  }

  /// The span of the bulk of an image's values as NGF judges its noise against: the 1st to 99th percentile (the k-th
  /// smallest of n, k = ⌊p (n − 1)⌋) of the values of the voxels `ngfNoise` reads, or the image's whole range where
  /// that is 0 or there are none.
  inline double ngfBulkSpan(MemImage const& image)
  {
    std::vector<double> read = ngfReadVoxels(image).values;
    if (read.empty())
      return rangeOf(image);
    std::sort(read.begin(), read.end());
    auto const percentile = [&](double p)
    { return read[static_cast<std::size_t>(std::floor(p * static_cast<double>(read.size() - 1)))]; };
    return percentile(0.99) > percentile(0.01) ? percentile(0.99) - percentile(0.01) : rangeOf(image);
  }

  /// The widest Gaussian NGF reads an image by: an eighth of its smallest extent of 3 voxels or more, at least 1.5.
  inline double ngfWidest(MemImage const& image)
  {
    double smallest = std::numeric_limits<double>::infinity();
    for (int const extent : {image.width(), image.height(), image.slices()})
      if (extent >= 3)
        smallest = std::min(smallest, static_cast<double>(extent));
    return std::max(1.5, smallest / 8.0);
  }

  /// The Gaussian NGF reads both images of a pair by: the wider one either asks for, no wider than either takes.
  inline double ngfPairSmoothing(MemImage const& fixed, MemImage const& moving);

  inline double ngfSmoothing(MemImage const& image)
  {
    double const bulk = ngfBulkSpan(image);
    double const noise = ngfNoise(image);
    if (!(bulk > 0.0) || noise <= 3e-3 * bulk)
      return 0.0;
    double const widened =
        std::pow(noise / bulk / 4e-3, 2.0 / (image.slices() > 1 ? 3 : 2)) / (2.0 * std::sqrt(std::numbers::pi));
    return std::min(std::max(1.5, widened), ngfWidest(image));
  }

  inline double ngfPairSmoothing(MemImage const& fixed, MemImage const& moving)
  {
    return std::min(std::max(ngfSmoothing(fixed), ngfSmoothing(moving)), std::min(ngfWidest(fixed), ngfWidest(moving)));
  }

  /// What NGF reads of an image, both images of a pair by the Gaussian `ngfPairSmoothing` gives, σ.
  /// With s its bulk's span and r its range: where σ is 0, the image itself with ε = 2e-3 · s / r (on 0 … 1 by its
  /// range, per millimetre); otherwise the image convolved with the Gaussian of σ voxels (out to ⌈3σ⌉ voxels along
  /// each axis) over its finite voxels inside it, divided by the weight of those voxels (a non-finite voxel stays
  /// so), in single precision, with ε the larger of 2e-3 · s / r and three times the deviation of the
  /// central-difference gradient that white noise of its estimated deviation has after that convolution, per
  /// millimetre of the fixed spacing, on 0 … 1 by r.
  struct NgfImage
  {
    std::unique_ptr<MemImage> smoothed; ///< null where the image is read as it is
    double epsilon = 2e-3;
  };

  inline NgfImage ngfImage(MemImage const& image, double sigma, Eigen::Vector3d const& fixedSpacing, int fixedAxes)
  {
    NgfImage read;
    double const range = rangeOf(image);
    if (!(range > 0.0))
      return read;
    double const floor = 2e-3 * std::min(1.0, ngfBulkSpan(image) / range);
    read.epsilon = floor;
    if (!(sigma > 0.0))
      return read;
    double const noise = ngfNoise(image);
    int const kReach = static_cast<int>(std::ceil(3.0 * sigma));
    Eigen::Vector3i const size = image.descriptor().size();
    ImageDescriptor descriptor = image.descriptor();
    descriptor.pixelType = PixelType::Float;
    read.smoothed = MemImage::create(descriptor);
    auto const g = [sigma](int i) { return std::exp(-0.5 * i * i / (sigma * sigma)); };
    Eigen::Vector3i reach;
    for (int a = 0; a < 3; ++a)
      reach[a] = size[a] >= 2 ? kReach : 0;
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
        {
          double sum = 0.0;
          double weight = 0.0;
          for (int k = -reach.z(); k <= reach.z(); ++k)
            for (int j = -reach.y(); j <= reach.y(); ++j)
              for (int i = -reach.x(); i <= reach.x(); ++i)
              {
                Eigen::Vector3i const q(x + i, y + j, z + k);
                if ((q.array() < 0).any() || (q.array() >= size.array()).any())
                  continue;
                double const v = image.valueDouble(q.x(), q.y(), q.z());
                if (!std::isfinite(v))
                  continue;
                double const wq = g(i) * g(j) * g(k);
                sum += wq * v;
                weight += wq;
              }
          double const own = image.valueDouble(x, y, z);
          float const value = std::isfinite(own) && weight > 0.0 ? static_cast<float>(sum / weight)
                                                                 : std::numeric_limits<float>::quiet_NaN();
          read.smoothed->setValueDouble(value, x, y, z);
        }
    // Smoothed white noise n * G: its central difference along an axis has variance Σ_i (G(i+1) − G(i−1))² / 4
    // times Σ G² for each other axis, G the normalised kernel along one axis.
    double total = 0.0;
    for (int i = -kReach; i <= kReach; ++i)
      total += g(i);
    double squares = 0.0;
    double differences = 0.0;
    for (int i = -kReach - 1; i <= kReach + 1; ++i)
    {
      auto const at = [&](int k) { return std::abs(k) <= kReach ? g(k) / total : 0.0; };
      squares += at(i) * at(i);
      differences += (at(i + 1) - at(i - 1)) * (at(i + 1) - at(i - 1)) / 4.0;
    }
    double variance = 0.0;
    for (int a = 0; a < fixedAxes; ++a)
      variance += differences * std::pow(squares, fixedAxes - 1) / (fixedSpacing[a] * fixedSpacing[a]);
    read.epsilon = std::max(floor, 3.0 * noise / range * std::sqrt(variance));
    return read;
  }

  /// NGF: the mean over the fixed pixels that enter (their neighbours along every axis inside the fixed image, the
  /// value finite) of (∇f · ∇m)² / ((|∇f|² + ε²)(|∇m|² + ε²)), gradients by central differences along the fixed axes
  /// per millimetre of intensities brought onto 0 … 1 by each image's range, the moving one from the moving samples
  /// at the neighbours' positions, each image read as `ngfImage` says (with its ε); 0 where the moving image does
  /// not give the pixel and its neighbours. Which pixels enter follows the fixed image as it is.
  inline Value ngf(Pair const& given)
  {
    Eigen::Vector3i const size = given.size();
    Eigen::Vector3d const spacing = given.fixed.descriptor().spacing;
    auto const [lo1, hi1] = extentOf(given.fixed);
    auto const [lo2, hi2] = extentOf(given.moving);
    int const axes = given.volume() ? 3 : 2;
    double const sigma = ngfPairSmoothing(given.fixed, given.moving);
    NgfImage const fixedRead = ngfImage(given.fixed, sigma, spacing, axes);
    NgfImage const movingRead = ngfImage(given.moving, sigma, spacing, axes);
    Pair const pair{fixedRead.smoothed ? *fixedRead.smoothed : given.fixed,
                    movingRead.smoothed ? *movingRead.smoothed : given.moving, given.toMoving};
    double const epsilon1 = fixedRead.epsilon;
    double const epsilon2 = movingRead.epsilon;
    double sum = 0.0;
    double count = 0.0;
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
        {
          Eigen::Vector3i const p(x, y, z);
          bool interior = true;
          for (int a = 0; a < axes; ++a)
            interior = interior && p[a] >= 1 && p[a] + 1 < size[a];
          if (!interior || !std::isfinite(given.fixedValue(p)))
            continue;
          count += 1.0;
          if (!sampleBetweenCentres(pair.moving, pair.movingPosition(p)))
            continue;
          Eigen::Vector3d gf = Eigen::Vector3d::Zero();
          Eigen::Vector3d gm = Eigen::Vector3d::Zero();
          bool covered = true;
          for (int a = 0; a < axes && covered; ++a)
          {
            Eigen::Vector3i e = Eigen::Vector3i::Zero();
            e[a] = 1;
            std::optional<double> const before = sampleBetweenCentres(pair.moving, pair.movingPosition(p - e));
            std::optional<double> const after = sampleBetweenCentres(pair.moving, pair.movingPosition(p + e));
            covered = before && after;
            if (!covered)
              break;
            gf[a] = (pair.fixedValue(p + e) - pair.fixedValue(p - e)) / (hi1 - lo1) / (2.0 * spacing[a]);
            gm[a] = (*after - *before) / (hi2 - lo2) / (2.0 * spacing[a]);
          }
          if (!covered)
            continue;
          double const d = gf.dot(gm);
          sum += d * d / ((gf.squaredNorm() + epsilon1 * epsilon1) * (gm.squaredNorm() + epsilon2 * epsilon2));
        }
    return count > 0.0 ? Value(sum / count) : std::nullopt;
  }
} // namespace Tarvonix::Testing::MeasureReference
