// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/expressions/ExprBaseTpl.h"
#include "Reg/expressions/ImageMathFwd.h"
#include "Reg/expressions/RunEvaluation.h"

#include "TarvonixLib/ImageMath/CoordinatesGl.h"
#include "TarvonixLib/ImageMath/CoordinatesImpl.h"
#include "TarvonixLib/ImageMath/ExprInterface.h"
#include "TarvonixLib/data/SharedImage.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace Tarvonix::ImageMath
{
  /// Operand without pixel data: at every voxel, channel k is the voxel's position along axis k in the frame of
  /// its `CoordinateType` (channels above 2 read 1, the homogeneous coordinate). `Img` only tags the node for
  /// the lowering: `SharedImage const` for the form that expressions are built with, `TypedImage<T> const` for
  /// the lowered forms, which give the same values.
  template <class Img>
  class Coordinates : public ExprBaseTpl<Coordinates<Img>>,
                      public internal::CoordinatesImpl,
                      public internal::ExprInterface,
                      public internal::CoordinatesGl
  {
  public:
    static constexpr bool kHasRuntimeElement = false;
    static constexpr bool kHasSetLeaf = false;
    /// The typed forms are the lowered ones; the untyped form is lowered before a CPU evaluation like an image.
    static constexpr bool kIsLowered = !std::is_same_v<Img, SharedImage const>;
    static constexpr bool kRunEvaluable = true;

    Coordinates(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> matrices,
                std::vector<Eigen::Matrix4d> secondMatrices, Eigen::Vector4d const& vector, bool linearForm,
                CoordinateType type)
      : internal::CoordinatesImpl(std::move(descriptors), std::move(matrices), std::move(secondMatrices), vector,
                                  linearForm, type)
    {
    }
    Coordinates(Coordinates const&) = default;
    Coordinates& operator=(Coordinates const&) = delete;

    /// Descriptor 0: the grid whose voxels the coordinates describe.
    ImageDescriptor imgDesc() const override { return descriptors().front(); }
    int numImgs() const override { return static_cast<int>(descriptors().size()); }
    DeviceStrategy deviceStrategy() const override { return DeviceStrategy::GpuIfDestinationOnGpu; }

    template <class T>
    Coordinates<TypedImage<T> const> convertToMemImgExpr() const
    {
      return Coordinates<TypedImage<T> const>(descriptors(), matrices(), secondMatrices(), vector(), linearForm(),
                                              type());
    }

    /// The coordinates of image i: entry i of every list (the last entry for lists that are shorter).
    Coordinates convertToSharedImgExpr(std::uint64_t i) const
    {
      auto const pick = [i](auto const& list)
      {
        using List = std::remove_cvref_t<decltype(list)>;
        if (list.empty())
          return List();
        return List{list[static_cast<std::size_t>(std::min<std::uint64_t>(i, list.size() - 1))]};
      };
      return Coordinates(pick(descriptors()), pick(matrices()), pick(secondMatrices()), vector(), linearForm(), type());
    }

    double eval(std::uint64_t, int x, int y, int z, int c) const { return value(c, x, y, z); }
    void evalRun(internal::VoxelRun const& run, double* out) const
    {
      rowValues(run.x, run.y, run.z, run.count, run.channels, out);
    }
    void checkCpuOperands(internal::CpuGrid const&) const {}
    SharedImage const* firstRuntimeImage() const { return nullptr; }
    SharedImageSet const* firstImageSet() const { return nullptr; }
  };

  /// The coordinates of the voxels of `image` in the frame of `type`: three channels (x, y, z) on the image's
  /// grid, world positions through the image's pose.
  inline Coordinates<SharedImage const> makeCoordinates(SharedImage const& image, CoordinateType type)
  {
    ImageDescriptor descriptor = image.descriptor();
    descriptor.channels = 3;
    descriptor.pixelType = PixelType::Float;
    descriptor.shift = 0.0;
    descriptor.scale = 1.0;
    return Coordinates<SharedImage const>({descriptor}, {image.matrixToWorld()}, {image.matrix()},
                                          Eigen::Vector4d::Zero(), false, type);
  }
} // namespace Tarvonix::ImageMath
