// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

namespace Tarvonix
{
  /// Patch-histogram distance of two 2-D single-channel unsigned-byte images: for square patches centred every
  /// five pixels it builds the intensity histograms of both images at the same pixel positions, optionally
  /// equalises them, and averages the Bhattacharyya distance of the pairs. A distance (0 for identical
  /// histograms, up to 1), not a similarity; not registered in the measure factory.
  ///
  /// Parameters: "numberOfBins" (int, default 64) and "patchSize" (int, default 20, the patch half-width in
  /// pixels). Equalisation (default on) has no key. Bin 0 (the darkest intensities) takes no part in the distance.
  ///
  /// `compute` ignores the transformer, leaves the overlap count untouched and gives 0 for a missing image, a
  /// fixed image that is not one slice of one unsigned-byte channel, a moving image not compatible with it, a bin
  /// count below 1, or images too small for one patch (each but the first logged).
  class TARVONIX_REG_EXPORT SimilarityMeasureImplHistBased : public SimilarityMeasureImpl
  {
  public:
    SimilarityMeasureImplHistBased(SharedImage* image1, SharedImage* image2);

    /// The base's keys, then "numberOfBins" and "patchSize" where present. Nothing for null.
    void configure(Properties const* properties) override;
    /// The base's keys, then "numberOfBins" and "patchSize". Nothing for null.
    void configuration(Properties* properties) const override;
    /// The base's defaults, then "numberOfBins" = 64 and "patchSize" = 20.
    static void defaultConfiguration(Properties* properties);

    void setNumberOfBins(int bins) { m_numberOfBins = bins; }
    int numberOfBins() const { return m_numberOfBins; }
    void setPatchSize(int size) { m_patchSize = size; }
    int patchSize() const { return m_patchSize; }
    void setEqualize(bool equalize) { m_equalize = equalize; }
    bool equalize() const { return m_equalize; }

    /// The mean patch distance (see the class comment).
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    bool supportsWeights() const override { return false; }

    /// 1 − the Bhattacharyya coefficient of two histograms of `numberOfBins()` counts each, over bins 1 and up,
    /// after equalising both when the flag is set. Two empty histograms (outside bin 0) are at distance 0, one
    /// empty against one that is not at distance 1.
    double bhattacharyaDistance(int const* histogram1, int const* histogram2) const;

  private:
    int m_numberOfBins = 64;
    int m_patchSize = 20;
    bool m_equalize = true;
  };
} // namespace Tarvonix
