// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <memory>

namespace Tarvonix
{
  class PointCorrAlgorithm;
  class SharedImageSet;

  /// Base of every object that registers one moving image set onto one fixed image set and can be driven by the
  /// two-image front end: the optimiser-driven parametric registrations and the dense deformable ones.
  ///
  /// Roles: image 1 is always the fixed set, image 2 always the moving set. Only the moving set may carry a
  /// deformation, and what a registration finds is written onto it (its pose, or its deformation). Neither set is
  /// owned.
  ///
  /// Status: -1 (not finished) after construction. Registrations that run an optimiser turn 0 into -1 when they
  /// start and set 0 at the end only while it is still -1, so an invalid input (2) reported during a run, e.g. by
  /// `complainAboutDeformationOnFixedImage`, reaches the caller.
  ///
  /// Parameters: the sub-block "Point Correspondences" configures an owned `PointCorrAlgorithm` over both sets.
  class TARVONIX_REG_EXPORT AbstractImageRegistration : public Algorithm
  {
  public:
    /// Stores both sets; no point correspondences; status -1.
    AbstractImageRegistration(SharedImageSet* image1, SharedImageSet* image2);
    ~AbstractImageRegistration() override;

    /// With a sub-block "Point Correspondences": replaces the point-correspondence algorithm by a new one (points
    /// attached to the sets) configured from it. Without one, or for null, the current algorithm is kept.
    void configure(Properties const* properties) override;
    /// Writes the sub-block "Point Correspondences" when there is a point-correspondence algorithm; else nothing.
    void configuration(Properties* properties) const override;

    /// Prepares image 2 for the transformation model (e.g. attaches the kind of deformation it optimises); called
    /// once after creation, before any `configure`.
    virtual void initializeTransformationModel() = 0;
    /// Which filter the front end applies to the images before the run: 0 none, 1 the LC2 gradient-magnitude
    /// filter. 0 here.
    virtual int requiredPreprocessingFilter() const { return 0; }
    /// The local similarity of a model driven by per-voxel similarity maps (0 LNCC, 1 LC2), -1 for other models;
    /// the front end sizes its memory budget and chooses the similarity for different modalities by it.
    virtual int localSimilarity() const { return -1; }
    /// Selects the local similarity (0 LNCC, 1 LC2) of a model that has one; nothing for other models.
    virtual void setLocalSimilarity(int) {}

    virtual SharedImageSet* image1() const { return m_image1; }
    virtual SharedImageSet* image2() const { return m_image2; }
    /// The set on whose grid similarity is evaluated.
    virtual SharedImageSet* reference() const = 0;
    /// Stores the fixed set, nothing else (the front end swaps preprocessed copies in and out).
    virtual void setImage1(SharedImageSet* image) { m_image1 = image; }
    /// Stores the moving set, nothing else.
    virtual void setImage2(SharedImageSet* image) { m_image2 = image; }

    /// Returns image 2 to its state before registration (pose and deformation).
    virtual void reset() = 0;
    /// Whether the model changes image 2 by a deformation rather than only by its pose.
    virtual bool isDeformable() const = 0;
    /// The best similarity found by the last run.
    virtual double bestSimilarityValue() const = 0;
    /// The best similarity as "final similarity" (nothing when it is not a number).
    ResultValues resultValues() const override;

    /// The refusal of a fixed set that carries a deformation (at its current frame): logs the error, sets status
    /// InvalidInput and returns true. Without one nothing changes and the result tells whether the status is
    /// already InvalidInput. The moving set is not looked at.
    bool complainAboutDeformationOnFixedImage();

    /// The owned point-correspondence algorithm, null until a configuration brought one.
    PointCorrAlgorithm* pointCorrespondenceAlgorithm() const { return m_pointCorrAlgorithm.get(); }

  private:
    SharedImageSet* m_image1;
    SharedImageSet* m_image2;
    std::unique_ptr<PointCorrAlgorithm> m_pointCorrAlgorithm;
  };
} // namespace Tarvonix
