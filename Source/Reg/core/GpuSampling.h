// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/image/PixelType.h"

#include <string>

namespace Tarvonix
{
  class GlImage;
  class SharedImage;

  /// What the plugin's shaders need to know to sample an image: its sampler kind and whether it reads as floats.
  namespace GpuSampling
  {
    /// "#define MOVING_3D\n" for a moving image of more than one slice (a 3-D texture), empty otherwise; the
    /// shaders that include "ImageTransformations.glh" declare the moving sampler by it.
    TARVONIX_REG_EXPORT std::string movingImageDefines(SharedImage const& moving);
    /// Whether shaders read the texture with float samplers (normalised integers and floating-point formats),
    /// which the plugin's shaders require; integer formats (int, unsigned int) need integer samplers.
    TARVONIX_REG_EXPORT bool isFloatSampled(GlImage const& image);
    /// The same for the default texture format of a pixel type.
    TARVONIX_REG_EXPORT bool isFloatSampled(PixelType type);
  } // namespace GpuSampling
} // namespace Tarvonix
