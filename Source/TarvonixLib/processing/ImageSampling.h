// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/ImageDescriptor.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

namespace Tarvonix
{
  class DataComponentList;
  class Deformation;
  class MemImage;
  class SharedImage;
  class SharedImageSet;

  /// Resampling of CPU images onto other grids: the engine behind the resampling and baking algorithms.
  ///
  /// Sampling works on stored values in continuous pixel coordinates (voxel centres at integer positions).
  /// A position inside the image's physical box (within half a voxel of the outermost centres) is
  /// interpolated with positions clamped to the outermost centres, so border voxels reach the edge of the
  /// box. Outside the box, `Wrap::Edge` continues the border voxels and `Wrap::Border` gives fixed values.
  namespace ImageSampling
  {
    enum class Interpolation
    {
      Linear,  ///< trilinear (bilinear for one slice)
      Nearest, ///< the voxel whose centre is closest; values are copied unchanged
    };

    enum class Wrap
    {
      Edge,   ///< outside the box the nearest border voxel's value, as GL_CLAMP_TO_EDGE
      Border, ///< outside the box the border values, as GL_CLAMP_TO_BORDER
    };

    struct Options
    {
      Interpolation interpolation = Interpolation::Linear;
      Wrap wrap = Wrap::Border;
      /// Stored value outside the box with `Wrap::Border`: channel 0 and the other channels.
      double borderValue = 0.0;
      double borderValueOtherChannels = 0.0;
      /// The border values are values in the image's own units rather than stored ones: each image stores the
      /// nearest it can of them through its shift and scale, so that an image with an intensity scaling gets the
      /// same border as one without.
      bool borderInOriginalValues = false;
      /// Zero marks "no data" (e.g. the border around an ultrasound fan): a position whose nearest voxel is 0
      /// gives 0, and linear interpolation averages only the non-zero neighbours, so neither side bleeds into
      /// the other. Applies to each channel separately.
      bool keepZeroValues = false;
    };

    /// The elements of light work worth one more thread of a parallel loop. A light element is what a voxel of
    /// `resample` costs: a trilinear sample of a float volume and its store, some 40 ns of one core of a 2 GHz
    /// machine, so that a thread's share is a few milliseconds of work.
    inline constexpr long long kElementsPerThread = 1 << 17;

    /// The threads for a parallel loop over `elements` of light work: one per `kElementsPerThread`, at least one and
    /// at most the loops' own count (`omp_get_max_threads`). A loop ends only once every thread of its team has run
    /// its share, and on cores that other processes share a thread the scheduler parks holds the others for its
    /// whole time slice: a slice or a coarse level, over in a fraction of a millisecond, runs on one thread or few.
    TARVONIX_LIB_EXPORT int loopThreads(long long elements);
    /// The threads for a loop over `elements` that each cost `lightElementsEach` light elements: a loop's weight, as
    /// Bench/TarvonixLoopCostBench.cpp measures it on one thread against `resample`.
    TARVONIX_LIB_EXPORT int loopThreads(long long elements, double lightElementsEach);

    /// Converts a value to the element type T: integer types round half away from zero and saturate at the
    /// type's range (NaN gives 0); floating types convert directly.
    template <typename T>
    T toStored(double value)
    {
      if constexpr (std::is_integral_v<T>)
      {
        if (std::isnan(value))
          return T(0);
        double const low = static_cast<double>(std::numeric_limits<T>::lowest());
        double const high = static_cast<double>(std::numeric_limits<T>::max());
        return static_cast<T>(std::clamp(std::round(value), low, high));
      }
      else if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(value);
      else
        return T(static_cast<float>(value));
    }

    /// Fills `target`: the value at target pixel p is `source` sampled at worldToSourcePixel · w', where
    /// w = targetPixelToWorld · p and w' = w + d(w) with the deformation, or w' = w without one. Both images
    /// have the same element type and channel count; false (logged) otherwise. Parallel over rows.
    TARVONIX_LIB_EXPORT bool resample(MemImage const& source, Eigen::Matrix4d const& worldToSourcePixel,
                                      MemImage& target, Eigen::Matrix4d const& targetPixelToWorld,
                                      Options const& options, Deformation const* deformation = nullptr);

    /// `image` resampled onto `grid` (size, spacing and metric flag of its descriptor; its pose): a new image
    /// with the element type, channels, shift and scale of `image`, the grid's pose and the image's modality.
    /// An `ExplicitMask` is resampled with it (nearest voxel, outside 0); any other mask is shared. With
    /// `applyDeformation` the image's deformation is sampled through (the result shows what the deformed
    /// image shows, and has no deformation); otherwise the result shares the deformation. Null (logged) when
    /// the image has no pixels or the grid is empty.
    TARVONIX_LIB_EXPORT std::unique_ptr<SharedImage> resampleImage(SharedImage const& image,
                                                                   ImageDescriptorWorld const& grid,
                                                                   Options const& options, bool applyDeformation);

    /// Every frame of `set` resampled (as `resampleImage`) onto the grid `gridOf` gives for it, in a new set with the
    /// set's name, modality, components, timestamps and selection; frames holding labels take the nearest voxel
    /// whatever `options` say. Null when `gridOf` gives no grid for a frame or a frame fails.
    TARVONIX_LIB_EXPORT std::unique_ptr<SharedImageSet>
    resampleSet(SharedImageSet const& set,
                std::function<std::optional<ImageDescriptorWorld>(SharedImage const&)> const& gridOf,
                Options const& options, bool applyDeformation);

    /// Makes `target` show what `resampled` shows: it takes over the pixels (shared, not copied), the pose and
    /// the mask; its deformation stays.
    TARVONIX_LIB_EXPORT void adopt(SharedImage& target, SharedImage& resampled);

    /// Whether values are labels, which are never interpolated: the image's modality is LabelMap, or the
    /// components hold a `LabelDataComponent`.
    TARVONIX_LIB_EXPORT bool holdsLabels(SharedImage const& image, DataComponentList const* components);
    /// The same for a frame of a set: also true when the set's modality is LabelMap.
    TARVONIX_LIB_EXPORT bool holdsLabels(SharedImageSet const& set, SharedImage const& frame);
  } // namespace ImageSampling
} // namespace Tarvonix
