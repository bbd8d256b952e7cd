// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureLNCC_GL.h"

#include "Reg/measures/PatchSpreadFloor.h"
#include "Reg/measures/PixelTypeSet.h"
#include "Reg/measures/SinglePrecisionScale.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/processing/PatchSpreadRule.h"

#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace Tarvonix
{
  namespace
  {
    // One shader source serves all three box passes: `makeSumPrograms` compiles it once for each
    // axis, and the copies differ only in the value of `LNCC_SUM_AXIS` (0, 1 or 2).
    constexpr char const* g_sumShader = "TarvonixReg/Similarity3D-LNCC-Sums-330.frag";
  } // namespace

  SimilarityMeasureLNCC_GL::SimilarityMeasureLNCC_GL(SharedImage* image1, SharedImage* image2)
    : PatchMeasure_GL(image1, image2, 3, 4)
  {
    makeProgram("TarvonixReg/Similarity2D-LNCC-330.frag", "TarvonixReg/Similarity3D-LNCC-330.frag");
    makeSumPrograms();
  }

  SimilarityMeasureLNCC_GL::~SimilarityMeasureLNCC_GL()
  {
    // A measure that never built box programs, as for a fixed image of one slice, skips the OpenGL
    // call altogether.
    if (std::any_of(m_sumPrograms.begin(), m_sumPrograms.end(), [](auto const& p) { return p != nullptr; }))
      GlUtils::withOpenGL(
          [this]
          {
            // The programs are released here, inside the OpenGL call, because the members' own
            // destructors run only after this body, when a context need not be current.
            for (auto& program : m_sumPrograms)
              program.reset();
          });
  }

  std::string SimilarityMeasureLNCC_GL::inputRefusal(ImageDescriptor const& image1, ImageDescriptor const& image2,
                                                     MeasuredImageNames const& names)
  {
    return PixelTypeSet::floatSampled().refusal("LNCC on the GPU", image1, image2, names);
  }

  void SimilarityMeasureLNCC_GL::makeSumPrograms()
  {
    // A fixed image of one slice sums its patches in the 2-D shader, so no box program is built.
    // The array entries then stay as they are, and whoever uses them has to expect null.
    if (!image1() || !image2() || runs2D(image1()))
      return;
    // The box shaders get the same definitions as the measure's main program. The axis line is
    // appended for each pass, since `definitions()` does not carry it.
    std::string const defines = definitions();
    GlUtils::withOpenGL(
        [&]
        {
          for (int axis = 0; axis < 3; ++axis)
            m_sumPrograms[std::size_t(axis)] = std::make_unique<GL::ImageProgram>(
                g_sumShader, defines + fmt::format("#define LNCC_SUM_AXIS {}\n", axis), false,
                GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
        });
  }

  void SimilarityMeasureLNCC_GL::weightDefinesChanged()
  {
    // The weight definitions are compiled into the box programs as well, so they have to change
    // together with the base's program. The axis line is appended again because `setDefines`
    // receives the full text; entries that were never built are skipped.
    PatchMeasure_GL::weightDefinesChanged();
    std::string const defines = definitions();
    for (int axis = 0; axis < 3; ++axis)
      if (auto& program = m_sumPrograms[std::size_t(axis)])
        program->setDefines(defines + fmt::format("#define LNCC_SUM_AXIS {}\n", axis), true);
  }

  double SimilarityMeasureLNCC_GL::evaluate(SharedImage& fixed, SharedImage& moving,
                                            ImageTransformer const* transformer, unsigned long* overlapCount,
                                            SharedImage* perPixel)
  {
    // The base driver runs the evaluation and calls back into `setUniforms` with the program it is
    // about to use and the two textures.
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
    // Scales, references and smallest deviations come from the caches, so only the first
    // evaluation after an image change pays for finding them.
    auto const [fixedScale, movingScale] = valueScales();
    program.setArgument("fixedValueScale", fixedScale);
    program.setArgument("movingValueScale", movingScale);
    auto const [fixedReference, movingReference] = valueReferences();
    program.setArgument("fixedValueReference", fixedReference);
    program.setArgument("movingValueReference", movingReference);
    program.setArgument("patchSize", patchSize());
    program.setArgument("weighting", weighting());
    program.setArgument("absCorr", absCorr());
    program.setArgument("smallestDeviation", smallestDeviations());
  }

  bool SimilarityMeasureLNCC_GL::runSumPass(int axis, std::vector<GL::Texture const*> const& inputs,
                                            std::vector<GL::Texture*> const& targets, bool reduceZ)
  {
    // The entry is dereferenced without a test. `compute3D` asks beforehand that all three
    // programs exist and are valid, and any new caller must do the same.
    GL::ImageProgram& program = *m_sumPrograms[std::size_t(axis)];
    GlImage const* fixedTexture = image1()->gl();
    if (!fixedTexture)
      return false;
    // Each box program keeps its own arguments, so what `setUniforms` gave the sampling program
    // does not reach it and is set again for every pass.
    program.setArgument("fixedImg", &fixedTexture->texture());
    setWeightArguments(program);
    program.setArgument("patchSize", patchSize());
    program.setArgument("weighting", weighting());
    program.setArgument("absCorr", absCorr());
    program.setArgument("smallestDeviation", smallestDeviations());
    program.setArgument("writePerPixel", perPixelBuffer() != nullptr);
    // The number of inputs picks the sampler names: the first pass reads the one sampled texture,
    // the later two read the pair of sum textures.
    if (inputs.size() == 1)
      program.setArgument("sampled", inputs[0]);
    else
    {
      program.setArgument("sums0", inputs[0]);
      program.setArgument("sums1", inputs[1]);
    }
    bool ok = true;
    // Only the last axis goes through `computeLastPass3D`, which takes `reduceZ`; for axes 0 and 1
    // that argument has no effect.
    if (axis == 2)
      computeLastPass3D(program, targets, reduceZ);
    else
      ok = program.compute(targets);
    program.unbindImages(true);
    return ok;
  }

  bool SimilarityMeasureLNCC_GL::compute3D(GL::ImageProgram* program, bool reduceZ)
  {
    // A missing box program counts as invalid here, so `runPasses` is told that the passes cannot
    // run before `runSumPass` would dereference null.
    bool const programs = std::all_of(m_sumPrograms.begin(), m_sumPrograms.end(),
                                      [](auto const& p) { return p && p->isValid(); });
    return runPasses(program, auxCount() == 4 && programs,
                     [&](GL::ImageProgram& sampling)
                     {
                       GL::Texture& sampled = aux(2)->texture();
                       sampling.compute(sampled);
                       // The box passes run from their own programs; the sampling program stays enabled for its
                       // caller, which unbinds its images afterwards.
                       GL::Texture& sums0 = aux(0)->texture();
                       GL::Texture& sums1 = aux(1)->texture();
                       GL::Texture& sums2 = aux(2)->texture();
                       GL::Texture& sums3 = aux(3)->texture();
                       // The order is fixed by the reuse of aux 2: it holds the samples until pass
                       // 0 has summed them into aux 0 and 1, and pass 1 then overwrites it.
                       // Running pass 1 earlier would destroy the samples.
                       runSumPass(0, {&sampled}, {&sums0, &sums1}, false);
                       runSumPass(1, {&sums0, &sums1}, {&sums2, &sums3}, false);
                       runSumPass(2, {&sums2, &sums3}, lastPassTargets(3), reduceZ);
                     });
  }

  bool SimilarityMeasureLNCC_GL::setImage1(SharedImage* image)
  {
    // Each cache holds values for both images, so changing one image drops the whole pair. The
    // deviations must go too, because they were multiplied with the old scales.
    m_valueScales.reset();
    m_valueReferences.reset();
    m_smallestDeviations.reset();
    return PatchMeasure_GL::setImage1(image);
  }

  bool SimilarityMeasureLNCC_GL::setImage2(SharedImage* image)
  {
    m_valueScales.reset();
    m_valueReferences.reset();
    m_smallestDeviations.reset();
    return PatchMeasure_GL::setImage2(image);
  }

  std::pair<float, float> SimilarityMeasureLNCC_GL::valueScales()
  {
    // Both images are dereferenced, so this may be called only once both are set.
    if (!m_valueScales)
      m_valueScales.emplace(static_cast<float>(SinglePrecisionScale::of(*image1())),
                            static_cast<float>(SinglePrecisionScale::of(*image2())));
    return *m_valueScales;
  }

  Eigen::Vector2f SimilarityMeasureLNCC_GL::smallestDeviations()
  {
    if (!m_smallestDeviations)
    {
      auto const [fixedScale, movingScale] = valueScales();
      // The first component belongs to image 1, the second to image 2. The shader compares against
      // values it has already scaled, so the threshold is scaled alike: a smallest deviation of
      // 0.5 with a scale of 0.01 becomes 0.005.
      m_smallestDeviations = Eigen::Vector2f(
          static_cast<float>(PatchSpreadRule::smallestDeviation(PatchSpreadFloor::shaderRangeOf(*image1())) *
                             fixedScale),
          static_cast<float>(PatchSpreadRule::smallestDeviation(PatchSpreadFloor::shaderRangeOf(*image2())) *
                             movingScale));
    }
    return *m_smallestDeviations;
  }

  std::pair<float, float> SimilarityMeasureLNCC_GL::valueReferences()
  {
    if (!m_valueReferences)
      m_valueReferences.emplace(static_cast<float>(SinglePrecisionScale::reference(*image1())),
                                static_cast<float>(SinglePrecisionScale::reference(*image2())));
    return *m_valueReferences;
  }
} // namespace Tarvonix
