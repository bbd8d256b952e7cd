// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/cl/ClQuantization.h"

#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/cl/ClImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Tarvonix
{
  // Reads a float image back to the host, derives one scale from its largest magnitude, rounds the
  // elements to signed bytes and uploads them as a new image. The scale is returned with it, since
  // the original magnitudes cannot be recovered without it. The environment is kept by reference
  // and must outlive this object.
  ClQuantization::ClQuantization(ClEnvironment const& environment)
    : m_environment(environment)
  {
  }

  std::pair<std::unique_ptr<ClImage>, float> ClQuantization::process(ClImage const& image) const
  {
    ImageDescriptor descriptor = image.descriptor();
    if (descriptor.pixelType != PixelType::Float)
      throw std::invalid_argument("ClQuantization: only float images can be quantised");
    // One pass over the elements on the host: the quantiser runs once per image, next to uploads of the same size.
    std::vector<float> values(descriptor.numberOfElements());
    if (!image.download(values.data()))
      throw ClError("Reading the image to quantise", CL_OUT_OF_RESOURCES);
    float maxAbs = 0.0f;
    for (float v : values)
      maxAbs = std::max(maxAbs, std::abs(v));
    // A largest magnitude of 2.54 gives the factor 0.02, so 1.0 is stored as 50 and -2.54 as -127;
    // the fallback of 1 avoids a division by zero.
    float const factor = maxAbs > 0.0f ? maxAbs / 127.0f : 1.0f;
    std::vector<std::int8_t> quantised(values.size());
    std::transform(values.begin(), values.end(), quantised.begin(),
                   [factor](float v)
                   { return static_cast<std::int8_t>(std::clamp(std::lround(v / factor), -127L, 127L)); });
    descriptor.pixelType = PixelType::Byte;
    return {std::make_unique<ClImage>(descriptor, image.type(), image.accessMode(), quantised.data(), m_environment),
            factor};
  }
} // namespace Tarvonix
