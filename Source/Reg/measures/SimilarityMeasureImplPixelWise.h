// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

#include <cstdint>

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

    /// The power of two by which SAD and SSD divide the differences of images whose finite values lie beyond the
    /// float range or are all smaller than 1 in magnitude (`magnitude`: the largest of both images): 2^k with
    /// 2^(k−1) ≤ magnitude < 2^k. 1 − mean(f − m)² would round differences of values like 1e-9 away in double
    /// precision (and square those of 1e300 beyond it), so the differences are taken relative to the images' own
    /// scale there; 1 for magnitudes from 1 to 2^128 (every float of at least 1, and 0 or a magnitude that is not
    /// finite), which keep their stored units.
    static double differenceRange(double magnitude);

  protected:
    /// The largest magnitude of a finite voxel of an image's CPU copy in the image's units (`IntensityUnits`), kept
    /// while the image's pixels stay the same.
    struct KeptMagnitude
    {
      SharedImage const* image = nullptr;
      std::uint64_t revision = 0;
      bool asFloat = false;
      double magnitude = 0.0;
    };
    /// The largest finite magnitude of channel 0 of `image` in its units (the finite voxels with `asFloat` those
    /// single precision reads, see `FiniteVoxels::of`), from `kept` while the image's pixels are unchanged; 0 for a
    /// null image, one without a current CPU copy or without a finite voxel.
    static double largestMagnitude(SharedImage const* image, KeptMagnitude& kept, bool asFloat);

  private:
    int m_mode;
    bool m_absolute = true;
  };
} // namespace Tarvonix
