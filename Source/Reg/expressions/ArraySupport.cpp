// SPDX-License-Identifier: Apache-2.0
#include "Reg/expressions/ArraySupport.h"

#include "Reg/expressions/ExpressionError.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/data/SharedImage.h"

#include <fmt/format.h>

namespace Tarvonix::ImageMath
{
  // Defaulted outside the class, so the destructor's code is emitted in this source file instead
  // of in each file that uses the class.
  ExpressionError::~ExpressionError() = default;
  MissingCpuCopyError::~MissingCpuCopyError() = default;
} // namespace Tarvonix::ImageMath

namespace Tarvonix::ImageMath::internal
{
  // Picks a permutation, then applies it to offset and size. Offset (5, 6, 7) with size (1, 40,
  // 30) takes order (1, 2, 0) and gives offset (6, 7, 5), size (40, 30, 1) and inverse order (2,
  // 0, 1).
  BlockGeometry makeBlockGeometry(Eigen::Vector3i const& offset, Eigen::Vector3i const& size)
  {
    bool const flatX = size[0] == 1;
    bool const flatY = size[1] == 1;
    bool const flatZ = size[2] == 1;
    Eigen::Vector3i order(0, 1, 2);
    // Cases not listed keep the identity order, because their axes of size 1 are already last:
    // none, z alone, y and z, or all three.
    if (flatY && !flatX && !flatZ)
      order = Eigen::Vector3i(0, 2, 1);
    else if (flatX && !flatY)
      order = Eigen::Vector3i(1, 2, 0); // x alone, or x and z
    else if (flatX && flatY && !flatZ)
      order = Eigen::Vector3i(2, 0, 1);
    BlockGeometry geometry;
    geometry.axisOrder = order;
    for (int k = 0; k < 3; ++k)
    {
      // `order` is a permutation, so the three passes set each entry of the inverse exactly once.
      geometry.inverseAxisOrder[order[k]] = k;
      geometry.offset[k] = offset[order[k]];
      geometry.size[k] = size[order[k]];
    }
    return geometry;
  }

  std::string describeMissingCpuCopy(bool destination, PixelType wanted, int found)
  {
    char const* const role = destination ? "The destination image" : "An image operand";
    if (found < 0)
      return fmt::format("{} has no CPU copy to evaluate the expression with", role);
    // A code that names no pixel type gives an empty optional, which is reported as "unknown"
    // instead of being dereferenced.
    std::optional<PixelType> const foundType = pixelTypeFromCode(found);
    return fmt::format("{} has a CPU copy of {} elements where the expression needs {} elements", role,
                       foundType ? pixelTypeName(*foundType) : std::string_view("unknown"), pixelTypeName(wanted));
  }

  std::string describeLayoutMismatch(int width, int height, int slices, int channels, int destinationWidth,
                                     int destinationHeight, int destinationSlices, int destinationChannels)
  {
    return fmt::format("An image operand of {}x{}x{} pixels with {} channels does not match the destination of "
                       "{}x{}x{} pixels with {} channels",
                       width, height, slices, channels, destinationWidth, destinationHeight, destinationSlices,
                       destinationChannels);
  }

  std::shared_ptr<MemImage> cpuCopyForWriting(SharedImage& image)
  {
    if (std::shared_ptr<MemImage> mem = image.sharedMem())
      return mem;
    // An invalid descriptor and a failed creation both end as a null `fresh`, so one check covers
    // them. Callers skip the image on null.
    ImageDescriptor const descriptor = image.descriptor();
    std::shared_ptr<MemImage> fresh = descriptor.isValid() ? MemImage::create(descriptor) : nullptr;
    if (!fresh)
    {
      Log::write(Log::Warning, "Reg.ImageMath", "Cannot evaluate an expression into an image without pixels");
      return nullptr;
    }
    // Only a device copy that could not be downloaded gets here: the result replaces it.
    Log::write(Log::Warning, "Reg.ImageMath",
               "The image could not be downloaded; the expression is evaluated into a new zero-filled CPU copy");
    // The pointer is read back from the image, so the caller writes into the copy that the image
    // itself now reports.
    image.assign(std::shared_ptr<Image>(fresh));
    return image.sharedMem();
  }
} // namespace Tarvonix::ImageMath::internal
