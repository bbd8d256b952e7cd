// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/MemoryInfo.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/OpenGL.h"

#include <unistd.h>

#include <algorithm>
#include <array>

namespace Tarvonix::GL
{
  namespace
  {
    // Enumerators of the vendor queries; glcorearb.h does not carry vendor extensions.
    constexpr GLenum g_nvxDedicatedVideoMemory = 0x9047;
    constexpr GLenum g_nvxCurrentAvailableVideoMemory = 0x9049;
    constexpr GLenum g_atiTextureFreeMemory = 0x87FC;

    // Needs a current context. Names are read one by one by index, because core profiles no longer
    // offer the single extension string, and compared whole, so a longer name sharing the prefix
    // does not match.
    bool hasExtension(char const* name)
    {
      GLint count = 0;
      glGetIntegerv(GL_NUM_EXTENSIONS, &count);
      for (GLint i = 0; i < count; ++i)
      {
        auto const* e = reinterpret_cast<char const*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
        if (e && std::string_view(e) == name)
          return true;
      }
      return false;
    }

    std::int64_t pagesToKiB(long pages)
    {
      auto const pageSize = sysconf(_SC_PAGESIZE);
      // `sysconf` returns -1 when it cannot answer; that becomes 0 instead of a negative size.
      if (pages <= 0 || pageSize <= 0)
        return 0;
      // Widened before multiplying, so a 32-bit `long` cannot overflow: 1000 pages of 4096 bytes
      // give 4000 KiB.
      return static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(pageSize) / 1024;
    }
  } // namespace

  MemoryInfo memoryInfo()
  {
    MemoryInfo info;
    info.systemKiB = pagesToKiB(sysconf(_SC_PHYS_PAGES));
    auto const freeSystemKiB = pagesToKiB(sysconf(_SC_AVPHYS_PAGES));
    // The GL queries below need a context; without one the video figures stay 0 and `estimated`
    // stays true.
    if (!ContextManager::hasCurrentContext())
      return info;
    if (hasExtension("GL_NVX_gpu_memory_info"))
    {
      GLint total = 0;
      GLint available = 0;
      glGetIntegerv(g_nvxDedicatedVideoMemory, &total);
      glGetIntegerv(g_nvxCurrentAvailableVideoMemory, &available);
      info.totalVideoKiB = total;
      info.availableVideoKiB = available;
      info.estimated = false;
      return info;
    }
    if (hasExtension("GL_ATI_meminfo"))
    {
      // Free texture memory of the pool; ATI reports no total, so the free figure stands in.
      std::array<GLint, 4> values{};
      // The query writes four integers, so the array must hold four although only the first is
      // used.
      glGetIntegerv(g_atiTextureFreeMemory, values.data());
      info.totalVideoKiB = values[0];
      info.availableVideoKiB = values[0];
      info.estimated = false;
      return info;
    }
    info.totalVideoKiB = info.systemKiB / 2;
    // With 16 GiB installed and 6 GiB free, the total is 8 GiB and the available part 6 GiB.
    info.availableVideoKiB = std::min(info.totalVideoKiB, freeSystemKiB);
    return info;
  }
} // namespace Tarvonix::GL
