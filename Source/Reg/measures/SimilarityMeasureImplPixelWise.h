// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

namespace Tarvonix
{
  /// Common base of the pixel-wise measures on the CPU and the GPU: the measure kind and the "absolute" switch
  /// of normalized cross correlation.
  class TARVONIX_REG_EXPORT SimilarityMeasureImplPixelWise : public SimilarityMeasureImpl
  {
  public:
    /// The pixel-wise measure kinds.
    enum Mode : int
    {
      SAD = 0, ///< sum of absolute differences
      SSD = 1, ///< sum of squared differences
      NCC = 2, ///< normalized cross correlation
      NGF = 3, ///< normalized gradient fields (GPU only)
    };

    SimilarityMeasureImplPixelWise(SharedImage* image1, SharedImage* image2, int mode);
    ~SimilarityMeasureImplPixelWise() override;

    /// The base's keys, and in NCC mode the bool "absolute" when present. Nothing for null.
    void configure(Properties const* properties) override;
    /// The base's keys, and in NCC mode "absolute" (default true). Nothing for null.
    void configuration(Properties* properties) const override;

    int mode() const { return m_mode; }
    /// The measure kind's name ("SAD", "SSD", "NCC", "NGF"), for messages.
    static char const* modeName(int mode);
    /// NCC only: whether the correlation is returned as its absolute value (default true).
    bool absolute() const { return m_absolute; }
    void setAbsolute(bool absolute) { m_absolute = absolute; }

  private:
    int m_mode;
    bool m_absolute = true;
  };
} // namespace Tarvonix
