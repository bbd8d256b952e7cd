// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureSSIM.h"
#include "Reg/measures/UnitIntensityRange.h"

#include <memory>
#include <optional>

namespace Tarvonix
{
  class Mask;

  /// SSIM on the CPU (factory mode 9, device 0): an OpenMP loop over every element (pixel and channel) of image 1
  /// in two or three dimensions, with the Gaussian window at each, clipped to image 1. The images are compared on
  /// image 1's grid as they are stored (neither the transformer nor the overlap count is used; a registration
  /// warps image 2 onto that grid first, with a mask of where it covers it). Each image enters on 0 … 1 by the
  /// range of its finite values, as the GPU twin reads them; a warped image 2 by the range of its source image
  /// (`setImage2Source`), since the range of the warped values changes with the pose, otherwise inside its mask.
  /// Which elements enter is the base's rule, with "image 2 covers it" read from image 2's mask (the masks the images
  /// had at construction, while their switches are on). The value is the mean index of the evaluated elements; a
  /// failure at the pose (`failWithoutOverlap`) when none is.
  ///
  /// Pixel types: any pairing of unsigned byte, short, unsigned short and float (`PixelTypeSet::cpuMeasures`).
  /// Images `inputRefusal` refuses (another pixel type, a single row and slice, an image 2 of fewer channels than
  /// image 1) and an image 2 smaller than image 1 give 0 and fail (`fail`).
  ///
  /// Per-pixel map: after `setComputePerPixel(true)`, each evaluation fills `perPixelImage()` (float, image 1's size,
  /// channels and spacing) with every element's index, 0 where skipped.
  class TARVONIX_REG_EXPORT SimilarityMeasureSSIM_CPU : public SimilarityMeasureSSIM
  {
  public:
    SimilarityMeasureSSIM_CPU(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureSSIM_CPU() override;

    /// An element of `compute` is a neighbour of a window (its weighted moments), a 25th of a light element
    /// (`ImageSampling::loopThreads`).
    static constexpr double kWorkPerNeighbour = 0.04;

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

  protected:
    void forgetKeptImageData() override;

  private:
    template <class F, class M>
    double computeTyped(TypedImage<F> const& m1, TypedImage<M> const& m2) const;

    bool m_computePerPixel = false;
    std::unique_ptr<SharedImage> m_perPixel;
    std::shared_ptr<Mask> m_mask1;
    std::shared_ptr<Mask> m_mask2;
    KeptUnitIntensityRange m_sourceRange;
    /// The range of image 2's source for the evaluation running, when it has one.
    std::optional<UnitIntensityRange> m_image2Range;
  };
} // namespace Tarvonix
