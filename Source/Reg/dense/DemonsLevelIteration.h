// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tarvonix
{
  namespace GL
  {
    class ImageProgram;
    class MultiAbstractInclude;
    class Sampler;
  } // namespace GL
  class GlDenseDeformation;
  class GlImage;
  class Progress;
  class SharedImage;
  class VectorFieldFlowAlgorithm;

  /// The demons iteration on one pyramid level: improves, in place, the dense displacement field of the first moving
  /// image's `GlDenseDeformation` D (attached to every moving image, so that measures see the current field).
  ///
  /// Per iteration t: one demons step per channel pair with "DemonsReg.frag" into the update field U, the channel
  /// updates summed with their weights; with Adam, m := 0.9 m + 0.1 u, v := 0.999 v + 0.001 u², both smoothed, and
  /// U := (m / (1 − 0.9^(t+1))) / (sqrt(v / (1 − 0.999^(t+1))) + 1e-8); then the accumulator A := D ∘ exp(U)
  /// (`Diffeomorphic`, by `VectorFieldFlowAlgorithm`) or D + U (`Additive`), and D := Gaussian(A). `Affine` adds like
  /// `Additive`, with U made affine every "affineSkip" iterations (each logged at debug level when "verbose") and D
  /// after every smoothing (`AffineFieldProjection`). The mean normalised cross correlation S of the channels decides
  /// the end: |S − S_prev| < tolAbs, or < 10 tolAbs on a level that is not the finest, or the iteration limit. On the
  /// finest level, "noSmoothingFinalStep" leaves D := A after the last iteration. All per-voxel work stays on the GPU;
  /// only the similarities come back. Samples that read a voxel that is not finite lie outside their image: the step
  /// gives them no force, and the similarity sees images without masks through `FiniteValueMask::finiteView`, so
  /// that it leaves them out too.
  ///
  /// Needs a current GL context. Objects made here live for one `run`.
  class TARVONIX_REG_EXPORT DemonsLevelIteration
  {
  public:
    /// The parameters of `DemonsImageRegistration` that one level uses (same names and meaning).
    struct Settings
    {
      int halfKernelSize = 2;
      double alpha = 2.0;
      int adjustment = 0;
      int gradientType = 2;
      int maxIterations = 100;
      bool restrictToInputs = true;
      double damping = 1.0;
      bool useAdam = false;
      double tolAbs = 1e-6;
      bool verbose = true;
      bool noSmoothingFinalStep = false;
      int affineSkip = 1; ///< `Affine`: the update is projected in iterations 0, affineSkip, 2 affineSkip, ...
      std::vector<double> channelWeights;
    };

    /// Neither the program nor the flow algorithm is owned; both outlive the object.
    DemonsLevelIteration(GL::ImageProgram& program, VectorFieldFlowAlgorithm& flow, Settings settings);
    ~DemonsLevelIteration();
    DemonsLevelIteration(DemonsLevelIteration const&) = delete;
    DemonsLevelIteration& operator=(DemonsLevelIteration const&) = delete;

    /// Registers the channel pairs (fixed[c], moving[c]); returns the final similarity, or nothing (logged) when the
    /// inputs are refused: no pairs, mismatching counts, channel weights of another count or with a sum that is not
    /// positive and finite, no dense deformation on the first moving image.
    std::optional<double> run(std::vector<SharedImage*> const& fixed, std::vector<SharedImage*> const& moving,
                              Progress* progress, bool isFinestLevel);

    /// One demons step of the pair (fixed, moving) into `output` (a field on the grid of `current`'s field, with its
    /// channel count): the force of `DemonsForce` at every voxel, for the deformation `current` of the moving image.
    /// `fixedGradient` is the fixed image's `GlGradient` (unused, may be null, for the gradient type `Moving`). Mask
    /// includes apply only during `run`. False (logged) when an image is not on the GPU or the pass fails.
    bool renderUpdate(SharedImage& fixed, SharedImage& moving, GlDenseDeformation const& current,
                      GlImage const* fixedGradient, SharedImage& output);

    /// Whether the last `run` stopped because a GPU pass failed (a gradient, a demons step, a composition or a
    /// smoothing), rather than refusing its inputs.
    bool failedOnGpu() const { return m_failedOnGpu; }
    /// Whether the last `run` ended at the iteration limit with the similarity still changing by tolAbs or more.
    bool stoppedAtIterationLimit() const { return m_stoppedAtIterationLimit; }

    /// Names the include `name` of the program after the image's GPU mask, or removes that include when the image
    /// has no mask with a GPU form; the include lives as long as the returned object.
    static std::shared_ptr<GL::MultiAbstractInclude> maskInclude(GL::ImageProgram& program, SharedImage const& image,
                                                                 std::string const& name);

    /// Weights normalised to sum 1 (n ones when `weights` is empty); nothing (logged) when they do not fit n.
    static std::optional<std::vector<double>> normalizedWeights(std::vector<double> const& weights, int n);
    /// The normalised weights of the channel pairs (fixed[c], moving[c]); nothing (logged) when the pairs are
    /// refused: none, a null image, mismatching counts, or weights that do not fit (`normalizedWeights`).
    static std::optional<std::vector<double>> channelWeights(Settings const& settings,
                                                             std::vector<SharedImage*> const& fixed,
                                                             std::vector<SharedImage*> const& moving);

    /// What follows iteration `iteration` of a level, whose similarity changed by `change`.
    struct Ending
    {
      bool ends = false;    ///< the level ends here
      bool isLast = false;  ///< converged by tolAbs or at the limit: where "noSmoothingFinalStep" applies
      bool atLimit = false; ///< at the iteration limit with the similarity still changing by tolAbs or more
    };
    static Ending endingAfter(Settings const& settings, int iteration, double change, bool isFinestLevel);

  private:
    struct Working;

    GL::ImageProgram& m_program;
    VectorFieldFlowAlgorithm& m_flow;
    Settings m_settings;
    std::unique_ptr<GL::Sampler> m_sampler;
    bool m_failedOnGpu = false;
    bool m_stoppedAtIterationLimit = false;
    // The mask includes of the program while `run` runs.
    std::shared_ptr<GL::MultiAbstractInclude> m_maskReference;
    std::shared_ptr<GL::MultiAbstractInclude> m_maskMoving;
  };
} // namespace Tarvonix
