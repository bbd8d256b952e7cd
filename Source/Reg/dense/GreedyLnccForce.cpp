// SPDX-License-Identifier: Apache-2.0
#include "Reg/dense/GreedyLnccForce.h"

#include "Reg/core/ImageTransformer.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlPass.h"
#include "TarvonixLib/gl/GlReduction.h"

#include "TarvonixGL/ImageProgram.h"
#include "TarvonixGL/StateGuard.h"

#include "TarvonixCore/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  namespace
  {
    // Computes the LNCC force in four fragment passes over the fixed grid, all built from one
    // shader source with a different pass number. The sampling pass fills two textures of the
    // first set, the next two passes carry the sums to the second set and back, and the last pass
    // writes the force into the caller's texture. A failed pass keeps the later ones from running.
    // The similarity in the fourth channel can afterwards be averaged into one number for the
    // whole grid.
    constexpr char const* g_shader = "TarvonixReg/GreedyDemonsLnccForce.frag";
    constexpr int kSumTargets = 5;

    /// Runs one pass with blending off and every channel written, then unbinds its images.
    bool runPass(GL::ImageProgram& program, std::vector<GL::Texture*> const& targets)
    {
      GL::StateGuard const guard(GL::StateGuard::Blending | GL::StateGuard::ColorMask);
      // Blending would mix the results with what the target held before, and a closed colour mask
      // would leave channels unwritten; the guard puts the caller's state back on return.
      glDisable(GL_BLEND);
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      // The result is kept rather than returned at once, so that a failed pass also releases its
      // images and program. The textures read by one sum pass are the targets of the next and
      // should not stay bound as inputs.
      bool const ok = program.compute(targets);
      program.unbindImages();
      program.disable();
      return ok;
    }

    std::vector<GL::Texture*> pointers(std::vector<GL::Texture>& textures, int count)
    {
      // The pointers refer to the vector's elements and hold only until it is resized, so the
      // textures have to exist before this is called; the count must not exceed their number.
      std::vector<GL::Texture*> result;
      for (int i = 0; i < count; ++i)
        result.push_back(&textures[std::size_t(i)]);
      return result;
    }
  } // namespace

  GreedyLnccForce::GreedyLnccForce()
  {
    for (int pass = 0; pass < 4; ++pass)
    {
      std::string defines = fmt::format("#define FORCE_PASS {}\n", pass);
      // Only the sampling pass is given the moving image; the later passes work on the sums and
      // the fixed image.
      if (pass == 0)
        defines += "#define MOVING_3D\n";
      m_programs[std::size_t(pass)] = std::make_unique<GL::ImageProgram>(
          g_shader, defines, false, GL::ImageProgram::TexCoordMode::Target, GL::Program::Compilation::Now);
    }
  }

  GreedyLnccForce::~GreedyLnccForce() = default;

  bool GreedyLnccForce::isValid() const
  {
    return std::all_of(m_programs.begin(), m_programs.end(), [](auto const& p) { return p && p->isValid(); });
  }

  bool GreedyLnccForce::handles(SharedImage const& fixed, SharedImage const& moving)
  {
    ImageDescriptor const& f = fixed.descriptor();
    ImageDescriptor const& m = moving.descriptor();
    return f.slices >= 2 && m.slices >= 2 && f.channels == 1 && m.channels == 1;
  }

  bool GreedyLnccForce::ensureTextures(Eigen::Vector3i const& size)
  {
    if (size == m_size && m_first.size() == kSumTargets && m_second.size() == kSumTargets)
      return true;
    // The old textures are released before the new ones are made, so two grids' sets are not held
    // at once.
    m_first.clear();
    m_second.clear();
    // The size stays zero until all textures are valid. After a failed allocation the next call
    // therefore does not mistake a partial set for a finished one and builds it again.
    m_size = Eigen::Vector3i::Zero();
    for (int i = 0; i < kSumTargets; ++i)
    {
      m_first.push_back(GlPass::floatTexture(size, 4));
      m_second.push_back(GlPass::floatTexture(size, 4));
      if (!m_first.back().isValid() || !m_second.back().isValid())
        return false;
    }
    m_size = size;
    return true;
  }

  bool GreedyLnccForce::runSumPass(int pass, std::vector<GL::Texture> const& inputs,
                                   std::vector<GL::Texture*> const& targets, GL::Texture const& fixed, int patchSize)
  {
    GL::ImageProgram& program = *m_programs[std::size_t(pass)];
    program.enable();
    program.setArgument("fixedImg", &fixed);
    // The first sum pass reads the two sampling targets; the others read all five sums.
    int const read = pass == 1 ? 2 : kSumTargets;
    for (int i = 0; i < read; ++i)
      program.setArgument(fmt::format("in{}", i), &inputs[std::size_t(i)]);
    program.setArgument("patchSize", patchSize);
    return runPass(program, targets);
  }

  bool GreedyLnccForce::compute(ImageTransformer const& transformer, double probeStepMm, int patchSize,
                                GL::Texture& force)
  {
    SharedImage* fixed = transformer.image1();
    SharedImage* moving = transformer.image2();
    if (!isValid() || !fixed || !moving || !handles(*fixed, *moving))
      return false;
    GlImage const* fixedGl = fixed->gl();
    GlImage const* movingGl = moving->gl();
    Eigen::Vector3i const size = fixed->descriptor().size();
    // The textures come last in this test, so nothing is allocated for a pair or target that is
    // refused. These refusals return false without a log entry, unlike a failed pass.
    if (!fixedGl || !movingGl || force.size() != size || !ensureTextures(size))
      return false;

    GL::ImageProgram& sampling = *m_programs[0];
    if (!ImageTransformer::initShaderInclude(&transformer, &sampling))
      return false;
    sampling.enable();
    sampling.setArgument("fixedImg", &fixedGl->texture());
    sampling.setArgument("movingImg", &movingGl->texture());
    Eigen::Vector3d const spacing = moving->descriptor().spacing;
    // The probe step in moving voxels per axis: 1 mm on a spacing of (1, 1, 2.5) mm gives (1, 1,
    // 0.4).
    sampling.setArgument("probePixels", Eigen::Vector3d(Eigen::Vector3d::Constant(probeStepMm).cwiseQuotient(spacing)));
    bool ok = runPass(sampling, pointers(m_first, 2));
    ok = ok && runSumPass(1, m_first, pointers(m_second, kSumTargets), fixedGl->texture(), patchSize);
    // Overwrites the samples in the first set, which the previous pass has already consumed; the
    // order of the passes is therefore fixed.
    ok = ok && runSumPass(2, m_second, pointers(m_first, kSumTargets), fixedGl->texture(), patchSize);
    ok = ok && runSumPass(3, m_first, {&force}, fixedGl->texture(), patchSize);
    if (!ok)
      Log::write(Log::Error, "", "The greedy demons LNCC force could not be computed");
    return ok;
  }

  std::optional<double> GreedyLnccForce::meanSimilarity(GlImage const& force)
  {
    if (force.descriptor().channels < 4)
      return std::nullopt;
    std::vector<double> const means = GlReduction(GlReduction::Average).reduce(force);
    // Voxels without a force count as 0 in this mean: if half of them have 0.9 and the rest no
    // force, the result is 0.45.
    if (means.size() < 4 || !std::isfinite(means[3]))
      return std::nullopt;
    return means[3];
  }
} // namespace Tarvonix
