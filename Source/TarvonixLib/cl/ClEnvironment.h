// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/cl/ClCommandQueue.h"
#include "TarvonixLib/cl/ClDevice.h"
#include "TarvonixLib/cl/ClHandle.h"

#include <memory>
#include <source_location>

namespace Tarvonix
{
  /// An OpenCL context on one device with its command queue: what programs, kernels and buffers are made on.
  ///
  /// The process shares one default environment, created on first use on the first device of the first
  /// platform that has one (GPUs preferred over other devices). Its creation is retried on every request
  /// until it succeeds, so a failure (no platform, no device) is reported each time with its reason.
  class TARVONIX_LIB_EXPORT ClEnvironment
  {
  public:
    /// Creates an environment on the device; throws ClError when the context or queue cannot be made.
    explicit ClEnvironment(cl_device_id device);
    ClEnvironment(ClEnvironment const&) = delete;
    ClEnvironment& operator=(ClEnvironment const&) = delete;
    ~ClEnvironment();

    /// The process's default environment; throws std::runtime_error with the reason when there is no usable
    /// device (or while `setUnavailableForTesting(true)` is in force).
    static ClEnvironment& defaultEnvironment();
    /// Makes `defaultEnvironment` fail as if the machine had no OpenCL device, so that tests can check the
    /// callers' handling of that case. Off by default.
    static void setUnavailableForTesting(bool unavailable);

    /// Whether the queue has completed everything without an error; logs an error naming the caller's source
    /// location otherwise.
    [[nodiscard]] static bool clCheck(ClEnvironment const& environment,
                                      std::source_location where = std::source_location::current());

    cl_context context() const { return m_context.get(); }
    ClDevice const& device() const { return m_device; }
    ClCommandQueue const& commandQueue() const { return *m_queue; }

  private:
    ClDevice m_device;
    ClContextHandle m_context;
    std::unique_ptr<ClCommandQueue> m_queue;
  };
} // namespace Tarvonix
