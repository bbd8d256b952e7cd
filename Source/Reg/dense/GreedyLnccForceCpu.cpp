// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/GreedyLnccForceCpu.h"

#include "Reg/dense/CpuImageChannel.h"

#include "TarvonixLib/processing/ImageSampling.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace Tarvonix
{
  namespace
  {
    /// The patch sums of the force, per voxel: B the fixed value, A the warped moving value, G its central
    /// differences over one probe step along the moving axes; only voxels that take part add to them.
    enum Moment : int
    {
      SumB,
      SumA,
      SumBB,
      SumAA,
      SumBA,
      Count,
      SumG,       // + axis
      SumBG = 9,  // + axis
      SumAG = 12, // + axis
      SumGG = 15, // + axis
      kMoments = 18,
    };

    /// Box sums of one line: out[i] = the sum of in[j] for j in [i − half, i + half] ∩ [0, n), each summed anew.
    void boxSum(float const* in, double* out, int n, int half)
    {
      std::fill(out, out + n, 0.0);
      // One shifted line at a time, so that the additions run on whole SIMD registers.
      for (int k = -half; k <= half; ++k)
      {
        int const end = std::min(n, n - k);
#pragma omp simd
        for (int i = std::max(0, -k); i < end; ++i)
          out[i] += in[i + k];
      }
    }
  } // namespace

  /// The LNCC force of "GreedyDemonsLnccForce.frag" on the fixed grid: per voxel (F_x, F_y, F_z, |r|), the force in
  /// probe steps along the moving image's axes and the patch similarity; 0 where the shader writes 0.
  ///
  /// The volume is cut into slabs of whole slices along z, each streamed by one thread through a ring of its own
  /// (a slab samples the patch's half side of slices beyond each of its ends as well): one parallel region per
  /// force, with no barrier inside, where a region per slice and loop waited for every thread about a thousand times
  /// per force, and for a whole time slice on cores that other processes share. Every voxel's sums are formed as the
  /// whole-volume stream forms them, and the slices' similarities are added in slice order, so the force does not
  /// depend on the slabs.
  class GreedyLnccForceCpu::Impl
  {
  public:
    Impl(CpuImageChannel const& fixed, CpuImageChannel const& moving, Eigen::Vector3f const& probePixels, int patchSize)
      : m_fixed(fixed)
      , m_moving(moving)
      , m_probePixels(probePixels)
      , m_patch(patchSize)
      , m_ring(2 * patchSize + 1)
      , m_sliceVoxels(static_cast<std::size_t>(fixed.size.x()) * static_cast<std::size_t>(fixed.size.y()))
    {
      if (probePixels == Eigen::Vector3f::Ones())
        m_unitSlopes = moving.valuesAndHalfDifferences();
    }

    /// Fills `force` (one vector per fixed voxel) for the current field; returns the mean |r| over all voxels.
    double compute(CpuDisplacementField const& field, std::vector<Eigen::Vector4f>& force)
    {
      force.resize(m_fixed.values.size());
      CpuFixedToMoving const toMoving(m_fixed, m_moving, field);
      int const depth = m_fixed.size.z();
      int const slabs = slabCount();
      while (m_streams.size() < static_cast<std::size_t>(slabs))
        m_streams.emplace_back(m_ring, m_sliceVoxels, m_fixed.size.x());
      std::vector<double> sliceTotals(static_cast<std::size_t>(depth), 0.0);
#pragma omp parallel for schedule(static, 1) num_threads(slabs)
      for (int slab = 0; slab < slabs; ++slab)
      {
        int const first = static_cast<int>(static_cast<long long>(depth) * slab / slabs);
        int const last = static_cast<int>(static_cast<long long>(depth) * (slab + 1) / slabs);
        Stream& stream = m_streams[static_cast<std::size_t>(slab)];
        // Slice `in` takes the place in the ring of slice in − (2 patch + 1), which no patch needs any more; the
        // force of slice `in − patch` needs the slices up to `in`.
        for (int in = std::max(0, first - m_patch); in < last + m_patch; ++in)
        {
          if (in < depth)
          {
            sampleSlice(stream, in, toMoving);
            sumSliceInPlane(stream);
            stream.ringSums[std::size_t(in % m_ring)].swap(stream.newSums);
          }
          if (int const out = in - m_patch; out >= first)
            sliceTotals[std::size_t(out)] = forceOfSlice(stream, out, force);
        }
      }
      double similarity = 0.0;
      for (double const total : sliceTotals)
        similarity += total;
      return similarity / static_cast<double>(std::max<std::size_t>(1, force.size()));
    }

  private:
    /// The working storage of one slab's stream: one slice of products and sums, and the ring of plane sums.
    struct Stream
    {
      Stream(int ring, std::size_t sliceVoxels, int width)
        : products(kMoments * sliceVoxels)
        , rowSums(kMoments * sliceVoxels)
        , newSums(kMoments * sliceVoxels)
        , ringSums(static_cast<std::size_t>(ring), std::vector<float>(kMoments * sliceVoxels))
        , inside(static_cast<std::size_t>(ring) * sliceVoxels)
        , row(static_cast<std::size_t>(width))
        , patchSums(kMoments * static_cast<std::size_t>(width))
      {
      }

      std::vector<float> products; ///< moment-major, one slice (float, as the GPU samples them)
      std::vector<double> rowSums; ///< the products summed along x
      /// The entering slice's products summed in the plane, and those of the ring's slices: float, as the GPU keeps
      /// them, since each is summed anew and so exact to its own magnitude.
      std::vector<float> newSums;
      std::vector<std::vector<float>> ringSums;
      std::vector<std::uint8_t> inside; ///< per slice of the ring, whether its voxels map inside
      std::vector<double> row;          ///< one row of sums along y
      std::vector<double> patchSums;    ///< the patch sums of one row, moment-major
    };

    /// The slabs of a force: a thread's share each (`ImageSampling::loopThreads`, a voxel counting `kWorkPerVoxel`
    /// light elements), and no more than leave each slab two patch sides of slices, so that the slices a slab samples
    /// beyond its ends stay a small part of its work.
    int slabCount() const
    {
      long long const voxels = static_cast<long long>(m_sliceVoxels) * m_fixed.size.z();
      int const thick = std::max(1, m_fixed.size.z() / (2 * m_ring));
      return std::max(1, std::min(thick, ImageSampling::loopThreads(voxels, kWorkPerVoxel)));
    }

    std::uint8_t* insideFlags(Stream& stream, int z) const
    {
      return stream.inside.data() + std::size_t(z % m_ring) * m_sliceVoxels;
    }

    /// The voxel products of slice z, and whether each voxel's moving position is inside the moving image.
    void sampleSlice(Stream& stream, int z, CpuFixedToMoving const& toMoving) const
    {
      int const width = m_fixed.size.x();
      int const height = m_fixed.size.y();
      std::uint8_t* inside = insideFlags(stream, z);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
          std::size_t const i = std::size_t(y) * std::size_t(width) + std::size_t(x);
          Eigen::Vector3f const m = toMoving(x, y, z);
          float a = 0.0f;
          Eigen::Vector3d g = Eigen::Vector3d::Zero();
          bool isInside = false;
          // A sample whose interpolation read a voxel that is not finite lies outside the image, as on the GPU; the
          // interpolations multiply every voxel they read, so testing the sample tests them.
          if (!m_unitSlopes.empty() && m_moving.keepsOneVoxelInside(m))
          {
            // Away from the border one read of the packed slopes is the seven reads of the probes: a half difference
            // is finite exactly when both probes it stands for are.
            Eigen::Vector4f const packed = CpuDisplacementField::linearAt(m_unitSlopes.data(), m_moving.size, m);
            a = packed[0];
            isInside = std::isfinite(a);
            g = packed.tail<3>().cast<double>();
            if (!packed.allFinite())
              for (int k = 0; k < 3; ++k)
                g[k] = std::isfinite(g[k]) ? g[k] : 0.0;
          }
          else if ((isInside = m_moving.readInside(m, a) && std::isfinite(a)) && a != 0.0f)
            for (int k = 0; k < 3; ++k)
            {
              Eigen::Vector3f offset = Eigen::Vector3f::Zero();
              offset[k] = m_probePixels[k];
              float plus = 0.0f;
              float minus = 0.0f;
              if (m_moving.readInside(m + offset, plus) && m_moving.readInside(m - offset, minus) &&
                  std::isfinite(plus) && std::isfinite(minus))
                g[k] = 0.5f * (plus - minus);
            }
          float const fixedValue = m_fixed.at(x, y, z);
          bool const takesPart = isInside && a != 0.0f && std::isfinite(fixedValue);
          inside[i] = isInside ? 1 : 0;
          std::array<double, kMoments> p{};
          if (takesPart)
          {
            double const b = fixedValue;
            p[SumB] = b;
            p[SumA] = a;
            p[SumBB] = b * b;
            p[SumAA] = double(a) * a;
            p[SumBA] = b * a;
            p[Count] = 1.0;
            for (int k = 0; k < 3; ++k)
            {
              p[SumG + k] = g[k];
              p[SumBG + k] = b * g[k];
              p[SumAG + k] = a * g[k];
              p[SumGG + k] = g[k] * g[k];
            }
          }
          for (int c = 0; c < kMoments; ++c)
            stream.products[std::size_t(c) * m_sliceVoxels + i] = static_cast<float>(p[std::size_t(c)]);
        }
    }

    /// Box sums of the products of the sampled slice along x, then y, into the stream's `newSums`.
    void sumSliceInPlane(Stream& stream) const
    {
      int const width = m_fixed.size.x();
      int const height = m_fixed.size.y();
      int const rows = kMoments * height;
      for (int row = 0; row < rows; ++row)
      {
        std::size_t const start = std::size_t(row) * std::size_t(width);
        boxSum(stream.products.data() + start, stream.rowSums.data() + start, width, m_patch);
      }
      // Along y row by row: each output row the sum of the 2 patch + 1 rows around it.
      auto const w = std::size_t(width);
      std::vector<double>& row = stream.row;
      for (int c = 0; c < kMoments; ++c)
      {
        double const* in = stream.rowSums.data() + std::size_t(c) * m_sliceVoxels;
        float* out = stream.newSums.data() + std::size_t(c) * m_sliceVoxels;
        for (int y = 0; y < height; ++y)
        {
          std::fill(row.begin(), row.end(), 0.0);
          for (int k = std::max(0, y - m_patch); k <= std::min(height - 1, y + m_patch); ++k)
          {
            double const* term = in + std::size_t(k) * w;
#pragma omp simd
            for (std::size_t x = 0; x < w; ++x)
              row[x] += term[x];
          }
          std::copy(row.begin(), row.end(), out + std::size_t(y) * w);
        }
      }
    }

    /// The force of the voxels of slice z from the stream's patch sums; returns the sum of their |r|, added row by
    /// row in row order.
    double forceOfSlice(Stream& stream, int z, std::vector<Eigen::Vector4f>& force) const
    {
      Eigen::Vector3i const size = m_fixed.size;
      int const side = 2 * m_patch + 1;
      double const needed = double((side * side * side) / 2);
      bool const interiorZ = z >= m_patch && z < size.z() - m_patch;
      std::uint8_t const* inside = stream.inside.data() + std::size_t(z % m_ring) * m_sliceVoxels;
      auto const width = std::size_t(size.x());
      std::vector<double>& sums = stream.patchSums;
      double total = 0.0;
      for (int y = 0; y < size.y(); ++y)
      {
        double rowTotal = 0.0;
        bool const interiorRow = interiorZ && y >= m_patch && y < size.y() - m_patch;
        if (interiorRow)
        {
          std::fill(sums.begin(), sums.end(), 0.0);
          for (int k = z - m_patch; k <= z + m_patch; ++k)
          {
            float const* slice = stream.ringSums[std::size_t(k % m_ring)].data() + std::size_t(y) * width;
            for (int c = 0; c < kMoments; ++c)
            {
              float const* term = slice + std::size_t(c) * m_sliceVoxels;
              double* sum = sums.data() + std::size_t(c) * width;
#pragma omp simd
              for (std::size_t x = 0; x < width; ++x)
                sum[x] += term[x];
            }
          }
        }
        for (int x = 0; x < size.x(); ++x)
        {
          std::size_t const i = std::size_t(y) * width + std::size_t(x);
          force[m_fixed.index(x, y, z)] = Eigen::Vector4f::Zero();
          // Only patches wholly inside the fixed image get a force.
          if (!interiorRow || x < m_patch || x >= size.x() - m_patch)
            continue;
          auto const s = [&](int moment) { return sums[std::size_t(moment) * width + std::size_t(x)]; };
          double const n = s(Count);
          float const centre = m_fixed.at(x, y, z);
          if (!inside[i] || centre == 0.0f || !std::isfinite(centre) || !(n > needed))
            continue;
          double const vB = s(SumBB) - s(SumB) * s(SumB) / n;
          double const vA = s(SumAA) - s(SumA) * s(SumA) / n;
          if (!(vB > 1e-5 * s(SumBB)) || !(vA > 1e-5 * s(SumAA)))
            continue;
          double const cov = s(SumBA) - s(SumB) * s(SumA) / n;
          double const norm = std::sqrt(vB) * std::sqrt(vA);
          double const r = cov / norm;
          double const orientation = cov >= 0.0 ? 1.0 : -1.0;
          Eigen::Vector3d f;
          for (int k = 0; k < 3; ++k)
          {
            double const sumG = s(SumG + k);
            double const bg = (s(SumBG + k) - s(SumB) * sumG / n) / norm;
            double const ag = (s(SumAG + k) - s(SumA) * sumG / n) / vA;
            double const gg = (s(SumGG + k) - sumG * sumG / n) / vA;
            double const slope = orientation * (bg - r * ag);
            double const curvature = orientation * (-2.0 * bg * ag + 3.0 * r * ag * ag - r * gg);
            double const denominator = std::max(-curvature, 0.0) + std::abs(slope);
            f[k] = denominator > 1e-7 ? slope / denominator : 0.0;
          }
          if (!f.allFinite() || !std::isfinite(r))
            continue;
          force[m_fixed.index(x, y, z)] = Eigen::Vector4f(float(f.x()), float(f.y()), float(f.z()), float(std::abs(r)));
          rowTotal += std::abs(r);
        }
        total += rowTotal;
      }
      return total;
    }

    CpuImageChannel const& m_fixed;
    CpuImageChannel const& m_moving;
    Eigen::Vector3f m_probePixels;
    int m_patch;
    int m_ring; ///< slices whose sums are kept: one patch side
    std::size_t m_sliceVoxels;
    std::vector<Stream> m_streams; ///< one per slab, kept between forces
    std::vector<Eigen::Vector4f>
        m_unitSlopes; ///< when a probe step is one moving voxel: the moving image's values and half differences
  };

  GreedyLnccForceCpu::GreedyLnccForceCpu(CpuImageChannel const& fixed, CpuImageChannel const& moving,
                                         Eigen::Vector3f const& probePixels, int patchSize)
    : m_impl(std::make_unique<Impl>(fixed, moving, probePixels, patchSize))
  {
  }

  GreedyLnccForceCpu::~GreedyLnccForceCpu() = default;

  double GreedyLnccForceCpu::compute(CpuDisplacementField const& field, std::vector<Eigen::Vector4f>& force)
  {
    return m_impl->compute(field, force);
  }
} // namespace Tarvonix
