// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"

#include "Reg/core/GpuSampling.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/data/SharedImage.h"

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
    makeProgram(
        image1, "TarvonixReg/Similarity2D-LNCC-330.frag", "TarvonixReg/Similarity3D-LNCC-330.frag", definitions(),
        [this](GL::ImageProgram* program) { initMaskInclude(program); }, m_program, m_reduction);
  }

  SimilarityMeasureLNCC_GL::~SimilarityMeasureLNCC_GL()
  {
    releaseResources(m_program, m_reduction);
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
    if (!floatSampled(*image1(), *image2()))
      return 0.0;
    return runOnGpu(perPixel != nullptr,
                    [&]
                    {
                      return evaluatePatches(
                          *m_program, *m_reduction, *image1(), *image2(), transformer, perPixel, overlapCount,
                          [this](GlImage const& fixed, GlImage const& moving) { setUniforms(fixed, moving); });
                    });
  }

  void SimilarityMeasureLNCC_GL::setUniforms(GlImage const& fixedTexture, GlImage const& movingTexture)
  {
    setMaskIncludeArguments(m_program.get());
    m_program->setArgument("fixedImg", &fixedTexture.texture());
    m_program->setArgument("movingImg", &movingTexture.texture());
    if (weights1())
      if (GlImage const* w = weights1()->gl())
        m_program->setArgument("fixedWeightsImg", &w->texture());
    if (weights2())
      if (GlImage const* w = weights2()->gl())
        m_program->setArgument("movingWeightsImg", &w->texture());
    m_program->setArgument("patchSize", patchSize());
    m_program->setArgument("weighting", weighting());
    m_program->setArgument("absCorr", absCorr());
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
