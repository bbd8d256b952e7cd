// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/Data.h"
#include "TarvonixLib/image/ImageDescriptor.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

namespace Tarvonix
{
  class SharedImage;

  /// Levels of an image at halved resolutions, for coarse-to-fine methods. Level 0 is the full resolution; each
  /// further level halves the axes of the one before (`nextLevelSize` has the rule), and levels stop before the
  /// largest axis would fall below kMinimumSize voxels.
  ///
  /// Geometry: every level covers the same box in the world with the same pose (`matrix()` of the base image):
  /// an axis of n voxels of spacing s becomes ceil(n / 2) voxels of spacing n · s / ceil(n / 2). Since image
  /// coordinates are centred on the image, a texture coordinate means the same world point on every level.
  ///
  /// Values: a coarser level samples the finer one at its voxel centres, linearly (the average of two voxels per
  /// halved axis when the size is even), or at the nearest voxel in nearest mode (label maps); optionally after a
  /// Gaussian smoothing. `propagateUp` goes the other way, linearly. Values are not rescaled: a displacement field in
  /// millimetres keeps its millimetres on every level. Any channel count works; levels keep the base's element type,
  /// shift and scale, and its modality.
  ///
  /// Masked mode: the base image's mask (`SharedImage::mask()`) restricts the pyramid. Halving then averages only
  /// voxels inside the mask (a coarse voxel with none inside gets 0), and `propagateUp` interpolates only from
  /// coarse voxels inside their level's mask and writes 0 at the voxels of the finer level outside its mask. Each
  /// level's mask is the base mask taken down the pyramid (a coarse voxel is inside when a finer voxel its linear
  /// sample reaches is). The smoothing of `smooth` does not look at the mask. Without a mask on the base image, masked
  /// mode changes nothing.
  ///
  /// Levels live on the GPU (level images are `SharedImage`s whose current copy is a `GlImage`; their CPU copy is
  /// made when asked for), and all members need a current GL context. Images of more than 4 channels, which no
  /// texture holds, are resampled on the CPU in the same way and their levels are CPU images. Not thread-safe.
  class TARVONIX_LIB_EXPORT ImagePyramid
  {
  public:
    /// No level is made whose largest axis would fall below this many voxels (unless the base is already smaller).
    static constexpr int kMinimumSize = 8;

    /// A pyramid of `image` (not yet any level; see `createLevels`).
    /// `smooth`: before a level is halved it is smoothed with a Gaussian of σ = 1 voxel (kernel 5); otherwise the
    /// linear sampling alone averages.
    /// `nearest`: levels take the nearest voxel instead of interpolating (label maps); `propagateUp` too.
    /// `shareFinestLevel`: level 0 is `image` itself, so `propagateUp(1)` writes into it; otherwise level 0 is a
    /// copy of its pixels and pose on the GPU.
    ImagePyramid(std::shared_ptr<SharedImage> image, bool smooth, bool nearest, bool shareFinestLevel);
    ~ImagePyramid();
    ImagePyramid(ImagePyramid const&) = delete;
    ImagePyramid& operator=(ImagePyramid const&) = delete;

    /// Switches masked mode (see the class comment); it takes effect with the next `createLevels`, which makes the
    /// mask levels.
    void setMasked(bool masked);
    bool isMasked() const { return m_masked; }

    /// Makes levels 0 to count − 1, or fewer when the minimum size is reached first (see `levelSizes`); replaces
    /// any levels made before. Returns the number of levels made: 0 (logged) for a null image, an image without
    /// pixels or channels, or a count below 1.
    int createLevels(int count);
    int numberOfLevels() const { return static_cast<int>(m_levels.size()); }

    /// Level `index` (0 = full resolution); null for an index out of range.
    SharedImage* level(int index) const;
    std::shared_ptr<SharedImage> sharedLevel(int index) const;

    /// Resamples level `index` onto level index − 1 (the next finer one), replacing its pixels; values keep their
    /// units. In masked mode only coarse voxels inside the mask contribute and voxels outside the finer
    /// level's mask become 0. The finer level is marked changed on the
    /// GPU. False (logged) when index is not in 1 .. numberOfLevels() − 1.
    bool propagateUp(int index);

    /// The size of the level after one of `size`, none when the largest axis of `size` is below 2 · kMinimumSize
    /// (its half would be below the minimum). An axis of n voxels becomes ceil(n / 2) when n ≥ kMinimumSize and
    /// keeps n otherwise, so thin axes (and the one slice of a 2-D image) are not halved away.
    /// Level counts by the largest axis: 8 to 15 voxels 1 level, 16 to 31 voxels 2, 32 to 63 voxels 3, 64 voxels 4.
    static std::optional<Eigen::Vector3i> nextLevelSize(Eigen::Vector3i const& size);
    /// Sizes of up to `count` levels of an image of `size`, level 0 first.
    static std::vector<Eigen::Vector3i> levelSizes(Eigen::Vector3i const& size, int count);

  private:
    struct Resources;

    bool makeLevel(int index);
    /// An empty level image of the descriptor at the base's pose: a GPU image, or a CPU one for many channels.
    std::shared_ptr<SharedImage> newLevelImage(ImageDescriptor const& descriptor, Data::Modality modality) const;
    /// The image smoothed before halving (original values, float).
    std::unique_ptr<SharedImage> smoothedCopy(SharedImage const& image) const;
    /// target := source sampled at target's voxel centres, weighted by the source mask and cut by the target mask
    /// when given; `makeMask`: the result is 1 where the sampled value is positive.
    bool sample(SharedImage const& source, SharedImage& target, SharedImage const* sourceMask,
                SharedImage const* targetMask, bool makeMask);

    std::shared_ptr<SharedImage> m_image;
    bool m_smooth = false;
    bool m_nearest = false;
    bool m_shareFinestLevel = true;
    bool m_masked = false;
    bool m_onGpu = true; ///< false for images of more than 4 channels
    std::vector<std::shared_ptr<SharedImage>> m_levels;
    std::vector<std::shared_ptr<SharedImage>> m_masks; ///< per level in masked mode: 1 inside, 0 outside
    std::unique_ptr<Resources> m_resources;
  };
} // namespace Tarvonix
