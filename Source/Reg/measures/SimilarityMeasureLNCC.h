// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

namespace Tarvonix
{
  /// LNCC ("Local Normalized Cross Correlation", factory mode 3): the normalised cross correlation of the two
  /// images over the square (cubic) patch around every pixel, averaged over the pixels with a weight per patch.
  ///
  /// Parameters: "patchSize" (int, default 3, 1 to 10 pixels; a patch spans 2 × patchSize + 1 pixels per axis),
  /// "weighting" (int, default 1: each patch weighs the spread of image 2 in it; 0: all weigh 1) and "absCorr"
  /// (int, default 0: the signed correlation enters; 1: its magnitude, so that a patch that anti-correlates scores
  /// as well as one that correlates). Both variants act on both keys. The signed correlation is the default because
  /// the magnitude gives poses where the images' edges fall onto opposite edges a score of their own: on brain
  /// slices turned and shifted by 3° and 12 mm the magnitude's run ended 10 mm off where the signed one found the
  /// pose.
  class TARVONIX_REG_EXPORT SimilarityMeasureLNCC : public SimilarityMeasureImpl
  {
  public:
    SimilarityMeasureLNCC(SharedImage* image1, SharedImage* image2);

    /// Sets all three parameters; no check.
    virtual void setPatchSize(int patchSize, int weighting, int absCorr);
    virtual int patchSize() const { return m_patchSize; }
    int weighting() const { return m_weighting; }
    int absCorr() const { return m_absCorr; }

    /// The base's keys, then "patchSize", "weighting" and "absCorr" where present. Nothing for null.
    void configure(Properties const* properties) override;
    /// The base's keys, "patchSize" with its range, "weighting" and "absCorr". Nothing for null.
    void configuration(Properties* properties) const override;
    /// The base's defaults, "patchSize" = 3 with its range, "weighting" = 1, "absCorr" = 1.
    static void defaultConfiguration(Properties* properties);

  private:
    int m_patchSize = 3;
    int m_weighting = 1;
    int m_absCorr = 0;
  };
} // namespace Tarvonix
