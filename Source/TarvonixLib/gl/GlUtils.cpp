// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/gl/GlUtils.h"

#include "TarvonixLib/gl/GlImage.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/TextureFormat.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace Tarvonix::GlUtils
{
  // Converts intensities between the original, stored and normalised scales and runs functions
  // under a GL context. The conversions rest on one factor, derived from element type and texture
  // format, to which the descriptor adds its shift and scale. Descriptor overloads assume the
  // default format of the type, while image overloads use the texture's actual format, so the two
  // can give different results for the same image.
  double storageToNormalizedFactor(PixelType type, GLenum internalFormat)
  {
    if (internalFormat == 0)
      internalFormat = GlImage::defaultInternalFormat(type, 1);
    auto const format = GL::TextureFormat::of(internalFormat);
    // Integer textures keep the integers; GL normalises integer elements only into non-integer formats, by the
    // range of the element type (not of the format).
    if (!format || format->isInteger() || !isIntegerPixelType(type))
      return 1.0;
    // The lambda is instantiated per element type, so the integer branch must be chosen at compile
    // time.
    return visitPixelType(type,
                          [](auto tag) -> double
                          {
                            using T = typename decltype(tag)::type;
                            if constexpr (std::is_integral_v<T>)
                              return 1.0 / static_cast<double>(std::numeric_limits<T>::max());
                            else
                              return 1.0;
                          });
  }

  double storageToNormalizedFactor(GlImage const& image)
  {
    return storageToNormalizedFactor(image.type(), image.internalFormat());
  }

  double normalizedToStorage(ImageDescriptor const& descriptor, double normalized)
  {
    // Cannot undo the clamp at −1: for signed 8-bit elements −1.0 gives −127, not −128.
    return normalized / storageToNormalizedFactor(descriptor.pixelType);
  }

  double storageToNormalized(ImageDescriptor const& descriptor, double stored)
  {
    // A factor of 1 skips the clamp, because float and integer textures may hold values below −1.
    // Signed 8-bit −128 gives −128/127 = −1.008 and is raised to −1.
    double const factor = storageToNormalizedFactor(descriptor.pixelType);
    // Signed normalised values read as at least -1: the lowest value of the type reads like the one above it.
    return factor == 1.0 ? stored : std::max(stored * factor, -1.0);
  }

  double normalizedToOriginal(ImageDescriptor const& descriptor, double normalized)
  {
    return descriptor.storedToOriginal(normalizedToStorage(descriptor, normalized));
  }

  double originalToNormalized(ImageDescriptor const& descriptor, double original)
  {
    return storageToNormalized(descriptor, descriptor.originalToStored(original));
  }

  double normalizedToStorage(GlImage const& image, double normalized)
  {
    return normalized / storageToNormalizedFactor(image);
  }

  double normalizedToOriginal(GlImage const& image, double normalized)
  {
    return image.descriptor().storedToOriginal(normalizedToStorage(image, normalized));
  }

  std::pair<double, double> shiftScaleOriginalToNormalized(ImageDescriptor const& descriptor)
  {
    // The shift is added before scaling, so only the scale takes the factor. With shift 1024,
    // scale 1 and unsigned 16-bit elements, original 0 becomes 1024/65535, about 0.0156. The pair
    // is purely linear and leaves out the clamp at −1.
    return {descriptor.shift, descriptor.scale * storageToNormalizedFactor(descriptor.pixelType)};
  }

  std::pair<double, double> shiftScaleOriginalToNormalized(GlImage const& image)
  {
    return {image.descriptor().shift, image.descriptor().scale * storageToNormalizedFactor(image)};
  }

  bool withOpenGL(std::function<void()> const& function)
  {
    // A context that is already current is kept, so the function sees the caller's GL state.
    if (GL::ContextManager::hasCurrentContext())
    {
      function();
      return true;
    }
    return GL::ContextManager::get().runWithOpenGL(function);
  }
} // namespace Tarvonix::GlUtils
