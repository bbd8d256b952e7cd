// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ExpressionError.h"
#include "Reg/expressions/ImageMathFwd.h"
#include "Reg/expressions/OperandAddressing.h"

#include "TarvonixLib/ImageMath/ResampleBase.h"
#include "TarvonixLib/ImageMath/ResampleGl.h"

#include <Eigen/Core>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace Tarvonix::ImageMath::internal
{
  /// Nearest-neighbour resampling: the operand, whose voxels lie on the operand grid, seen on the result grid.
  /// The value at a result voxel is the operand's value at the operand voxel nearest to the same world position,
  /// channel c read from channel c; positions beyond the operand grid take its nearest edge voxel.
  ///
  /// The world detour is folded into one matrix per image when the node is made (operand grid world-to-pixel
  /// times result grid pixel-to-world); later pose changes of either image are not seen. The result grids take
  /// the operand grids' pixel types and channel counts. Deformations are kept for the GPU; the CPU samples
  /// through the matrix alone. Only `ResampleTpl<Operand, false>` is built.
  ///
  /// The node reports its operand's device strategy. Its GPU face must therefore sample as the CPU does (the
  /// nearest voxel, clamped to the edge, whatever the operand leaf's filter and wrap mode), so that a resampled
  /// expression has the same values on either device.
  template <class Operand, bool Flag>
  class ResampleTpl : public ExprBaseTpl<ResampleTpl<Operand, Flag>>, public ResampleBase, public ResampleGl
  {
    static_assert(!Flag, "only the plain form of resampling is built");

  public:
    static constexpr bool kHasRuntimeElement = Operand::kHasRuntimeElement;
    static constexpr bool kHasSetLeaf = Operand::kHasSetLeaf;
    static constexpr bool kIsLowered = Operand::kIsLowered;
    using DeformationEntry =
        std::optional<std::pair<std::shared_ptr<Deformation>, std::reference_wrapper<SharedImage>>>;

    /// The same grids (and deformation) for every image of the operand, at least once.
    ResampleTpl(Operand const& operand, ImageDescriptorWorld const& operandGrid, ImageDescriptorWorld const& resultGrid,
                DeformationEntry deformation = std::nullopt)
      : ResampleTpl(operand, Grids(imageCount(operand), operandGrid), Grids(imageCount(operand), resultGrid),
                    deformation ? Deformations(imageCount(operand), deformation->first) : Deformations(),
                    deformation ? DeformationImages(imageCount(operand), deformation->second) : DeformationImages())
    {
    }

    /// One entry per operand image in every list (the deformation lists may be empty).
    ResampleTpl(Operand const& operand, Grids operandGrids, Grids resultGrids, Deformations deformations,
                DeformationImages deformationImages)
      : m_operand(operand)
      , m_resultGrids(std::move(resultGrids))
      , m_operandGrids(std::move(operandGrids))
      , m_deformations(std::move(deformations))
      , m_deformationImages(std::move(deformationImages))
    {
      // Every list is read at entry 0 at least.
      if (m_operandGrids.empty())
        m_operandGrids.emplace_back();
      if (m_resultGrids.empty())
        m_resultGrids.push_back(m_operandGrids.front());
      for (std::size_t i = 0; i < m_resultGrids.size(); ++i)
      {
        ImageDescriptorWorld const& source = m_operandGrids[std::min(i, m_operandGrids.size() - 1)];
        m_voxelMatrices.push_back(source.worldToPixelMatrix() * m_resultGrids[i].pixelToWorldMatrix());
        m_resultGrids[i].descriptor.pixelType = source.descriptor.pixelType;
        m_resultGrids[i].descriptor.channels = source.descriptor.channels;
      }
      ImageDescriptor const& source = m_operandGrids.front().descriptor;
      int const size[4] = {source.width, source.height, source.slices, source.channels};
      for (int k = 0; k < 4; ++k)
        m_sourceSize[k] = std::max(size[k], 0);
      init();
    }

    /// The sampling matrices are computed again from the (already adjusted) grids.
    ResampleTpl(ResampleTpl const& other)
      : ResampleTpl(other.m_operand, other.m_operandGrids, other.m_resultGrids, other.m_deformations,
                    other.m_deformationImages)
    {
    }
    ResampleTpl& operator=(ResampleTpl const&) = delete;

    /// Result grid 0, with the operand grid's pixel type and channel count.
    ImageDescriptor imgDesc() const override { return m_resultGrids.front().descriptor; }
    int numImgs() const override { return 1; }
    DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }

    GlExprInterface& operand() override { return m_operand; }
    GlExprInterface const& operand() const override { return m_operand; }
    Grids const& operandDesc() const override { return m_operandGrids; }
    Grids const& resultDesc() const override { return m_resultGrids; }
    Deformations const& deformations() const override { return m_deformations; }
    DeformationImages const& sharedImagesForDeformation() const override { return m_deformationImages; }

    Operand const& argument() const { return m_operand; }
    /// Per image: result voxel index to continuous operand voxel index.
    std::vector<Eigen::Matrix4d> const& voxelMatrices() const { return m_voxelMatrices; }

    template <class T>
    auto convertToMemImgExpr() const
    {
      auto const operand = m_operand.template convertToMemImgExpr<T>();
      return ResampleTpl<std::remove_cvref_t<decltype(operand)>, Flag>(operand, m_operandGrids, m_resultGrids,
                                                                       m_deformations, m_deformationImages);
    }

    auto convertToSharedImgExpr(std::uint64_t i) const
    {
      auto const operand = m_operand.convertToSharedImgExpr(i);
      return ResampleTpl<std::remove_cvref_t<decltype(operand)>, Flag>(operand, m_operandGrids, m_resultGrids,
                                                                       m_deformations, m_deformationImages);
    }

    /// Channel c of the operand at the operand voxel nearest to the mapped position of result voxel (x, y, z).
    /// Each mapped coordinate is m0 x, plus the y and z terms by fused multiply-adds, plus the translation; it is
    /// rounded half away from zero and clamped to the operand grid (a NaN coordinate reads index 0).
    double eval(std::uint64_t, int x, int y, int z, int c) const
    {
      Eigen::Matrix4d const& m = m_voxelMatrices.front();
      double const p[3] = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
      std::int64_t index[3];
      for (int k = 0; k < 3; ++k)
      {
        double const mapped = std::fma(m(k, 2), p[2], std::fma(m(k, 1), p[1], m(k, 0) * p[0])) + m(k, 3);
        index[k] = nearestVoxel(mapped, m_sourceSize[k]);
      }
      std::uint64_t const element =
          ((static_cast<std::uint64_t>(index[2]) * static_cast<std::uint64_t>(m_sourceSize[1]) +
            static_cast<std::uint64_t>(index[1])) *
               static_cast<std::uint64_t>(m_sourceSize[0]) +
           static_cast<std::uint64_t>(index[0])) *
              static_cast<std::uint64_t>(m_sourceSize[3]) +
          static_cast<std::uint64_t>(c);
      return m_operand.eval(element, static_cast<int>(index[0]), static_cast<int>(index[1]), static_cast<int>(index[2]),
                            c);
    }

    /// Refuses an operand whose data is not laid out as its operand grid says, an operand grid without voxels,
    /// a destination with more channels than the operand, and an operand that is the destination (its voxels
    /// are read at other positions than the one being written, by other threads).
    void checkCpuOperands(CpuGrid const& grid) const
    {
      ImageDescriptor const& source = m_operandGrids.front().descriptor;
      CpuGrid const sourceGrid{source.width, source.height, source.slices, source.channels, grid.destination};
      bool const read = grid.width > 0 && grid.height > 0 && grid.slices > 0 && grid.channels > 0;
      if (read && (source.width <= 0 || source.height <= 0 || source.slices <= 0))
        throw ExpressionError("An operand grid without voxels cannot be resampled");
      if (grid.channels > source.channels)
        throw ExpressionError(
            fmt::format("A resampled operand of {} channels cannot serve {} channels", source.channels, grid.channels));
      if constexpr (isTypedImageLeaf<Operand>)
      {
        if (!m_operand.image())
          throw MissingCpuCopyError(m_operand.cpuCopyError(false));
        if (grid.destination && static_cast<void const*>(m_operand.data()) == grid.destination)
          throw ExpressionError("An image cannot be resampled into itself");
        ImageDescriptor const& d = m_operand.image()->descriptor();
        if (d.width != source.width || d.height != source.height || d.slices != source.slices ||
            d.channels != source.channels)
          throw ExpressionError(fmt::format("A resampled image of {}x{}x{} pixels with {} channels does not lie on "
                                            "its operand grid of {}x{}x{} pixels with {} channels",
                                            d.width, d.height, d.slices, d.channels, source.width, source.height,
                                            source.slices, source.channels));
      }
      else
        m_operand.checkCpuOperands(sourceGrid);
    }

    SharedImage const* firstRuntimeImage() const { return m_operand.firstRuntimeImage(); }
    SharedImageSet const* firstImageSet() const { return m_operand.firstImageSet(); }

  private:
    static std::size_t imageCount(Operand const& operand)
    {
      return static_cast<std::size_t>(std::max(operand.numImgs(), 1));
    }

    // The voxel index nearest to `u` on an axis of `extent` voxels: rounded half away from zero, then clamped
    // to 0 .. extent - 1 in double, so that every input (NaN, infinities, huge values) ends inside the grid.
    // Clamping also to the last voxel of a grid of a single voxel keeps its reads inside the image.
    static std::int64_t nearestVoxel(double u, std::int64_t extent)
    {
      double const r = std::round(u);
      if (!(r > 0.0))
        return 0;
      auto const last = static_cast<double>(std::max<std::int64_t>(extent - 1, 0));
      return r >= last ? static_cast<std::int64_t>(last) : static_cast<std::int64_t>(r);
    }

    Operand m_operand;
    Grids m_resultGrids;
    Grids m_operandGrids;
    Deformations m_deformations;
    DeformationImages m_deformationImages;
    std::vector<Eigen::Matrix4d> m_voxelMatrices;
    // Width, height, slices and channels of operand grid 0, as read per element.
    std::int64_t m_sourceSize[4] = {0, 0, 0, 0};
  };
} // namespace Tarvonix::ImageMath::internal
