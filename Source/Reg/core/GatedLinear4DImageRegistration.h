// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/ParametricImageRegistration.h"

#include <string>
#include <vector>

namespace Tarvonix
{
  class DataList;
  class GatingMetadata;
  class SharedImage;

  /// Registers two image sequences of which at least one is gated (carries the `GatingMetadata` of image-based
  /// gating, which gives every frame a phase in the motion cycle): one rigid or affine pose for the whole moving
  /// sequence, as the linear registration finds it, plus one more parameter, the phase offset of the gated
  /// sequence (0.05 of a cycle per unit). Each selected frame of the gated sequence is compared with the frame of the
  /// other sequence at the same phase, or with the two frames around it weighted by their distance, and the
  /// similarity is the weighted mean over all these pairs.
  ///
  /// When both sets are gated, the moving set's metadata is used. Without metadata, or with phases that do not
  /// fit the gated set's frame count, the run is a plain linear registration of the focused frames and the phase
  /// parameter has no effect. With a pre-apply buffer the phase is left alone and the cost is the plain one.
  ///
  /// Each evaluation writes the pose onto every frame of the moving set and the phase offset into the metadata;
  /// the last one stays, and `reset` restores both. The weighted overlap of the pairs is kept (`lastOverlap`) but
  /// read by nothing; there is no constraint object. The model has no keys of its own beyond its base's.
  class TARVONIX_REG_EXPORT GatedLinear4DImageRegistration : public ParametricImageRegistration
  {
  public:
    /// One frame of the other sequence compared with a gated frame, and the weight of that pair.
    struct FramePair
    {
      int frame;
      double weight;

      bool operator==(FramePair const&) const = default;
    };

    /// Fixed and moving sets (not owned); a default optimiser of 7 parameters (six rigid ones and the phase).
    GatedLinear4DImageRegistration(SharedImageSet* fixed, SharedImageSet* moving);
    ~GatedLinear4DImageRegistration() override;

    /// Two image sets, not both of a single frame, of which the first, or else the second, is gated.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);
    /// What `createCompatible` accepts, in words, for front ends.
    static std::string inputDescription();

    void compute() override;
    /// Nothing to prepare: the model moves the pose and the phase offset.
    void initializeTransformationModel() override {}
    /// Gives the moving set the pose of the last run's start (or of construction before any run) and the
    /// metadata the phase offset it had then.
    void reset() override;
    bool isDeformable() const override { return false; }
    /// Writes the phase offset of the last parameter and the pose of the others; returns the phase-weighted
    /// similarity.
    double evaluate(int n, double const* x, double* gradient) override;
    int numberOfParameters() const override { return numberOfLinearParameters() + 1; }

    /// The phase offset for phase parameter x starting from `initialOffset`: initialOffset + 0.05 x, brought into
    /// [0, 1] by whole cycles (exactly 1 stays 1).
    static double phaseOffsetFor(double x, double initialOffset);
    /// The frames of a sequence of `frames` frames at `phase` (in [0, 1)): one frame of weight 1 when the phase
    /// falls on a frame, else the two frames around it, weighted by closeness; indices wrap around the cycle.
    static std::vector<FramePair> framesAtPhase(double phase, int frames);

    /// The metadata whose phase is optimised in the current or last run; null when the phase is not optimised.
    GatingMetadata* gatingMetadata() const { return m_gatingMetadata; }
    SharedImageSet* gatedSet() const { return m_gatedSet; }
    SharedImageSet* otherSet() const { return m_otherSet; }
    double initialPhaseOffset() const { return m_initialPhaseOffset; }
    /// The weighted mean overlap (as a fraction of the fixed image's pixels) of the last evaluation's pairs.
    double lastOverlap() const { return m_lastOverlap; }

  protected:
    void restoreStartState() override;

  private:
    /// The weighted mean similarity of every selected gated frame with the other sequence's frames at its phase.
    double phaseWeightedSimilarity();

    GatingMetadata* m_gatingMetadata = nullptr;
    SharedImageSet* m_gatedSet = nullptr;
    SharedImageSet* m_otherSet = nullptr;
    double m_initialPhaseOffset = 0.0;
    double m_lastOverlap = 0.0;
  };
} // namespace Tarvonix
