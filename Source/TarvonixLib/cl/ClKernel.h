// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/cl/ClHandle.h"

#include <cstddef>
#include <type_traits>

namespace Tarvonix
{
  class ClEnvironment;
  class ClImage;

  /// A kernel of a built ClProgram with its arguments, run in one dimension on its environment's queue.
  class TARVONIX_LIB_EXPORT ClKernel
  {
  public:
    ClKernel(ClKernelHandle kernel, ClEnvironment const& environment);
    ClKernel(ClKernel const&) = delete;
    ClKernel& operator=(ClKernel const&) = delete;

    ClEnvironment const& environment() const { return m_environment; }
    cl_kernel kernel() const { return m_kernel.get(); }

    /// Sets a buffer argument; throws ClError when the kernel refuses it (as do the other setters).
    void setArgument(unsigned index, ClImage const& image);
    /// Sets a plain value argument (int, float, cl_int3, ...).
    template <class T>
    requires std::is_trivially_copyable_v<T>
    void setArgument(unsigned index, T const& value) { setRaw(index, sizeof(T), &value); }
    /// Passes a null buffer for an argument that the kernel does not read in this configuration.
    void setNullArgument(unsigned index);
    /// Reserves `bytes` of local memory for a __local argument.
    void setLocalArgument(unsigned index, std::size_t bytes);

    /// The largest work-group size this kernel can be launched with on its device.
    std::size_t workGroupSize() const;
    /// The global size for `items` work items in groups of `localSize`: rounded up to a multiple of it.
    static std::size_t computeKernelWorkSize(std::size_t items, std::size_t localSize);

    /// Enqueues the kernel over `globalSize` items in groups of `localSize` (0 lets the runtime choose); false
    /// with the OpenCL error logged when the launch is refused. Does not wait for completion.
    [[nodiscard]] bool run(std::size_t globalSize, std::size_t localSize) const;

  private:
    void setRaw(unsigned index, std::size_t size, void const* value);

    ClKernelHandle m_kernel;
    ClEnvironment const& m_environment;
  };
} // namespace Tarvonix
