// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"

#include "Reg/core/GpuSampling.h"
#include "Reg/core/ImageTransformer.h"

#include "TarvonixLib/GlImage.h"
#include "TarvonixLib/GlReduction.h"
#include "TarvonixLib/GlUtils.h"
#include "TarvonixLib/SharedImage.h"

#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <stdexcept>

namespace Tarvonix
{
  namespace
  {
    constexpr char const* g_multiChannelRequired = "LC2 requires a multi-channel image!";
  } // namespace

  SimilarityMeasureLC2_GPU::SimilarityMeasureLC2_GPU(SharedImage* image1, SharedImage* image2)
    : SimilarityMeasureLC2(image1, image2)
    , SimilarityMeasurePatchBased_GL(image1, image2, auxCountFor(image1, 4, 6))
  {
    if (!image1 || !image2)
      return;
    bool const made = GlUtils::withOpenGL(
        [&]
        {
          m_program = std::make_unique<GL::ImageProgram>(
              runs2D(image1) ? "TarvonixReg/Similarity2D-LC2.frag" : "TarvonixReg/Similarity3D-LC2.frag", definitions(),
              false, GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
          initMaskInclude(m_program.get());
          m_reduction = std::make_unique<GlReduction>(GlReduction::Average);
        });
    if (!made)
      Log::write(Log::Error, "", "No OpenGL context for the GPU similarity measure");
  }

  SimilarityMeasureLC2_GPU::~SimilarityMeasureLC2_GPU()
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

  std::string SimilarityMeasureLC2_GPU::definitions() const
  {
    std::string defines = glDefines(true);
    if (image1() && image2() && image1()->descriptor().channels == 1 && image2()->descriptor().channels >= 2)
      defines += "#define MULTICHANNEL_IS_MOVING\n";
    if (image2())
      defines += GpuSampling::movingImageDefines(*image2());
    return defines;
  }

  void SimilarityMeasureLC2_GPU::setWeights(SharedImage const* weights1, SharedImage const* weights2)
  {
    bool const changed = (weights1 != nullptr) != (this->weights1() != nullptr) ||
                         (weights2 != nullptr) != (this->weights2() != nullptr);
    SimilarityMeasureImpl::setWeights(weights1, weights2);
    if (changed && m_program)
      m_program->setDefines(definitions(), true);
  }

  double SimilarityMeasureLC2_GPU::compute(ImageTransformer const* transformer, unsigned long* overlapCount)
  {
    return compute(transformer, overlapCount, nullptr);
  }

  double SimilarityMeasureLC2_GPU::compute(ImageTransformer const* transformer, unsigned long*, SharedImage* perPixel)
  {
    if (!image1() || !image2() || !m_program)
      return 0.0;
    ImageDescriptor const& fixed = image1()->descriptor();
    ImageDescriptor const& moving = image2()->descriptor();
    if (fixed.channels <= 1 && moving.channels < 2)
    {
      Log::write(Log::Error, "", g_multiChannelRequired);
      throw std::runtime_error(g_multiChannelRequired);
    }
    if (!GpuSampling::isFloatSampled(fixed.pixelType) || !GpuSampling::isFloatSampled(moving.pixelType))
    {
      Log::write(Log::Error, "", "Incompatible Data type combination");
      return 0.0;
    }
    double value = 0.0;
    if (!GlUtils::withOpenGL([&] { value = computeOnGpu(transformer, perPixel); }))
      Log::write(Log::Error, "", "No OpenGL context for the GPU similarity measure");
    return perPixel ? 0.0 : value;
  }

  double SimilarityMeasureLC2_GPU::computeOnGpu(ImageTransformer const* transformer, SharedImage* perPixel)
  {
    GlImage const* fixedTexture = image1()->gl();
    GlImage const* movingTexture = image2()->gl();
    if (!fixedTexture || !movingTexture)
    {
      Log::write(Log::Error, "", "Failed to retrieve image");
      return 0.0;
    }
    bool const multiChannelIsFixed = image1()->descriptor().channels > 1;
    GlImage const* multi = multiChannelIsFixed ? fixedTexture : movingTexture;
    GlImage const* single = multiChannelIsFixed ? movingTexture : fixedTexture;

    m_program->enable();
    if (!ImageTransformer::initShaderInclude(transformer, m_program.get()))
    {
      m_program->disable();
      Log::write(Log::Error, "", "The moving image's deformation has no GPU form; the GPU measure cannot evaluate it");
      return 0.0;
    }
    setMaskIncludeArguments(m_program.get());
    m_program->setArgument("singleChannel", &single->texture(), patchSampler());
    m_program->setArgument("multiChannel", &multi->texture(), patchSampler());
    if (weights1())
      if (GlImage const* w = weights1()->gl())
        m_program->setArgument("fixedWeightsImg", &w->texture());
    if (weights2())
      if (GlImage const* w = weights2()->gl())
        m_program->setArgument("movingWeightsImg", &w->texture());
    m_program->setArgument("patchSize", patchSize());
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
    return perPixel ? 0.0 : reduceAux0(*m_reduction, nullptr);
  }

  std::unique_ptr<SharedImage> SimilarityMeasureLC2_GPU::computePerPixel(ImageTransformer const* transformer)
  {
    if (!image1() || !m_program)
      return nullptr;
    ImageDescriptor const& fixed = image1()->descriptor();
    auto map = std::make_unique<SharedImage>(
        TypedImage<float>::create(fixed.width, fixed.height, fixed.slices, fixed.channels));
    map->mem()->setSpacing(fixed.spacing, fixed.isMetric);
    map->syncGl();
    compute(transformer, nullptr, map.get());
    return map;
  }
} // namespace Tarvonix
