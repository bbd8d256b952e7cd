// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/image/ImageDescriptor.h"

#include <cmath>

namespace Tarvonix
{
  // Derives counts, physical extent, comparisons and coordinate matrices from a descriptor's plain
  // fields. Nothing is cached, so a changed field shows in the next result. The matrices depend on
  // size and spacing alone; the world conversions chain them with the placement matrix and invert
  // anew at each call.
  ImageDescriptor::ImageDescriptor(PixelType type, int w, int h, int s, int c)
    : pixelType(type)
    , width(w)
    , height(h)
    , slices(s)
    , channels(c)
  {
  }

  int ImageDescriptor::dimension() const
  {
    if (slices > 1)
      return 3;
    return height > 1 ? 2 : 1;
  }

  std::size_t ImageDescriptor::numberOfPixels() const
  {
    // Without this check a negative size would wrap to a huge count in the casts below;
    // numberOfElements and byteSize inherit the zero.
    if (!isValid())
      return 0;
    // Widening each factor first keeps the product out of int: 2048 * 2048 * 1024 gives
    // 4294967296.
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(slices);
  }

  Eigen::Vector3d ImageDescriptor::extent() const
  {
    return size().cast<double>().cwiseProduct(spacing);
  }

  bool ImageDescriptor::isValid() const
  {
    return width > 0 && height > 0 && slices > 0 && channels > 0;
  }

  void ImageDescriptor::setSpacing(Eigen::Vector3d const& spacingMm, bool metric)
  {
    spacing = spacingMm;
    isMetric = metric;
  }

  bool ImageDescriptor::isApprox(ImageDescriptor const& other, unsigned flags) const
  {
    if ((flags & CompareSize) && size() != other.size())
      return false;
    if ((flags & CompareSpacing) && (spacing - other.spacing).cwiseAbs().maxCoeff() > 1e-6)
      return false;
    if ((flags & CompareMetric) && isMetric != other.isMetric)
      return false;
    if ((flags & ComparePixelType) && pixelType != other.pixelType)
      return false;
    if ((flags & CompareChannels) && channels != other.channels)
      return false;
    if ((flags & CompareShiftScale) && (shift != other.shift || scale != other.scale))
      return false;
    return true;
  }

  bool ImageDescriptor::operator==(ImageDescriptor const& other) const
  {
    // Spacing must match exactly here: 1 and 1.0000001 differ, though isApprox accepts them.
    return pixelType == other.pixelType && size() == other.size() && channels == other.channels &&
           spacing == other.spacing && isMetric == other.isMetric && shift == other.shift && scale == other.scale;
  }

  Eigen::Matrix4d ImageDescriptor::pixelToImageMatrix() const
  {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    for (int i = 0; i < 3; ++i)
    {
      m(i, i) = spacing[i];
      // Places voxel 0: 4 voxels of 2 mm start at (0.5 - 2) * 2 = -3, and voxel 3 lands at 3 * 2 -
      // 3 = 3.
      m(i, 3) = (0.5 - 0.5 * size()[i]) * spacing[i];
    }
    return m;
  }

  Eigen::Matrix4d ImageDescriptor::imageToPixelMatrix() const
  {
    // Needs a non-zero spacing on each axis, else the matrix is singular.
    return pixelToImageMatrix().inverse();
  }

  Eigen::Matrix4d ImageDescriptor::textureToImageMatrix() const
  {
    Eigen::Vector3d const e = extent();
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    for (int i = 0; i < 3; ++i)
    {
      m(i, i) = e[i];
      // Texture 0 is the outer edge, not a voxel centre: an 8 mm extent runs from -4 to 4.
      m(i, 3) = -0.5 * e[i];
    }
    return m;
  }

  Eigen::Vector3d ImageDescriptorWorld::pixelToWorld(Eigen::Vector3d const& pixel) const
  {
    return (pixelToWorldMatrix() * pixel.homogeneous()).hnormalized();
  }

  Eigen::Vector3d ImageDescriptorWorld::worldToPixel(Eigen::Vector3d const& world) const
  {
    return (worldToPixelMatrix() * world.homogeneous()).hnormalized();
  }
} // namespace Tarvonix
