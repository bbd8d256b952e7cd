// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/UsableCpus.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include <sched.h>

namespace Tarvonix::Threading
{
  std::size_t usableCpuCount()
  {
    // The mask is sized for the machine's CPUs, doubled until the kernel takes it (machines of more than 1024).
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2)
    {
      std::size_t const size = CPU_ALLOC_SIZE(cpus);
      std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> const mask(CPU_ALLOC(cpus), [](cpu_set_t* set) { CPU_FREE(set); });
      if (!mask)
        break;
      CPU_ZERO_S(size, mask.get());
      if (sched_getaffinity(0, size, mask.get()) == 0)
        return std::max(1, CPU_COUNT_S(size, mask.get()));
      if (errno != EINVAL)
        break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
  }
} // namespace Tarvonix::Threading
