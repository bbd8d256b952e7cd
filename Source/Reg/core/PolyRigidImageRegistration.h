// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/core/ParametricDeformableRegistration.h"

namespace Tarvonix
{
  /// Poly-rigid registration (transformation model "Poly Rigid"): optimises the rigid motion of every segment of
  /// the `GlPolyRigidDeformation` on the moving set (and its distance exponent when the deformation says so) with
  /// everything of `ParametricDeformableRegistration`.
  ///
  /// The deformation: `initializeTransformationModel` keeps a poly-rigid deformation the moving set has; otherwise
  /// it builds one from the label set given at construction (one mask per segment, or a single label map), or
  /// fails with status 1. The model registry creates this class without a label set, so there the moving set must
  /// already carry the deformation (the stand-alone `PolyRigidDeformationAlgorithm` makes one).
  ///
  /// Pyramid: "downsamplingLayers" L > 0 runs L + 1 levels with reduction factors 2^L … 2, 1 (block means), each
  /// starting from the segment motions the previous one found. The levels temporarily replace the pixels of both
  /// sets' focused images; the original pixels are put back when the run ends, by an exception too.
  ///
  /// Measures: the deformation exists on the GPU only, so a CPU measure gets the moving image warped on the GPU
  /// onto the reference grid before each evaluation (pre-application, switched on for the run with a warning).
  class TARVONIX_REG_EXPORT PolyRigidImageRegistration : public ParametricDeformableRegistration
  {
  public:
    /// `labels` (not owned, may be null): the segments from which a deformation is built when the moving set has
    /// none; the model registry passes none.
    PolyRigidImageRegistration(SharedImageSet* fixed, SharedImageSet* moving, SharedImageSet* labels = nullptr);
    ~PolyRigidImageRegistration() override;

    /// Two image sets whose moving one has no deformation or a poly-rigid one.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    /// Reads "downsamplingLayers", then the keys of the base. Nothing for null.
    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;
    /// Finds or builds the deformation: status 0, or 1 with "Missing polyrigid deformation", or 2 for a fixed set
    /// with a deformation.
    void initializeTransformationModel() override;
    /// One run, or the pyramid; nothing with a status of 2 or more.
    void compute() override;

    void setDownsamplingLayers(int layers) { m_downsamplingLayers = layers; }
    int downsamplingLayers() const { return m_downsamplingLayers; }

  private:
    void computePyramid();

    SharedImageSet* m_segmentLabelSet = nullptr;
    int m_downsamplingLayers = 0;
  };

} // namespace Tarvonix
