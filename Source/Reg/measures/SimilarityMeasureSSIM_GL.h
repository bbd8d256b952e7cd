// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasurePatchBased_GL.h"
#include "Reg/measures/SimilarityMeasureSSIM.h"

#include <memory>

namespace Tarvonix
{
  class GlReduction;

  /// SSIM on the GPU (factory mode 9, device 1): the CPU formula with the separable 1-D Gaussian, in 2-D
  /// ("Similarity2D-SSIM-330.frag", fixed image of one slice, up to four channels) and 3-D
  /// ("Similarity3D-SSIM-330.frag", channel 0) on the patch driver, with the moving image sampled through the
  /// transformer (a null transformer: both images on one grid) and intensities in stored units, like the CPU. On
  /// the identity pose it equals `SimilarityMeasureSSIM_CPU` within single precision (for volumes of one channel).
  ///
  /// A pixel is evaluated when it is inside the fixed mask and its moving position inside the moving image and its
  /// mask; outside the images the window reads 0. The overlap count is the number of evaluated elements. Weight
  /// images are stored but not used. 0 for images that shaders cannot read as floats, an image 2 with fewer channels
  /// than image 1, or a negative patch size (each an error).
  class TARVONIX_REG_EXPORT SimilarityMeasureSSIM_GL : public SimilarityMeasureSSIM,
                                                       public SimilarityMeasurePatchBased_GL
  {
  public:
    SimilarityMeasureSSIM_GL(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureSSIM_GL() override;

    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    /// Without `perPixel` the SSIM value (and the overlap count); with it, fills `perPixel` (float, image 1's grid)
    /// with the per-pixel map (channel 0 the mean ssim over the channels, channel 1 one where evaluated) and returns
    /// 0.
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount, SharedImage* perPixel);
    /// A new 2-channel float GPU image of image 1's width, height and slices (default spacing) holding the
    /// per-pixel map; the caller owns it. Null when the measure has no program.
    std::unique_ptr<SharedImage> computePerPixel(ImageTransformer const* transformer);

    bool supportsWeights() const override { return true; }
    GL::ImageProgram const* program() const { return m_program.get(); }

  private:
    void setUniforms(GlImage const& fixedTexture, GlImage const& movingTexture, GlImage const& kernelImage);

    std::unique_ptr<GL::ImageProgram> m_program;
    std::unique_ptr<GlReduction> m_reduction;
  };
} // namespace Tarvonix
