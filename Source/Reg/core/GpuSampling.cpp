// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/GpuSampling.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/data/SharedImage.h"

namespace Tarvonix::GpuSampling
{
  // Derives shader settings from an image: its slice count picks the moving sampler's define, and
  // its texture format kind or pixel type decides between float and integer samplers.
  std::string movingImageDefines(SharedImage const& moving)
  {
    return moving.descriptor().slices > 1 ? "#define MOVING_3D\n" : "";
  }

  bool isFloatSampled(GlImage const& image)
  {
    return image.format().kind == GL::TextureFormat::Kind::Float;
  }

  bool isFloatSampled(PixelType type)
  {
    return type != PixelType::Int && type != PixelType::UnsignedInt;
  }
} // namespace Tarvonix::GpuSampling
