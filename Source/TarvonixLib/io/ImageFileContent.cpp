// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/io/ImageFileContent.h"

#include "TarvonixLib/data/Pose.h"

#include <fmt/format.h>

#include <cmath>
#include <new>
#include <stdexcept>

namespace Tarvonix
{
  // Converts between an image's pose matrix and the index-to-world map that image files state,
  // checks whether content can be written, and allocates pixel memory. descriptorWorld and
  // indexToWorld dereference the image, so it must be set before they are called.
  ImageDescriptorWorld ImageFileContent::descriptorWorld() const
  {
    return ImageDescriptorWorld{image->descriptor(), matrix};
  }

  Eigen::Matrix4d ImageFileContent::indexToWorld() const
  {
    return descriptorWorld().pixelToWorldMatrix();
  }

  Eigen::Matrix4d ImageFileContent::matrixFromIndexToWorld(ImageDescriptor const& descriptor,
                                                           Eigen::Matrix4d const& indexToWorld)
  {
    // The product maps image to world coordinates and its inverse world to image. The map must be
    // invertible, which is not checked here.
    return (indexToWorld * descriptor.imageToPixelMatrix()).inverse();
  }

  std::string ImageFileContent::writeDefect() const
  {
    // Has to come first, since the spacing check below dereferences the image.
    if (!image || !image->descriptor().isValid())
      return "no image to write";
    if (!matrix.allFinite() || Pose::withExactAffineRow(matrix).row(3) != Eigen::RowVector4d(0, 0, 0, 1))
      return "the pose matrix is not a finite affine map";
    // A rotation has determinant 1 and a mirrored one -1, so the absolute value lets both pass.
    if (std::abs(matrix.topLeftCorner<3, 3>().determinant()) < 1e-12)
      return "the pose matrix is singular";
    if (!image->spacing().allFinite() || image->spacing().minCoeff() <= 0.0)
      return "the spacing is not positive";
    return {};
  }

  std::unique_ptr<MemImage> ImageFileContent::allocate(ImageDescriptor const& descriptor)
  {
    try
    {
      return MemImage::create(descriptor);
    }
    catch (std::bad_alloc const&)
    {
      // A header may promise far more data than memory holds; that is bad input, not a crash.
      return nullptr;
    }
    catch (std::length_error const&)
    {
      return nullptr;
    }
  }

  ImageFileReadResult ImageFileReadResult::failure(std::filesystem::path const& file, std::string_view defect)
  {
    ImageFileReadResult result;
    result.error = fmt::format("{}: {}", file.string(), defect);
    return result;
  }
} // namespace Tarvonix
