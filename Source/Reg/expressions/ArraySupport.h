// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/ImageMath/ArrayGlBase.h"
#include "TarvonixLib/image/PixelType.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <type_traits>

namespace Tarvonix
{
  class MemImage;
  class SharedImage;
  class SharedImageSet;
  template <typename T>
  class TypedImage;
} // namespace Tarvonix

namespace Tarvonix::ImageMath::internal
{
  /// Which kind of image a leaf wraps.
  template <class Image>
  struct LeafKind
  {
    static constexpr bool valid = false;
  };
  template <>
  struct LeafKind<SharedImage>
  {
    static constexpr bool valid = true, shared = true, set = false, typed = false, readOnly = false;
  };
  template <>
  struct LeafKind<SharedImage const>
  {
    static constexpr bool valid = true, shared = true, set = false, typed = false, readOnly = true;
  };
  template <>
  struct LeafKind<SharedImageSet>
  {
    static constexpr bool valid = true, shared = false, set = true, typed = false, readOnly = false;
  };
  template <class E>
  struct LeafKind<TypedImage<E>>
  {
    static constexpr bool valid = true, shared = false, set = false, typed = true, readOnly = false;
    using Element = E;
  };
  template <class E>
  struct LeafKind<TypedImage<E> const>
  {
    static constexpr bool valid = true, shared = false, set = false, typed = true, readOnly = true;
    using Element = E;
  };

  /// Where a block view lies in its image, in the view's axis order: view axis k runs along image axis
  /// `axisOrder[k]`, image axis a is shown by view axis `inverseAxisOrder[a]`.
  struct BlockGeometry
  {
    Eigen::Vector3i offset = Eigen::Vector3i::Zero();
    Eigen::Vector3i size = Eigen::Vector3i::Zero();
    Eigen::Vector3i axisOrder = Eigen::Vector3i(0, 1, 2);
    Eigen::Vector3i inverseAxisOrder = Eigen::Vector3i(0, 1, 2);
  };
  struct NoBlock
  {
  };

  /// What a leaf over a typed CPU image reads per element: the image's layout and intensity mapping, taken when
  /// the leaf is made. `cpuCopyPixelType` tells, for a leaf whose lowering found no typed image, what it found
  /// instead (-1: no CPU copy at all).
  struct TypedLayout
  {
    int width = 0;
    int height = 0;
    int slices = 0;
    int channels = 0;
    double shift = 0.0;
    double scale = 1.0;
    int cpuCopyPixelType = -1;
    /// Whether a read is the stored element itself: the leaf uses stored values, or the mapping is the identity
    /// (scale 1, shift +0), for which stored / scale - shift gives the stored element exactly.
    bool readsStored = false;
  };
  struct NoLayout
  {
  };

  /// Block geometry of `Array::block`: axes of size 1 go behind the others, so a slab of one voxel in any
  /// orientation becomes a view with one slice whose width and height are the slab's two extents.
  TARVONIX_REG_EXPORT BlockGeometry makeBlockGeometry(Eigen::Vector3i const& offset, Eigen::Vector3i const& size);

  /// Message for a leaf that has no typed CPU image of element type `wanted` (`found` as in `TypedLayout`).
  TARVONIX_REG_EXPORT std::string describeMissingCpuCopy(bool destination, PixelType wanted, int found);

  /// Message for an image operand whose layout differs from the destination's.
  TARVONIX_REG_EXPORT std::string describeLayoutMismatch(int width, int height, int slices, int channels,
                                                         int destinationWidth, int destinationHeight,
                                                         int destinationSlices, int destinationChannels);

  /// The CPU copy of an image that an expression is evaluated into: the current one, downloaded first when only
  /// the device copy is current, or a new zero-filled one when the download fails (logged). Null, logged, for an
  /// image without pixels.
  TARVONIX_REG_EXPORT std::shared_ptr<MemImage> cpuCopyForWriting(SharedImage& image);

  /// GPU face of image leaves: the host's leaf face over the image that `Leaf::sharedImage()` names.
  template <class Leaf>
  class ArrayGl : public ArrayGlBase
  {
  protected:
    ArrayGl(bool useStoredValues, MagFilter magFilter, Wrap wrap, BorderColor const& borderColor)
      : ArrayGlBase(useStoredValues, magFilter, wrap, borderColor)
    {
    }
    ArrayGl(ArrayGl const&) = default;

    SharedImage const* gpuImage() const override { return static_cast<Leaf const&>(*this).sharedImage(); }

    SharedImage* gpuDestination() override
    {
      if constexpr (std::is_same_v<typename Leaf::Image, SharedImage> && !Leaf::kIsBlock)
        return static_cast<Leaf&>(*this).image();
      else
        return nullptr;
    }

    bool blockPlacement(Eigen::Vector3i& offset, Eigen::Vector3i& inverseAxisOrder) const override
    {
      if constexpr (Leaf::kIsBlock)
      {
        BlockGeometry const& block = static_cast<Leaf const&>(*this).blockGeometry();
        offset = block.offset;
        inverseAxisOrder = block.inverseAxisOrder;
        return true;
      }
      else
        return false;
    }
  };
} // namespace Tarvonix::ImageMath::internal
