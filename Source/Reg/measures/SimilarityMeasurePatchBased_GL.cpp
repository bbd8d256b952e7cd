// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasurePatchBased_GL.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

#include "Reg/core/GpuSampling.h"
#include "Reg/core/ImageTransformer.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/data/SharedImage.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/Framebuffer.h"
#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/OpenGL.h"
#include "TarvonixGL/Sampler.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Tarvonix
{
  namespace
  {
    std::string auxName(int index)
    {
      return fmt::format("aux{}", index);
    }

    /// Blending that sums the slices of the last pass, restored to the usual function on every exit.
    class AdditiveBlending
    {
    public:
      AdditiveBlending()
      {
        glEnable(GL_BLEND);
        glBlendFunc(GL_ONE, GL_ONE);
      }
      ~AdditiveBlending()
      {
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glDisable(GL_BLEND);
      }
      AdditiveBlending(AdditiveBlending const&) = delete;
      AdditiveBlending& operator=(AdditiveBlending const&) = delete;
    };
  } // namespace

  SimilarityMeasurePatchBased_GL::SimilarityMeasurePatchBased_GL(SharedImage* image1, SharedImage* image2, int auxCount)
    : m_image1(image1)
    , m_image2(image2)
  {
    if (auxCount < 0)
      throw std::length_error("SimilarityMeasurePatchBased_GL: negative number of intermediate targets");
    m_aux.resize(static_cast<std::size_t>(auxCount));
    if (!image1 || !image2)
      return;
    GlUtils::withOpenGL(
        [&]
        {
          m_sampler = std::make_unique<GL::Sampler>(GL_CLAMP_TO_BORDER, GL_LINEAR, Eigen::Vector4f::Zero());
          m_framebuffer = std::make_unique<GL::Framebuffer>();
          m_framebufferContext = GL::ContextManager::currentContextKey();
          ImageDescriptor const& d = image1->descriptor();
          for (auto& aux : m_aux)
            aux = std::make_unique<GlImage>(PixelType::Float, d.width, d.height, d.slices, 4, 0, nullptr);
        });
  }

  SimilarityMeasurePatchBased_GL::~SimilarityMeasurePatchBased_GL()
  {
    releasePatchResources();
  }

  void SimilarityMeasurePatchBased_GL::releasePatchResources()
  {
    bool const any = m_framebuffer || m_sampler || std::any_of(m_aux.begin(), m_aux.end(), [](auto& a) { return !!a; });
    if (!any)
      return;
    GlUtils::withOpenGL(
        [this]
        {
          m_framebuffer.reset();
          m_sampler.reset();
          for (auto& aux : m_aux)
            aux.reset();
        });
  }

  bool SimilarityMeasurePatchBased_GL::runs2D(SharedImage const* image1)
  {
    // A fixed image of one slice is a 2-D texture whatever its height.
    return image1 && image1->descriptor().slices <= 1;
  }

  int SimilarityMeasurePatchBased_GL::auxCountFor(SharedImage const* image1, int count2D, int count3D)
  {
    if (!image1)
      return 0;
    return runs2D(image1) ? count2D : count3D;
  }

  double SimilarityMeasurePatchBased_GL::reduceAux0(GlReduction& reduction, unsigned long* overlapCount) const
  {
    if (!m_image1 || m_aux.empty() || !m_aux.front())
      return 0.0;
    ImageDescriptor const& d = m_image1->descriptor();
    std::vector<double> const v = reduction.reduceSubregion(*m_aux.front(), Eigen::Vector3i(d.width, d.height, 1));
    if (v.size() < 3)
      return 0.0;
    if (overlapCount)
      // Rounded, not truncated: the shares summed in single precision land a hair below whole counts.
      *overlapCount = static_cast<unsigned long>(std::llround(v[2] * static_cast<double>(d.numberOfElements())));
    double const value = v[0] / v[1];
    return std::isfinite(value) ? value : 0.0;
  }

  bool SimilarityMeasurePatchBased_GL::prepare(GL::ImageProgram& program)
  {
    void const* context = GL::ContextManager::currentContextKey();
    if (m_framebuffer && m_framebufferContext != context)
    {
      // A framebuffer serves only the context that made it and cannot be deleted from another one (its GL name
      // stays with that context, which the framebuffer reports); this computation gets one of its own.
      m_framebuffer.reset();
    }
    if (!m_framebuffer && context)
    {
      m_framebuffer = std::make_unique<GL::Framebuffer>();
      m_framebufferContext = context;
    }
    if (!m_framebuffer || !m_framebuffer->isValid())
      return false;
    program.setFBO(m_framebuffer.get());
    return true;
  }

  bool SimilarityMeasurePatchBased_GL::compute3D(GL::ImageProgram* program, bool reduceZ)
  {
    if (!m_image1 || !m_image2)
      return false;
    int const n = auxCount();
    bool const targets = n > 0 && std::all_of(m_aux.begin(), m_aux.end(), [](auto& a) { return a && a->isValid(); });
    if (!program || !targets || n % 2 != 0 || !prepare(*program))
    {
      Log::write(Log::Error, "", "Object not correctly initialized");
      return false;
    }
    int const h = n / 2;
    ImageDescriptor const& d = m_image1->descriptor();
    {
      GL::StateGuard const bound = m_framebuffer->guardedBind();
      m_framebuffer->clearDrawBuffers();
      program->setArgument("kernelStep", Eigen::Vector3d(1.0 / d.width, 1.0 / d.height, 1.0 / d.slices));

      // Pass 0: along x into aux 0 ... h-1; no sampler refers to a target.
      program->setArgument("pass", 0);
      std::vector<GL::Texture*> outputs;
      for (int i = 0; i < h; ++i)
        outputs.push_back(&aux(i)->texture());
      for (int i = 0; i < n; ++i)
        program->setArgument(auxName(i), program->numImages());
      program->compute(outputs);

      // Pass 1: along y from aux 0 ... h-1 into aux h ... n-1.
      program->setArgument("pass", 1);
      for (int i = 0; i < h; ++i)
        program->setArgument(auxName(i), &aux(i)->texture(), m_sampler.get());
      outputs.clear();
      for (int i = h; i < n; ++i)
        outputs.push_back(&aux(i)->texture());
      for (int i = h; i < n; ++i)
        program->setArgument(auxName(i), program->numImages());
      program->compute(outputs);

      // Pass 2: along z from aux h ... n-1 into aux 0, the per-pixel map at location 3.
      program->setArgument("pass", 2);
      for (int i = h; i < n; ++i)
        program->setArgument(auxName(i), &aux(i)->texture(), m_sampler.get());
      for (int i = 0; i < h; ++i)
        program->setArgument(auxName(i), program->numImages());
      outputs = {&aux(0)->texture()};
      GlImage* perPixel = m_perPixelBuffer ? m_perPixelBuffer->gl() : nullptr;
      if (perPixel)
        outputs = {&aux(0)->texture(), nullptr, nullptr, &perPixel->texture()};
      if (reduceZ)
      {
        program->setClearOutputEnabled(true, Eigen::Vector4f::Zero());
        {
          AdditiveBlending const blending;
          program->computeReduceZ(outputs, d.slices, 0, {});
        }
        program->setClearOutputEnabled(false);
      }
      else
      {
        program->compute(outputs);
        if (perPixel)
          m_perPixelBuffer->setDirtyGl();
      }
    }
    program->setFBO(nullptr);
    program->unbindImages(true);
    return true;
  }

  bool SimilarityMeasurePatchBased_GL::compute2D(GL::ImageProgram* program)
  {
    if (!m_image1 || !m_image2)
      return false;
    int const n = auxCount();
    bool const targets = std::all_of(m_aux.begin(), m_aux.end(), [](auto& a) { return a && a->isValid(); });
    if (!program || !targets || n < 2 || !prepare(*program))
    {
      Log::write(Log::Error, "", "Object not correctly initialized");
      return false;
    }
    ImageDescriptor const& d = m_image1->descriptor();
    {
      GL::StateGuard const bound = m_framebuffer->guardedBind();
      m_framebuffer->clearDrawBuffers();
      program->setArgument("kernelStep", Eigen::Vector3d(1.0 / d.width, 1.0 / d.height, 1.0 / d.slices));

      // Pass 0: along x into aux 1 ... n-1.
      program->setArgument("pass", 0);
      std::vector<GL::Texture*> outputs;
      for (int i = 1; i < n; ++i)
        outputs.push_back(&aux(i)->texture());
      for (int i = 1; i < n; ++i)
        program->setArgument(auxName(i), program->numImages());
      program->compute(outputs);

      // Pass 1: along y into aux 0, the per-pixel map at location 1.
      program->setArgument("pass", 1);
      for (int i = 1; i < n; ++i)
        program->setArgument(auxName(i), &aux(i)->texture(), m_sampler.get());
      outputs = {&aux(0)->texture()};
      GlImage* perPixel = m_perPixelBuffer ? m_perPixelBuffer->gl() : nullptr;
      if (perPixel)
        outputs.push_back(&perPixel->texture());
      program->compute(outputs);
      if (perPixel)
        m_perPixelBuffer->setDirtyGl();
    }
    program->setFBO(nullptr);
    program->unbindImages(true);
    return true;
  }

  void SimilarityMeasurePatchBased_GL::makeProgram(SharedImage const* image1, std::string const& shader2D,
                                                   std::string const& shader3D, std::string const& defines,
                                                   std::function<void(GL::ImageProgram*)> const& prepare,
                                                   std::unique_ptr<GL::ImageProgram>& program,
                                                   std::unique_ptr<GlReduction>& reduction)
  {
    bool const made = GlUtils::withOpenGL(
        [&]
        {
          program =
              std::make_unique<GL::ImageProgram>(runs2D(image1) ? shader2D : shader3D, defines, false,
                                                 GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
          prepare(program.get());
          reduction = std::make_unique<GlReduction>(GlReduction::Average);
        });
    if (!made)
      Log::write(Log::Error, "", "No OpenGL context for the GPU similarity measure");
  }

  void SimilarityMeasurePatchBased_GL::releaseResources(std::unique_ptr<GL::ImageProgram>& program,
                                                        std::unique_ptr<GlReduction>& reduction)
  {
    if (program || reduction)
      GlUtils::withOpenGL(
          [&]
          {
            program.reset();
            reduction.reset();
          });
    releasePatchResources();
  }

  bool SimilarityMeasurePatchBased_GL::floatSampled(SharedImage const& image1, SharedImage const& image2)
  {
    if (GpuSampling::isFloatSampled(image1.descriptor().pixelType) &&
        GpuSampling::isFloatSampled(image2.descriptor().pixelType))
      return true;
    Log::write(Log::Error, "", "Incompatible Data type combination");
    return false;
  }

  double SimilarityMeasurePatchBased_GL::runOnGpu(bool perPixel, std::function<double()> const& evaluation)
  {
    double value = 0.0;
    if (!GlUtils::withOpenGL([&] { value = evaluation(); }))
      Log::write(Log::Error, "", "No OpenGL context for the GPU similarity measure");
    return perPixel ? 0.0 : value;
  }

  double SimilarityMeasurePatchBased_GL::evaluatePatches(GL::ImageProgram& program, GlReduction& reduction,
                                                         SharedImage& image1, SharedImage& image2,
                                                         ImageTransformer const* transformer, SharedImage* perPixel,
                                                         unsigned long* overlapCount, UniformSetter const& setUniforms)
  {
    GlImage const* fixedTexture = image1.gl();
    GlImage const* movingTexture = image2.gl();
    if (!fixedTexture || !movingTexture)
    {
      Log::write(Log::Error, "", "Failed to retrieve image");
      return 0.0;
    }
    if (!SimilarityMeasureImpl::enableWithTransformer(program, transformer))
      return 0.0;
    setUniforms(*fixedTexture, *movingTexture);
    program.setArgument("writePerPixel", perPixel != nullptr);

    setPerPixelBuffer(perPixel);
    try
    {
      if (runs2D(&image1))
        compute2D(&program);
      else
        compute3D(&program, perPixel == nullptr);
    }
    catch (...)
    {
      setPerPixelBuffer(nullptr);
      program.disable();
      throw;
    }
    setPerPixelBuffer(nullptr);
    // The passes unbind what they bound; this also covers passes that refused to run.
    program.unbindImages(true);
    program.disable();
    return perPixel ? 0.0 : reduceAux0(reduction, overlapCount);
  }

  std::unique_ptr<SharedImage> SimilarityMeasurePatchBased_GL::newPerPixelMap(ImageDescriptor const& fixed)
  {
    std::unique_ptr<SharedImage> map;
    GlUtils::withOpenGL(
        [&]
        {
          auto texture =
              std::make_shared<GlImage>(PixelType::Float, fixed.width, fixed.height, fixed.slices, 2, 0, nullptr);
          map = std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(texture)));
          map->syncGl();
        });
    return map;
  }
} // namespace Tarvonix
