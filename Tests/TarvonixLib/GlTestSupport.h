// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../TarvonixGL/GLTestFixture.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>

namespace Tarvonix::Testing
{
  /// Makes the main GL context current for a test of the GPU side of images, or reports the context missing.
  using LibGLTest = GL::Testing::GLTest;

  /// A CPU image of random stored values covering the range of the type (floating types: [-1000, 1000]). With
  /// `avoidNormalisedLowest` the lowest value of signed 8- and 16-bit types is left out: signed normalised textures
  /// cannot hold it.
  inline std::unique_ptr<MemImage> randomPixels(ImageDescriptor const& d, unsigned seed, bool avoidNormalisedLowest)
  {
    auto image = MemImage::create(d);
    std::mt19937 random(seed);
    visitPixelType(d.pixelType,
                   [&](auto tag)
                   {
                     using T = typename decltype(tag)::type;
                     T* values = static_cast<T*>(image->data());
                     for (std::size_t i = 0; i < d.numberOfElements(); ++i)
                     {
                       if constexpr (std::is_integral_v<T>)
                       {
                         long long lo = std::numeric_limits<T>::lowest();
                         if (avoidNormalisedLowest && std::is_signed_v<T> && sizeof(T) <= 2)
                           ++lo;
                         std::uniform_int_distribution<long long> dist(lo, std::numeric_limits<T>::max());
                         values[i] = static_cast<T>(dist(random));
                       }
                       else
                       {
                         std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
                         values[i] = static_cast<T>(dist(random));
                       }
                     }
                   });
    return image;
  }

  /// "", "i" or "u": the prefix of GLSL sampler types that read the image's texture.
  inline std::string samplerPrefix(GlImage const& image)
  {
    switch (image.format().kind)
    {
    case GL::TextureFormat::Kind::SignedInteger:
      return "i";
    case GL::TextureFormat::Kind::UnsignedInteger:
      return "u";
    case GL::TextureFormat::Kind::Float:
      break;
    }
    return "";
  }

  /// Definitions for the test shaders: SAMPLER (the image's sampler type) and FETCH(s), which reads channel 0 of the
  /// pixel being rendered as a float.
  inline std::string fetchDefines(GlImage const& image)
  {
    bool const is3D = image.isLayered();
    std::string defines = "#define SAMPLER " + samplerPrefix(image) + (is3D ? "sampler3D\n" : "sampler2D\n");
    defines += is3D ? "#define FETCH(s) float(texelFetch(s, ivec3(ivec2(gl_FragCoord.xy), sliceIndex), 0).r)\n"
                    : "#define FETCH(s) float(texelFetch(s, ivec2(gl_FragCoord.xy), 0).r)\n";
    return defines;
  }
} // namespace Tarvonix::Testing
