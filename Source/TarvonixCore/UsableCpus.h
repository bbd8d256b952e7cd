// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include <cstddef>

namespace Tarvonix::Threading
{
  /// The number of CPUs this process may run on: those of its affinity mask (`taskset`, a container's cpuset), not
  /// the machine's. Thread pools size themselves by it, since threads beyond it only wait for one another. At
  /// least 1; the machine's count where the mask cannot be read.
  TARVONIX_CORE_EXPORT std::size_t usableCpuCount();
} // namespace Tarvonix::Threading
