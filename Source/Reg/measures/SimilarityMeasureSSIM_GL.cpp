// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureSSIM_GL.h"

#include "Reg/core/GpuSampling.h"
#include "Reg/core/ImageTransformer.h"

#include "TarvonixLib/GlImage.h"
#include "TarvonixLib/GlReduction.h"
#include "TarvonixLib/GlUtils.h"
#include "TarvonixLib/SharedImage.h"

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
    bool const made = GlUtils::withOpenGL(
        [&]
        {
          m_program = std::make_unique<GL::ImageProgram>(
              runs2D(image1) ? "TarvonixReg/Similarity2D-SSIM-330.frag" : "TarvonixReg/Similarity3D-SSIM-330.frag",
              glDefines(true) + GpuSampling::movingImageDefines(*image2), false, GL::ImageProgram::TexCoordMode::Target,
              GL::Program::Compilation::Now);
          initMaskInclude(m_program.get());
          m_reduction = std::make_unique<GlReduction>(GlReduction::Average);
        });
    if (!made)
      Log::write(Log::Error, "", "No OpenGL context for the GPU similarity measure");
  }

  SimilarityMeasureSSIM_GL::~SimilarityMeasureSSIM_GL()
  {
    if (m_program || m_reduction)
      GlUtils::withOpenGL(
          [this]
          {
            m_program.reset();
            m_reduction.reset();
          });
    releasePatchResources();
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
    if (!GpuSampling::isFloatSampled(fixed.pixelType) || !GpuSampling::isFloatSampled(moving.pixelType))
    {
      Log::write(Log::Error, "", "Incompatible Data type combination");
      return 0.0;
    }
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
    double value = 0.0;
    if (!GlUtils::withOpenGL([&] { value = computeOnGpu(transformer, overlapCount, perPixel); }))
      Log::write(Log::Error, "", "No OpenGL context for the GPU similarity measure");
    return perPixel ? 0.0 : value;
  }

  double SimilarityMeasureSSIM_GL::computeOnGpu(ImageTransformer const* transformer, unsigned long* overlapCount,
                                                SharedImage* perPixel)
  {
    GlImage const* fixedTexture = image1()->gl();
    GlImage const* movingTexture = image2()->gl();
    if (!fixedTexture || !movingTexture)
    {
      Log::write(Log::Error, "", "Failed to retrieve image");
      return 0.0;
    }
    // The separable window, built anew from the current patch size.
    std::vector<float> const kernel = createGaussianKernel1D(patchSize(), sigma);
    GlImage const kernelImage(PixelType::Float, static_cast<int>(kernel.size()), 1, 1, 1, 0, kernel.data());

    m_program->enable();
    if (!ImageTransformer::initShaderInclude(transformer, m_program.get()))
    {
      m_program->disable();
      Log::write(Log::Error, "", "The moving image's deformation has no GPU form; the GPU measure cannot evaluate it");
      return 0.0;
    }
    setMaskIncludeArguments(m_program.get());
    m_program->setArgument("fixedImg", &fixedTexture->texture());
    m_program->setArgument("movingImg", &movingTexture->texture());
    m_program->setArgument("kernelImg", &kernelImage.texture());
    m_program->setArgument("patchSize", patchSize());
    m_program->setArgument("channelSize", fixedTexture->channels());
    // Stored units, as the CPU measure compares them.
    m_program->setArgument("fixedScale", 1.0 / GlUtils::storageToNormalizedFactor(*fixedTexture));
    m_program->setArgument("movingScale", 1.0 / GlUtils::storageToNormalizedFactor(*movingTexture));
    m_program->setArgument("writePerPixel", perPixel != nullptr);

    setPerPixelBuffer(perPixel);
    try
    {
      if (runs2D(image1()))
        compute2D(m_program.get());
      else
        compute3D(m_program.get(), perPixel == nullptr);
    }
    catch (...)
    {
      setPerPixelBuffer(nullptr);
      m_program->disable();
      throw;
    }
    setPerPixelBuffer(nullptr);
    m_program->unbindImages(true);
    m_program->disable();
    return perPixel ? 0.0 : reduceAux0(*m_reduction, overlapCount);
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
