// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"

#include "Reg/core/GpuSampling.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/data/SharedImage.h"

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
    makeProgram(
        image1, "TarvonixReg/Similarity2D-LC2.frag", "TarvonixReg/Similarity3D-LC2.frag", definitions(),
        [this](GL::ImageProgram* program) { initMaskInclude(program); }, m_program, m_reduction);
  }

  SimilarityMeasureLC2_GPU::~SimilarityMeasureLC2_GPU()
  {
    releaseResources(m_program, m_reduction);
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
    if (!floatSampled(*image1(), *image2()))
      return 0.0;
    return runOnGpu(perPixel != nullptr,
                    [&]
                    {
                      return evaluatePatches(
                          *m_program, *m_reduction, *image1(), *image2(), transformer, perPixel, nullptr,
                          [this](GlImage const& fixed, GlImage const& moving) { setUniforms(fixed, moving); });
                    });
  }

  void SimilarityMeasureLC2_GPU::setUniforms(GlImage const& fixedTexture, GlImage const& movingTexture)
  {
    bool const multiChannelIsFixed = image1()->descriptor().channels > 1;
    GlImage const& multi = multiChannelIsFixed ? fixedTexture : movingTexture;
    GlImage const& single = multiChannelIsFixed ? movingTexture : fixedTexture;
    setMaskIncludeArguments(m_program.get());
    m_program->setArgument("singleChannel", &single.texture(), patchSampler());
    m_program->setArgument("multiChannel", &multi.texture(), patchSampler());
    if (weights1())
      if (GlImage const* w = weights1()->gl())
        m_program->setArgument("fixedWeightsImg", &w->texture());
    if (weights2())
      if (GlImage const* w = weights2()->gl())
        m_program->setArgument("movingWeightsImg", &w->texture());
    m_program->setArgument("patchSize", patchSize());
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
