// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <optional>
#include <string>
#include <vector>

namespace Tarvonix
{
  class Progress;
  class SharedImage;

  /// Tells when a greedy demons level's mean local similarity has stopped rising: once the best value of the last
  /// `kWindow` iterations is no more than `relative` above the best of the iterations before them. Greedy steps make
  /// the value oscillate near the optimum, so a change between two iterations says little.
  class TARVONIX_REG_EXPORT GreedyStagnation
  {
  public:
    static constexpr std::size_t kWindow = 5;
    /// The relative rise over the window below which the finest level stops (ten times more on coarser levels).
    static constexpr double kFinestLevelProgress = 1e-4;

    explicit GreedyStagnation(bool isFinestLevel)
      : m_relative(isFinestLevel ? kFinestLevelProgress : 10.0 * kFinestLevelProgress)
    {
    }
    /// Adds the value of one iteration; true when the level should stop.
    bool add(double value);

  private:
    double m_relative;
    std::vector<double> m_values;
  };

  /// The greedy demons iteration of one pyramid level on the CPU, for volumes of one channel: the twin of the GPU
  /// iteration with the patch-moment LNCC force (`GreedyLnccForceCpu`), for machines whose OpenGL renderer draws on the
  /// CPU. Same steps, same end: the force on the fixed grid, the update on the field's grid, composition with its
  /// exponential ("Diffeomorphic") or addition, Gaussian smoothing, and the stop of `GreedyStagnation`; a field voxel
  /// whose fixed sample reads a voxel that is not finite gets no update. The field lives
  /// in CPU memory for the whole level and is written back into the moving image's `GlDenseDeformation` when the
  /// level ends, however it ends.
  class TARVONIX_REG_EXPORT GreedyLevelIterationCpu
  {
  public:
    struct Settings
    {
      int maxIterations = 100;
      int halfKernelSize = 2;
      int patchSize = 3;
      double weighting = 1.0;
      /// Compose with the update's exponential; otherwise add the update.
      bool diffeomorphic = true;
      /// The choice of squarings of the exponential, as the registration's `VectorFieldFlowAlgorithm` makes it.
      int maxSquarings = 10;
      double maxScaledVoxels = 0.1;
    };

    struct Outcome
    {
      int iterations = 0;
      /// The mean patch similarity of the last force, if one was computed.
      std::optional<double> meanSimilarity;
    };

    explicit GreedyLevelIterationCpu(Settings settings);

    /// Why a level of this pair cannot run here ("the fixed image has a mask"), or nothing when it can.
    static std::optional<std::string> unsupported(SharedImage const& fixed, SharedImage const& moving);

    /// Runs the level; nothing (logged) when the inputs are refused. `probeStepMm` is the shift of one probe step.
    std::optional<Outcome> run(SharedImage& fixed, SharedImage& moving, double probeStepMm, Progress* progress,
                               bool isFinestLevel);

  private:
    Settings m_settings;
  };
} // namespace Tarvonix
