// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/cl/ClHandle.h"

namespace Tarvonix
{
  /// An in-order command queue on one device; released with the object.
  class TARVONIX_LIB_EXPORT ClCommandQueue
  {
  public:
    /// Throws ClError when the queue cannot be created.
    ClCommandQueue(cl_context context, cl_device_id device);

    cl_command_queue queue() const { return m_queue.get(); }
    /// Waits until every command issued so far has completed; returns the OpenCL result of clFinish.
    cl_int finish() const { return clFinish(m_queue.get()); }

  private:
    ClQueueHandle m_queue;
  };
} // namespace Tarvonix
