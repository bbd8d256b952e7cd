// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/GreedyLevelIterationCpu.h"

#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/CpuImageChannel.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/dense/GreedyLnccForce.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

namespace Tarvonix
{
  namespace
  {
    constexpr std::string_view g_category = DemonsImageRegistration::kCategory;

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

    /// Running box sums of one line: out[i] = the sum of in[j] for j in [i − half, i + half] ∩ [0, n).
    void boxSum(double const* in, double* out, int n, int half)
    {
      double sum = 0.0;
      for (int j = 0; j < std::min(half, n); ++j)
        sum += in[j];
      for (int i = 0; i < n; ++i)
      {
        if (i + half < n)
          sum += in[i + half];
        if (i - half - 1 >= 0)
          sum -= in[i - half - 1];
        out[i] = sum;
      }
    }
  } // namespace

  bool GreedyStagnation::add(double value)
  {
    m_values.push_back(value);
    if (m_values.size() <= kWindow)
      return false;
    auto const split = m_values.end() - static_cast<std::ptrdiff_t>(kWindow);
    double const before = *std::max_element(m_values.begin(), split);
    double const recent = *std::max_element(split, m_values.end());
    return recent <= before + m_relative * std::abs(before);
  }

  /// The LNCC force of "GreedyDemonsLnccForce.frag" on the fixed grid: per voxel (F_x, F_y, F_z, |r|), the force in
  /// probe steps along the moving image's axes and the patch similarity; 0 where the shader writes 0.
  class GreedyLevelIterationCpu::Force
  {
  public:
    Force(CpuImageChannel const& fixed, CpuImageChannel const& moving, Eigen::Vector3f const& probePixels,
          int patchSize)
      : m_fixed(fixed)
      , m_moving(moving)
      , m_probePixels(probePixels)
      , m_patch(patchSize)
      , m_ring(2 * patchSize + 1)
      , m_sliceVoxels(static_cast<std::size_t>(fixed.size.x()) * static_cast<std::size_t>(fixed.size.y()))
      , m_products(kMoments * m_sliceVoxels)
      , m_rowSums(kMoments * m_sliceVoxels)
      , m_running(kMoments * m_sliceVoxels)
      , m_newSums(kMoments * m_sliceVoxels)
      , m_ringSums(static_cast<std::size_t>(m_ring), std::vector<double>(kMoments * m_sliceVoxels))
      , m_inside(static_cast<std::size_t>(m_ring) * m_sliceVoxels)
    {
      if (probePixels == Eigen::Vector3f::Ones())
        m_unitSlopes = moving.valuesAndHalfDifferences();
    }

    /// Fills `force` (one vector per fixed voxel) for the current field; returns the mean |r| over all voxels.
    double compute(CpuDisplacementField const& field, std::vector<Eigen::Vector4f>& force)
    {
      force.resize(m_fixed.values.size());
      CpuFixedToMoving const toMoving(m_fixed, m_moving, field);
      std::fill(m_running.begin(), m_running.end(), 0.0);
      int const depth = m_fixed.size.z();
      double similarity = 0.0;
      // Slice `in` enters the running sums as slice in − (2 patch + 1) leaves them, into the leaving one's place.
      for (int in = 0; in < depth + m_patch; ++in)
      {
        std::vector<double>* leaving = in - m_ring >= 0 ? &m_ringSums[std::size_t(in % m_ring)] : nullptr;
        if (in < depth)
        {
          sampleSlice(in, toMoving);
          sumSliceInPlane();
          updateRunning(&m_newSums, leaving);
          m_ringSums[std::size_t(in % m_ring)].swap(m_newSums);
        }
        else if (leaving)
          updateRunning(nullptr, leaving);
        if (int const out = in - m_patch; out >= 0)
          similarity += forceOfSlice(out, force);
      }
      return similarity / static_cast<double>(std::max<std::size_t>(1, force.size()));
    }

  private:
    std::uint8_t* insideFlags(int z) { return m_inside.data() + std::size_t(z % m_ring) * m_sliceVoxels; }

    /// The voxel products of slice z, and whether each voxel's moving position is inside the moving image.
    void sampleSlice(int z, CpuFixedToMoving const& toMoving)
    {
      int const width = m_fixed.size.x();
      int const height = m_fixed.size.y();
      std::uint8_t* inside = insideFlags(z);
#pragma omp parallel for schedule(static)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
          std::size_t const i = std::size_t(y) * std::size_t(width) + std::size_t(x);
          Eigen::Vector3f const m = toMoving(x, y, z);
          float a = 0.0f;
          Eigen::Vector3d g = Eigen::Vector3d::Zero();
          bool isInside = false;
          if (!m_unitSlopes.empty() && m_moving.keepsOneVoxelInside(m))
          {
            // Away from the border one read of the packed slopes is the seven reads of the probes.
            Eigen::Vector4f const packed = CpuDisplacementField::linearAt(m_unitSlopes.data(), m_moving.size, m);
            isInside = true;
            a = packed[0];
            g = packed.tail<3>().cast<double>();
          }
          else if ((isInside = m_moving.readInside(m, a)) && a != 0.0f)
            for (int k = 0; k < 3; ++k)
            {
              Eigen::Vector3f offset = Eigen::Vector3f::Zero();
              offset[k] = m_probePixels[k];
              float plus = 0.0f;
              float minus = 0.0f;
              if (m_moving.readInside(m + offset, plus) && m_moving.readInside(m - offset, minus))
                g[k] = 0.5f * (plus - minus);
            }
          bool const takesPart = isInside && a != 0.0f;
          inside[i] = isInside ? 1 : 0;
          std::array<double, kMoments> p{};
          if (takesPart)
          {
            double const b = m_fixed.at(x, y, z);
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
            m_products[std::size_t(c) * m_sliceVoxels + i] = p[std::size_t(c)];
        }
    }

    /// Box sums of the products of the sampled slice along x, then y, into `m_newSums`.
    void sumSliceInPlane()
    {
      int const width = m_fixed.size.x();
      int const height = m_fixed.size.y();
      int const rows = kMoments * height;
#pragma omp parallel for schedule(static)
      for (int row = 0; row < rows; ++row)
      {
        std::size_t const start = std::size_t(row) * std::size_t(width);
        boxSum(m_products.data() + start, m_rowSums.data() + start, width, m_patch);
      }
      // Along y row by row, each output row the one before it plus the row entering minus the row leaving.
      auto const w = std::size_t(width);
#pragma omp parallel for schedule(static)
      for (int c = 0; c < kMoments; ++c)
      {
        double const* in = m_rowSums.data() + std::size_t(c) * m_sliceVoxels;
        double* out = m_newSums.data() + std::size_t(c) * m_sliceVoxels;
        std::fill(out, out + w, 0.0);
        for (int y = 0; y < std::min(m_patch + 1, height); ++y)
          for (std::size_t x = 0; x < w; ++x)
            out[x] += in[std::size_t(y) * w + x];
        for (int y = 1; y < height; ++y)
        {
          double* row = out + std::size_t(y) * w;
          double const* previous = row - w;
          double const* entering = y + m_patch < height ? in + std::size_t(y + m_patch) * w : nullptr;
          double const* leaving = y - m_patch - 1 >= 0 ? in + std::size_t(y - m_patch - 1) * w : nullptr;
          for (std::size_t x = 0; x < w; ++x)
            row[x] = previous[x] + (entering ? entering[x] : 0.0) - (leaving ? leaving[x] : 0.0);
        }
      }
    }

    /// running += entering − leaving (either may be absent).
    void updateRunning(std::vector<double> const* entering, std::vector<double> const* leaving)
    {
      std::size_t const n = m_running.size();
      double const* add = entering ? entering->data() : nullptr;
      double const* remove = leaving ? leaving->data() : nullptr;
#pragma omp parallel for schedule(static)
      for (std::size_t i = 0; i < n; ++i)
        m_running[i] += (add ? add[i] : 0.0) - (remove ? remove[i] : 0.0);
    }

    /// The force of the voxels of slice z from the running patch sums; returns the sum of their |r|.
    double forceOfSlice(int z, std::vector<Eigen::Vector4f>& force) const
    {
      Eigen::Vector3i const size = m_fixed.size;
      int const side = 2 * m_patch + 1;
      double const needed = double((side * side * side) / 2);
      bool const interiorZ = z >= m_patch && z < size.z() - m_patch;
      std::uint8_t const* inside = m_inside.data() + std::size_t(z % m_ring) * m_sliceVoxels;
      double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
        {
          std::size_t const i = std::size_t(y) * std::size_t(size.x()) + std::size_t(x);
          force[m_fixed.index(x, y, z)] = Eigen::Vector4f::Zero();
          // Only patches wholly inside the fixed image get a force.
          bool const interior =
              interiorZ && y >= m_patch && y < size.y() - m_patch && x >= m_patch && x < size.x() - m_patch;
          if (!interior)
            continue;
          auto const s = [&](int moment) { return m_running[std::size_t(moment) * m_sliceVoxels + i]; };
          double const n = s(Count);
          if (!inside[i] || m_fixed.at(x, y, z) == 0.0f || !(n > needed))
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
          total += std::abs(r);
        }
      return total;
    }

    CpuImageChannel const& m_fixed;
    CpuImageChannel const& m_moving;
    Eigen::Vector3f m_probePixels;
    int m_patch;
    int m_ring; ///< slices whose sums are kept: one patch side
    std::size_t m_sliceVoxels;
    std::vector<double> m_products;              ///< moment-major, one slice
    std::vector<double> m_rowSums;               ///< the products summed along x
    std::vector<double> m_running;               ///< the patch sums of the slice being finished
    std::vector<double> m_newSums;               ///< the entering slice's products summed in the plane
    std::vector<std::vector<double>> m_ringSums; ///< per slice of the ring, its products summed in the plane
    std::vector<std::uint8_t> m_inside;          ///< per slice of the ring, whether its voxels map inside
    std::vector<Eigen::Vector4f>
        m_unitSlopes; ///< when a probe step is one moving voxel: the moving image's values and half differences
  };

  GreedyLevelIterationCpu::GreedyLevelIterationCpu(Settings settings)
    : m_settings(settings)
  {
  }

  std::optional<std::string> GreedyLevelIterationCpu::unsupported(SharedImage const& fixed, SharedImage const& moving)
  {
    if (!GreedyLnccForce::handles(fixed, moving))
      return "the force of planar or multi-channel images is probed on the GPU";
    if (fixed.mask())
      return "the fixed image has a mask";
    if (moving.mask())
      return "the moving image has a mask";
    return std::nullopt;
  }

  std::optional<GreedyLevelIterationCpu::Outcome> GreedyLevelIterationCpu::run(SharedImage& fixed, SharedImage& moving,
                                                                               double probeStepMm, Progress* progress,
                                                                               bool isFinestLevel)
  {
    if (std::optional<std::string> const reason = unsupported(fixed, moving))
    {
      Log::write(Log::Error, g_category, "The greedy demons iteration cannot run on the CPU: {}", *reason);
      return std::nullopt;
    }
    auto const deformation = std::dynamic_pointer_cast<GlDenseDeformation>(moving.sharedDeformation());
    std::optional<CpuImageChannel> const fixedChannel = CpuImageChannel::read(fixed);
    std::optional<CpuImageChannel> const movingChannel = CpuImageChannel::read(moving);
    std::optional<CpuDisplacementField> current =
        deformation ? CpuDisplacementField::read(deformation->displacementField()) : std::nullopt;
    if (!fixedChannel || !movingChannel || !current)
    {
      Log::write(Log::Error, g_category, "The images or the field of a greedy demons level have no pixels");
      return std::nullopt;
    }
    // The field goes back into the deformation whichever way the level ends.
    struct WriteBack
    {
      CpuDisplacementField const& field;
      GlDenseDeformation& deformation;
      ~WriteBack()
      {
        field.write(deformation.displacementField());
        deformation.setChanged();
      }
    } const writeBack{*current, *deformation};

    auto const zeroLike = [&] { return CpuDisplacementField(current->size(), current->worldToPixel(), false); };
    CpuDisplacementField update = zeroLike();
    CpuDisplacementField sum = zeroLike();
    CpuDisplacementField scratch = zeroLike();
    std::optional<CpuDisplacementField> exponential;
    if (m_settings.diffeomorphic)
      exponential = zeroLike();
    int const halfKernel = std::min(m_settings.halfKernelSize, std::max(1, current->size().maxCoeff() - 1));
    std::vector<float> const kernel = GlSmoothingFilter::gaussianWeights(2 * halfKernel + 1, (2.0 * halfKernel) / 4.0);

    Eigen::Vector3f const probePixels =
        Eigen::Vector3d(Eigen::Vector3d::Constant(probeStepMm).cwiseQuotient(movingChannel->spacing)).cast<float>();
    Force forceOf(*fixedChannel, *movingChannel, probePixels, m_settings.patchSize);
    std::vector<Eigen::Vector4f> force;
    // A probe step along a moving image axis is a displacement along that axis's world direction; the update takes
    // half of the force, as "GreedyDemonsReg.frag" does (whole steps make the field oscillate).
    Eigen::Matrix3f const toWorldMm =
        float(0.5 * m_settings.weighting * probeStepMm) * moving.matrix().topLeftCorner<3, 3>().inverse().cast<float>();
    CpuAffineMap const fieldToFixed = CpuAffineMap::of(fixedChannel->worldToPixel * current->pixelToWorld());
    GreedyStagnation stagnation(isFinestLevel);

    std::unique_ptr<Progress::Task> const task =
        progress ? progress->addTask(m_settings.maxIterations, "Optimizing...") : nullptr;
    if (task)
      task->setCancelable(true);
    Outcome outcome;
    for (int i = 0; i < m_settings.maxIterations; ++i, ++outcome.iterations)
    {
      if (task)
      {
        task->setCurrentStep(i);
        if (task->wasCanceled())
          break;
      }
      double const similarity = forceOf.compute(*current, force);
      outcome.meanSimilarity = similarity;
      if (stagnation.add(similarity))
        break;

      Eigen::Vector3i const size = current->size();
      CpuDisplacementField::forEachRow(
          size,
          [&](int y, int z)
          {
            for (int x = 0; x < size.x(); ++x)
            {
              Eigen::Vector3f const pixel = fieldToFixed(Eigen::Vector3f{float(x), float(y), float(z)});
              CpuDisplacementField::Vector& u = update[update.index(x, y, z)];
              u = CpuDisplacementField::Vector::Zero();
              if (!fixedChannel->insideTexture(pixel))
                continue;
              Eigen::Vector3f const step =
                  toWorldMm * CpuDisplacementField::linearAt(force.data(), fixedChannel->size, pixel).head<3>();
              if (step.allFinite())
                u.head<3>() = step;
            }
          });
      if (m_settings.diffeomorphic)
      {
        update.exponentialInto(*exponential, scratch, m_settings.maxSquarings, m_settings.maxScaledVoxels);
        exponential->composeInto(*current, sum);
      }
      else
      {
        auto const& u = update.vectors();
        auto const& d = current->vectors();
        auto& s = sum.vectors();
#pragma omp parallel for schedule(static)
        for (std::size_t k = 0; k < s.size(); ++k)
          s[k] = u[k] + d[k];
      }
      current->vectors().swap(sum.vectors());
      current->smooth(kernel, scratch);
    }
    return outcome;
  }
} // namespace Tarvonix
