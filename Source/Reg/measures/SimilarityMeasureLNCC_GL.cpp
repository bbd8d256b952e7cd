// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"

#include "TarvonixGL/ImageProgram.h"

#include <functional>

namespace Tarvonix
{
  SimilarityMeasureLNCC_GL::SimilarityMeasureLNCC_GL(SharedImage* image1, SharedImage* image2)
    : PatchMeasure_GL(image1, image2, 3, 4)
  {
    makeProgram("TarvonixReg/Similarity2D-LNCC-330.frag", "TarvonixReg/Similarity3D-LNCC-330.frag");
  }

  double SimilarityMeasureLNCC_GL::evaluate(SharedImage& fixed, SharedImage& moving,
                                            ImageTransformer const* transformer, unsigned long* overlapCount,
                                            SharedImage* perPixel)
  {
    return evaluateOnGpu(fixed, moving, transformer, perPixel, overlapCount,
                         std::bind_front(&SimilarityMeasureLNCC_GL::setUniforms, this));
  }

  void SimilarityMeasureLNCC_GL::setUniforms(GL::ImageProgram& program, GlImage const& fixedTexture,
                                             GlImage const& movingTexture)
  {
    setMaskIncludeArguments(&program);
    program.setArgument("fixedImg", &fixedTexture.texture());
    program.setArgument("movingImg", &movingTexture.texture());
    setWeightArguments(program);
    program.setArgument("patchSize", patchSize());
    program.setArgument("weighting", weighting());
    program.setArgument("absCorr", absCorr());
  }
} // namespace Tarvonix
