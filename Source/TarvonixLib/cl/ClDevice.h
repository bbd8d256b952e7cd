// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <CL/cl.h>

#include <cstddef>
#include <string>

namespace Tarvonix
{
  /// An OpenCL device and the properties that callers size their work by. Root devices need no release, so
  /// this is a plain copyable view of the device id.
  class TARVONIX_LIB_EXPORT ClDevice
  {
  public:
    explicit ClDevice(cl_device_id id)
      : m_id(id)
    {
    }

    cl_device_id id() const { return m_id; }
    std::string name() const;
    int maxComputeUnits() const;
    /// Largest work-group size the device accepts for any kernel.
    std::size_t maxWorkGroupSize() const;
    /// The compute capability of a CUDA device; OpenCL devices here are never CUDA devices, so this is a fixed
    /// text that says so.
    std::string cudaComputeCapability() const { return "n/a (not a CUDA device)"; }

  private:
    cl_device_id m_id;
  };
} // namespace Tarvonix
