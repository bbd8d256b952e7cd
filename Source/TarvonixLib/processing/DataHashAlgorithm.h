// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <cstdint>

namespace Tarvonix
{
  class SharedImageSet;

  /// A 64-bit content hash of an image set, by which the same image can be recognised after it was closed and
  /// read again, under another name or from another file. It covers, frame by frame, the pixel type, the size,
  /// the channel count, the spacing and the pixel bytes; never the pose, the name or anything else that a user
  /// changes without changing the image. Built on `Hashing::murmur64`, so it is the same on every machine and
  /// may be stored.
  class TARVONIX_LIB_EXPORT DataHashAlgorithm
  {
  public:
    static std::uint64_t compute(SharedImageSet const& set);
  };
} // namespace Tarvonix
