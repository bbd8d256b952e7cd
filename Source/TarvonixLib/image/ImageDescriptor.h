// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/image/PixelType.h"

#include <Eigen/Dense>

namespace Tarvonix
{
  /// Size, element type and physical layout of an image.
  ///
  /// Elements are stored interleaved: channel fastest, then x, then y, then slice:
  /// index = ((z * height + y) * width + x) * channels + c.
  ///
  /// Intensities are stored with a shift and a scale: stored = (value + shift) * scale, so
  /// value = stored / scale - shift. Spacing is in millimetres; `isMetric` tells whether the spacing
  /// is a real physical size (false for images whose spacing is unknown and defaulted to 1).
  struct TARVONIX_LIB_EXPORT ImageDescriptor
  {
    PixelType pixelType = PixelType::UnsignedByte;
    int width = 0;
    int height = 0;
    int slices = 0;
    int channels = 1;
    Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
    bool isMetric = false;
    double shift = 0.0;
    double scale = 1.0;

    /// Bits of `isApprox`: which fields must agree.
    enum CompareFlags : unsigned
    {
      CompareSize = 0x01,       ///< width, height, slices
      CompareSpacing = 0x02,    ///< spacing within 1e-6 mm
      CompareMetric = 0x04,     ///< the spacing flag
      ComparePixelType = 0x10,  ///< element type
      CompareChannels = 0x20,   ///< channel count
      CompareShiftScale = 0x40, ///< intensity shift and scale
      CompareAll = 0xFF,
    };

    ImageDescriptor() = default;
    ImageDescriptor(PixelType type, int width, int height, int slices = 1, int channels = 1);

    /// 3 with more than one slice, else 2 with more than one row, else 1.
    int dimension() const;
    Eigen::Vector3i size() const { return {width, height, slices}; }
    std::size_t numberOfPixels() const;
    /// Elements of all pixels and channels.
    std::size_t numberOfElements() const { return numberOfPixels() * static_cast<std::size_t>(channels); }
    std::size_t byteSize() const { return numberOfElements() * pixelTypeSize(pixelType); }
    /// Physical size in millimetres: size times spacing.
    Eigen::Vector3d extent() const;
    bool isValid() const;

    void setSpacing(Eigen::Vector3d const& spacingMm, bool metric);

    double storedToOriginal(double stored) const { return stored / scale - shift; }
    double originalToStored(double value) const { return (value + shift) * scale; }

    bool isApprox(ImageDescriptor const& other, unsigned flags = CompareAll) const;
    bool operator==(ImageDescriptor const& other) const;

    /// Pixel indices to image coordinates: millimetres with the origin at the image centre; the
    /// centre of voxel i along an axis of n voxels lies at (i + 0.5 - n/2) * spacing.
    Eigen::Matrix4d pixelToImageMatrix() const;
    Eigen::Matrix4d imageToPixelMatrix() const;
    /// Texture coordinates ([0,1] over the image, voxel i centred at (i + 0.5)/n) to image coordinates.
    Eigen::Matrix4d textureToImageMatrix() const;
  };

  /// A descriptor placed in the world: `matrix` maps world coordinates to image coordinates.
  struct TARVONIX_LIB_EXPORT ImageDescriptorWorld
  {
    ImageDescriptor descriptor;
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();

    Eigen::Matrix4d matrixToWorld() const { return matrix.inverse(); }
    Eigen::Matrix4d pixelToWorldMatrix() const { return matrixToWorld() * descriptor.pixelToImageMatrix(); }
    Eigen::Matrix4d worldToPixelMatrix() const { return descriptor.imageToPixelMatrix() * matrix; }
    Eigen::Matrix4d textureToWorldMatrix() const { return matrixToWorld() * descriptor.textureToImageMatrix(); }
    Eigen::Matrix4d worldToTextureMatrix() const { return textureToWorldMatrix().inverse(); }
    Eigen::Vector3d pixelToWorld(Eigen::Vector3d const& pixel) const;
    Eigen::Vector3d worldToPixel(Eigen::Vector3d const& world) const;
  };
} // namespace Tarvonix
