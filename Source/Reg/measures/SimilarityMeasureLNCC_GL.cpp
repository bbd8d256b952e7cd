// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"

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
  SimilarityMeasureLNCC_GL::SimilarityMeasureLNCC_GL(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureLNCC(image1, image2)
    , SimilarityMeasurePatchBased_GL(image1, image2, auxCountFor(image1, 3, 4))
  {
    if (!image1 || !image2)
      return;
    bool const made = GlUtils::withOpenGL(
        [&]
        {
          m_program = std::make_unique<GL::ImageProgram>(
              runs2D(image1) ? "TarvonixReg/Similarity2D-LNCC-330.frag" : "TarvonixReg/Similarity3D-LNCC-330.frag",
              definitions(), false, GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
          initMaskInclude(m_program.get());
          m_reduction = std::make_unique<GlReduction>(GlReduction::Average);
        });
    if (!made)
      Log::write(Log::Error, "", "No OpenGL context for the GPU similarity measure");
  }

  SimilarityMeasureLNCC_GL::~SimilarityMeasureLNCC_GL()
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

  std::string SimilarityMeasureLNCC_GL::definitions() const
  {
    std::string defines = glDefines(true);
    if (image2())
      defines += GpuSampling::movingImageDefines(*image2());
    return defines;
  }

  void SimilarityMeasureLNCC_GL::setWeights(SharedImage const* weights1, SharedImage const* weights2)
  {
    bool const changed = (weights1 != nullptr) != (this->weights1() != nullptr) ||
                         (weights2 != nullptr) != (this->weights2() != nullptr);
    SimilarityMeasureImpl::setWeights(weights1, weights2);
    if (changed && m_program)
      m_program->setDefines(definitions(), true);
  }

  double SimilarityMeasureLNCC_GL::compute(ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    return compute(transformer, overlapCount, nullptr);
  }

  double SimilarityMeasureLNCC_GL::compute(ImageTransformer const* transformer, unsigned long* overlapCount,
                                           SharedImage* perPixel)
  {
    if (!image1() || !image2() || !m_program)
      return 0.0;
    if (!GpuSampling::isFloatSampled(image1()->descriptor().pixelType) ||
        !GpuSampling::isFloatSampled(image2()->descriptor().pixelType))
    {
      Log::write(Log::Error, "", "Incompatible Data type combination");
      return 0.0;
    }
    double value = 0.0;
    if (!GlUtils::withOpenGL([&] { value = computeOnGpu(transformer, overlapCount, perPixel); }))
      Log::write(Log::Error, "", "No OpenGL context for the GPU similarity measure");
    return perPixel ? 0.0 : value;
  }

  double SimilarityMeasureLNCC_GL::computeOnGpu(ImageTransformer const* transformer, unsigned long* overlapCount,
                                                SharedImage* perPixel)
  {
    GlImage const* fixedTexture = image1()->gl();
    GlImage const* movingTexture = image2()->gl();
    if (!fixedTexture || !movingTexture)
    {
      Log::write(Log::Error, "", "Failed to retrieve image");
      return 0.0;
    }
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
    if (weights1())
      if (GlImage const* w = weights1()->gl())
        m_program->setArgument("fixedWeightsImg", &w->texture());
    if (weights2())
      if (GlImage const* w = weights2()->gl())
        m_program->setArgument("movingWeightsImg", &w->texture());
    m_program->setArgument("patchSize", patchSize());
    m_program->setArgument("weighting", weighting());
    m_program->setArgument("absCorr", absCorr());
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
    m_program->disable();
    return perPixel ? 0.0 : reduceAux0(*m_reduction, overlapCount);
  }

  std::unique_ptr<SharedImage> SimilarityMeasureLNCC_GL::computePerPixel(ImageTransformer const* transformer)
  {
    if (!image1() || !m_program)
      return nullptr;
    std::unique_ptr<SharedImage> map = newPerPixelMap(image1()->descriptor());
    if (map)
      compute(transformer, nullptr, map.get());
    return map;
  }
} // namespace Tarvonix
