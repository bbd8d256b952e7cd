// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"

namespace Tarvonix
{
  class SharedImageSet;

  /// A starting pose for a registration of two images from liver label maps, which also restricts both images to
  /// the neighbourhood of the liver.
  ///
  /// Works on copies of the label maps reduced to label 1 (the liver): aligns the moving copy onto the fixed one by
  /// their centres of mass and a rigid registration of the label maps (sum of absolute differences), while the moving
  /// image follows the moving copy through a pose link; then dilates both copies (5 voxels), resamples each onto its
  /// image's grid and sets it as the image's mask. The label maps themselves are not changed.
  ///
  /// Status: 3 for a missing input, 4 when a label map cannot be copied, 2 with an error line for a label map that is
  /// not unsigned 8-bit; 1 with an error line naming the step when a nested step fails (the moving image then keeps
  /// its original pose and no mask is set); 0 after a run.
  class TARVONIX_REG_EXPORT LiverRegistrationInitialization : public Algorithm
  {
  public:
    /// None of the four sets is owned; only the moving image's pose and the two images' masks change.
    LiverRegistrationInitialization(SharedImageSet* fixedImage, SharedImageSet* movingImage,
                                    SharedImageSet* fixedLabels, SharedImageSet* movingLabels);
    ~LiverRegistrationInitialization() override;

    /// Exactly four image sets: two images (any modality but label map) and two label maps (modality 8), each pair
    /// in list order, fixed first.
    static bool createCompatible(DataList const& data, Algorithm** algorithm);

    void compute() override;

  private:
    /// Steps 4 to 9: aligns and prepares the copies; false (logged) when a nested step fails.
    bool alignAndPrepare(SharedImageSet& fixedCopy, SharedImageSet& movingCopy);

    SharedImageSet* m_fixedImage;
    SharedImageSet* m_movingImage;
    SharedImageSet* m_fixedLabels;
    SharedImageSet* m_movingLabels;
  };
} // namespace Tarvonix
