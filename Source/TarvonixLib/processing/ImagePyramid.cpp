// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/ImagePyramid.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlPass.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/processing/GlMaskTexture.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <algorithm>

namespace Tarvonix
{
  namespace
  {
    constexpr std::string_view g_category = "ImagePyramid";

    /// How a pass uses masks (1 inside, 0 outside).
    struct Masks
    {
      GlImage const* source = nullptr; ///< average only source voxels inside it
      GlImage const* target = nullptr; ///< write 0 outside it
      bool makeMask = false;           ///< the pass makes a mask level: 1 where any sampled voxel is inside
    };

    // Samples a level at the texture coordinates of the target's voxel centres: the same world points, since every
    // level covers the same box. Values travel as original values (see GlUtils).
    constexpr std::string_view g_shader = R"(layout(location = 0) out vec4 pyramidResult;
uniform SAMPLER pyramidSource;
uniform SAMPLER pyramidSourceMask;
uniform SAMPLER pyramidTargetMask;
uniform ivec3 pyramidSourceSize;
uniform bool pyramidNearest;
uniform bool pyramidWeightBySourceMask;
uniform bool pyramidCutByTargetMask;
uniform bool pyramidMakeMask;
uniform vec2 pyramidInputShiftScale;
uniform vec2 pyramidOutputShiftScale;
vec4 pyramidOriginal(vec4 v)
{
  return v / pyramidInputShiftScale.y - pyramidInputShiftScale.x;
}
vec4 pyramidMaskWeighted(vec3 p)
{
  ivec3 n = pyramidSourceSize;
  ivec3 last = n - ivec3(1);
  vec3 q = clamp(p, vec3(0.0), vec3(last));
  if (pyramidNearest)
  {
    ivec3 c = clamp(ivec3(floor(q + vec3(0.5))), ivec3(0), last);
    return passFetch(pyramidSourceMask, c).r > 0.0 ? pyramidOriginal(passFetch(pyramidSource, c)) : vec4(0.0);
  }
  ivec3 lo = ivec3(floor(q));
  ivec3 hi = min(lo + ivec3(1), last);
  vec3 f = q - vec3(lo);
  vec4 sum = vec4(0.0);
  float weight = 0.0;
  for (int corner = 0; corner < 8; ++corner)
  {
    bvec3 upper = bvec3((corner & 1) != 0, (corner & 2) != 0, (corner & 4) != 0);
    ivec3 c = ivec3(mix(vec3(lo), vec3(hi), upper));
    vec3 wa = mix(vec3(1.0) - f, f, upper);
    float w = wa.x * wa.y * wa.z * passFetch(pyramidSourceMask, c).r;
    sum += w * pyramidOriginal(passFetch(pyramidSource, c));
    weight += w;
  }
  return weight > 0.0 ? sum / weight : vec4(0.0);
}
void main()
{
  vec3 t = (vec3(passPixel()) + vec3(0.5)) / vec3(targetSize);
  vec3 p = t * vec3(pyramidSourceSize) - vec3(0.5);
  vec4 value;
  if (pyramidWeightBySourceMask)
    value = pyramidMaskWeighted(p);
  else
    value = pyramidOriginal(pyramidNearest ? passNearest(pyramidSource, p, pyramidSourceSize)
                                           : passLinear(pyramidSource, p, pyramidSourceSize));
  if (pyramidCutByTargetMask && passFetch(pyramidTargetMask, passPixel()).r <= 0.0)
    value = vec4(0.0);
  if (pyramidMakeMask)
    value = vec4(value.r > 0.0 ? 1.0 : 0.0);
  pyramidResult = (value + pyramidOutputShiftScale.x) * pyramidOutputShiftScale.y;
}
)";

    std::shared_ptr<SharedImage> gpuImage(ImageDescriptor const& descriptor, Eigen::Matrix4d const& matrix,
                                          Data::Modality modality)
    {
      auto texture = std::make_shared<GlImage>(descriptor);
      if (!texture->isValid())
        return nullptr;
      auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(texture)));
      image->setMatrix(matrix);
      image->setModality(modality);
      return image;
    }
  } // namespace

  /// GL objects: the sampling program per dimension and the smoothing filter.
  struct ImagePyramid::Resources
  {
    std::unique_ptr<GL::ImageProgram> programs[2];
    GlSmoothingFilter smoothing;

    Resources() { smoothing.setKernelSize(5, 1.0); }

    GL::ImageProgram* program(bool is3D)
    {
      auto& program = programs[is3D ? 1 : 0];
      if (!program)
        program = GlPass::makeProgram("ImagePyramid.frag", std::string(g_shader), is3D);
      return program.get();
    }

    /// target := source sampled at target's voxel centres, with `masks`.
    bool sample(GlImage const& source, GlImage& target, bool nearest, Masks const& masks)
    {
      GL::ImageProgram* const program = this->program(target.isLayered());
      if (!program)
        return false;
      auto const [inShift, inScale] = GlUtils::shiftScaleOriginalToNormalized(source);
      auto const [outShift, outScale] = GlUtils::shiftScaleOriginalToNormalized(target);
      program->setArgument("pyramidSource", static_cast<GL::Texture const*>(&source));
      // Unused mask samplers get the source, so that every sampler has a texture of its dimension.
      program->setArgument("pyramidSourceMask", static_cast<GL::Texture const*>(masks.source ? masks.source : &source));
      program->setArgument("pyramidTargetMask", static_cast<GL::Texture const*>(masks.target ? masks.target : &source));
      program->setArgument("pyramidSourceSize", source.size());
      program->setArgument("pyramidNearest", nearest);
      program->setArgument("pyramidWeightBySourceMask", masks.source != nullptr);
      program->setArgument("pyramidCutByTargetMask", masks.target != nullptr);
      program->setArgument("pyramidMakeMask", masks.makeMask);
      program->setArgument("pyramidInputShiftScale",
                           Eigen::Vector2f(static_cast<float>(inShift), static_cast<float>(inScale)));
      program->setArgument("pyramidOutputShiftScale",
                           Eigen::Vector2f(static_cast<float>(outShift), static_cast<float>(outScale)));
      return GlPass::run(*program, target);
    }
  };

  ImagePyramid::ImagePyramid(std::shared_ptr<SharedImage> image, bool smooth, bool nearest, bool shareFinestLevel)
    : m_image(std::move(image))
    , m_smooth(smooth)
    , m_nearest(nearest)
    , m_shareFinestLevel(shareFinestLevel)
  {
  }

  ImagePyramid::~ImagePyramid()
  {
    if (!GL::ContextManager::hasCurrentContext())
      GlUtils::withOpenGL(
          [this]
          {
            m_resources.reset();
            m_masks.clear();
            m_levels.clear();
          });
  }

  void ImagePyramid::setMasked(bool masked)
  {
    m_masked = masked;
  }

  std::optional<Eigen::Vector3i> ImagePyramid::nextLevelSize(Eigen::Vector3i const& size)
  {
    if (size.maxCoeff() < 2 * kMinimumSize)
      return std::nullopt;
    Eigen::Vector3i next = size;
    for (int a = 0; a < 3; ++a)
      if (size[a] >= kMinimumSize)
        next[a] = (size[a] + 1) / 2;
    return next;
  }

  std::vector<Eigen::Vector3i> ImagePyramid::levelSizes(Eigen::Vector3i const& size, int count)
  {
    std::vector<Eigen::Vector3i> sizes;
    if (count < 1 || size.minCoeff() < 1)
      return sizes;
    sizes.push_back(size);
    while (static_cast<int>(sizes.size()) < count)
    {
      auto const next = nextLevelSize(sizes.back());
      if (!next)
        break;
      sizes.push_back(*next);
    }
    return sizes;
  }

  int ImagePyramid::createLevels(int count)
  {
    m_levels.clear();
    m_masks.clear();
    if (!m_image || !m_image->img())
    {
      Log::write(Log::Error, g_category, "There is no image to build levels of");
      return 0;
    }
    ImageDescriptor const& d = m_image->descriptor();
    if (d.channels < 1 || d.channels > 4)
    {
      Log::write(Log::Error, g_category, "Images of {} channels cannot be on the GPU", d.channels);
      return 0;
    }
    if (count < 1)
    {
      Log::write(Log::Error, g_category, "A pyramid needs at least one level, not {}", count);
      return 0;
    }
    if (!GL::ContextManager::hasCurrentContext())
    {
      Log::write(Log::Error, g_category, "No GL context is current");
      return 0;
    }
    if (!m_resources)
      m_resources = std::make_unique<Resources>();

    if (m_shareFinestLevel)
      m_levels.push_back(m_image);
    else
    {
      std::shared_ptr<SharedImage> copy = m_image->clone();
      copy->setDeformation(nullptr);
      copy->setMask(nullptr);
      m_levels.push_back(std::move(copy));
    }
    if (!m_levels.front()->gl())
    {
      Log::write(Log::Error, g_category, "The image has no GPU copy");
      m_levels.clear();
      return 0;
    }
    if (m_masked)
    {
      std::shared_ptr<GlImage> mask = glMaskTexture(*m_image);
      m_masks.push_back(mask ? std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mask))) : nullptr);
    }

    std::vector<Eigen::Vector3i> const sizes = levelSizes(d.size(), count);
    for (int index = 1; index < static_cast<int>(sizes.size()); ++index)
      if (!makeLevel(index))
      {
        Log::write(Log::Error, g_category, "Level {} could not be made", index);
        break;
      }
    return numberOfLevels();
  }

  bool ImagePyramid::makeLevel(int index)
  {
    SharedImage& finer = *m_levels[static_cast<std::size_t>(index - 1)];
    ImageDescriptor d = finer.descriptor();
    Eigen::Vector3d const extent = d.extent();
    Eigen::Vector3i const size = *nextLevelSize(d.size());
    d.width = size.x();
    d.height = size.y();
    d.slices = size.z();
    d.spacing = extent.cwiseQuotient(size.cast<double>());
    auto level = gpuImage(d, finer.matrix(), m_image->modality());
    GlImage const* source = finer.gl();
    if (!level || !source)
      return false;

    std::unique_ptr<GlImage> smoothed;
    if (m_smooth && !m_nearest)
    {
      ImageDescriptor f = finer.descriptor();
      f.pixelType = PixelType::Float;
      f.shift = 0.0;
      f.scale = 1.0;
      smoothed = std::make_unique<GlImage>(f);
      if (!m_resources->smoothing.compute(*source, *smoothed))
        return false;
      source = smoothed.get();
    }

    SharedImage const* finerMask = m_masked && !m_masks.empty() ? m_masks.back().get() : nullptr;
    GlImage const* mask = finerMask ? finerMask->gl() : nullptr;
    if (!m_resources->sample(*source, *level->gl(), m_nearest, Masks{mask, nullptr, false}))
      return false;
    level->setDirtyGl();
    if (mask)
    {
      ImageDescriptor md = d;
      md.pixelType = PixelType::Float;
      md.channels = 1;
      md.shift = 0.0;
      md.scale = 1.0;
      auto coarseMask = gpuImage(md, finer.matrix(), Data::NoModality);
      if (!coarseMask || !m_resources->sample(*mask, *coarseMask->gl(), false, Masks{nullptr, nullptr, true}))
        return false;
      coarseMask->setDirtyGl();
      m_masks.push_back(std::move(coarseMask));
    }
    else if (m_masked)
      m_masks.push_back(nullptr);
    m_levels.push_back(std::move(level));
    return true;
  }

  SharedImage* ImagePyramid::level(int index) const
  {
    return sharedLevel(index).get();
  }

  std::shared_ptr<SharedImage> ImagePyramid::sharedLevel(int index) const
  {
    if (index < 0 || index >= numberOfLevels())
      return nullptr;
    return m_levels[static_cast<std::size_t>(index)];
  }

  bool ImagePyramid::propagateUp(int index)
  {
    if (index < 1 || index >= numberOfLevels())
    {
      Log::write(Log::Error, g_category, "Cannot propagate level {} of {} up", index, numberOfLevels());
      return false;
    }
    if (!GL::ContextManager::hasCurrentContext() || !m_resources)
    {
      Log::write(Log::Error, g_category, "No GL context is current");
      return false;
    }
    SharedImage& coarse = *m_levels[static_cast<std::size_t>(index)];
    SharedImage& finer = *m_levels[static_cast<std::size_t>(index - 1)];
    auto const maskOf = [this](int level) -> GlImage const*
    {
      bool const has = m_masked && level < static_cast<int>(m_masks.size()) && m_masks[static_cast<std::size_t>(level)];
      return has ? m_masks[static_cast<std::size_t>(level)]->gl() : nullptr;
    };
    GlImage const* source = coarse.gl();
    GlImage* target = finer.gl();
    if (!source || !target ||
        !m_resources->sample(*source, *target, m_nearest, Masks{maskOf(index), maskOf(index - 1), false}))
    {
      Log::write(Log::Error, g_category, "Level {} could not be propagated", index);
      return false;
    }
    finer.setDirtyGl();
    return true;
  }
} // namespace Tarvonix
