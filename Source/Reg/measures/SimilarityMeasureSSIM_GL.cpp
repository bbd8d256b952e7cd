// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureSSIM_GL.h"

#include "Reg/core/GpuSampling.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  SimilarityMeasureSSIM_GL::SimilarityMeasureSSIM_GL(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureSSIM(image1, image2)
    , SimilarityMeasurePatchBased_GL(image1, image2, auxCountFor(image1, 7, 4))
  {
    if (!image1 || !image2)
      return;
    makeProgram(
        image1, "TarvonixReg/Similarity2D-SSIM-330.frag", "TarvonixReg/Similarity3D-SSIM-330.frag",
        glDefines(true) + GpuSampling::movingImageDefines(*image2),
        [this](GL::ImageProgram* program) { initMaskInclude(program); }, m_program, m_reduction);
  }

  SimilarityMeasureSSIM_GL::~SimilarityMeasureSSIM_GL()
  {
    releaseResources(m_program, m_reduction);
  }

  double SimilarityMeasureSSIM_GL::compute(ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    return compute(transformer, overlapCount, nullptr);
  }

  double SimilarityMeasureSSIM_GL::compute(ImageTransformer const* transformer, unsigned long* overlapCount,
                                           SharedImage* perPixel)
  {
    if (!image1() || !image2() || !m_program)
      return 0.0;
    ImageDescriptor const& fixed = image1()->descriptor();
    ImageDescriptor const& moving = image2()->descriptor();
    if (!floatSampled(*image1(), *image2()))
      return 0.0;
    if (moving.channels < fixed.channels)
    {
      Log::write(Log::Error, "", "SSIM needs an image 2 with at least the channels of image 1");
      return 0.0;
    }
    if (patchSize() < 0)
    {
      Log::write(Log::Error, "", "SSIM needs a patch size of at least 0");
      return 0.0;
    }
    return runOnGpu(
        perPixel != nullptr,
        [&]
        {
          // The separable window, built anew from the current patch size.
          std::vector<float> const kernel = createGaussianKernel1D(patchSize(), sigma);
          GlImage const kernelImage(PixelType::Float, static_cast<int>(kernel.size()), 1, 1, 1, 0, kernel.data());
          return evaluatePatches(*m_program, *m_reduction, *image1(), *image2(), transformer, perPixel, overlapCount,
                                 [&](GlImage const& fixedTexture, GlImage const& movingTexture)
                                 { setUniforms(fixedTexture, movingTexture, kernelImage); });
        });
  }

  void SimilarityMeasureSSIM_GL::setUniforms(GlImage const& fixedTexture, GlImage const& movingTexture,
                                             GlImage const& kernelImage)
  {
    setMaskIncludeArguments(m_program.get());
    m_program->setArgument("fixedImg", &fixedTexture.texture());
    m_program->setArgument("movingImg", &movingTexture.texture());
    m_program->setArgument("kernelImg", &kernelImage.texture());
    m_program->setArgument("patchSize", patchSize());
    m_program->setArgument("channelSize", fixedTexture.channels());
    // Stored units, as the CPU measure compares them.
    m_program->setArgument("fixedScale", 1.0 / GlUtils::storageToNormalizedFactor(fixedTexture));
    m_program->setArgument("movingScale", 1.0 / GlUtils::storageToNormalizedFactor(movingTexture));
  }

  std::unique_ptr<SharedImage> SimilarityMeasureSSIM_GL::computePerPixel(ImageTransformer const* transformer)
  {
    if (!image1() || !m_program)
      return nullptr;
    std::unique_ptr<SharedImage> map = newPerPixelMap(image1()->descriptor());
    if (map)
      compute(transformer, nullptr, map.get());
    return map;
  }
} // namespace Tarvonix
