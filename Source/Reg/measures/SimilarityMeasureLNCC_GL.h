// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureLNCC.h"
#include "Reg/measures/SimilarityMeasurePatchBased_GL.h"

#include <memory>
#include <string>

namespace Tarvonix
{
  class GlReduction;

  /// LNCC on the GPU (factory mode 3, device 1), in 2-D ("Similarity2D-LNCC-330.frag", fixed image of one slice)
  /// and 3-D ("Similarity3D-LNCC-330.frag") on the patch driver, with the moving image sampled through the
  /// transformer (a null transformer: both images on one grid). See the shaders for the statistic: the CPU
  /// variant's, with masks (pixels outside a mask take no part; the centre must be inside the fixed mask), weight
  /// images (multiplying each patch's weight), "weighting" and "absCorr" acting. With "absCorr" 0 and the identity
  /// pose a 2-D value equals `SimilarityMeasureLNCC_CPU`'s within single precision.
  ///
  /// The overlap count is the number of fixed pixels inside the fixed mask whose moving position lies inside the
  /// moving image, times image 1's channel count. Images that shaders cannot read as floats give 0 with an error.
  class TARVONIX_REG_EXPORT SimilarityMeasureLNCC_GL : public SimilarityMeasureLNCC,
                                                       public SimilarityMeasurePatchBased_GL
  {
  public:
    SimilarityMeasureLNCC_GL(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureLNCC_GL() override;

    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    /// Without `perPixel` the LNCC value (and the overlap count); with it, fills `perPixel` (float, image 1's grid,
    /// two channels or more) with the per-pixel map (channel 0 the local correlation, channel 1 its weight; 0
    /// where nothing was evaluated) and returns 0.
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount, SharedImage* perPixel);
    /// A new 2-channel float GPU image of image 1's width, height and slices (default spacing) holding the
    /// per-pixel map; the caller owns it. Null when the measure has no program.
    std::unique_ptr<SharedImage> computePerPixel(ImageTransformer const* transformer);

    bool supportsWeights() const override { return true; }
    /// Stores the weights; rebuilds the program when a weight image appears or goes.
    void setWeights(SharedImage const* weights1, SharedImage const* weights2) override;

    /// The program's definitions for the current images and weights.
    std::string definitions() const;
    GL::ImageProgram const* program() const { return m_program.get(); }

  private:
    void setUniforms(GlImage const& fixedTexture, GlImage const& movingTexture);

    std::unique_ptr<GL::ImageProgram> m_program;
    std::unique_ptr<GlReduction> m_reduction;
  };
} // namespace Tarvonix
