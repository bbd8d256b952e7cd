// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include <cstdint>

namespace Tarvonix::GL
{
  /// Memory figures of the GL device and the machine, in KiB (1024 bytes).
  ///
  /// The fields keep this order: callers pick them by position (first: video memory in total,
  /// third: system memory).
  struct MemoryInfo
  {
    /// Video memory the device has in total.
    std::int64_t totalVideoKiB = 0;
    /// Video memory currently free.
    std::int64_t availableVideoKiB = 0;
    /// Physical memory of the machine.
    std::int64_t systemKiB = 0;
    /// Whether the video figures are estimated (see `memoryInfo`) rather than reported by the driver.
    bool estimated = true;

    static std::int64_t toMiB(std::int64_t kib) { return kib / 1024; }
    static std::int64_t toGiB(std::int64_t kib) { return kib / (1024 * 1024); }
  };

  /// Queries the memory of the device behind the current context (needs one).
  ///
  /// The video figures come from GL_NVX_gpu_memory_info or GL_ATI_meminfo when the driver offers
  /// one. Otherwise (software renderers such as llvmpipe, whose "video" memory is system memory,
  /// and drivers without such a query) they are estimated: the total is half the physical
  /// memory and the free part is the smaller of that and the memory the system reports free.
  /// Without a context only the system figure is filled in.
  TARVONIX_GL_EXPORT MemoryInfo memoryInfo();
} // namespace Tarvonix::GL
