// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/cl/ClKernel.h"

#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/cl/ClImage.h"

#include "TarvonixCore/Log.h"

namespace Tarvonix
{
  // Binds arguments by index through one raw setter, then enqueues the kernel over a
  // one-dimensional range. Arguments stay bound between launches, so only changed ones need
  // setting again, but each must be set before the first launch. The environment is held by
  // reference and must outlive the kernel.
  ClKernel::ClKernel(ClKernelHandle kernel, ClEnvironment const& environment)
    : m_kernel(std::move(kernel))
    , m_environment(environment)
  {
  }

  void ClKernel::setArgument(unsigned index, ClImage const& image)
  {
    cl_mem const buffer = image.buffer();
    // OpenCL wants the address of the handle and copies the handle from there, so a local variable
    // is enough.
    setRaw(index, sizeof(cl_mem), &buffer);
  }

  void ClKernel::setNullArgument(unsigned index)
  {
    setRaw(index, sizeof(cl_mem), nullptr);
  }

  void ClKernel::setLocalArgument(unsigned index, std::size_t bytes)
  {
    // A null value with a byte count is how OpenCL reserves local memory; the count must be above
    // 0.
    setRaw(index, bytes, nullptr);
  }

  void ClKernel::setRaw(unsigned index, std::size_t size, void const* value)
  {
    ClDetail::check(clSetKernelArg(m_kernel.get(), index, size, value), "clSetKernelArg");
  }

  std::size_t ClKernel::workGroupSize() const
  {
    std::size_t size = 0;
    ClDetail::check(clGetKernelWorkGroupInfo(m_kernel.get(), m_environment.device().id(), CL_KERNEL_WORK_GROUP_SIZE,
                                             sizeof(size), &size, nullptr),
                    "clGetKernelWorkGroupInfo");
    return size;
  }

  std::size_t ClKernel::computeKernelWorkSize(std::size_t items, std::size_t localSize)
  {
    if (localSize == 0)
      return items;
    // For 100 items in groups of 32, (100 + 31) / 32 gives 4 groups and a global size of 128, so
    // the launch covers 28 items beyond those asked for.
    return (items + localSize - 1) / localSize * localSize;
  }

  bool ClKernel::run(std::size_t globalSize, std::size_t localSize) const
  {
    std::size_t const* local = localSize > 0 ? &localSize : nullptr;
    cl_int const result = clEnqueueNDRangeKernel(m_environment.commandQueue().queue(), m_kernel.get(), 1, nullptr,
                                                 &globalSize, local, 0, nullptr, nullptr);
    if (result == CL_SUCCESS)
      return true;
    Log::write(Log::Error, "ClKernel", "Launching a kernel of {} items in groups of {} failed: {}", globalSize,
               localSize, ClDetail::errorName(result));
    return false;
  }
} // namespace Tarvonix
