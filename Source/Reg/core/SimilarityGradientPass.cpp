// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/SimilarityGradientPass.h"

#include "Reg/core/DisplacementJacobian.h"
#include "Reg/measures/IntensityDerivative.h"
#include "Reg/measures/IntensityUnits.h"
#include "Reg/measures/MaskLookup.h"
#include "Reg/measures/SimilarityMeasureImpl.h"
#include "Reg/measures/TrilinearGradientSampler.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/ParametricDeformation.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace Tarvonix
{
  namespace
  {
    /// Channel 0 of a one-channel CPU image as floats, x fastest.
    std::vector<float> floatValues(MemImage const& image)
    {
      std::vector<float> values(static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()) *
                                static_cast<std::size_t>(image.slices()));
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(image.valueDouble(i));
      return values;
    }

    /// Whether the image's stored values are integers (masks then see sampled values rounded, as the measures
    /// ask them).
    bool hasIntegerValues(PixelType type)
    {
      return type != PixelType::Float && type != PixelType::Double && type != PixelType::HalfFloat;
    }

    /// Whether `m` has the last row of an affine map, up to the round-off that inverting and composing poses leaves
    /// there (a matrix read from a file and turned by a registration is rarely exactly (0, 0, 0, 1) below).
    bool isAffine(Eigen::Matrix4d const& m)
    {
      constexpr double roundOff = 1e-12;
      return (m.row(3) - Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0)).cwiseAbs().maxCoeff() <= roundOff;
    }
  } // namespace

  /// The pass for one of the differentiable measures.
  class SimilarityGradientPass::Impl
  {
  public:
    virtual ~Impl() = default;
    virtual int numberOfDeformationParameters() const = 0;
    virtual void setRowStride(int stride) = 0;
    virtual int rowStride() const = 0;
    virtual double evaluate(Eigen::Matrix4d const& worldToMovingPixel, double const* deformationParameters,
                            std::vector<PoseDerivative> const& poseDerivatives, double* gradient) = 0;
    virtual std::uint64_t pairCount() const = 0;
    virtual double workPerPixel() const = 0;
  };

  namespace
  {
    /// What every pass shares: the images as floats, the masks, the deformation's Jacobian and the per-thread rows.
    struct PassInputs
    {
      FixedPixelGrid grid;
      std::vector<float> fixedValues;
      std::vector<float> movingValues;
      Eigen::Vector3i movingSize;
      bool movingIntegers = false;
      /// The images' stored values (which the masks are asked with) to their units.
      IntensityUnits fixedUnits;
      IntensityUnits movingUnits;
      SharedImage const* fixedImage = nullptr;
      SharedImage const* movingImage = nullptr;
      bool useFixedMask = true;
      bool useMovingMask = true;
      std::unique_ptr<DisplacementJacobian> jacobian;
      int threads = 1;
    };

    template <class Derivative>
    class TypedPass final : public SimilarityGradientPass::Impl
    {
    public:
      TypedPass(PassInputs inputs, Derivative derivative)
        : m_in(std::move(inputs))
        , m_derivative(std::move(derivative))
        , m_sampler(m_in.movingValues.data(), m_in.movingSize)
        , m_blocks{m_in.grid.rows()}
      {
        auto const width = static_cast<std::size_t>(m_in.grid.size.x());
        auto const threads = static_cast<std::size_t>(m_in.threads);
        m_displacements.assign(threads * width, Eigen::Vector3d::Zero());
        m_derivatives.assign(threads * width, Eigen::Vector3d::Zero());
        auto const rows = static_cast<std::size_t>(m_in.grid.rows());
        if constexpr (Derivative::kSmallAccumulator)
          m_accumulators.assign(rows, m_derivative.accumulator());
        else
          m_accumulators.assign(static_cast<std::size_t>(std::max(1, m_blocks.count())), m_derivative.accumulator());
        m_total = m_derivative.accumulator();
      }

      int numberOfDeformationParameters() const override { return m_in.jacobian->numberOfParameters(); }
      void setRowStride(int stride) override
      {
        m_rowStride = std::max(1, stride);
        // The sums of the rows now left out must not stay those of an earlier evaluation.
        for (auto& accumulator : m_accumulators)
          accumulator = m_derivative.accumulator();
        std::fill(m_poseSums.begin(), m_poseSums.end(), PoseSum::Zero());
      }
      int rowStride() const override { return m_rowStride; }
      std::uint64_t pairCount() const override { return m_total.count; }

      double evaluate(Eigen::Matrix4d const& worldToMovingPixel, double const* deformationParameters,
                      std::vector<SimilarityGradientPass::PoseDerivative> const& poseDerivatives,
                      double* gradient) override
      {
        m_in.jacobian->setParameters(deformationParameters);
        MaskLookup const fixedMask(m_in.useFixedMask ? m_in.fixedImage->mask() : nullptr, m_in.grid.size);
        MaskLookup const movingMask(m_in.useMovingMask ? m_in.movingImage->mask() : nullptr, m_in.movingSize);
        Mapping const mapping{worldToMovingPixel.topLeftCorner<3, 3>(), worldToMovingPixel.topRightCorner<3, 1>(),
                              fixedMask, movingMask};

        if (!gradient)
          return valuePass<false>(mapping);
        double const value = valuePass<true>(mapping);
        gradientPass(mapping, poseDerivatives, gradient);
        return value;
      }

    private:
      struct Mapping
      {
        Eigen::Matrix3d linear;
        Eigen::Vector3d offset;
        MaskLookup const& fixedMask;
        MaskLookup const& movingMask;
      };

      /// Calls `enter(x, f, m, world, movingPosition)` for the pixels of row (y, z) that enter the measure; the
      /// row's displacements must be in `displacements`. With `WithGradient` the interpolant's derivative is taken
      /// too and handed as a sixth argument.
      template <bool WithGradient, class Enter>
      [[gnu::always_inline]] void walkRow(Mapping const& mapping, int y, int z, Eigen::Vector3d const* displacements,
                                          Enter&& enter) const
      {
        int const width = m_in.grid.size.x();
        float const* const fixedRow =
            m_in.fixedValues.data() +
            (static_cast<std::size_t>(z) * static_cast<std::size_t>(m_in.grid.size.y()) + static_cast<std::size_t>(y)) *
                static_cast<std::size_t>(width);
        Eigen::Vector3d const rowStart = m_in.grid.world(0, y, z);
        Eigen::Vector3d const step = m_in.grid.pixelToWorld.block<3, 1>(0, 0);
        bool const fixedMasked = mapping.fixedMask.isSet();
        bool const movingMasked = mapping.movingMask.isSet();
        for (int x = 0; x < width; ++x)
        {
          double const f = fixedRow[x];
          // Non-finite voxels are outside the images, as in the measures: a fixed one, or a moving one that the
          // interpolation reads (which makes the interpolated value non-finite whatever its weight).
          if (!std::isfinite(f))
            continue;
          if (fixedMasked && !mapping.fixedMask.inside(x, y, z, static_cast<float>(f)))
            continue;
          Eigen::Vector3d const world = rowStart + static_cast<double>(x) * step + displacements[x];
          Eigen::Vector3d const p = mapping.linear * world + mapping.offset;
          double m = 0.0;
          Eigen::Vector3i voxel;
          Eigen::Vector3d slope;
          bool inside = false;
          if constexpr (WithGradient)
            inside = m_sampler.sample(p, m, slope, voxel);
          else
            inside = m_sampler.sample(p, m, voxel);
          if (!inside || !std::isfinite(m))
            continue;
          if constexpr (WithGradient)
            // The slope on a voxel plane also reads the cell below (see `TrilinearGradientSampler`): a non-finite
            // voxel there leaves that side's slope out rather than the pixel, so that the pixels that enter do not
            // depend on whether a gradient is asked for.
            slope = slope.unaryExpr([](double v) { return std::isfinite(v) ? v : 0.0; });
          if (movingMasked && !mapping.movingMask.inside(voxel.x(), voxel.y(), voxel.z(), maskIntensity(m)))
            continue;
          if constexpr (WithGradient)
            enter(x, fixedValue(f), movingValue(m), world, (slope * movingSlope()).eval());
          else
            enter(x, fixedValue(f), movingValue(m), world);
        }
      }

      /// A fixed value, moving sample and moving slope (of stored values) as the measure compares them.
      double fixedValue(double stored) const
      {
        return Derivative::kValuesInUnits ? m_in.fixedUnits(stored) : stored;
      }
      double movingValue(double stored) const
      {
        return Derivative::kValuesInUnits ? m_in.movingUnits(stored) : stored;
      }
      double movingSlope() const { return Derivative::kValuesInUnits ? m_in.movingUnits.slope() : 1.0; }

      float maskIntensity(double m) const
      {
        return m_in.movingIntegers ? static_cast<float>(std::floor(m + 0.5)) : static_cast<float>(m);
      }

      /// The threads of a pass over the compared rows (see `setRowStride`): by `ImageSampling::loopThreads`, a
      /// compared pixel counting as `workPerPixel` light elements, and no more than the per-thread rows were made for.
      int passThreads() const
      {
        Eigen::Vector3i const size = m_in.grid.size;
        int const stride = m_rowStride;
        long long const rows =
            static_cast<long long>((size.y() + stride - 1) / stride) * ((size.z() + stride - 1) / stride);
        return std::min(m_in.threads, ImageSampling::loopThreads(rows * size.x(), workPerPixel()));
      }

      /// A pixel's sample and derivative cost about what a resampling spends on a voxel, and the deformation adds
      /// its share.
      double workPerPixel() const override { return 1.0 + m_in.jacobian->workPerPixel(); }

      Eigen::Vector3d* threadRow(std::vector<Eigen::Vector3d>& rows, int thread) const
      {
        return rows.data() + static_cast<std::size_t>(thread) * static_cast<std::size_t>(m_in.grid.size.x());
      }

      /// Calls `visit(row, block, thread)` for every compared row (see `setRowStride`), block by block: a block's
      /// rows in order on one thread, the blocks spread over the threads. Sums kept per row or per block are then the
      /// same whatever the threads; rows left out keep the zero sums they were made with.
      template <class Visit>
      void forEachRow(Visit&& visit) const
      {
        int const blocks = m_blocks.count();
        int const height = m_in.grid.size.y();
        int const stride = m_rowStride;
#pragma omp parallel for schedule(dynamic, 1) num_threads(passThreads())
        for (int block = 0; block < blocks; ++block)
        {
          int const thread = omp_get_thread_num();
          for (int row = m_blocks.begin(block); row < m_blocks.end(block); ++row)
            if (stride == 1 || ((row % height) % stride == 0 && (row / height) % stride == 0))
              visit(row, block, thread);
        }
      }

      /// The measure's value. With `KeepSamples` every pixel's sample and the interpolant's derivative there are
      /// kept for the gradient pass (a not-a-number marks the pixels that did not enter): one sampling serves both.
      template <bool KeepSamples>
      double valuePass(Mapping const& mapping)
      {
        int const height = m_in.grid.size.y();
        int const width = m_in.grid.size.x();
        if constexpr (!Derivative::kSmallAccumulator)
          for (auto& accumulator : m_accumulators)
            Derivative::clear(accumulator);
        if constexpr (KeepSamples)
          if (m_samples.empty())
            m_samples.resize(static_cast<std::size_t>(m_in.grid.size.prod()));
        forEachRow([&](int row, int block, int thread) {
          // A row's small sums stay in registers (a reference into the vector would be stored to at every pixel,
          // since the kept samples are written through pointers as well); a histogram is the block's own.
          typename Derivative::Accumulator rowSums{};
          auto& accumulator =
              Derivative::kSmallAccumulator ? rowSums : m_accumulators[static_cast<std::size_t>(block)];
          Eigen::Vector3d* const displacements = threadRow(m_displacements, thread);
          int const y = row % height;
          int const z = row / height;
          m_in.jacobian->rowDisplacements(y, z, thread, displacements);
          if constexpr (KeepSamples)
          {
            Sample* const samples = m_samples.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
            std::fill(samples, samples + width, Sample{});
            walkRow<true>(
                mapping, y, z, displacements,
                [&](int x, double f, double m, Eigen::Vector3d const&, Eigen::Vector3d const& slope)
                    __attribute__((always_inline)) {
                      m_derivative.add(accumulator, f, m);
                      samples[x] = Sample{static_cast<float>(m), slope.template cast<float>()};
                    });
          }
          else
            walkRow<false>(
                mapping, y, z,
                displacements, [&](int, double f, double m, Eigen::Vector3d const&) __attribute__((always_inline)) {
                  m_derivative.add(accumulator, f, m);
                });
          if constexpr (Derivative::kSmallAccumulator)
            m_accumulators[static_cast<std::size_t>(row)] = rowSums;
        });
        // Rows (or blocks) in order, so that the sums do not depend on the threads.
        Derivative::clear(m_total);
        for (auto const& accumulator : m_accumulators)
          Derivative::merge(m_total, accumulator);
        return m_derivative.finish(m_total);
      }

      /// The gradient from the samples the value pass kept.
      void gradientPass(Mapping const& mapping, std::vector<SimilarityGradientPass::PoseDerivative> const& poses,
                        double* gradient)
      {
        int const rows = m_in.grid.rows();
        int const height = m_in.grid.size.y();
        int const width = m_in.grid.size.x();
        bool const withPose = !poses.empty();
        if (withPose && m_poseSums.size() != static_cast<std::size_t>(rows))
          m_poseSums.assign(static_cast<std::size_t>(rows), PoseSum::Zero());
        Eigen::Matrix3d const linearT = mapping.linear.transpose();
        Eigen::Vector3d const step = m_in.grid.pixelToWorld.block<3, 1>(0, 0);
        m_in.jacobian->beginGradient();
        forEachRow([&](int row, int block, int thread) {
          Eigen::Vector3d* const displacements = threadRow(m_displacements, thread);
          Eigen::Vector3d* const derivatives = threadRow(m_derivatives, thread);
          std::fill(derivatives, derivatives + width, Eigen::Vector3d::Zero());
          int const y = row % height;
          int const z = row / height;
          std::size_t const rowStart = static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
          Sample const* const samples = m_samples.data() + rowStart;
          float const* const fixedRow = m_in.fixedValues.data() + rowStart;
          // The pose moves the displaced world positions, which only the pose derivatives need again.
          if (withPose)
            m_in.jacobian->rowDisplacements(y, z, thread, displacements);
          Eigen::Vector3d const worldStart = m_in.grid.world(0, y, z);
          PoseSum poseSum = PoseSum::Zero();
          for (int x = 0; x < width; ++x)
          {
            Sample const& sample = samples[x];
            if (std::isnan(sample.value))
              continue;
            // ∂V/∂(moving pixel position), then through the matrix to world millimetres.
            Eigen::Vector3d const perPixel =
                m_derivative.derivative(fixedValue(fixedRow[x]), sample.value) * sample.slope.template cast<double>();
            derivatives[x] = linearT * perPixel;
            if (withPose)
            {
              Eigen::Vector3d const world = worldStart + static_cast<double>(x) * step + displacements[x];
              poseSum.noalias() += perPixel * world.homogeneous().transpose();
            }
          }
          if (withPose)
            m_poseSums[static_cast<std::size_t>(row)] = poseSum;
          m_in.jacobian->accumulateRow(y, z, block, derivatives);
        });
        if (withPose)
        {
          PoseSum total = PoseSum::Zero();
          for (PoseSum const& sum : m_poseSums)
            total += sum;
          // The position moves by (∂W/∂x_j) (x + d) with pose parameter x_j.
          for (std::size_t j = 0; j < poses.size(); ++j)
            gradient[j] = poses[j].cwiseProduct(total).sum();
        }
        m_in.jacobian->finishGradient(gradient + poses.size());
      }

      /// One pixel's moving sample and the interpolant's derivative there; not a number where it did not enter.
      struct Sample
      {
        float value = std::numeric_limits<float>::quiet_NaN();
        Eigen::Vector3f slope = Eigen::Vector3f::Zero();
      };

      /// Σ ∂V/∂p (x + d, 1)ᵀ over the pixels of a row: contracted with ∂W/∂x_j it gives ∂V/∂x_j.
      using PoseSum = Eigen::Matrix<double, 3, 4>;

      PassInputs m_in;
      Derivative m_derivative;
      TrilinearGradientSampler m_sampler;
      DisplacementJacobian::RowBlocks m_blocks;
      int m_rowStride = 1;
      std::vector<Eigen::Vector3d> m_displacements;                 ///< per thread, one row
      std::vector<Eigen::Vector3d> m_derivatives;                   ///< per thread, one row
      std::vector<typename Derivative::Accumulator> m_accumulators; ///< per row (small) or per block
      typename Derivative::Accumulator m_total;
      std::vector<PoseSum> m_poseSums; ///< per row
      std::vector<Sample> m_samples;   ///< per fixed pixel, made by the first evaluation with a gradient
    };
  } // namespace

  SimilarityGradientPass::SimilarityGradientPass(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
  {
  }

  SimilarityGradientPass::~SimilarityGradientPass() = default;

  std::unique_ptr<SimilarityGradientPass> SimilarityGradientPass::create(SimilarityMeasureImpl const& measure,
                                                                         ParametricDeformation const& deformation,
                                                                         std::string& reason)
  {
    std::optional<IntensityDerivative> derivative = measure.intensityDerivative();
    if (!derivative)
    {
      reason = "the measure has no derivative on these images";
      return nullptr;
    }
    SharedImage* const fixedImage = measure.image1();
    SharedImage* const movingImage = measure.image2();
    MemImage const* const fixed = fixedImage ? fixedImage->mem() : nullptr;
    MemImage const* const moving = movingImage ? movingImage->mem() : nullptr;
    if (!fixed || !moving)
    {
      reason = "an image has no CPU copy";
      return nullptr;
    }
    if (fixed->channels() != 1 || moving->channels() != 1)
    {
      reason = "an image has more than one channel";
      return nullptr;
    }
    if (!isAffine(fixedImage->pixelToWorldMatrix()) || !isAffine(movingImage->worldToPixelMatrix()))
    {
      reason = "an image matrix is projective";
      return nullptr;
    }

    PassInputs inputs;
    inputs.grid = FixedPixelGrid{fixed->descriptor().size(), fixedImage->pixelToWorldMatrix()};
    inputs.threads = std::max(1, omp_get_max_threads());
    inputs.jacobian = DisplacementJacobian::create(deformation, inputs.grid, inputs.threads);
    if (!inputs.jacobian)
    {
      reason = "the deformation is neither a free-form grid nor a thin-plate spline";
      return nullptr;
    }
    if (inputs.jacobian->numberOfParameters() != deformation.numberOfParameters())
    {
      reason = "the deformation's parameters do not match its control points";
      return nullptr;
    }
    inputs.fixedValues = floatValues(*fixed);
    inputs.movingValues = floatValues(*moving);
    inputs.movingSize = moving->descriptor().size();
    inputs.movingIntegers = hasIntegerValues(moving->type());
    inputs.fixedUnits = IntensityUnits::of(fixed->descriptor());
    inputs.movingUnits = IntensityUnits::of(moving->descriptor());
    inputs.fixedImage = fixedImage;
    inputs.movingImage = movingImage;
    inputs.useFixedMask = measure.image1MaskEnabled();
    inputs.useMovingMask = measure.image2MaskEnabled();

    std::unique_ptr<Impl> impl = std::visit(
        [&inputs](auto& typed) -> std::unique_ptr<Impl>
        {
          using D = std::decay_t<decltype(typed)>;
          return std::make_unique<TypedPass<D>>(std::move(inputs), std::move(typed));
        },
        *derivative);
    return std::unique_ptr<SimilarityGradientPass>(new SimilarityGradientPass(std::move(impl)));
  }

  int SimilarityGradientPass::numberOfDeformationParameters() const
  {
    return m_impl->numberOfDeformationParameters();
  }

  int SimilarityGradientPass::rowStrideFor(std::int64_t pixels, int controlPoints)
  {
    if (controlPoints <= 0 || pixels <= 0)
      return 1;
    int stride = 1;
    while (stride < 4 && pixels / (static_cast<std::int64_t>(stride + 1) * (stride + 1) * controlPoints) >=
                             samplesPerControlPoint)
      ++stride;
    return stride;
  }

  void SimilarityGradientPass::setRowStride(int stride)
  {
    m_impl->setRowStride(stride);
  }

  int SimilarityGradientPass::rowStride() const
  {
    return m_impl->rowStride();
  }

  std::uint64_t SimilarityGradientPass::pairCount() const
  {
    return m_impl->pairCount();
  }

  double SimilarityGradientPass::workPerPixel() const
  {
    return m_impl->workPerPixel();
  }

  double SimilarityGradientPass::evaluate(Eigen::Matrix4d const& worldToMovingPixel,
                                          double const* deformationParameters,
                                          std::vector<PoseDerivative> const& poseDerivatives, double* gradient)
  {
    return m_impl->evaluate(worldToMovingPixel, deformationParameters, poseDerivatives, gradient);
  }
} // namespace Tarvonix
