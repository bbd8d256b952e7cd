// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/image/MemImage.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace Tarvonix
{
  class SharedImage;

  /// The CPU pixels of the images a CPU measure compares, as its kernels read them.
  ///
  /// The kernels are instantiated for the types of `PixelTypeSet::cpuKernels()` only: each further type would add a
  /// kernel per pairing of fixed and moving type to the build. An image of another type the measures take (32-bit
  /// integers, double) is read through a float copy of its stored values, under the same shift and scale, made once
  /// per revision of its pixels: a registration converts each image once, not at every evaluation. Float keeps a
  /// double's value to 7 digits and an integer's exactly up to 2^24, which no measure's sums resolve more finely; a
  /// double image with finite values beyond the float range has no such copy.
  class TARVONIX_REG_EXPORT KernelPixels
  {
  public:
    /// `image`'s CPU pixels when the kernels read their type or the measures do not take it, else its float copy (kept until another image or a
    /// newer revision needs the slot). Null for a null image or one without pixels, and (with the reason in
    /// `failure`, naming the image `name`) for one whose finite values reach beyond the float range.
    MemImage const* of(SharedImage* image, std::string const& name, std::string& failure);
    /// A float image of the stored values of `pixels`, with its shift, scale and geometry; null, with the largest
    /// magnitude in `beyondFloat`, when a finite value lies beyond the float range.
    static std::unique_ptr<MemImage> floatCopy(MemImage const& pixels, double& beyondFloat);
    /// Keeps no copy: an image set anew may sit at the address of one before, at its revision.
    void forget() { m_copies = {}; }

  private:
    struct Copy
    {
      SharedImage const* image = nullptr;
      MemImage const* source = nullptr;
      std::uint64_t revision = 0;
      std::unique_ptr<MemImage> pixels;
    };
    std::array<Copy, 2> m_copies; ///< one for each image of the pair
    std::size_t m_nextSlot = 0;
  };
} // namespace Tarvonix
