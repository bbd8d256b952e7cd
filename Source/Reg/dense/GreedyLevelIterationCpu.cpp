// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/GreedyLevelIterationCpu.h"

#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/CpuImageChannel.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/dense/GreedyLnccForce.h"
#include "Reg/dense/GreedyLnccForceCpu.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    // Runs one pyramid level of greedy demons in CPU memory. The level first reads both images and
    // the dense field and prepares what stays constant: the smoothing kernel, the conversion from
    // probe steps to world millimetres and the voxels that may move. Each iteration then turns the
    // current field into a force, the force into an update, and the update into a new smoothed
    // field, which the next force starts from. The loop ends when the mean similarity stagnates,
    // the user cancels or the iterations run out.
    constexpr std::string_view g_greedyCpuLevelCategory = DemonsImageRegistration::kCategory;
  } // namespace

  bool GreedyStagnation::add(double value)
  {
    m_values.push_back(value);
    // At least one value has to lie before the window, so the earliest stop comes with the sixth
    // value; with five, the range of earlier values would be empty and its maximum could not be
    // dereferenced.
    if (m_values.size() <= kWindow)
      return false;
    auto const split = m_values.end() - static_cast<std::ptrdiff_t>(kWindow);
    double const before = *std::max_element(m_values.begin(), split);
    double const recent = *std::max_element(split, m_values.end());
    // The tolerance scales with the earlier best. On the finest level an earlier best of 0.8 gives
    // a limit of 0.80008: a recent best of 0.80005 stops the level, one of 0.8002 lets it go on.
    return recent <= before + m_relative * std::abs(before);
  }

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
      Log::write(Log::Error, g_greedyCpuLevelCategory, "The greedy demons iteration cannot run on the CPU: {}",
                 *reason);
      return std::nullopt;
    }
    // Null when the moving image has no dense deformation; the field then stays empty too, and the
    // check below returns before the pointer is dereferenced.
    auto const deformation = std::dynamic_pointer_cast<GlDenseDeformation>(moving.sharedDeformation());
    std::optional<CpuImageChannel> const fixedChannel = CpuImageChannel::read(fixed);
    std::optional<CpuImageChannel> const movingChannel = CpuImageChannel::read(moving);
    std::optional<CpuDisplacementField> current =
        deformation ? CpuDisplacementField::read(deformation->displacementField()) : std::nullopt;
    if (!fixedChannel || !movingChannel || !current)
    {
      Log::write(Log::Error, g_greedyCpuLevelCategory,
                 "The images or the field of a greedy demons level have no pixels");
      return std::nullopt;
    }
    // The field goes back into the deformation whichever way the level ends.
    CpuFieldWriteBack const writeBack(*current, *deformation);

    // The working fields share the size and matrix of the current one, so one voxel index fits
    // them all and their buffers can be swapped.
    auto const zeroLike = [&] { return CpuDisplacementField(current->size(), current->worldToPixel(), false); };
    CpuDisplacementField update = zeroLike();
    CpuDisplacementField sum = zeroLike();
    CpuDisplacementField scratch = zeroLike();
    // Allocated only for the diffeomorphic mode and dereferenced only under the same setting.
    std::optional<CpuDisplacementField> exponential;
    if (m_settings.diffeomorphic)
      exponential = zeroLike();
    std::vector<float> const kernel = current->smoothingKernel(m_settings.halfKernelSize);

    // The probe step in moving voxels per axis: 0.5 mm on a spacing of (0.5, 0.5, 2) mm gives (1,
    // 1, 0.25).
    Eigen::Vector3f const probePixels =
        Eigen::Vector3d(Eigen::Vector3d::Constant(probeStepMm).cwiseQuotient(movingChannel->spacing)).cast<float>();
    // Keeps references to both channels, which therefore have to outlive it. It is built once per
    // level so that its working storage is reused by each force.
    GreedyLnccForceCpu forceOf(*fixedChannel, *movingChannel, probePixels, m_settings.patchSize);
    std::vector<Eigen::Vector4f> force;
    // A probe step along a moving image axis is a displacement along that axis's world direction; the update takes
    // half of the force, as "GreedyDemonsReg.frag" does (whole steps make the field oscillate).
    Eigen::Matrix3f const toWorldMm =
        float(0.5 * m_settings.weighting * probeStepMm) * moving.matrix().topLeftCorner<3, 3>().inverse().cast<float>();
    // The field may have another grid than the fixed image, so a field voxel goes through world
    // space to a fixed pixel position, which need not be a whole number.
    CpuAffineMap const fieldToFixed = CpuAffineMap::of(fixedChannel->worldToPixel * current->pixelToWorld());
    Eigen::Vector3i const size = current->size();
    // Whether each field voxel's fixed position takes an update, for the whole level: inside the fixed image, with a
    // finite fixed sample (one that read a voxel that is not finite lies outside, as on the GPU).
    std::vector<std::uint8_t> takesUpdate(current->voxelCount());
    CpuDisplacementField::forEachRow(
        size,
        [&](int y, int z)
        {
          for (int x = 0; x < size.x(); ++x)
          {
            Eigen::Vector3f const pixel = fieldToFixed(Eigen::Vector3f{float(x), float(y), float(z)});
            takesUpdate[current->index(x, y, z)] =
                fixedChannel->insideTexture(pixel) && std::isfinite(fixedChannel->linear(pixel));
          }
        });
    GreedyStagnation stagnation(isFinestLevel);

    // Without a description of its own: the bar keeps the level's ("Registering level 2 of 4...").
    std::unique_ptr<Progress::Task> const task = progress ? progress->addTask(m_settings.maxIterations, "") : nullptr;
    if (task)
      task->setCancelable(true);
    Outcome outcome;
    // The count rises only after a full pass, so it tells how many updates the field received: a
    // stagnation stop at i = 7 reports 7, although an eighth force was computed.
    for (int i = 0; i < m_settings.maxIterations; ++i, ++outcome.iterations)
    {
      if (task)
      {
        task->setCurrentStep(i);
        if (task->wasCanceled())
          break;
      }
      // Measured on the field as it stands before this iteration's update. After a stagnation stop
      // the reported value thus belongs to the final field; when the iterations run out, it
      // belongs to the field before the last update.
      double const similarity = forceOf.compute(*current, force);
      outcome.meanSimilarity = similarity;
      if (stagnation.add(similarity))
        break;

      CpuDisplacementField::forEachRow(
          size,
          [&](int y, int z)
          {
            for (int x = 0; x < size.x(); ++x)
            {
              std::size_t const i = update.index(x, y, z);
              CpuDisplacementField::Vector& u = update[i];
              // The update field is reused between iterations, so a voxel skipped below would
              // otherwise repeat its step from the previous one.
              u = CpuDisplacementField::Vector::Zero();
              if (!takesUpdate[i])
                continue;
              Eigen::Vector3f const pixel = fieldToFixed(Eigen::Vector3f{float(x), float(y), float(z)});
              // Interpolates the force between fixed voxels and drops its fourth component, the
              // similarity. With weighting 1, a probe step of 0.5 mm and an identity matrix, a
              // force of 0.8 becomes 0.5 × 0.5 × 0.8 = 0.2 mm.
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
        update.addInto(*current, sum);
      // Exchanges the buffers instead of copying them; the old field becomes the storage for the
      // next sum. This has to come before the smoothing, which acts on the new field.
      current->vectors().swap(sum.vectors());
      current->smooth(kernel, scratch);
    }
    return outcome;
  }
} // namespace Tarvonix
