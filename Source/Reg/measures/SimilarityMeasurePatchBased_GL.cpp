// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasurePatchBased_GL.h"

#include "Reg/measures/SimilarityMeasureImpl.h"

#include "Reg/core/ImageTransformer.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/gl/GlUtils.h"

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
    // Evaluates a patch-based similarity on the GPU by splitting the patch sums into one pass per
    // axis, with float textures carrying the intermediate results from pass to pass. makeProgram()
    // has to succeed first; evaluateOnGpu() then enters a context, binds images and uniforms, and
    // runs compute2D() or compute3D() inside the frame that runPasses() provides. The last pass
    // leaves a weighted sum, its weight and a pixel share in the channels of aux 0, and
    // reduceAux0() turns these into the value and the overlap count. When a per-pixel map is
    // requested, the map is the result and the returned value is 0.
    std::string auxName(int index)
    {
      return fmt::format("aux{}", index);
    }
  } // namespace

  SimilarityMeasurePatchBased_GL::SimilarityMeasurePatchBased_GL(SharedImage* image1, SharedImage* image2, int auxCount)
    : m_image1(image1)
    , m_image2(image2)
  {
    // Tested before the cast below, which would turn -1 into the largest std::size_t.
    if (auxCount < 0)
      throw std::length_error("SimilarityMeasurePatchBased_GL: negative number of intermediate targets");
    m_aux.resize(static_cast<std::size_t>(auxCount));
    // Without both images the aux slots exist but stay null, which runPasses() and reduceAux0()
    // test for.
    if (!image1 || !image2)
      return;
    GlUtils::withOpenGL(
        [&]
        {
          // Reads outside a texture return the zero border, so the part of a patch that hangs over
          // the edge adds nothing to its sums.
          m_sampler = std::make_unique<GL::Sampler>(GL_CLAMP_TO_BORDER, GL_LINEAR, Eigen::Vector4f::Zero());
          m_framebuffer = std::make_unique<GL::Framebuffer>();
          // Framebuffers are not shared between contexts, whereas textures are; prepare() compares
          // this key to notice a change of context.
          m_framebufferContext = GL::ContextManager::currentContextKey();
          ImageDescriptor const& d = image1->descriptor();
          // Each target has the fixed image's grid, one texel per fixed pixel, with four float
          // channels for partial sums.
          for (auto& aux : m_aux)
            aux = std::make_unique<GlImage>(PixelType::Float, d.width, d.height, d.slices, 4, 0, nullptr);
        });
  }

  SimilarityMeasurePatchBased_GL::~SimilarityMeasurePatchBased_GL()
  {
    releaseResources();
  }

  // Works in two groups, each entering a context only when it has something to free. An object
  // that never made GL objects needs no context here, and a second call finds nothing left to do.
  void SimilarityMeasurePatchBased_GL::releaseResources()
  {
    if (m_program || m_reduction)
      GlUtils::withOpenGL(
          [this]
          {
            m_program.reset();
            m_reduction.reset();
          });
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

  // The count has to suit the passes that will run: compute2D() needs at least 2 targets and
  // compute3D() an even number. With counts 4 and 6, a one-slice image gets 4 and a volume 6.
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
    // One slice is enough: a 2-D image has no more, and the last 3-D pass has added all slices
    // into one.
    std::vector<double> const v = reduction.reduceSubregion(*m_aux.front(), Eigen::Vector3i(d.width, d.height, 1));
    if (v.size() < 3)
      return 0.0;
    // v[2] is the share of the fixed image's elements that counted: 0.25 on a 640 × 480 image
    // gives 76800. It is written before the tests below, so a pose without overlap still reports
    // its count.
    if (overlapCount)
      // Rounded, not truncated: the shares summed in single precision land a hair below whole counts.
      *overlapCount = static_cast<unsigned long>(std::llround(v[2] * static_cast<double>(d.numberOfElements())));
    // The shaders leave out pixels whose patch reaches a non-finite voxel: sums that are not finite mean values
    // beyond single precision, and no weight means no pixel entered.
    // The measure is both this and a `SimilarityMeasureImpl` (see `PatchMeasure_GL`), which records the failures.
    auto const* const measure = dynamic_cast<SimilarityMeasureImpl const*>(this);
    // Has to come before the weight test: a NaN weight also fails v[1] > 0 and would be reported
    // as missing overlap.
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]))
      return measure ? measure->fail("the sums of the patch measure on the GPU are not finite: the intensities are too "
                                     "large for single precision")
                     : 0.0;
    if (!(v[1] > 0.0))
      return measure ? measure->failWithoutOverlap() : 0.0;
    // Both sums were reduced over the same texels, so a common divisor such as the texel count of
    // an average cancels out.
    return v[0] / v[1];
  }

  // Gives the scalar that an evaluation with a per-pixel map does not return. It reads what the
  // last evaluation left in aux 0, over all slices, because compute3D() does not add the slices up
  // in that case.
  double SimilarityMeasurePatchBased_GL::perPixelComputationValue() const
  {
    if (!m_reduction || m_aux.empty() || !m_aux.front())
      return 0.0;
    std::vector<double> sums;
    if (!GlUtils::withOpenGL([&] { sums = m_reduction->reduce(*m_aux.front()); }) || sums.size() < 2)
      return 0.0;
    // With no weight anywhere this is 0 / 0, and the NaN becomes 0 in the next line.
    double const value = sums[0] / sums[1];
    return std::isfinite(value) ? value : 0.0;
  }

  // Attaches a framebuffer of the current context to the program. Without a current context the
  // key is null, no framebuffer is made and the result is false. The program keeps a plain
  // pointer, which runPasses() takes back after the passes.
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

  // The frame shared by the 2-D and 3-D passes: it checks the targets, binds the framebuffer, runs
  // the given passes and detaches everything again. Missing images give a silent false, other
  // unmet conditions a logged one.
  bool SimilarityMeasurePatchBased_GL::runPasses(GL::ImageProgram* program, bool countFits,
                                                 std::function<void(GL::ImageProgram&)> const& passes)
  {
    if (!m_image1 || !m_image2)
      return false;
    bool const targets =
        !m_aux.empty() && std::all_of(m_aux.begin(), m_aux.end(), [](auto& a) { return a && a->isValid(); });
    // prepare() stands last so that no framebuffer is attached to the program when one of the
    // other conditions already fails.
    if (!program || !targets || !countFits || !prepare(*program))
    {
      Log::write(Log::Error, "", "Object not correctly initialized");
      return false;
    }
    ImageDescriptor const& d = m_image1->descriptor();
    {
      // The guard restores the previous binding at the end of this block, before the framebuffer
      // is detached from the program.
      GL::StateGuard const bound = m_framebuffer->guardedBind();
      m_framebuffer->clearDrawBuffers();
      // The distance between neighbouring texels in texture coordinates: at a width of 256, one
      // step along x is 1/256 = 0.00390625.
      program->setArgument("kernelStep", Eigen::Vector3d(1.0 / d.width, 1.0 / d.height, 1.0 / d.slices));
      passes(*program);
    }
    program->setFBO(nullptr);
    program->unbindImages(true);
    return true;
  }

  // The range excludes its end, so {0, 3} gives aux 0, 1 and 2. The position in the list is the
  // output location the shader writes to.
  std::vector<GL::Texture*> SimilarityMeasurePatchBased_GL::auxTextures(AuxRange range) const
  {
    std::vector<GL::Texture*> textures;
    for (int i = range.first; i < range.end; ++i)
      textures.push_back(&aux(i)->texture());
    return textures;
  }

  void SimilarityMeasurePatchBased_GL::preparePass(GL::ImageProgram& program, int pass, AuxRange read,
                                                   AuxRange written) const
  {
    program.setArgument("pass", pass);
    // The textures to read are bound first, because the loop below relies on the number of images
    // bound by then.
    for (int i = read.first; i < read.end; ++i)
      program.setArgument(auxName(i), &aux(i)->texture(), m_sampler.get());
    // A sampler uniform keeps its unit between passes and could still point to a texture that is
    // now a target, and sampling a texture while rendering into it is undefined in OpenGL.
    // Pointing it to the unit after the bound images avoids that.
    for (int i = written.first; i < written.end; ++i)
      program.setArgument(auxName(i), program.numImages());
  }

  std::vector<GL::Texture*> SimilarityMeasurePatchBased_GL::lastPassTargets(int perPixelLocation) const
  {
    std::vector<GL::Texture*> targets{&aux(0)->texture()};
    if (GlImage* perPixel = m_perPixelBuffer ? m_perPixelBuffer->gl() : nullptr)
    {
      // Pads with null so that the map lands on its location: for 3 the list becomes aux 0, null,
      // null, map, and for 1 it is aux 0, map. The location has to be at least 1, or aux 0 would
      // be dropped.
      targets.resize(static_cast<std::size_t>(perPixelLocation), nullptr);
      targets.push_back(&perPixel->texture());
    }
    return targets;
  }

  void SimilarityMeasurePatchBased_GL::computeLastPass(GL::ImageProgram& program,
                                                       std::vector<GL::Texture*> const& targets)
  {
    program.compute(targets);
    // More than one target means that lastPassTargets() found a map, so m_perPixelBuffer is not
    // null below.
    bool const perPixelWritten = targets.size() > 1;
    if (perPixelWritten)
      m_perPixelBuffer->setDirtyGl();
  }

  bool SimilarityMeasurePatchBased_GL::compute3D(GL::ImageProgram* program, bool reduceZ)
  {
    int const n = auxCount();
    // The targets form two halves that swap roles, hence the even count. With n = 6, pass 0 writes
    // aux 0 to 2, pass 1 reads those and writes 3 to 5, and pass 2 reads 3 to 5 and writes aux 0.
    int const h = n / 2;
    return runPasses(program, n % 2 == 0,
                     [&](GL::ImageProgram& p)
                     {
                       // Pass 0: along x into aux 0 ... h-1; no sampler refers to a target.
                       preparePass(p, 0, {}, {0, n});
                       p.compute(auxTextures({0, h}));
                       // Pass 1: along y from aux 0 ... h-1 into aux h ... n-1.
                       preparePass(p, 1, {0, h}, {h, n});
                       p.compute(auxTextures({h, n}));
                       // Pass 2: along z from aux h ... n-1 into aux 0, the per-pixel map at location 3.
                       preparePass(p, 2, {h, n}, {0, h});
                       // Aux 0 can be overwritten here, since the first half was last needed by
                       // pass 1.
                       computeLastPass3D(p, lastPassTargets(3), reduceZ);
                     });
  }

  void SimilarityMeasurePatchBased_GL::computeLastPass3D(GL::ImageProgram& program,
                                                         std::vector<GL::Texture*> const& targets, bool reduceZ)
  {
    if (!reduceZ)
    {
      computeLastPass(program, targets);
      return;
    }
    // Aux 0 still holds results of pass 0, and blending would add to them, so the target is
    // cleared to zero first.
    program.setClearOutputEnabled(true, Eigen::Vector4f::Zero());
    {
      // Each slice is drawn onto the same target and added: slices contributing 1, 2 and 3 at a
      // pixel leave 6 there. Blending lasts only for this block.
      GlUtils::AdditiveBlending const blending;
      program.computeReduceZ(targets, m_image1->descriptor().slices, 0, {});
    }
    // Switched off again, so that later passes of this program do not inherit the clearing.
    program.setClearOutputEnabled(false);
  }

  bool SimilarityMeasurePatchBased_GL::compute2D(GL::ImageProgram* program)
  {
    int const n = auxCount();
    // At least two targets, one for the result and one or more for the x sums. With n = 4, pass 0
    // writes aux 1 to 3 and pass 1 gathers them into aux 0.
    return runPasses(program, n >= 2,
                     [&](GL::ImageProgram& p)
                     {
                       // Pass 0: along x into aux 1 ... n-1.
                       preparePass(p, 0, {}, {1, n});
                       p.compute(auxTextures({1, n}));
                       // Pass 1: along y from aux 1 ... n-1 into aux 0, the per-pixel map at location 1.
                       preparePass(p, 1, {1, n}, {});
                       computeLastPass(p, lastPassTargets(1));
                     });
  }

  // Has to succeed before evaluateOnGpu(), which uses m_program and m_reduction unchecked; without
  // both images neither is made. The shader is chosen by runs2D() on the stored fixed image, and
  // evaluatePatches() chooses its passes by the same test, so the image given there must be of the
  // same kind.
  void SimilarityMeasurePatchBased_GL::makeProgram(std::string const& shader2D, std::string const& shader3D,
                                                   std::string const& defines, SimilarityMeasureImpl& measure)
  {
    if (!m_image1 || !m_image2)
      return;
    bool const made = GlUtils::withOpenGL(
        [&]
        {
          m_program =
              std::make_unique<GL::ImageProgram>(runs2D(m_image1) ? shader2D : shader3D, defines, false,
                                                 GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
          measure.initMaskInclude(m_program.get());
          m_reduction = std::make_unique<GlReduction>(GlReduction::Average);
        });
    if (!made)
      Log::write(Log::Error, "", "No OpenGL context for the GPU similarity measure");
  }

  void SimilarityMeasurePatchBased_GL::redefineProgram(std::string const& defines)
  {
    // Defines passed before the program exists are not remembered; makeProgram() takes its own.
    if (m_program)
      m_program->setDefines(defines, true);
  }

  // Runs the evaluation in a GL context and returns its value, or 0 when there is no context or
  // when the result is a per-pixel map.
  double SimilarityMeasurePatchBased_GL::runOnGpu(bool perPixel, std::function<double()> const& evaluation)
  {
    double value = 0.0;
    if (!GlUtils::withOpenGL([&] { value = evaluation(); }))
      Log::write(Log::Error, "", "No OpenGL context for the GPU similarity measure");
    return perPixel ? 0.0 : value;
  }

  double SimilarityMeasurePatchBased_GL::evaluateOnGpu(SharedImage& image1, SharedImage& image2,
                                                       ImageTransformer const* transformer, SharedImage* perPixel,
                                                       unsigned long* overlapCount, UniformSetter const& setUniforms)
  {
    return runOnGpu(perPixel != nullptr,
                    [&] { return evaluatePatches(image1, image2, transformer, perPixel, overlapCount, setUniforms); });
  }

  double SimilarityMeasurePatchBased_GL::evaluatePatches(SharedImage& image1, SharedImage& image2,
                                                         ImageTransformer const* transformer, SharedImage* perPixel,
                                                         unsigned long* overlapCount, UniformSetter const& setUniforms)
  {
    GL::ImageProgram& program = *m_program;
    GlImage const* fixedTexture = image1.gl();
    GlImage const* movingTexture = image2.gl();
    if (!fixedTexture || !movingTexture)
    {
      Log::write(Log::Error, "", "Failed to retrieve image");
      return 0.0;
    }
    // Enables the program for this transformer, so it comes before the uniforms are set. When it
    // refuses, nothing has been bound yet and the method can simply return.
    if (!SimilarityMeasureImpl::enableWithTransformer(program, transformer))
      return 0.0;
    setUniforms(program, *fixedTexture, *movingTexture);
    program.setArgument("writePerPixel", perPixel != nullptr);

    // Set only for the duration of the passes, where lastPassTargets() looks it up, and cleared on
    // both ways out so that a later evaluation does not write into this caller's image.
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
      // Does the same cleanup as the normal way out before passing the exception on, so the
      // program is not left enabled.
      setPerPixelBuffer(nullptr);
      program.disable();
      throw;
    }
    setPerPixelBuffer(nullptr);
    // The passes unbind what they bound; this also covers passes that refused to run.
    program.unbindImages(true);
    program.disable();
    return perPixel ? 0.0 : reduceAux0(*m_reduction, overlapCount);
  }

  // Makes a two-channel float map on the fixed image's grid, so that the last pass can write it
  // alongside aux 0. The result is null when there is no GL context.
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
