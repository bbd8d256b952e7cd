// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/cl/ClEnvironment.h"

#include "TarvonixCore/Log.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    // Picks a device, builds a context and queue on it, and shares one such environment across the
    // process. A request first looks at the testing switch, then takes a lock and creates the
    // environment if none exists yet; a creation that throws leaves the pointer empty, so the next
    // request tries again. The switch is atomic because it is read outside that lock.
    std::atomic<bool> g_unavailableForTesting{false};

    /// The first GPU of any platform, else the first device of any kind.
    cl_device_id chooseDevice()
    {
      cl_uint platformCount = 0;
      cl_int const listed = clGetPlatformIDs(0, nullptr, &platformCount);
      if (listed != CL_SUCCESS || platformCount == 0)
        throw std::runtime_error("no OpenCL platform is installed (" + ClDetail::errorName(listed) + ")");
      std::vector<cl_platform_id> platforms(platformCount);
      ClDetail::check(clGetPlatformIDs(platformCount, platforms.data(), nullptr), "clGetPlatformIDs");
      // The type is the outer loop, so a GPU on the last platform wins over a CPU on the first.
      for (cl_device_type type : {cl_device_type(CL_DEVICE_TYPE_GPU), cl_device_type(CL_DEVICE_TYPE_ALL)})
      {
        for (cl_platform_id platform : platforms)
        {
          cl_device_id device = nullptr;
          cl_uint count = 0;
          if (clGetDeviceIDs(platform, type, 1, &device, &count) == CL_SUCCESS && count > 0)
            return device;
        }
      }
      throw std::runtime_error("no OpenCL device is available on the installed platforms");
    }
  } // namespace

  ClEnvironment::ClEnvironment(cl_device_id device)
    : m_device(device)
  {
    cl_int error = CL_SUCCESS;
    m_context.reset(clCreateContext(nullptr, 1, &device, nullptr, nullptr, &error));
    ClDetail::check(error, "clCreateContext");
    // The queue needs the finished context, so it is made last; as the last member it is also
    // destroyed before the context.
    m_queue = std::make_unique<ClCommandQueue>(m_context.get(), device);
  }

  ClEnvironment::~ClEnvironment()
  {
    // Objects still queued must not outlive the context they were issued on.
    if (m_queue)
      m_queue->finish();
  }

  ClEnvironment& ClEnvironment::defaultEnvironment()
  {
    static std::mutex mutex;
    static std::unique_ptr<ClEnvironment> environment;
    // Tested before the stored environment, so the switch works even after one was created;
    // references handed out earlier stay valid.
    if (g_unavailableForTesting.load())
      throw std::runtime_error("OpenCL is switched off for testing");
    std::lock_guard const lock(mutex);
    if (!environment)
      environment = std::make_unique<ClEnvironment>(chooseDevice());
    return *environment;
  }

  void ClEnvironment::setUnavailableForTesting(bool unavailable)
  {
    g_unavailableForTesting.store(unavailable);
  }

  bool ClEnvironment::clCheck(ClEnvironment const& environment, std::source_location where)
  {
    // Blocks until the queue is drained, so each check costs a full synchronisation with the
    // device.
    cl_int const result = environment.commandQueue().finish();
    if (result == CL_SUCCESS)
      return true;
    Log::write(Log::Error, "ClEnvironment", "OpenCL error {} before {}:{}", ClDetail::errorName(result),
               where.file_name(), where.line());
    return false;
  }
} // namespace Tarvonix
