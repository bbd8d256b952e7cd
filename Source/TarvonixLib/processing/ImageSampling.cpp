// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/ImageSampling.h"

#include "TarvonixLib/data/DataComponentList.h"
#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/LabelDataComponent.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace Tarvonix::ImageSampling
{
  namespace
  {
    // Resamples images by pulling: each target voxel is mapped to a continuous position in the
    // source and the value is read there. `resampleSet` takes a set frame by frame through
    // `resampleImage`, which allocates the target and calls `resample` for the pixels and once
    // more for an explicit mask. `resample` picks the element type and builds the mapping, and
    // `fill` runs a `Sampler` over the target rows in parallel. The threads share one `Sampler`,
    // which does not change after construction, and write separate rows. `adopt` moves a result
    // into an existing image.
    constexpr char const* kImageSamplingCategory = "ImageSampling";
    // Positions this close outside the physical box still count as inside, so that rounding in the pose
    // products never turns the outermost voxels of an aligned grid into border values.
    constexpr double kBoxTolerance = 1e-6;

    // Reads one source image at continuous pixel positions. Whole numbers are voxel centres, so an
    // axis of n voxels spans -0.5 to n - 0.5. The pixels are only pointed at and must outlive the
    // sampler.
    template <typename T>
    class Sampler
    {
    public:
      // The border values are converted once to the stored element type. When they are given as
      // original values, the descriptor's conversion to stored values comes first.
      Sampler(T const* data, ImageDescriptor const& d, Options const& options)
        : m_data(data)
        , m_size(d.width, d.height, d.slices)
        , m_channels(d.channels)
        , m_options(options)
        , m_border(toStored<T>(options.borderInOriginalValues ? d.originalToStored(options.borderValue)
                                                               : options.borderValue))
        , m_borderOther(toStored<T>(options.borderInOriginalValues ? d.originalToStored(options.borderValueOtherChannels)
                                                                    : options.borderValueOtherChannels))
      {
      }

      /// Writes the sample at continuous pixel position q (all channels) to `out`.
      void sample(Eigen::Vector3d const& q, T* out) const
      {
        // Every comparison with NaN is false, so `outsideBox` would take such a position for
        // inside and it would reach the integer casts below; finiteness is tested first, in any
        // wrap mode. Outside positions in another mode than `Border` go on and read the edge
        // voxels.
        if (!q.allFinite() || (m_options.wrap == Wrap::Border && outsideBox(q)))
        {
          // The first channel has a border value of its own; all further channels share the other
          // one.
          for (int c = 0; c < m_channels; ++c)
            out[c] = c == 0 ? m_border : m_borderOther;
          return;
        }
        Eigen::Vector3d p;
        // Positions in the outer half voxel move to the outermost centre: -0.4 becomes 0 and reads
        // voxel 0 unmixed, with no blending towards the border value.
        for (int a = 0; a < 3; ++a)
          p[a] = std::clamp(q[a], 0.0, static_cast<double>(m_size[a] - 1));

        std::array<int, 3> nearest{};
        // Ties go to the higher voxel: 2.5 gives 3.
        for (int a = 0; a < 3; ++a)
          nearest[a] = std::min(static_cast<int>(std::floor(p[a] + 0.5)), m_size[a] - 1);
        if (m_options.interpolation == Interpolation::Nearest)
        {
          T const* v = m_data + index(nearest[0], nearest[1], nearest[2]);
          std::copy(v, v + m_channels, out);
          return;
        }

        // The two voxels around p on each axis. At the last centre, and on an axis of one voxel,
        // `upper` equals `lower` and the weight is 0, so no read leaves the image.
        std::array<int, 3> lower{}, upper{};
        std::array<double, 3> weight{};
        for (int a = 0; a < 3; ++a)
        {
          lower[a] = static_cast<int>(std::floor(p[a]));
          upper[a] = std::min(lower[a] + 1, m_size[a] - 1);
          weight[a] = p[a] - lower[a];
        }
        std::size_t const nearestIndex = index(nearest[0], nearest[1], nearest[2]);
        for (int c = 0; c < m_channels; ++c)
        {
          // The nearest voxel decides whether the output is "no data", so zero regions keep their
          // outline instead of fading into their surroundings. This is decided per channel.
          if (m_options.keepZeroValues && static_cast<double>(m_data[nearestIndex + c]) == 0.0)
          {
            out[c] = T(0);
            continue;
          }
          double sum = 0.0;
          double weightSum = 0.0;
          // Bit a of `corner` selects the upper voxel on axis a: corner 5 (binary 101) is upper in
          // x, lower in y and upper in z. Its weight is the product of the three axis weights.
          for (int corner = 0; corner < 8; ++corner)
          {
            double w = 1.0;
            std::array<int, 3> at{};
            for (int a = 0; a < 3; ++a)
            {
              bool const high = (corner >> a) & 1;
              at[a] = high ? upper[a] : lower[a];
              w *= high ? weight[a] : 1.0 - weight[a];
            }
            // Besides saving reads, this keeps an infinite or NaN voxel of weight 0 from turning
            // the sum into NaN.
            if (w == 0.0)
              continue;
            double const v = static_cast<double>(m_data[index(at[0], at[1], at[2]) + c]);
            // Zeros are left out and the remaining weights scaled up: 0 at weight 0.25 and 100 at
            // weight 0.75 give 75 / 0.75 = 100, not 75. The nearest voxel is not zero at this
            // point, so some weight remains.
            if (m_options.keepZeroValues && v == 0.0)
              continue;
            sum += w * v;
            weightSum += w;
          }
          // Without zero handling the weights add up to 1; dividing anyway would only add rounding.
          out[c] = toStored<T>(m_options.keepZeroValues && weightSum > 0.0 ? sum / weightSum : sum);
        }
      }

    private:
      // For 10 voxels the box runs from -0.5 to 9.5, widened by the tolerance.
      bool outsideBox(Eigen::Vector3d const& q) const
      {
        for (int a = 0; a < 3; ++a)
          if (q[a] < -0.5 - kBoxTolerance || q[a] > m_size[a] - 0.5 + kBoxTolerance)
            return true;
        return false;
      }

      std::size_t index(int x, int y, int z) const
      {
        // The cast comes first so that the products are formed in `std::size_t` and do not
        // overflow int on large volumes. Channels are interleaved: in a 4 x 3 x 2 image of 2
        // channels, voxel (1, 2, 1) starts at ((1 · 3 + 2) · 4 + 1) · 2 = 42.
        return ((static_cast<std::size_t>(z) * m_size[1] + y) * m_size[0] + x) * m_channels;
      }

      T const* m_data;
      Eigen::Vector3i m_size;
      int m_channels;
      Options m_options;
      T m_border;
      T m_borderOther;
    };

    // Writes all voxels of `target`, whose layout `d` describes. `map` turns a target pixel
    // position into a source pixel position and is called from several threads at once, so it must
    // not change shared state.
    template <typename T, typename Mapping>
    void fill(Sampler<T> const& sampler, T* target, ImageDescriptor const& d, Mapping const& map)
    {
      // Rows are counted through all slices, so an image of a single slice is shared among threads
      // too. With height 4, row 9 is y = 1 in slice 2.
      long long const rows = static_cast<long long>(d.height) * d.slices;
      std::size_t const rowElements = static_cast<std::size_t>(d.width) * d.channels;
#pragma omp parallel for schedule(dynamic) num_threads(loopThreads(rows * static_cast <long long>(rowElements)))
      for (long long row = 0; row < rows; ++row)
      {
        int const z = static_cast<int>(row / d.height);
        int const y = static_cast<int>(row % d.height);
        T* out = target + static_cast<std::size_t>(row) * rowElements;
        for (int x = 0; x < d.width; ++x)
          sampler.sample(map(Eigen::Vector3d(x, y, z)), out + static_cast<std::size_t>(x) * d.channels);
      }
    }

    // Uses the same grid and deformation as the image's own pixels, so that mask and image stay
    // aligned. Null when the mask has no pixels or the resampling fails; the caller then goes on
    // without a mask.
    std::unique_ptr<ExplicitMask> resampleMask(ExplicitMask const& mask, SharedImage const& image,
                                               ImageDescriptorWorld const& grid, Deformation const* deformation)
    {
      MemImage const* maskPixels = mask.maskImage().mem();
      if (!maskPixels)
        return nullptr;
      // The mask covers the image voxel for voxel, so the image's grid places it.
      auto target = MemImage::create(ImageDescriptor(maskPixels->type(), grid.descriptor.width, grid.descriptor.height,
                                                     grid.descriptor.slices, maskPixels->channels()));
      Options options;
      // Interpolating would mix inside and outside values along the mask's edge.
      options.interpolation = Interpolation::Nearest;
      if (!target ||
          !resample(*maskPixels, image.worldToPixelMatrix(), *target, grid.pixelToWorldMatrix(), options, deformation))
        return nullptr;
      return ExplicitMask::convert(*target);
    }
  } // namespace

  // One thread per full `kElementsPerThread` elements, within 1 and OpenMP's maximum: 3.5 times
  // that number gives 3 threads, and less than twice that number stays on one.
  int loopThreads(long long elements)
  {
    long long const most = std::max(1, omp_get_max_threads());
    return static_cast<int>(std::clamp(elements / kElementsPerThread, 1LL, most));
  }

  // For loops whose elements cost more or less than a light one: with a weight of 4, a quarter of
  // the elements earns the same number of threads. The product is formed in double, so large
  // counts do not overflow, and it is clamped before the cast to int.
  int loopThreads(long long elements, double lightElementsEach)
  {
    double const shares = static_cast<double>(elements) * lightElementsEach / static_cast<double>(kElementsPerThread);
    double const most = std::max(1, omp_get_max_threads());
    // Not-a-number (no work, or a weight that is none) takes one thread.
    return static_cast<int>(std::clamp(std::isnan(shares) ? 1.0 : std::floor(shares), 1.0, most));
  }

  // The matrices take target pixels to the world and the world to source pixels. `source` and
  // `target` must not share pixels, since rows are written while others are still being read.
  bool resample(MemImage const& source, Eigen::Matrix4d const& worldToSourcePixel, MemImage& target,
                Eigen::Matrix4d const& targetPixelToWorld, Options const& options, Deformation const* deformation)
  {
    // Values are copied or interpolated within one element type; there is no conversion between
    // types or channel counts.
    if (source.type() != target.type() || source.channels() != target.channels())
    {
      Log::write(Log::Error, kImageSamplingCategory,
                 "Cannot resample a {} image of {} channels into a {} image of {} channels",
                 pixelTypeName(source.type()), source.channels(), pixelTypeName(target.type()), target.channels());
      return false;
    }
    // An axis of size 0 would give the sampler a clamping range from 0 to -1.
    if (!source.descriptor().isValid() || !target.descriptor().isValid())
    {
      Log::write(Log::Error, kImageSamplingCategory, "Cannot resample an image without pixels");
      return false;
    }
    // The element type is resolved once here, so the loops over the voxels run on a fixed type.
    visitPixelType(source.type(),
                   [&](auto tag)
                   {
                     using T = typename decltype(tag)::type;
                     Sampler<T> const sampler(static_cast<T const*>(source.data()), source.descriptor(), options);
                     T* out = static_cast<T*>(target.data());
                     if (deformation)
                     {
                       // The displacement applies to the world point between the two matrices, so
                       // they cannot be merged into one as in the other branch.
                       auto const map = [&](Eigen::Vector3d const& p)
                       {
                         Eigen::Vector3d const world = (targetPixelToWorld * p.homogeneous()).head<3>();
                         return Eigen::Vector3d(
                             (worldToSourcePixel * deformation->displacePoint(world).homogeneous()).head<3>());
                       };
                       fill(sampler, out, target.descriptor(), map);
                     }
                     else
                     {
                       // One product for the whole image instead of two per voxel. The fourth
                       // coordinate is dropped without a division, so both matrices must be
                       // affine. Example: when 4 voxels of 1 mm become 2 voxels of 2 mm about the
                       // same centre, target voxel 0 lands at source position 0.5 and averages
                       // voxels 0 and 1.
                       Eigen::Matrix4d const combined = worldToSourcePixel * targetPixelToWorld;
                       auto const map = [&](Eigen::Vector3d const& p)
                       { return Eigen::Vector3d((combined * p.homogeneous()).head<3>()); };
                       fill(sampler, out, target.descriptor(), map);
                     }
                   });
    return true;
  }

  std::unique_ptr<SharedImage> resampleImage(SharedImage const& image, ImageDescriptorWorld const& grid,
                                             Options const& options, bool applyDeformation)
  {
    MemImage const* source = image.mem();
    if (!source)
    {
      Log::write(Log::Error, kImageSamplingCategory, "Cannot resample an image without pixels");
      return nullptr;
    }
    // Starting from the source's descriptor keeps element type, channels and value conversion;
    // only size and spacing come from the grid.
    ImageDescriptor descriptor = source->descriptor();
    descriptor.width = grid.descriptor.width;
    descriptor.height = grid.descriptor.height;
    descriptor.slices = grid.descriptor.slices;
    descriptor.setSpacing(grid.descriptor.spacing, grid.descriptor.isMetric);
    if (!descriptor.isValid())
    {
      Log::write(Log::Error, kImageSamplingCategory, "Cannot resample onto an empty grid of {} x {} x {}",
                 descriptor.width, descriptor.height, descriptor.slices);
      return nullptr;
    }
    std::unique_ptr<MemImage> pixels = MemImage::create(descriptor);
    // The deformation is either worked into the pixels here or handed on to the result below, not
    // both, as it would otherwise count twice.
    Deformation const* deformation = applyDeformation ? image.deformation() : nullptr;
    if (!pixels ||
        !resample(*source, image.worldToPixelMatrix(), *pixels, grid.pixelToWorldMatrix(), options, deformation))
      return nullptr;

    auto result = std::make_unique<SharedImage>(std::move(pixels));
    result->setMatrix(grid.matrix);
    result->setModality(image.modality());
    // An explicit mask is tied to the old voxel grid and must be resampled with the image; another
    // mask, or none, is passed on as it is. A failure here costs only the mask, not the result.
    if (auto const* explicitMask = dynamic_cast<ExplicitMask const*>(image.mask()))
    {
      std::unique_ptr<ExplicitMask> mask = resampleMask(*explicitMask, image, grid, deformation);
      if (!mask)
        Log::write(Log::Warning, kImageSamplingCategory,
                   "The mask of the image could not be resampled; the result has none");
      result->setMask(std::move(mask));
    }
    else
      result->setMask(image.sharedMask());
    if (!applyDeformation)
      result->setDeformation(image.sharedDeformation());
    return result;
  }

  // `gridOf` is asked once per frame and may answer differently for each. If it gives no grid, or
  // a frame fails, the whole result is dropped and null returned; `set` itself is not changed.
  std::unique_ptr<SharedImageSet>
  resampleSet(SharedImageSet const& set,
              std::function<std::optional<ImageDescriptorWorld>(SharedImage const&)> const& gridOf,
              Options const& options, bool applyDeformation)
  {
    std::unique_ptr<SharedImageSet> result = set.clone(SharedImageSet::CloneWithoutFrames);
    for (int i = 0; i < set.size(); ++i)
    {
      SharedImage const& frame = *set.get(i);
      std::optional<ImageDescriptorWorld> const grid = gridOf(frame);
      if (!grid)
        return nullptr;
      // A copy per frame, so that one label frame does not switch the frames after it to nearest
      // voxel.
      Options frameOptions = options;
      if (holdsLabels(set, frame))
        frameOptions.interpolation = Interpolation::Nearest;
      std::unique_ptr<SharedImage> resampled = resampleImage(frame, *grid, frameOptions, applyDeformation);
      if (!resampled)
        return nullptr;
      result->add(std::shared_ptr<SharedImage>(std::move(resampled)));
      if (set.hasTimestamps())
        result->setTimestamp(set.timestamp(i), i);
    }
    result->setSelection(set.selection());
    return result;
  }

  // Replaces pixels, pose and mask of `target`, which keeps its modality and deformation. It
  // therefore suits results made without applying the deformation; otherwise `target` would still
  // carry one already worked into its pixels.
  void adopt(SharedImage& target, SharedImage& resampled)
  {
    target.assign(resampled.sharedMem());
    target.setMatrix(resampled.matrix());
    target.setMask(resampled.sharedMask());
  }

  bool holdsLabels(SharedImage const& image, DataComponentList const* components)
  {
    return image.modality() == Data::LabelMap || (components && components->get<LabelDataComponent>());
  }

  // One sign is enough: the set's modality, the frame's own modality or a label component of the
  // set.
  bool holdsLabels(SharedImageSet const& set, SharedImage const& frame)
  {
    return set.modality() == Data::LabelMap || holdsLabels(frame, &set.components());
  }
} // namespace Tarvonix::ImageSampling
