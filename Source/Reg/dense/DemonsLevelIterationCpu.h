// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/dense/DemonsLevelIteration.h"

#include "TarvonixRegExport.h"

#include <optional>
#include <string>
#include <vector>

namespace Tarvonix
{
  class CpuDisplacementField;
  class Progress;
  class SharedImage;

  /// The demons iteration of one pyramid level on the CPU: the twin of `DemonsLevelIteration` (same settings, same
  /// steps, same end), for machines whose OpenGL renderer draws on the CPU, where one pass of the emulated pipeline
  /// costs several times the plain loop. The field lives in CPU memory for the whole level and is written back into
  /// the first moving image's `GlDenseDeformation` when the level ends, however it ends.
  ///
  /// Each step reads the images as its GPU pass does: the demons force as "DemonsReg.frag" (with `DemonsForce`), the
  /// composition with the exponential of the update and the Gaussian smoothing as `CpuDisplacementField` describes,
  /// and the similarity as the GPU normalised cross-correlation (`CpuCorrelation`: a fixed voxel enters where its
  /// deformed position reads inside the moving image, and both values are finite). A sample that reads a voxel that
  /// is not finite lies outside its image and gets no force, as on the GPU. Masks and the `Affine` adjustment are not
  /// taken (`unsupported`); the caller runs those on the GPU.
  class TARVONIX_REG_EXPORT DemonsLevelIterationCpu
  {
  public:
    /// `maxSquarings` and `maxScaledVoxels` choose the number of squarings of the update's exponential as the
    /// registration's `VectorFieldFlowAlgorithm` does.
    DemonsLevelIterationCpu(DemonsLevelIteration::Settings settings, int maxSquarings, double maxScaledVoxels);
    ~DemonsLevelIterationCpu();
    DemonsLevelIterationCpu(DemonsLevelIterationCpu const&) = delete;
    DemonsLevelIterationCpu& operator=(DemonsLevelIterationCpu const&) = delete;

    /// Why the level cannot run here ("the fixed image has a mask"), or nothing when it can.
    static std::optional<std::string> unsupported(DemonsLevelIteration::Settings const& settings,
                                                  std::vector<SharedImage*> const& fixed,
                                                  std::vector<SharedImage*> const& moving);

    /// As `DemonsLevelIteration::run`: registers the channel pairs, returns the final similarity, or nothing
    /// (logged) when the inputs are refused.
    std::optional<double> run(std::vector<SharedImage*> const& fixed, std::vector<SharedImage*> const& moving,
                              Progress* progress, bool isFinestLevel);

    /// Whether the last `run` ended at the iteration limit with the similarity still changing by tolAbs or more.
    bool stoppedAtIterationLimit() const { return m_stoppedAtIterationLimit; }

  private:
    class Level;

    DemonsLevelIteration::Settings m_settings;
    int m_maxSquarings;
    double m_maxScaledVoxels;
    bool m_stoppedAtIterationLimit = false;
  };
} // namespace Tarvonix
