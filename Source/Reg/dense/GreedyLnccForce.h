// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixGL/Texture.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace Tarvonix
{
  class GlImage;
  class ImageTransformer;
  class SharedImage;
  namespace GL
  {
    class ImageProgram;
  }

  /// The LNCC force of greedy demons on a 3-D fixed grid, from patch moments ("GreedyDemonsLnccForce.frag"): one
  /// sampling pass takes the fixed value, the warped moving value and the moving image's central differences over
  /// one probe step along each of its axes; three separable box passes sum their products over the patches, and the
  /// last one turns the sums into the analytic slope and curvature of the patch correlation under a shift of the
  /// moving image, and those into the damped Newton step per axis, in probe steps. That is the force the similarity
  /// maps of seven probe poses would give, up to their finite differences, in four passes instead of about thirty.
  /// A voxel that is not finite, or a moving sample that reads one, takes no part in the sums (it lies outside its
  /// image), and a voxel whose fixed value is not finite gets no force.
  ///
  /// The sums are kept in two sets of five float textures of the fixed grid, made on first use and reused while the
  /// grid keeps its size. Needs the GL context current when built, run and destroyed.
  class TARVONIX_REG_EXPORT GreedyLnccForce
  {
  public:
    /// Builds the four programs now.
    GreedyLnccForce();
    ~GreedyLnccForce();
    GreedyLnccForce(GreedyLnccForce const&) = delete;
    GreedyLnccForce& operator=(GreedyLnccForce const&) = delete;

    bool isValid() const;
    /// Whether the pair is one this force handles: both volumes (two or more slices) of one channel.
    static bool handles(SharedImage const& fixed, SharedImage const& moving);

    /// Writes the force of the transformer's pair (fixed = image 1, moving = image 2, with its deformation) into
    /// `force`, a texture of three or four float channels on the fixed grid; a fourth channel receives the patch
    /// similarity |r| (0 where there is no force). `probeStepMm` is the shift, in the
    /// moving image's millimetres, of one probe step; `patchSize` the half side of the patch cubes. False when a
    /// pass could not run.
    bool compute(ImageTransformer const& transformer, double probeStepMm, int patchSize, GL::Texture& force);

    /// The mean of the patch similarity written into the fourth channel of `force` by `compute`, over all voxels;
    /// nothing when the texture has fewer channels or the reduction fails.
    static std::optional<double> meanSimilarity(GlImage const& force);

  private:
    bool ensureTextures(Eigen::Vector3i const& size);
    bool runSumPass(int pass, std::vector<GL::Texture> const& inputs, std::vector<GL::Texture*> const& targets,
                    GL::Texture const& fixed, int patchSize);

    std::array<std::unique_ptr<GL::ImageProgram>, 4> m_programs;
    std::vector<GL::Texture> m_first;
    std::vector<GL::Texture> m_second;
    Eigen::Vector3i m_size = Eigen::Vector3i::Zero();
  };
} // namespace Tarvonix
