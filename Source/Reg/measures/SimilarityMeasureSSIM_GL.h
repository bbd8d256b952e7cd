// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/PatchMeasure_GL.h"
#include "Reg/measures/SimilarityMeasureSSIM.h"
#include "Reg/measures/UnitIntensityRange.h"

namespace Tarvonix
{
  /// SSIM on the GPU (factory mode 9, device 1): the CPU formula with the separable 1-D Gaussian, in 2-D
  /// ("Similarity2D-SSIM-330.frag", fixed image of one slice, up to four channels) and 3-D
  /// ("Similarity3D-SSIM-330.frag", channel 0) on the patch driver, with the moving image sampled through the
  /// transformer (a null transformer: both images on one grid). Each image enters on 0 … 1 by the range of all its
  /// finite values (as single precision holds them), brought there in steps that keep every factor a normal float,
  /// so that images near the largest float or far below 1 compare as well as others. On the identity pose it equals
  /// `SimilarityMeasureSSIM_CPU` within single precision (for volumes of one channel and images without masks).
  ///
  /// Which pixels enter is the base's rule, "image 2 covers it" meaning that the moving position lies inside the
  /// moving image. The overlap count is the number of evaluated elements; the per-pixel map holds the mean ssim
  /// over the channels and one where evaluated. Weight images are stored but not used. 0 and a failure (`fail`) for
  /// images `inputRefusal` refuses and for a negative patch size; a failure at the pose when no pixel is evaluated.
  class TARVONIX_REG_EXPORT SimilarityMeasureSSIM_GL : public PatchMeasure_GL<SimilarityMeasureSSIM>
  {
  public:
    SimilarityMeasureSSIM_GL(SharedImage* image1, SharedImage* image2);

    /// Why the measure cannot take images like these (see `SimilarityMeasureRegistry::InputCheck`): a type the
    /// shaders cannot read as floats, or an image 2 with fewer channels than image 1.
    static std::string inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                    MeasuredImageNames const& names = {});

  protected:
    void forgetKeptImageData() override;

  private:
    std::string refusalOf(ImageDescriptor const& image1, ImageDescriptor const& image2) const override
    {
      return inputRefusal(image1, image2, imageNames());
    }
    /// Also refuses a negative patch size.
    bool acceptsImages(SharedImage const& fixed, SharedImage const& moving) const override;
    double evaluate(SharedImage& fixed, SharedImage& moving, ImageTransformer const* transformer,
                    unsigned long* overlapCount, SharedImage* perPixel) override;
    /// The shaders read no weights: the program stays as it was made.
    void weightDefinesChanged() override {}
    void setUniforms(GL::ImageProgram& program, GlImage const& fixedTexture, GlImage const& movingTexture,
                     GlImage const& kernelImage);

    KeptUnitIntensityRange m_fixedRange;
    KeptUnitIntensityRange m_movingRange;
  };
} // namespace Tarvonix
