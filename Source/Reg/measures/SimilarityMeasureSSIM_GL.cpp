// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureSSIM_GL.h"

#include "Reg/measures/PixelTypeSet.h"
#include "Reg/measures/UnitIntensityRange.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlUtils.h"

#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>

namespace Tarvonix
{
  using GlUtils::storageToNormalizedFactor;

  // Evaluates SSIM on the GPU by supplying the measure's own inputs to the patch evaluation of the
  // base. The constructor names the 2-D and 3-D shaders; evaluate then prepares a 1-D Gaussian
  // window and one intensity range per image, and passes evaluatePatches a callback that sets the
  // uniforms on the program it receives. The two range members hold data derived from the pixels,
  // so forgetKeptImageData has to clear them, while the window is made again in every evaluation.
  SimilarityMeasureSSIM_GL::SimilarityMeasureSSIM_GL(SharedImage* image1, SharedImage* image2)
    : PatchMeasure_GL(image1, image2, 7, 4)
  {
    makeProgram("TarvonixReg/Similarity2D-SSIM-330.frag", "TarvonixReg/Similarity3D-SSIM-330.frag");
  }

  std::string SimilarityMeasureSSIM_GL::inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                                     MeasuredImageNames const& names)
  {
    // The shaders are told only the channel count of image 1, so image 2 must have at least that
    // many: 3 against 1 is refused, 1 against 3 passes.
    if (image2.channels < image1.channels)
      return fmt::format("SSIM on the GPU needs a {} image with at least the {} channels of the {} image, not {}",
                         names.image2, image1.channels, names.image1, image2.channels);
    return PixelTypeSet::floatSampled().refusal("SSIM on the GPU", image1, image2, names);
  }

  bool SimilarityMeasureSSIM_GL::acceptsImages(SharedImage const& fixed, SharedImage const& moving) const
  {
    if (!PatchMeasure_GL::acceptsImages(fixed, moving))
      return false;
    // Only negative sizes are refused here; 0 passes. The test reads the current patch size, not
    // the one set at construction.
    if (patchSize() < 0)
    {
      fail("SSIM needs a patch size of at least 0");
      return false;
    }
    return true;
  }

  double SimilarityMeasureSSIM_GL::evaluate(SharedImage& fixed, SharedImage& moving,
                                            ImageTransformer const* transformer, unsigned long* overlapCount,
                                            SharedImage* perPixel)
  {
    return runOnGpu(perPixel != nullptr,
                    [&]
                    {
                      // The separable window, built anew from the current patch size.
                      std::vector<float> const kernel = createGaussianKernel1D(patchSize(), sigma);
                      // One row with one float per weight. The width follows the kernel vector and
                      // thereby the patch size.
                      GlImage const kernelImage(PixelType::Float, static_cast<int>(kernel.size()), 1, 1, 1, 0,
                                                kernel.data());
                      UnitIntensityRange const fixedRange = m_fixedRange.of(fixed);
                      UnitIntensityRange const movingRange = m_movingRange.of(moving);
                      // The callback captures the kernel texture and both ranges by reference.
                      // They are locals of the enclosing lambda, so the callback must not outlive
                      // this call.
                      return evaluatePatches(
                          fixed, moving, transformer, perPixel, overlapCount,
                          [&](GL::ImageProgram& program, GlImage const& fixedTexture, GlImage const& movingTexture)
                          {
                            setUniforms(program, fixedTexture, movingTexture, kernelImage);
                            // Each image on 0 … 1, where the constants C1 and C2 belong.
                            program.setArgument("fixedNormalisation", fixedRange.shaderFactors(
                                                                          storageToNormalizedFactor(fixedTexture)));
                            program.setArgument("movingNormalisation", movingRange.shaderFactors(
                                                                           storageToNormalizedFactor(movingTexture)));
                          });
                    });
  }

  void SimilarityMeasureSSIM_GL::setUniforms(GL::ImageProgram& program, GlImage const& fixedTexture,
                                             GlImage const& movingTexture, GlImage const& kernelImage)
  {
    setMaskIncludeArguments(&program);
    program.setArgument("fixedImg", &fixedTexture.texture());
    program.setArgument("movingImg", &movingTexture.texture());
    program.setArgument("kernelImg", &kernelImage.texture());
    program.setArgument("patchSize", patchSize());
    // Taken from the fixed image; inputRefusal has ensured that the moving image has no fewer
    // channels.
    program.setArgument("channelSize", fixedTexture.channels());
  }

  void SimilarityMeasureSSIM_GL::forgetKeptImageData()
  {
    // Both ranges come from pixel values, so keeping one after the image data changed would
    // normalise new pixels by old limits.
    m_fixedRange.forget();
    m_movingRange.forget();
    SimilarityMeasureSSIM::forgetKeptImageData();
  }
} // namespace Tarvonix
