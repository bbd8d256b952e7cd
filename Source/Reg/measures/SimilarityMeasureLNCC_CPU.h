// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "TarvonixRegExport.h"

#include "Reg/measures/PatchSpreadFloor.h"
#include "Reg/measures/SimilarityMeasureLNCC.h"

#include <memory>

namespace Tarvonix
{
  /// LNCC on the CPU (factory mode 3, device 0), for 2-D images, by running window sums in double precision;
  /// single-threaded.
  ///
  /// The images are compared on image 1's grid as they are stored; neither the transformer nor the overlap count
  /// is used, nor the masks. B is channel 0 of image 1, A channel 0 of image 2 at the same pixel (without image 2, a
  /// float image 1 of at least four channels gives A from its channel 3). A pixel takes part in a patch when its A
  /// is not 0 and both its values are finite. A pixel whose whole patch lies inside the image is evaluated when its B
  /// is finite and not 0 and more than half of the patch takes part: ncc = the correlation of B and A over the patch
  /// (its magnitude with "absCorr" 1), weighted by the spread of A, sqrt(Σ(A − Ā)²) (1 with "weighting" 0); a
  /// patch in which B or A is constant counts for nothing: one whose standard deviation is at most
  /// `PatchSpreadRule::shareOfRange` of the range of image 1's values (B) or of the values of the image image 2 holds
  /// warped (A, `image2ValueSource`). The value is the weighted mean of ncc, the GPU variant's statistic. The
  /// sums take each image's values less the middle of its range, so that a nearly constant patch keeps its spread
  /// however far from 0 the values lie.
  ///
  /// Pixel types: unsigned byte, short, unsigned short and float for image 1 (`PixelTypeSet::cpuMeasures`), the same
  /// but short for image 2, which a registration warps onto image 1's grid with 0 outside (see `inputRefusal`).
  /// 0 when nothing can be evaluated: no image 1 (no message), and a failure (`fail`) for images `inputRefusal`
  /// refuses (a volume or a single row, another pixel type), an image 2 smaller than image 1, a negative patch size,
  /// a patch larger than the image, or no image 2 and an image 1 that is not float of four channels; a failure at the
  /// pose (`failAtPose`) when no patch was evaluated: "the images do not overlap" when image 2 carries an explicit mask
  /// (a registration's warp writes where the moving image reaches into it) that is empty, otherwise that every patch
  /// was constant or too small.
  ///
  /// Per-pixel map: after `setComputePerPixel(true)`, each evaluation fills `perPixelImage()` (float, image 1's size,
  /// channels and spacing): channel 0 the local correlation, channel 1 its weight, channel 2 zero, 0 elsewhere.
  class TARVONIX_REG_EXPORT SimilarityMeasureLNCC_CPU : public SimilarityMeasureLNCC
  {
  public:
    SimilarityMeasureLNCC_CPU(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureLNCC_CPU() override;

    /// Why this CPU measure cannot take images like these (see `SimilarityMeasureRegistry::InputCheck`).
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names = {});
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    bool supportsWeights() const override { return false; }

    void setComputePerPixel(bool enabled) { m_computePerPixel = enabled; }
    bool computePerPixel() const { return m_computePerPixel; }
    /// The per-pixel map of the last evaluation with the switch on; null before.
    SharedImage const* perPixelImage() const { return m_perPixel.get(); }

  protected:
    void forgetKeptImageData() override;

  private:
    bool m_computePerPixel = false;
    std::unique_ptr<SharedImage> m_perPixel;
    /// The ranges of B and A that a constant patch is judged by, kept while their images stay the same.
    KeptChannelRange m_rangeB;
    KeptChannelRange m_rangeA;
  };
} // namespace Tarvonix
