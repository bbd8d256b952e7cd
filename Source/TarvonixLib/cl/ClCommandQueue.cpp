// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/cl/ClCommandQueue.h"

namespace Tarvonix
{
  // Passes property bits 0, so commands run in issue order and without profiling; a failed
  // creation throws ClError.
  ClCommandQueue::ClCommandQueue(cl_context context, cl_device_id device)
  {
    cl_int error = CL_SUCCESS;
    m_queue.reset(clCreateCommandQueue(context, device, 0, &error));
    ClDetail::check(error, "clCreateCommandQueue");
  }
} // namespace Tarvonix
