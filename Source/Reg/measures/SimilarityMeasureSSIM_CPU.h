// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureSSIM.h"

#include <memory>

namespace Tarvonix
{
  class Mask;

  /// SSIM on the CPU (factory mode 9, device 0): an OpenMP loop over every element (pixel and channel) of image 1
  /// in two or three dimensions, with the full Gaussian window at each. The images are compared on image 1's grid
  /// as they are stored, integer images divided by their type's maximum (neither the transformer nor the overlap
  /// count is used); outside image 1 both images count
  /// as 0. Elements outside a mask (the masks the images had at construction, while their switches are on) are
  /// skipped. The value is the mean ssim of the other elements, 0 when none is left.
  ///
  /// Pixel types: any pairing of unsigned byte, short, unsigned short and float (`PixelTypeSet::cpuMeasures`), on
  /// 0 … 1 as the GPU measure reads them (short divided by 32767, so −1 … 1). Images `inputRefusal` refuses (another
  /// pixel type, a single row and slice, an image 2 of fewer channels than image 1) and an image 2 smaller than
  /// image 1 give 0 and fail (`fail`).
  ///
  /// Per-pixel map: after `setComputePerPixel(true)`, each evaluation fills `perPixelImage()` (float, image 1's size,
  /// channels and spacing) with every element's ssim, 0 where skipped.
  class TARVONIX_REG_EXPORT SimilarityMeasureSSIM_CPU : public SimilarityMeasureSSIM
  {
  public:
    /// Constants of the index.
    static constexpr double C1 = 0.0001;
    static constexpr double C2 = 0.0009;

    SimilarityMeasureSSIM_CPU(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureSSIM_CPU() override;

    /// Why this CPU measure cannot take images like these (see `SimilarityMeasureRegistry::InputCheck`).
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names = {});
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    bool supportsWeights() const override { return false; }

    /// The dimension and pixel-type dispatch of `compute` for image 1's and image 2's CPU images.
    double computeTypedWrap(MemImage const& m1, MemImage const* m2) const;

    void setComputePerPixel(bool enabled) { m_computePerPixel = enabled; }
    bool computePerPixel() const { return m_computePerPixel; }
    /// The per-pixel map of the last evaluation with the switch on; null before.
    SharedImage const* perPixelImage() const { return m_perPixel.get(); }

  private:
    template <class F, class M>
    double computeTyped(TypedImage<F> const& m1, TypedImage<M> const& m2) const;

    bool m_computePerPixel = false;
    std::unique_ptr<SharedImage> m_perPixel;
    std::shared_ptr<Mask> m_mask1;
    std::shared_ptr<Mask> m_mask2;
  };
} // namespace Tarvonix
