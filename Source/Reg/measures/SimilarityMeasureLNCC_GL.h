// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/PatchMeasure_GL.h"
#include "Reg/measures/SimilarityMeasureLNCC.h"

namespace Tarvonix
{
  /// LNCC on the GPU (factory mode 3, device 1), in 2-D ("Similarity2D-LNCC-330.frag", fixed image of one slice)
  /// and 3-D ("Similarity3D-LNCC-330.frag") on the patch driver, with the moving image sampled through the
  /// transformer (a null transformer: both images on one grid). See the shaders for the statistic: the CPU
  /// variant's, with masks (pixels outside a mask take no part; the centre must be inside the fixed mask), weight
  /// images (multiplying each patch's weight), "weighting" and "absCorr" acting. With "absCorr" 0 and the identity
  /// pose a 2-D value equals `SimilarityMeasureLNCC_CPU`'s within single precision.
  ///
  /// The overlap count is the number of fixed pixels inside the fixed mask whose moving position lies inside the
  /// moving image, times image 1's channel count. Images that shaders cannot read as floats give 0 with an error.
  /// The per-pixel map holds the local correlation and its weight; `perPixel` may have two channels or more.
  class TARVONIX_REG_EXPORT SimilarityMeasureLNCC_GL : public PatchMeasure_GL<SimilarityMeasureLNCC>
  {
  public:
    SimilarityMeasureLNCC_GL(SharedImage* image1, SharedImage* image2);

  private:
    double evaluate(SharedImage& fixed, SharedImage& moving, ImageTransformer const* transformer,
                    unsigned long* overlapCount, SharedImage* perPixel) override;
    void setUniforms(GL::ImageProgram& program, GlImage const& fixedTexture, GlImage const& movingTexture);
  };
} // namespace Tarvonix
