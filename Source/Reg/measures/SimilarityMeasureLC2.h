// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

namespace Tarvonix
{
  /// LC2 ("Linear Correlation of Linear Combination", factory mode 4): compares a single-channel image (normally
  /// ultrasound) with a multi-channel one (normally a CT or MR image with its gradient magnitude as a second
  /// channel) patch by patch: how much of the single-channel image's variation in each patch a linear combination
  /// of the other image's channels explains, averaged over the patches with the single-channel spread as weight
  /// (the statistic is `LC2` of the host library).
  ///
  /// Parameter: "patchSize" (int, default 3, 1 to 10 pixels): the patch radius; a patch spans 2 × patchSize + 1
  /// pixels per axis. Setting or configuring it warns when the patch is small against the other image's spacing.
  class TARVONIX_REG_EXPORT SimilarityMeasureLC2 : public SimilarityMeasureImpl
  {
  public:
    SimilarityMeasureLC2(SharedImage* image1, SharedImage* image2);

    /// Stores the patch radius, then `checkPatchsizeAndSpacing`.
    void setPatchSize(int patchSize);
    int patchSize() const { return m_patchSize; }

    /// With both images set, both spacings metric and image 1 of at most one channel: warns ("LC2 Similarity
    /// Metric: Small patch size of ...") when the patch extent along image 1's finest axis is below twice image 2's
    /// finest spacing. Changes nothing.
    void checkPatchsizeAndSpacing() const;

    /// The base's keys, then "patchSize", then the spacing check. Nothing for null.
    void configure(Properties const* properties) override;
    /// The base's keys and "patchSize" with its range. Nothing for null.
    void configuration(Properties* properties) const override;
    /// The base's defaults and "patchSize" = 3 with its range.
    static void defaultConfiguration(Properties* properties);

  private:
    int m_patchSize = 3;
  };
} // namespace Tarvonix
