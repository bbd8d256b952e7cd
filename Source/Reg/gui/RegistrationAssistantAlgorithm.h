// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/results/RegistrationResults.h"

#include "TarvonixLib/algorithms/Algorithm.h"

#include <memory>

namespace Tarvonix
{
  class ImageRegistration;
  class SharedImageSet;
  class TransformationStashDataComponent;

  /// Guides the registration of one moving 3-D image onto a reference in stages: a coarse shift (centres of mass,
  /// then translation only, with a search along z first when the two z extents differ by more than half), a rigid
  /// registration, and optionally a deformable one (greedy demons).
  ///
  /// How far a moving image has come lives in its transformation stash (the host's history of named poses): each
  /// successful stage appends the pose it reached under "RA1" (centres of mass), "RA2" (shift) or "RA3" (rigid, and
  /// deformable too), so the state survives the assistant and is shared by every assistant opened on the image.
  /// Validated pairs are recorded in a results model of the assistant's own.
  ///
  /// Status: 2 when a staged run starts, then the status of the step that ended it (0 when all succeeded).
  class TARVONIX_REG_EXPORT RegistrationAssistantAlgorithm : public Algorithm
  {
  public:
    enum Mode : int
    {
      Shift = 2,
      Rigid = 3,
      Deform = 4,
    };

    explicit RegistrationAssistantAlgorithm(SharedImageSet* reference = nullptr);
    ~RegistrationAssistantAlgorithm() override;

    /// At most one item; one must be an image set showing a 3-D image, and becomes the reference.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    SharedImageSet* referenceImage() const { return m_reference; }
    /// Stores the reference (null allowed) and makes it the input.
    void setReferenceImage(SharedImageSet* reference);
    SharedImageSet* movingImage() const { return m_moving; }
    void setMovingImage(SharedImageSet* moving) { m_moving = moving; }

    /// 0 to 4: the digit behind "RA" in the last name of the moving image's stash; 0 without one.
    int currentState() const;
    /// The next stage for a state: `Rigid` from state 2 on, else `Shift`.
    static Mode proposedMode(int state);

    /// The stage proposed for the current state.
    void compute() override;
    void compute(Mode mode);

    /// The prepared registration of a stage (image 2 moves), null without both images. For `Shift` this already
    /// moves the moving image when a search along z is needed.
    std::unique_ptr<ImageRegistration> createRegistration(Mode mode);

    /// Records the pair (reference, moving) as validated, once.
    void setValidated();
    bool isValidated() const;
    RegistrationResults const& validatedResults() const { return m_validated; }

    /// Removes the last stage's entry and puts the moving image back where the stage before left it; false when
    /// there is nothing to undo or no pose to go back to.
    bool undo();

    /// Number of samples of the search along z for images of these z extents: 0 (no search) unless one extent is
    /// more than 1.5 times the other, else one per 10 mm of half their difference each way, at least 21.
    static int zSearchSamples(double referenceZMm, double movingZMm);

  private:
    TransformationStashDataComponent* stash() const;
    /// Appends the moving image's pose to its stash (when it has one).
    void stashPose(char const* name) const;
    /// Samples the z translation of a translation-only registration and moves the image to a clearly better sample.
    void searchAlongZ(ImageRegistration& registration, double rangeMm, int samples);

    SharedImageSet* m_reference = nullptr;
    SharedImageSet* m_moving = nullptr;
    RegistrationResults m_validated;
  };
} // namespace Tarvonix
