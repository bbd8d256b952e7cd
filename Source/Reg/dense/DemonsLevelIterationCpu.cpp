// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/DemonsLevelIterationCpu.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "Reg/dense/CpuCorrelation.h"
#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/CpuImageChannel.h"
#include "Reg/dense/DemonsForce.h"
#include "Reg/dense/DemonsImageRegistration.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    // Runs the demons iteration of one pyramid level in main memory. `run` checks its inputs,
    // reads the field D and the channels, and moves them into a `Level`, which holds the working
    // fields and samples the fixed side once in advance. An iteration derives the update U from D,
    // optionally passes it through the Adam moments, joins it with D into A, and smooths a copy of
    // A back into D. The similarity under the new D then decides whether the level ends. The steps
    // share these fields in place, so their order is fixed: U depends on the D left by the
    // previous iteration.
    constexpr std::string_view g_demonsCpuLevelCategory = DemonsImageRegistration::kCategory;

    using Channel = CpuImageChannel;
  } // namespace

  /// The images and fields of one `run`.
  class DemonsLevelIterationCpu::Level
  {
  public:
    // The initialisers read the members `m_fixed` and `m_current`, not the parameters, which have
    // been moved from by then. `settings` is kept by reference and has to outlive the level.
    Level(DemonsLevelIteration::Settings const& settings, std::vector<Channel> fixed, std::vector<Channel> moving,
          std::vector<double> weights, CpuDisplacementField current)
      : m_settings(settings)
      , m_fixed(std::move(fixed))
      , m_moving(std::move(moving))
      , m_weights(std::move(weights))
      , m_current(std::move(current))
      , m_update(zeroLike(m_current))
      , m_channelUpdate(m_fixed.size() > 1 ? zeroLike(m_current) : placeholderLike(m_current))
      , m_sum(zeroLike(m_current))
      , m_scratch(zeroLike(m_current))
      , m_exponential(settings.adjustment == DemonsImageRegistration::Additive ? placeholderLike(m_current)
                                                                               : zeroLike(m_current))
    {
      // Sampling once per level is enough: the result depends on the field's grid, which stays the
      // same, and not on its displacements, which change with the iterations.
      for (Channel const& channel : m_fixed)
        m_fixedOnField.push_back(fixedOnFieldGrid(channel));
      // Value and slopes lie together per voxel, so that `demonsStep` gets both from one
      // interpolation.
      for (Channel const& channel : m_moving)
        m_movingPacked.push_back(channel.valuesAndSlopes());
    }

    CpuDisplacementField& current() { return m_current; }
    CpuDisplacementField& update() { return m_update; }
    CpuDisplacementField& sum() { return m_sum; }
    CpuDisplacementField& scratch() { return m_scratch; }
    CpuDisplacementField& exponential() { return m_exponential; }

    static CpuDisplacementField zeroLike(CpuDisplacementField const& field)
    {
      return CpuDisplacementField(field.size(), field.worldToPixel(), field.is2D());
    }
    /// A one-voxel field for a working field that this level's settings never use (a brain-sized one is 110 MB).
    static CpuDisplacementField placeholderLike(CpuDisplacementField const& field)
    {
      // Such a field must not be indexed with the level's voxels. The conditions that choose it in
      // the constructor therefore have to match the branches that use the full field: one channel
      // in `computeUpdate`, `Additive` in `run`.
      return CpuDisplacementField(Eigen::Vector3i::Ones(), field.worldToPixel(), field.is2D());
    }

    /// U := the weighted sum of the channels' demons steps for the current field.
    void computeUpdate()
    {
      int const n = static_cast<int>(m_fixed.size());
      for (int c = 0; c < n; ++c)
      {
        // A single channel writes straight into U. Its normalised weight is 1, so the weighted sum
        // below would give the same values at the cost of a second field.
        CpuDisplacementField& target = n == 1 ? m_update : m_channelUpdate;
        demonsStep(c, target);
        if (n == 1)
          break;
        float const weight = static_cast<float>(m_weights[std::size_t(c)]);
        auto& sum = m_update.vectors();
        auto const& step = m_channelUpdate.vectors();
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(static_cast <long long>(sum.size())))
        // Channel 0 replaces what the previous iteration left in U, and later channels add to it.
        // With weights 0.25 and 0.75 and x steps of 2 and 4, the sum is 0.5 after the first
        // channel and 3.5 after the second.
        for (std::size_t i = 0; i < sum.size(); ++i)
          sum[i] = (c == 0 ? CpuDisplacementField::Vector::Zero() : sum[i]) + weight * step[i];
      }
    }

    /// The mean normalised cross-correlation of the channels under the current field.
    double similarity() const
    {
      // A plain mean: the channel weights shape the update but not this value. The division needs
      // at least one channel, which `run` ensures through `channelWeights` before it builds a
      // level.
      double total = 0.0;
      for (std::size_t c = 0; c < m_fixed.size(); ++c)
        total += CpuCorrelation::of(m_fixed[c], m_moving[c], m_current).value;
      return total / static_cast<double>(m_fixed.size());
    }

  private:
    /// What the demons step reads of a fixed channel at the field's voxels, which stay where they are for the level.
    struct FixedOnField
    {
      std::vector<Eigen::Vector4f> valueAndGradient; ///< the value, and the gradient per world millimetre
      std::vector<std::uint8_t> inside;              ///< whether the voxel lies inside the fixed image
    };

    // Samples one fixed channel at the undisplaced voxels of the field. The deformation acts on
    // the moving side alone, so no displacement enters here.
    FixedOnField fixedOnFieldGrid(Channel const& fixed) const
    {
      CpuDisplacementField const& field = m_current;
      // With the gradient type `Moving` the gradient image is not computed, and the samples carry
      // a zero vector in its place.
      bool const withGradient = m_settings.gradientType != DemonsImageRegistration::Moving;
      std::optional<CpuDisplacementField> const gradient =
          withGradient ? std::optional<CpuDisplacementField>(fixed.worldGradient()) : std::nullopt;
      // Field voxel to world to fixed pixel, folded into one map, because the field's grid need
      // not be that of the fixed image.
      CpuAffineMap const fieldToFixed = CpuAffineMap::of(fixed.worldToPixel * field.pixelToWorld());
      FixedOnField result;
      result.valueAndGradient.resize(field.voxelCount());
      result.inside.resize(field.voxelCount());
      Eigen::Vector3i const size = field.size();
      CpuDisplacementField::forEachRow(
          size,
          [&](int y, int z)
          {
            for (int x = 0; x < size.x(); ++x)
            {
              std::size_t const i = field.index(x, y, z);
              Eigen::Vector3f const pixel = fieldToFixed(Eigen::Vector3f{float(x), float(y), float(z)});
              Eigen::Vector4f& sample = result.valueAndGradient[i];
              // A value that is not finite is stored as it is; `demonsStep` tests for it and
              // leaves the voxel without force.
              sample[0] = fixed.linear(pixel);
              sample.tail<3>() =
                  gradient ? Eigen::Vector3f(gradient->linear(pixel).head<3>()) : Eigen::Vector3f::Zero();
              result.inside[i] = fixed.insideTexture(pixel) ? 1 : 0;
            }
          });
      return result;
    }

    // Follows each field voxel through D into the moving image, samples value and gradient there,
    // and lets `DemonsForce` turn them and the stored fixed sample into a step. `output` must be a
    // field other than D, which is read throughout.
    void demonsStep(int c, CpuDisplacementField& output) const
    {
      FixedOnField const& fixed = m_fixedOnField[std::size_t(c)];
      Channel const& moving = m_moving[std::size_t(c)];
      std::vector<Eigen::Vector4f> const& movingPacked = m_movingPacked[std::size_t(c)];
      bool const useMovingGradient = m_settings.gradientType != DemonsImageRegistration::Reference;
      CpuDisplacementField const& field = m_current;
      bool const is3D = !field.is2D();
      CpuAffineMap const fieldToMoving = CpuAffineMap::of(moving.worldToPixel * field.pixelToWorld());
      // Displacements are vectors in world units, so the translation of the matrix must not act on
      // them. With aligned axes and a moving spacing of 2 mm, a displacement of 3 mm shifts the
      // sample by 1.5 pixels.
      Eigen::Matrix3f const worldToMoving = moving.worldToPixel.topLeftCorner<3, 3>().cast<float>();
      DemonsForce force;
      force.alpha = m_settings.alpha;
      force.stepScaling = m_settings.damping;
      // The length of a matrix column is the voxel spacing along that axis, whatever the rotation.
      // Spacings of 1, 1 and 4 mm give a mean of 2 in 3D; in 2D the third axis is left out, which
      // gives 1.
      Eigen::Vector3d const spacing = field.pixelToWorld().topLeftCorner<3, 3>().colwise().norm();
      force.spacingMm = is3D ? spacing.mean() : 0.5 * (spacing.x() + spacing.y());
      // The cast checks nothing: the integer setting has to use the numbering of
      // `DemonsForce::Gradient`.
      auto const driving = static_cast<DemonsForce::Gradient>(m_settings.gradientType);
      Eigen::Vector3i const size = field.size();
      CpuDisplacementField::forEachRow(
          size,
          [&](int y, int z)
          {
            for (int x = 0; x < size.x(); ++x)
            {
              std::size_t const i = field.index(x, y, z);
              // Zero comes first because the `continue` statements below skip the voxel, which
              // would otherwise keep the step of an earlier iteration or channel.
              output[i] = CpuDisplacementField::Vector::Zero();
              Eigen::Vector3f const voxel{float(x), float(y), float(z)};
              Eigen::Vector3f const movingPixel = fieldToMoving(voxel) + worldToMoving * field[i].head<3>();
              // Both samples have to lie inside their images. Without `restrictToInputs`, a voxel
              // is left out just for values or a force that are not finite.
              if (m_settings.restrictToInputs && !(fixed.inside[i] && moving.insideTexture(movingPixel)))
                continue;
              float const f = fixed.valueAndGradient[i][0];
              Eigen::Vector3d const fixedG = fixed.valueAndGradient[i].tail<3>().cast<double>();
              float m = 0.0f;
              Eigen::Vector3d movingG = Eigen::Vector3d::Zero();
              // Far enough from the border, one interpolation of the packed data replaces the
              // seven (five in 2D) of the other branch. The packed slopes are used as they come,
              // already along the world axes.
              if (moving.keepsOneVoxelInside(movingPixel))
              {
                Eigen::Vector4f const packed =
                    CpuDisplacementField::linearAt(movingPacked.data(), moving.size, movingPixel);
                m = packed[0];
                if (useMovingGradient)
                  movingG = packed.tail<3>().cast<double>();
              }
              else
              {
                // Near the border positions are clamped one by one, as the GPU pass reads them.
                m = moving.linear(movingPixel);
                if (useMovingGradient)
                {
                  // In 2D the third entry stays zero, as no neighbour is read along that axis.
                  Eigen::Vector3f differences = Eigen::Vector3f::Zero();
                  for (int a = 0; a < (is3D ? 3 : 2); ++a)
                  {
                    Eigen::Vector3f step = Eigen::Vector3f::Zero();
                    step[a] = 1.0f;
                    // Central difference per pixel: neighbours of 10 and 14 give 2. At a spacing
                    // of 0.5 mm, the division below makes that 4 per millimetre.
                    differences[a] = 0.5f * (moving.linear(movingPixel + step) - moving.linear(movingPixel - step));
                  }
                  // Read from right to left: per-pixel differences become per-millimetre ones,
                  // then turn from the image's axes to the world's, in which the fixed gradient is
                  // given too.
                  movingG =
                      moving.axesToWorld * moving.spacing.cwiseInverse().asDiagonal() * differences.cast<double>();
                }
              }
              // A sample whose interpolation read a voxel that is not finite lies outside its image.
              if (!std::isfinite(f) || !std::isfinite(m))
                continue;
              Eigen::Vector3d const u = force.update(f, m, DemonsForce::drivingGradient(driving, fixedG, movingG));
              // A step that is not finite would spread to neighbouring voxels through the
              // smoothing, so the voxel keeps its zero. In 2D the z component is forced to zero,
              // which keeps the field in its plane.
              if (u.allFinite())
                output[i] = CpuDisplacementField::Vector(float(u.x()), float(u.y()), is3D ? float(u.z()) : 0.0f, 0.0f);
            }
          });
    }

    DemonsLevelIteration::Settings const& m_settings;
    std::vector<Channel> m_fixed;
    std::vector<Channel> m_moving;
    std::vector<double> m_weights;
    std::vector<FixedOnField> m_fixedOnField;
    /// Per channel, the moving image's `valuesAndSlopes`.
    std::vector<std::vector<Eigen::Vector4f>> m_movingPacked;
    // Has to stay declared before the working fields below, whose initialisers take their grid
    // from it.
    CpuDisplacementField m_current;       ///< D
    CpuDisplacementField m_update;        ///< U
    CpuDisplacementField m_channelUpdate; ///< one channel's step, when there are several
    // Holds the field before smoothing until the next iteration, so that `run` can put it back for
    // "noSmoothingFinalStep".
    CpuDisplacementField m_sum;           ///< A
    // Lent to the smoothings and the exponential in turn; no result is kept here between two
    // calls.
    CpuDisplacementField m_scratch;
    CpuDisplacementField m_exponential;
  };

  DemonsLevelIterationCpu::DemonsLevelIterationCpu(DemonsLevelIteration::Settings settings, int maxSquarings,
                                                   double maxScaledVoxels)
    : m_settings(std::move(settings))
    , m_maxSquarings(maxSquarings)
    , m_maxScaledVoxels(maxScaledVoxels)
  {
  }

  DemonsLevelIterationCpu::~DemonsLevelIterationCpu() = default;

  // Null images are passed over here, since refusing them is the task of `channelWeights`. When
  // both sides have a mask, the fixed one is named, as it is visited first.
  std::optional<std::string> DemonsLevelIterationCpu::unsupported(DemonsLevelIteration::Settings const& settings,
                                                                  std::vector<SharedImage*> const& fixed,
                                                                  std::vector<SharedImage*> const& moving)
  {
    if (settings.adjustment == DemonsImageRegistration::Affine)
      return "the adjustment is Affine";
    for (auto const* side : {&fixed, &moving})
      for (SharedImage const* image : *side)
        if (image && image->mask())
          return side == &fixed ? "the fixed image has a mask" : "the moving image has a mask";
    return std::nullopt;
  }

  std::optional<double> DemonsLevelIterationCpu::run(std::vector<SharedImage*> const& fixed,
                                                     std::vector<SharedImage*> const& moving, Progress* progress,
                                                     bool isFinestLevel)
  {
    // Reset before the first return, so that a refused run does not report the ending of an
    // earlier one.
    m_stoppedAtIterationLimit = false;
    int const n = static_cast<int>(fixed.size());
    // Has to come first: it refuses empty lists and null images, which `moving.front()` and the
    // dereferences below rely on.
    std::optional<std::vector<double>> weights = DemonsLevelIteration::channelWeights(m_settings, fixed, moving);
    if (!weights)
      return std::nullopt;
    // The cast yields null both for a missing deformation and for one of another type, so the two
    // share one message.
    auto deformation = std::dynamic_pointer_cast<GlDenseDeformation>(moving.front()->sharedDeformation());
    if (!deformation)
    {
      Log::write(Log::Error, g_demonsCpuLevelCategory, "Deformation is null, exiting");
      return std::nullopt;
    }
    if (std::optional<std::string> const reason = unsupported(m_settings, fixed, moving))
    {
      Log::write(Log::Error, g_demonsCpuLevelCategory, "The demons iteration cannot run on the CPU: {}", *reason);
      return std::nullopt;
    }
    std::optional<CpuDisplacementField> field = CpuDisplacementField::read(deformation->displacementField());
    std::vector<Channel> fixedChannels;
    std::vector<Channel> movingChannels;
    for (int c = 0; c < n; ++c)
    {
      std::optional<Channel> f = Channel::read(*fixed[std::size_t(c)]);
      std::optional<Channel> m = Channel::read(*moving[std::size_t(c)]);
      if (!f || !m)
      {
        Log::write(Log::Error, g_demonsCpuLevelCategory, "The images of a demons level have no pixels");
        return std::nullopt;
      }
      fixedChannels.push_back(std::move(*f));
      movingChannels.push_back(std::move(*m));
    }
    if (!field)
    {
      Log::write(Log::Error, g_demonsCpuLevelCategory, "The displacement field could not be read");
      return std::nullopt;
    }

    // Declared before `writeBack` and therefore destroyed after it, so that the field still exists
    // when the write-back happens.
    Level level(m_settings, std::move(fixedChannels), std::move(movingChannels), std::move(*weights),
                std::move(*field));
    // The field goes back into the deformation whichever way the level ends.
    CpuFieldWriteBack const writeBack(level.current(), *deformation);

    double const initial = level.similarity();
    if (m_settings.verbose)
      Log::write(Log::Info, g_demonsCpuLevelCategory, "Initial similarity: {}", initial);

    // Computed once, as it depends on the grid and the setting; the field and the Adam moments are
    // smoothed with the same kernel.
    std::vector<float> const kernel = level.current().smoothingKernel(m_settings.halfKernelSize);
    std::optional<CpuDisplacementField> firstMoment;
    std::optional<CpuDisplacementField> secondMoment;
    if (m_settings.useAdam)
    {
      // The moments have to start at zero, because the corrections below undo exactly the bias of
      // such a start.
      firstMoment = Level::zeroLike(level.current());
      secondMoment = Level::zeroLike(level.current());
    }
    // Without a description of its own: the bar keeps the level's ("Registering level 2 of 4...").
    std::unique_ptr<Progress::Task> task = progress ? progress->addTask(m_settings.maxIterations, "") : nullptr;
    if (task)
      task->setCancelable(true);

    double previous = initial;
    double final = initial;
    // With a limit of 0 the body does not run: the field keeps its values and the initial
    // similarity is returned.
    for (int t = 0; t < m_settings.maxIterations; ++t)
    {
      if (task)
      {
        task->setCurrentStep(t);
        // Cancelling between iterations leaves D and `final` as the last completed one set them;
        // the run still returns a similarity.
        if (task->wasCanceled())
          break;
      }
      level.computeUpdate();
      auto& update = level.update().vectors();
      if (m_settings.useAdam)
      {
        constexpr double kBeta1 = DemonsImageRegistration::kAdamBeta1;
        constexpr double kBeta2 = DemonsImageRegistration::kAdamBeta2;
        constexpr double kEpsilon = DemonsImageRegistration::kAdamEpsilon;
        auto& first = firstMoment->vectors();
        auto& second = secondMoment->vectors();
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(static_cast <long long>(update.size())))
        for (std::size_t i = 0; i < update.size(); ++i)
        {
          // For a uniform u = 2 in iteration 0 the moments become 0.2 and 0.004. The corrections
          // of 10 and 1000 make them 2 and 4, and the update is 2 / sqrt(4) = 1: the first step
          // has a size near 1 whatever the size of u.
          first[i] = first[i] * float(kBeta1) + update[i] * float(1.0 - kBeta1);
          second[i] = second[i] * float(kBeta2) + update[i].cwiseProduct(update[i]) * float(1.0 - kBeta2);
        }
        // The smoothed moments are carried into the next iteration, so the smoothing accumulates
        // over time and does not act on the current update alone.
        firstMoment->smooth(kernel, level.scratch());
        secondMoment->smooth(kernel, level.scratch());
        // The iterations count from 0, but the power has to start at 1: an exponent of 0 would
        // make both denominators below zero.
        double const k = t + 1.0;
        float const firstCorrection = static_cast<float>(1.0 / (1.0 - std::pow(kBeta1, k)));
        float const secondCorrection = static_cast<float>(1.0 / (1.0 - std::pow(kBeta2, k)));
#pragma omp parallel for schedule(static) num_threads(ImageSampling::loopThreads(static_cast <long long>(update.size())))
        // Epsilon also covers components whose moments are both zero, such as the fourth one or z
        // in 2D: they give 0 rather than 0 / 0.
        for (std::size_t i = 0; i < update.size(); ++i)
          update[i] =
              (first[i] * firstCorrection)
                  .cwiseQuotient(((second[i] * secondCorrection).cwiseSqrt().array() + float(kEpsilon)).matrix());
      }

      if (m_settings.adjustment == DemonsImageRegistration::Additive)
      {
        level.update().addInto(level.current(), level.sum());
      }
      else
      {
        // `Affine` was refused above, so this branch serves the diffeomorphic case. The
        // exponential has to be complete before it is composed with D, and the result goes to A
        // because D is still being read.
        level.update().exponentialInto(level.exponential(), level.scratch(), m_maxSquarings, m_maxScaledVoxels);
        level.exponential().composeInto(level.current(), level.sum());
      }
      // Copied rather than swapped: the smoothing works in place on D, while A has to survive
      // unsmoothed for the last step.
      level.current().vectors() = level.sum().vectors();
      level.current().smooth(kernel, level.scratch());

      double const similarity = level.similarity();

      if (m_settings.verbose)
        Log::write(Log::Debug, g_demonsCpuLevelCategory, "{}: {}", t, similarity);
      final = similarity;
      // The absolute change counts, so a small loss of similarity ends the level like a small
      // gain. With tolAbs = 1e-6, a change of 5e-6 ends a coarser level, whose bound is 1e-5, but
      // not the finest.
      auto const ending =
          DemonsLevelIteration::endingAfter(m_settings, t, std::abs(similarity - previous), isFinestLevel);
      m_stoppedAtIterationLimit = ending.atLimit;
      // `final` keeps the similarity measured above on the smoothed field.
      if (ending.isLast && isFinestLevel && m_settings.noSmoothingFinalStep)
        level.current().vectors() = level.sum().vectors();
      if (ending.ends)
        break;
      previous = similarity;
    }
    if (m_settings.verbose)
      Log::write(Log::Info, g_demonsCpuLevelCategory, "Similarity: {} -> {}", initial, final);
    return final;
  }
} // namespace Tarvonix
