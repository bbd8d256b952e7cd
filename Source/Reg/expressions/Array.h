// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ArraySupport.h"
#include "Reg/expressions/ElementRules.h"
#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ExpressionError.h"
#include "Reg/expressions/ImageMathFwd.h"
#include "Reg/expressions/LaneEvaluation.h"
#include "Reg/expressions/RunEvaluation.h"

#include "TarvonixLib/ImageMath/ArrayBase.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Tarvonix::ImageMath
{
  /// Image leaf: the operand through which image data enters an expression, and the destination of every
  /// assignment. It wraps, without owning it, one host image (`SharedImage`, or `SharedImage const` for a
  /// read-only operand), an image set (`SharedImageSet`) or a typed CPU image (`TypedImage<E>`, the lowered form).
  ///
  /// `Element` is `void` when the element type is decided at evaluation by the image's CPU copy, or a declared
  /// element type. With `IsBlock` the leaf is a view of a box of an image (see `block`).
  ///
  /// Settings (raw-values flag, filter, wrap mode, border colour) travel with every copy; the GLSL name does not,
  /// and the data pointer and device strategy are taken again from the image by every copy. The image must
  /// outlive the leaf and every copy of it.
  ///
  /// `=` evaluates an expression into the image (the leaf itself is never reassigned): into one host image GPU
  /// first, then on the CPU by the pixel type of its CPU copy; into every selected image of a set, at once or as
  /// thread-pool tasks; into a typed image by the CPU loop. A leaf may be an operand of what is assigned to it.
  template <class ImageT, class ElementT, bool IsBlock>
  class Array : public ExprBaseTpl<Array<ImageT, ElementT, IsBlock>>,
                public internal::ArrayBase,
                public internal::ArrayGl<Array<ImageT, ElementT, IsBlock>>
  {
    using Kind = internal::LeafKind<ImageT>;
    using GlFace = internal::ArrayGl<Array>;
    static_assert(Kind::valid, "leaves wrap SharedImage, SharedImageSet or TypedImage<E>");
    static_assert(!Kind::set || !IsBlock, "image sets have no block views");

    template <class, class, bool>
    friend class Array;

    static constexpr bool kAssignable = !Kind::readOnly && !IsBlock;

  public:
    using Image = ImageT;
    using Element = ElementT;
    static constexpr bool kIsBlock = IsBlock;
    static constexpr bool kHasRuntimeElement = !Kind::typed && std::is_void_v<ElementT>;
    static constexpr bool kHasSetLeaf = Kind::set;
    static constexpr bool kIsLowered = Kind::typed;
    /// Whole typed images are read at the running index alone (see `LaneEvaluation.h`).
    static constexpr bool kLaneEvaluable = Kind::typed && !IsBlock;
    /// They read runs of voxels at the element indices of the run (see `RunEvaluation.h`).
    static constexpr bool kRunEvaluable = Kind::typed && !IsBlock;
    using DataPointer = std::conditional_t<Kind::typed, std::conditional_t<Kind::readOnly, ElementT const*, ElementT*>,
                                           std::conditional_t<Kind::readOnly, void const*, void*>>;

    /// A leaf over a whole image, image set or typed image.
    explicit Array(ImageT& image, bool useStoredValues = false, MagFilter magFilter = MagFilter::Nearest,
                   Wrap wrap = Wrap::ClampToEdge,
                   BorderColor const& borderColor = BorderColor::Zero()) requires(!IsBlock)
      : GlFace(useStoredValues, magFilter, wrap, borderColor)
      , m_image(&image)
    {
      refresh();
    }

    /// A new leaf on the same image: GLSL name "uninitialized", settings and block copied, data pointer and
    /// device strategy taken again from the image.
    Array(Array const& other)
      : ExprBaseTpl<Array>(other)
      , internal::ArrayBase(other)
      , GlFace(other)
      , m_image(other.m_image)
      , m_block(other.m_block)
      , m_layout(other.m_layout)
    {
      refresh();
    }

    /// Evaluates `other` (an expression of the same kind, such as another image) into this leaf's image.
    Array& operator=(Array const& other) requires kAssignable { return evaluate(other); }
    Array& operator=(Array const& other) requires(!kAssignable) = delete;

    /// Evaluates `expression` into this leaf's image (or images).
    template <class X>
    Array& operator=(ExprBaseTpl<X> const& expression) requires kAssignable
    {
      return evaluate(expression.derived());
    }

    /// The image's descriptor (a set: its focused image's, a default one for an empty set); a block view reports
    /// its block size as width, height and slices.
    ImageDescriptor imgDesc() const override
    {
      ImageDescriptor d;
      if constexpr (Kind::set)
      {
        if (auto const focus = m_image->getShared(-1))
          d = focus->descriptor();
      }
      else if constexpr (Kind::typed)
      {
        if (m_image)
          d = m_image->descriptor();
      }
      else
        d = m_image->descriptor();
      if constexpr (IsBlock)
      {
        d.width = m_block.size[0];
        d.height = m_block.size[1];
        d.slices = m_block.size[2];
      }
      return d;
    }

    /// 1, or the number of images of a set, selected or not.
    int numImgs() const override
    {
      if constexpr (Kind::set)
        return m_image->size();
      else
        return 1;
    }

    DeviceStrategy deviceStrategy() const override { return m_strategy; }

    ImageT* image() const { return m_image; }
    DataPointer data() const { return m_data; }

    /// The view of the box at `offset` (first voxel) with `size` voxels per axis. Axes of size 1 are moved behind
    /// the others, so a one-voxel slab of any orientation is seen as a 2-D image. Offset and size are not checked:
    /// reads outside the image follow the wrap mode.
    Array<SharedImage, void, true> block(Eigen::Vector3i const& offset, Eigen::Vector3i const& size) const
        requires(Kind::shared && !Kind::readOnly && std::is_void_v<ElementT> && !IsBlock)
    {
      return Array<SharedImage, void, true>(*m_image, this->useStoredValues(), this->magFilter(), this->wrap(),
                                            this->borderColor(), internal::makeBlockGeometry(offset, size));
    }

    internal::BlockGeometry const& blockGeometry() const requires IsBlock { return m_block; }

    /// The same kind of leaf, with this leaf's settings (and block), over another image.
    template <class NewImage, class NewElement>
    Array<NewImage, NewElement, IsBlock> cloneLeaf(NewImage& image) const
    {
      if constexpr (IsBlock)
        return Array<NewImage, NewElement, true>(image, this->useStoredValues(), this->magFilter(), this->wrap(),
                                                 this->borderColor(), m_block);
      else
        return Array<NewImage, NewElement, false>(image, this->useStoredValues(), this->magFilter(), this->wrap(),
                                                  this->borderColor());
    }

    /// The leaf over the image's CPU copy seen as `TypedImage<T>` (or as the declared element type): settings and
    /// block kept, GLSL name "uninitialized", strategy 0. When the image has no CPU copy of that type the typed
    /// leaf has no image, which its evaluation refuses (`checkCpuOperands`).
    template <class T>
    auto convertToMemImgExpr() const requires Kind::shared
    {
      using E = std::conditional_t<std::is_void_v<ElementT>, T, ElementT>;
      using Typed = std::conditional_t<Kind::readOnly, TypedImage<E> const, TypedImage<E>>;
      auto const mem = m_image->sharedMem();
      Typed* const typed = dynamic_cast<Typed*>(mem.get());
      int const found = mem ? static_cast<int>(mem->descriptor().pixelType) : -1;
      return Array<Typed, E, IsBlock>(typed, this->useStoredValues(), this->magFilter(), this->wrap(),
                                      this->borderColor(), m_block, found);
    }

    /// The leaf for position `i` of a set assignment: a set leaf becomes a leaf over image i of its set (its only
    /// image when it holds one); an image leaf stays on its own image.
    auto convertToSharedImgExpr(std::uint64_t i) const requires(Kind::shared || Kind::set)
    {
      if constexpr (Kind::set)
      {
        std::uint64_t const n = static_cast<std::uint64_t>(std::max(m_image->size(), 0));
        std::uint64_t const k = n == 1 ? 0 : i;
        if (k >= n)
          throw ExpressionError(fmt::format("An image set of {} images has no image {}", n, i));
        return cloneLeaf<SharedImage, ElementT>(*m_image->get(static_cast<int>(k)));
      }
      else
        return cloneLeaf<ImageT, ElementT>(*m_image);
    }

    /// Value at one element: the stored element (a block view: the element its view voxel shows) as a double,
    /// mapped by the image's shift and scale unless the leaf uses stored values.
    double eval(std::uint64_t index, int x, int y, int z, int c) const requires Kind::typed
    {
      if constexpr (IsBlock)
        return evalBlock(x, y, z, c);
      else
      {
        double const stored = internal::elementToDouble(m_data[index]);
        return m_layout.readsStored ? stored : stored / m_layout.scale - m_layout.shift;
      }
    }

    /// The values of elements `index` to `index + N - 1`, each read as `eval` reads it.
    template <int N>
    void evalLanes(std::uint64_t index, internal::LaneChannels, double* out) const requires(Kind::typed && !IsBlock)
    {
      auto const* const elements = m_data + index;
      if (m_layout.readsStored)
      {
#pragma GCC unroll 16
        for (int l = 0; l < N; ++l)
          out[l] = internal::elementToDouble(elements[l]);
      }
      else
      {
        double const scale = m_layout.scale;
        double const shift = m_layout.shift;
#pragma GCC unroll 16
        for (int l = 0; l < N; ++l)
          out[l] = internal::elementToDouble(elements[l]) / scale - shift;
      }
    }

    /// The values of the run's elements (see `VoxelRun`), each read as `eval` reads it.
    void evalRun(internal::VoxelRun const& run, double* out) const requires(Kind::typed && !IsBlock)
    {
      auto const stride = static_cast<std::size_t>(run.stride);
      for (int c = 0; c < run.channels; ++c)
      {
        auto const* const elements = m_data + run.elementIndex(0, c);
        double* const plane = out + static_cast<std::size_t>(c) * static_cast<std::size_t>(run.count);
        if (stride == 1)
        {
#pragma omp simd
          for (int v = 0; v < run.count; ++v)
            plane[v] = internal::elementToDouble(elements[v]);
        }
        else
          for (int v = 0; v < run.count; ++v)
            plane[v] = internal::elementToDouble(elements[static_cast<std::size_t>(v) * stride]);
        if (!m_layout.readsStored)
        {
          double const scale = m_layout.scale;
          double const shift = m_layout.shift;
#pragma omp simd
          for (int v = 0; v < run.count; ++v)
            plane[v] = plane[v] / scale - shift;
        }
      }
    }

    /// Refuses a leaf without a typed image, a whole-image leaf of another layout than the destination (it is
    /// read at the destination's element index), a block view with too few channels and a block view of the
    /// destination itself.
    void checkCpuOperands(internal::CpuGrid const& grid) const requires Kind::typed
    {
      if (!m_image)
        throw MissingCpuCopyError(cpuCopyError(false));
      if constexpr (IsBlock)
      {
        // A block reads voxels of other slices, which other threads write meanwhile.
        if (grid.destination && static_cast<void const*>(m_data) == grid.destination)
          throw ExpressionError("A block view of the destination image cannot be read while it is written");
        bool const empty = m_layout.width <= 0 || m_layout.height <= 0 || m_layout.slices <= 0;
        if (empty && grid.width > 0 && grid.height > 0 && grid.slices > 0 && grid.channels > 0)
          throw ExpressionError("A block view of an image without pixels cannot be read");
        if (grid.channels > m_layout.channels)
          throw ExpressionError(fmt::format("A block view of an image with {} channels cannot serve {} channels",
                                            m_layout.channels, grid.channels));
      }
      else if (m_layout.width != grid.width || m_layout.height != grid.height || m_layout.slices != grid.slices ||
               m_layout.channels != grid.channels)
        throw ExpressionError(internal::describeLayoutMismatch(m_layout.width, m_layout.height, m_layout.slices,
                                                               m_layout.channels, grid.width, grid.height, grid.slices,
                                                               grid.channels));
    }

    /// Why a typed leaf has no image (see `convertToMemImgExpr`).
    std::string cpuCopyError(bool destination) const requires Kind::typed
    {
      return internal::describeMissingCpuCopy(destination, Utils::pixelTypeId<ElementT>(), m_layout.cpuCopyPixelType);
    }

    SharedImage const* firstRuntimeImage() const
    {
      if constexpr (kHasRuntimeElement && Kind::shared)
        return m_image;
      else
        return nullptr;
    }

    SharedImageSet const* firstImageSet() const
    {
      if constexpr (Kind::set)
        return m_image;
      else
        return nullptr;
    }

    /// The host image the GPU reads: that of an image leaf; none for sets and typed images.
    SharedImage const* sharedImage() const
    {
      if constexpr (Kind::shared)
        return m_image;
      else
        return nullptr;
    }

  private:
    using BlockField = std::conditional_t<IsBlock, internal::BlockGeometry, internal::NoBlock>;
    using LayoutField = std::conditional_t<Kind::typed, internal::TypedLayout, internal::NoLayout>;

    // Leaves made by `block`, `cloneLeaf` of a block view and the lowering.
    Array(ImageT& image, bool useStoredValues, MagFilter magFilter, Wrap wrap, BorderColor const& borderColor,
          BlockField const& block) requires(!Kind::typed)
      : GlFace(useStoredValues, magFilter, wrap, borderColor)
      , m_image(&image)
      , m_block(block)
    {
      refresh();
    }
    Array(ImageT* image, bool useStoredValues, MagFilter magFilter, Wrap wrap, BorderColor const& borderColor,
          BlockField const& block, int cpuCopyPixelType) requires Kind::typed
      : GlFace(useStoredValues, magFilter, wrap, borderColor),
        m_image(image),
        m_block(block)
    {
      m_layout.cpuCopyPixelType = cpuCopyPixelType;
      refresh();
    }

    template <class X>
    Array& evaluate(X const& expression)
    {
      if constexpr (Kind::typed)
        internal::assignTyped(*this, expression);
      else if constexpr (Kind::set)
        internal::assignToImageSet(*this, expression);
      else
        internal::assignToSharedImage(*this, expression);
      return *this;
    }

    // Takes the data pointer, the typed layout and the device strategy from the image as it is now.
    void refresh()
    {
      if constexpr (Kind::typed)
      {
        m_strategy = DeviceStrategy::CpuOnly;
        m_data = m_image ? m_image->pointer() : nullptr;
        if (m_image)
        {
          ImageDescriptor const& d = m_image->descriptor();
          m_layout.width = d.width;
          m_layout.height = d.height;
          m_layout.slices = d.slices;
          m_layout.channels = d.channels;
          m_layout.shift = d.shift;
          m_layout.scale = d.scale;
          m_layout.readsStored = this->useStoredValues() || internal::isIdentityMapping(d.shift, d.scale);
        }
      }
      else if constexpr (Kind::set)
      {
        auto const focus = m_image->getShared(-1);
        m_strategy = leafDeviceStrategy(focus ? focus->descriptor() : ImageDescriptor{});
      }
      else
      {
        m_strategy = leafDeviceStrategy(m_image->descriptor());
        if constexpr (!std::is_void_v<ElementT> && !IsBlock)
        {
          // A leaf with a declared element type points at its CPU copy's elements when the copy has that type.
          using Typed = std::conditional_t<Kind::readOnly, TypedImage<ElementT> const, TypedImage<ElementT>>;
          auto* const typed = dynamic_cast<Typed*>(m_image->mem());
          m_data = typed ? typed->pointer() : nullptr;
        }
      }
    }

    double evalBlock(int x, int y, int z, int c) const requires(Kind::typed&& IsBlock)
    {
      std::int64_t const view[3] = {x, y, z};
      std::int64_t const extent[3] = {m_layout.width, m_layout.height, m_layout.slices};
      std::int64_t coordinate[3];
      for (int a = 0; a < 3; ++a)
      {
        int const k = m_block.inverseAxisOrder[a];
        coordinate[a] = view[k] + m_block.offset[k];
      }
      if (this->wrap() == Wrap::ClampToBorder)
        for (int a = 0; a < 3; ++a)
          if (coordinate[a] < 0 || coordinate[a] >= extent[a])
            return c < 4 ? static_cast<double>(this->borderColor()[c]) : 0.0;
      for (int a = 0; a < 3; ++a)
        coordinate[a] = std::clamp<std::int64_t>(coordinate[a], 0, extent[a] - 1);
      auto const index = static_cast<std::uint64_t>(
          ((coordinate[2] * extent[1] + coordinate[1]) * extent[0] + coordinate[0]) * m_layout.channels + c);
      double const stored = internal::elementToDouble(m_data[index]);
      return m_layout.readsStored ? stored : stored / m_layout.scale - m_layout.shift;
    }

    ImageT* m_image;
    [[no_unique_address]] BlockField m_block{};
    DataPointer m_data = nullptr;
    [[no_unique_address]] LayoutField m_layout{};
    DeviceStrategy m_strategy = DeviceStrategy::CpuOnly;
  };

  /// An image leaf with the declared element type E over `image`.
  template <class E>
  Array<SharedImage, E, false> makeArray(SharedImage& image, bool useStoredValues = false,
                                         MagFilter magFilter = MagFilter::Nearest, Wrap wrap = Wrap::ClampToEdge,
                                         BorderColor const& borderColor = BorderColor::Zero())
  {
    return Array<SharedImage, E, false>(image, useStoredValues, magFilter, wrap, borderColor);
  }
} // namespace Tarvonix::ImageMath
