// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/ImagePyramid.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlPass.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/GlMaskTexture.h"
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace Tarvonix
{
  namespace
  {
    // Builds a series of ever coarser copies of an image and can write a coarse level back into
    // the next finer one. createLevels sets up level 0 and its mask, then makes each further level
    // from the one before it by optional smoothing and resampling; propagateUp runs the same
    // resampling in the other direction. Images of up to 4 channels are handled by a shader and
    // need a current GL context, others by CPU loops that follow the same sampling rule. With
    // masking on, the mask list runs parallel to the level list, one entry per level, possibly
    // null.
    constexpr std::string_view g_pyramidCategory = "ImagePyramid";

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

    /// A value stored into an element of `d`'s type: rounded and saturated for integer types, as the GPU stores
    /// into normalised textures.
    double storable(ImageDescriptor const& d, double original)
    {
      // For an unsigned 8-bit type, 254.6 is stored as 255 and 300 saturates to 255;
      // floating-point types take the value without rounding.
      double const stored = d.originalToStored(original);
      return visitPixelType(d.pixelType,
                            [stored](auto tag) -> double
                            {
                              using T = typename decltype(tag)::type;
                              if constexpr (std::is_integral_v<T>)
                                return std::clamp(std::round(stored),
                                                  static_cast<double>(std::numeric_limits<T>::lowest()),
                                                  static_cast<double>(std::numeric_limits<T>::max()));
                              else
                                return stored;
                            });
    }

    /// The CPU twin of the sampling shader, for images of more than 4 channels (masks: 1 inside, 0 outside).
    void sampleOnCpu(MemImage const& source, MemImage& target, bool nearest, MemImage const* sourceMask,
                     MemImage const* targetMask, bool makeMask)
    {
      // Goes through the target voxels and gathers from the source, so it serves both for making a
      // coarser level and for filling a finer one. Values are blended as original values, which
      // lets source and target have different shifts and scales.
      ImageDescriptor const& sd = source.descriptor();
      ImageDescriptor const& td = target.descriptor();
      Eigen::Vector3i const n = sd.size();
      Eigen::Vector3i const m = td.size();
      Eigen::Vector3i const last = n - Eigen::Vector3i::Ones();
      int const channels = std::min(sd.channels, td.channels);
      long long const rows = static_cast<long long>(m.y()) * m.z();
#pragma omp parallel for schedule(dynamic) num_threads(ImageSampling::loopThreads(rows * m.x()))
      for (long long row = 0; row < rows; ++row)
      {
        int const z = static_cast<int>(row / m.y());
        int const y = static_cast<int>(row % m.y());
        // Declared inside the parallel loop so that each row has its own sums and threads do not
        // share them.
        std::vector<double> sum(static_cast<std::size_t>(channels));
        for (int x = 0; x < m.x(); ++x)
        {
          // Voxel centres are mapped through the unit box common to both images. From 4 source
          // voxels to 2 target voxels, target 0 has t = 0.25 and q = 0.25 * 4 - 0.5 = 0.5, midway
          // between source voxels 0 and 1.
          Eigen::Vector3d const t =
              (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5)).cwiseQuotient(m.cast<double>());
          // Centres can fall outside the outermost source centres when the target is finer: from 2
          // to 4 voxels, target 0 gives 0.125 * 2 - 0.5 = -0.25. Clamping to 0 repeats the border
          // value there.
          Eigen::Vector3d const q = (t.cwiseProduct(n.cast<double>()) - Eigen::Vector3d::Constant(0.5))
                                        .cwiseMax(0.0)
                                        .cwiseMin(last.cast<double>());
          std::fill(sum.begin(), sum.end(), 0.0);
          double weight = 0.0;
          // Adds one source voxel to the running sums. The mask scales the weight, so a voxel
          // outside it adds neither value nor weight, and the total weight records how much of the
          // neighbourhood counted.
          auto const add = [&](Eigen::Vector3i const& c, double w)
          {
            if (sourceMask)
              w *= sourceMask->valueDouble(c.x(), c.y(), c.z());
            if (w == 0.0)
              return;
            for (int ch = 0; ch < channels; ++ch)
              sum[static_cast<std::size_t>(ch)] += w * sd.storedToOriginal(source.valueDouble(c.x(), c.y(), c.z(), ch));
            weight += w;
          };
          if (nearest)
            add((q + Eigen::Vector3d::Constant(0.5)).array().floor().cast<int>().matrix().cwiseMin(last), 1.0);
          else
          {
            // At the upper border lo equals last, so hi falls on the same voxel and f is 0; no
            // index leaves the image.
            Eigen::Vector3i const lo = q.array().floor().cast<int>().matrix();
            Eigen::Vector3i const hi = (lo + Eigen::Vector3i::Ones()).cwiseMin(last);
            Eigen::Vector3d const f = q - lo.cast<double>();
            // The bits of the corner number choose the upper neighbour in x, y and z: corner 5 is
            // upper x, lower y, upper z. The eight weights add up to 1 before masking.
            for (int corner = 0; corner < 8; ++corner)
            {
              Eigen::Vector3i c;
              double w = 1.0;
              for (int a = 0; a < 3; ++a)
              {
                bool const upper = (corner >> a) & 1;
                c[a] = upper ? hi[a] : lo[a];
                w *= upper ? f[a] : 1.0 - f[a];
              }
              add(c, w);
            }
          }
          bool const cut = targetMask && targetMask->valueDouble(x, y, z) <= 0.0;
          for (int ch = 0; ch < td.channels; ++ch)
          {
            // Dividing by the weight keeps voxels outside the mask from darkening the result. Two
            // corners of weight 0.5 with values 10 and 30, the second outside, sum to 5; 5 / 0.5
            // restores 10. Without a mask the weights already add up to 1. A target voxel with no
            // usable source, or one cut away, becomes 0.
            double value = ch < channels && weight > 0.0 && !cut
                               ? sum[static_cast<std::size_t>(ch)] / (sourceMask ? weight : 1.0)
                               : 0.0;
            // Any positive contribution marks the voxel as inside, so a mask grows rather than
            // shrinks towards coarser levels.
            if (makeMask)
              value = sum[0] > 0.0 ? 1.0 : 0.0;
            target.setValueDouble(storable(td, value), x, y, z, ch);
          }
        }
      }
    }

    /// The CPU twin of the smoothing before halving: original values smoothed into a float image.
    std::unique_ptr<TypedImage<float>> smoothOnCpu(MemImage const& image)
    {
      // Runs one pass of the same one-dimensional kernel along each axis. The result is float with
      // default shift and scale, so the sampling step that follows reads original values from it
      // directly.
      ImageDescriptor const& d = image.descriptor();
      std::vector<float> const w = GlSmoothingFilter::gaussianWeights(5, 1.0);
      int const radius = static_cast<int>(w.size() / 2);
      auto result = std::make_unique<TypedImage<float>>(d.width, d.height, d.slices, d.channels);
      result->setSpacing(d.spacing, d.isMetric);
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
            for (int c = 0; c < d.channels; ++c)
              result->setValue(static_cast<float>(d.storedToOriginal(image.valueDouble(x, y, z, c))), x, y, z, c);
      Eigen::Vector3i const size = d.size();
      for (int axis = 0; axis < 3; ++axis)
      {
        // An axis of one voxel has no neighbours to blend with and is left alone, as with the
        // slice axis of a 2D image.
        if (size[axis] < 2)
          continue;
        // Each pass reads from a snapshot of the previous one; smoothing in place would mix voxels
        // already smoothed into their neighbours.
        TypedImage<float> const before = *result;
        for (int z = 0; z < d.slices; ++z)
          for (int y = 0; y < d.height; ++y)
            for (int x = 0; x < d.width; ++x)
              for (int c = 0; c < d.channels; ++c)
              {
                double value = 0.0;
                for (int k = -radius; k <= radius; ++k)
                {
                  Eigen::Vector3i p(x, y, z);
                  // Positions beyond the border use the border voxel, so the kernel keeps its full
                  // weight there.
                  p[axis] = std::clamp(p[axis] + k, 0, size[axis] - 1);
                  value += w[static_cast<std::size_t>(k + radius)] * before.value(p.x(), p.y(), p.z(), c);
                }
                result->setValue(static_cast<float>(value), x, y, z, c);
              }
      }
      return result;
    }
  } // namespace

  /// GL objects: the sampling program per dimension and the smoothing filter.
  struct ImagePyramid::Resources
  {
    // Index 0 holds the 2D program and index 1 the 3D one; each is built on first use.
    std::unique_ptr<GL::ImageProgram> programs[2];
    GlSmoothingFilter smoothing;

    // Same size and width as the weights in smoothOnCpu; change both together, or images would be
    // smoothed differently depending on their channel count.
    Resources() { smoothing.setKernelSize(5, 1.0); }

    GL::ImageProgram* program(bool is3D)
    {
      auto& program = programs[is3D ? 1 : 0];
      // A program that could not be made stays null, so the next call tries again.
      if (!program)
        program = GlPass::makeProgram("ImagePyramid.frag", std::string(g_shader), is3D);
      return program.get();
    }

    /// target := source sampled at target's voxel centres, with `masks`.
    bool sample(GlImage const& source, GlImage& target, bool nearest, Masks const& masks)
    {
      // The target's dimension picks the program, and the same program samples the source, so both
      // must be 2D or both 3D.
      GL::ImageProgram* const program = this->program(target.isLayered());
      if (!program)
        return false;
      // The shader undoes the source's pair and applies the target's. With shift 1 and scale 2 on
      // both sides, a texel of 6 becomes 6 / 2 - 1 = 2 and is written as (2 + 1) * 2 = 6.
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

  // Only stores the choices; no level exists until createLevels is called.
  ImagePyramid::ImagePyramid(std::shared_ptr<SharedImage> image, bool smooth, bool nearest, bool shareFinestLevel)
    : m_image(std::move(image))
    , m_smooth(smooth)
    , m_nearest(nearest)
    , m_shareFinestLevel(shareFinestLevel)
  {
  }

  ImagePyramid::~ImagePyramid()
  {
    // The GL objects held by the members need a context when they are released. Without a current
    // one they are released inside withOpenGL; otherwise the ordinary destruction of the members
    // after this body does it.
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
    // Masks are built in createLevels, so switching this on affects an existing pyramid only after
    // the levels are made again. Switching it off makes propagateUp ignore masks at once.
    m_masked = masked;
  }

  std::optional<Eigen::Vector3i> ImagePyramid::nextLevelSize(Eigen::Vector3i const& size)
  {
    // The largest axis decides whether another level exists, while each axis is halved on its own
    // terms below. A flat or thin axis therefore does not end the pyramid and keeps its size.
    if (size.maxCoeff() < 2 * kMinimumSize)
      return std::nullopt;
    Eigen::Vector3i next = size;
    // Halving rounds up: an axis of 65 voxels becomes 33.
    for (int a = 0; a < 3; ++a)
      if (size[a] >= kMinimumSize)
        next[a] = (size[a] + 1) / 2;
    return next;
  }

  // The first entry is the full size. The list is shorter than count when nextLevelSize ends the
  // series, and empty for a count below 1 or an axis without voxels.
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

  // Returns the number of levels available, which may be below count when the image is too small
  // to halve further or a level fails. Earlier levels are dropped first, so a failed call leaves
  // the pyramid empty rather than outdated.
  int ImagePyramid::createLevels(int count)
  {
    m_levels.clear();
    m_masks.clear();
    if (!m_image || !m_image->img())
    {
      Log::write(Log::Error, g_pyramidCategory, "There is no image to build levels of");
      return 0;
    }
    ImageDescriptor const& d = m_image->descriptor();
    if (d.channels < 1)
    {
      Log::write(Log::Error, g_pyramidCategory, "The image has no channels");
      return 0;
    }
    if (count < 1)
    {
      Log::write(Log::Error, g_pyramidCategory, "A pyramid needs at least one level, not {}", count);
      return 0;
    }
    // Textures hold at most 4 channels: images with more are resampled on the CPU.
    m_onGpu = d.channels <= 4;
    if (m_onGpu && !GL::ContextManager::hasCurrentContext())
    {
      Log::write(Log::Error, g_pyramidCategory, "No GL context is current");
      return 0;
    }
    // Kept across calls, so that rebuilding the levels does not compile the programs again.
    if (m_onGpu && !m_resources)
      m_resources = std::make_unique<Resources>();

    // A shared finest level is the caller's own image, so propagateUp(1) then writes into it. The
    // clone keeps the original untouched; it drops its mask because masks are tracked in m_masks,
    // taken from the original image below.
    if (m_shareFinestLevel)
      m_levels.push_back(m_image);
    else
    {
      std::shared_ptr<SharedImage> copy = m_image->clone();
      copy->setDeformation(nullptr);
      copy->setMask(nullptr);
      m_levels.push_back(std::move(copy));
    }
    // Checks the representation that later steps will read, the texture for the shader path and
    // CPU memory otherwise.
    if (m_onGpu ? !m_levels.front()->gl() : !m_levels.front()->mem())
    {
      Log::write(Log::Error, g_pyramidCategory, "The image's pixels cannot be read");
      m_levels.clear();
      return 0;
    }
    if (m_masked)
    {
      std::shared_ptr<Image> mask;
      if (m_onGpu)
        mask = glMaskTexture(*m_image);
      else
        mask = maskOnGrid(*m_image);
      // A null entry is stored when there is no mask, so that positions in m_masks keep matching
      // the level numbers.
      m_masks.push_back(mask ? std::make_shared<SharedImage>(std::move(mask)) : nullptr);
    }

    std::vector<Eigen::Vector3i> const sizes = levelSizes(d.size(), count);
    // Each level is made from the one before it, so the first failure ends the series; the levels
    // made so far remain usable.
    for (int index = 1; index < static_cast<int>(sizes.size()); ++index)
      if (!makeLevel(index))
      {
        Log::write(Log::Error, g_pyramidCategory, "Level {} could not be made", index);
        break;
      }
    return numberOfLevels();
  }

  // Makes an image of the kind the current path works on, a texture or CPU memory. All levels
  // receive the original's matrix, which fits because they cover the same box.
  std::shared_ptr<SharedImage> ImagePyramid::newLevelImage(ImageDescriptor const& descriptor,
                                                           Data::Modality modality) const
  {
    std::shared_ptr<SharedImage> image;
    if (m_onGpu)
    {
      auto texture = std::make_shared<GlImage>(descriptor);
      if (!texture->isValid())
        return nullptr;
      image = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(texture)));
    }
    else
      image = std::make_shared<SharedImage>(descriptor);
    image->setMatrix(m_image->matrix());
    image->setModality(modality);
    return image;
  }

  // Appends the level and its mask only after all steps have worked, so that a failure leaves both
  // lists equally long.
  bool ImagePyramid::makeLevel(int index)
  {
    SharedImage const& finer = *m_levels[static_cast<std::size_t>(index - 1)];
    ImageDescriptor d = finer.descriptor();
    Eigen::Vector3d const extent = d.extent();
    // The optional is dereferenced unchecked: createLevels calls this only for indices that
    // levelSizes produced, so a next size is known to exist.
    Eigen::Vector3i const size = *nextLevelSize(d.size());
    d.width = size.x();
    d.height = size.y();
    d.slices = size.z();
    // The spacing is derived from the extent, not doubled, so that rounding up the size does not
    // enlarge the box: 65 voxels of 1 mm become 33 voxels of 65 / 33, about 1.97 mm.
    d.spacing = extent.cwiseQuotient(size.cast<double>());
    std::shared_ptr<SharedImage> level = newLevelImage(d, m_image->modality());
    if (!level)
      return false;

    SharedImage const* source = &finer;
    std::unique_ptr<SharedImage> smoothed;
    // Smoothing before halving keeps fine detail from turning into false patterns. It is left out
    // for nearest sampling, which takes over existing values, because smoothing would blend them
    // into new ones.
    if (m_smooth && !m_nearest)
    {
      smoothed = smoothedCopy(finer);
      if (!smoothed)
        return false;
      source = smoothed.get();
    }

    // The last entry belongs to the finer level, since this level's mask has not been appended
    // yet.
    SharedImage const* finerMask = m_masked && !m_masks.empty() ? m_masks.back().get() : nullptr;
    if (!sample(*source, *level, finerMask, nullptr, false))
      return false;
    if (finerMask)
    {
      // One float channel with shift 0 and scale 1 stores the mask's 0 and 1 as they are, whatever
      // the type of the image.
      ImageDescriptor md = d;
      md.pixelType = PixelType::Float;
      md.channels = 1;
      md.shift = 0.0;
      md.scale = 1.0;
      std::shared_ptr<SharedImage> coarseMask = newLevelImage(md, Data::NoModality);
      if (!coarseMask || !sample(*finerMask, *coarseMask, nullptr, nullptr, true))
        return false;
      m_masks.push_back(std::move(coarseMask));
    }
    else if (m_masked)
      m_masks.push_back(nullptr);
    m_levels.push_back(std::move(level));
    return true;
  }

  // Float keeps the smoothed values from being rounded to the image's type before they are
  // sampled; rounding happens once, when the level itself is written.
  std::unique_ptr<SharedImage> ImagePyramid::smoothedCopy(SharedImage const& image) const
  {
    ImageDescriptor f = image.descriptor();
    f.pixelType = PixelType::Float;
    f.shift = 0.0;
    f.scale = 1.0;
    if (!m_onGpu)
    {
      MemImage const* pixels = image.mem();
      return pixels ? std::make_unique<SharedImage>(smoothOnCpu(*pixels)) : nullptr;
    }
    auto texture = std::make_shared<GlImage>(f);
    GlImage const* source = image.gl();
    if (!source || !texture->isValid() || !m_resources->smoothing.compute(*source, *texture))
      return nullptr;
    return std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(texture)));
  }

  // Single entry to both sampling paths, used for levels, for masks and for propagation. Either
  // mask may be null, which turns that kind of masking off.
  bool ImagePyramid::sample(SharedImage const& source, SharedImage& target, SharedImage const* sourceMask,
                            SharedImage const* targetMask, bool makeMask)
  {
    // Making a mask has to look at all neighbours, because one inside voxel is enough to mark the
    // target; nearest sampling would see just one of them.
    bool const nearest = m_nearest && !makeMask;
    if (!m_onGpu)
    {
      MemImage const* from = source.mem();
      MemImage* to = target.mem();
      if (!from || !to)
        return false;
      sampleOnCpu(*from, *to, nearest, sourceMask ? sourceMask->mem() : nullptr,
                  targetMask ? targetMask->mem() : nullptr, makeMask);
      target.setDirtyMem();
      return true;
    }
    GlImage const* from = source.gl();
    GlImage* to = target.gl();
    Masks const masks{sourceMask ? sourceMask->gl() : nullptr, targetMask ? targetMask->gl() : nullptr, makeMask};
    if (!from || !to || !m_resources->sample(*from, *to, nearest, masks))
      return false;
    target.setDirtyGl();
    return true;
  }

  // The pointer is not owning: createLevels and the destructor drop the pyramid's hold on the
  // image. Use sharedLevel to keep a level longer.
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

  // Overwrites level index - 1 with the resampled content of level index. One call moves one step,
  // so bringing a result from level 3 to level 0 takes calls with 3, 2 and 1 in that order.
  bool ImagePyramid::propagateUp(int index)
  {
    if (index < 1 || index >= numberOfLevels())
    {
      Log::write(Log::Error, g_pyramidCategory, "Cannot propagate level {} of {} up", index, numberOfLevels());
      return false;
    }
    // The levels may have been built earlier under a context that is no longer current, so this is
    // checked again here.
    if (m_onGpu && (!GL::ContextManager::hasCurrentContext() || !m_resources))
    {
      Log::write(Log::Error, g_pyramidCategory, "No GL context is current");
      return false;
    }
    // The size check covers masking switched on after the levels were built, when there are no
    // mask entries to look up.
    auto const maskOf = [this](int level) -> SharedImage const*
    {
      bool const has = m_masked && level < static_cast<int>(m_masks.size());
      return has ? m_masks[static_cast<std::size_t>(level)].get() : nullptr;
    };
    SharedImage const& coarse = *m_levels[static_cast<std::size_t>(index)];
    SharedImage& finer = *m_levels[static_cast<std::size_t>(index - 1)];
    // The coarse mask keeps outside values from bleeding in, and the finer mask sets voxels
    // outside it to 0 instead of leaving their old values.
    if (!sample(coarse, finer, maskOf(index), maskOf(index - 1), false))
    {
      Log::write(Log::Error, g_pyramidCategory, "Level {} could not be propagated", index);
      return false;
    }
    return true;
  }
} // namespace Tarvonix
