// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/SimilarityMeasureLC2.h"
#include "Reg/measures/SimilarityMeasurePatchBased_GL.h"

#include <memory>
#include <string>

namespace Tarvonix
{
  class GlReduction;

  /// LC2 on the GPU (factory mode 4, device 1): the patch statistic of the host library's `LC2` (two regressor
  /// channels) evaluated in fragment shaders ("Similarity2D-LC2.frag" for a fixed image of one slice,
  /// "Similarity3D-LC2.frag" otherwise) on the patch driver, with the moving image sampled through the transformer
  /// (a null transformer: both images on one grid). On the identity pose it equals `SimilarityMeasureLC2_CPU`
  /// within single precision.
  ///
  /// The image with more than one channel (image 1 when both have) gives the regressors, channel 0 of the other is
  /// the target; when neither has two channels, `compute` logs and throws "LC2 requires a multi-channel image!".
  /// Pixels take part where both images and their masks cover them; weight images multiply each patch's weight.
  /// Images that shaders cannot read as floats (int, unsigned int) give 0 with an error.
  ///
  /// GL objects are made in the constructor when both images are given (needs a GL context, or one had through
  /// `GlUtils::withOpenGL`); without them `compute` returns 0.
  class TARVONIX_REG_EXPORT SimilarityMeasureLC2_GPU : public SimilarityMeasureLC2,
                                                       public SimilarityMeasurePatchBased_GL
  {
  public:
    SimilarityMeasureLC2_GPU(SharedImage* image1, SharedImage* image2);
    ~SimilarityMeasureLC2_GPU() override;

    double compute(ImageTransformer const* transformer, unsigned long* overlapCount = nullptr) override;
    /// Without `perPixel` the LC2 value; with it, fills `perPixel` (float, image 1's grid) with the per-pixel map
    /// (channel 0 the local LC2, channel 1 its weight; 0 where nothing was evaluated) and returns 0. The overlap
    /// count is never written.
    double compute(ImageTransformer const* transformer, unsigned long* overlapCount, SharedImage* perPixel);
    /// A new float image with image 1's size, channels and spacing holding the per-pixel map; the caller owns it.
    /// Null when the measure has no program.
    std::unique_ptr<SharedImage> computePerPixel(ImageTransformer const* transformer);

    bool supportsWeights() const override { return true; }
    /// Stores the weights; rebuilds the program when a weight image appears or goes.
    void setWeights(SharedImage const* weights1, SharedImage const* weights2) override;

    /// The program's definitions for the current images and weights.
    std::string definitions() const;
    /// The measure's program (null without both images), for inspection.
    GL::ImageProgram const* program() const { return m_program.get(); }

  private:
    void setUniforms(GlImage const& fixedTexture, GlImage const& movingTexture);

    std::unique_ptr<GL::ImageProgram> m_program;
    std::unique_ptr<GlReduction> m_reduction;
  };
} // namespace Tarvonix
