// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <CL/cl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace Tarvonix
{
  /// An OpenCL call that failed: the message names the operation and the OpenCL error code.
  class TARVONIX_LIB_EXPORT ClError : public std::runtime_error
  {
  public:
    ClError(std::string_view what, cl_int code);
    cl_int code() const { return m_code; }

  private:
    cl_int m_code;
  };

  namespace ClDetail
  {
    /// Throws ClError naming `what` unless `code` is CL_SUCCESS.
    TARVONIX_LIB_EXPORT void check(cl_int code, std::string_view what);
    /// The symbolic name of an OpenCL error code ("CL_OUT_OF_RESOURCES"), or the number.
    TARVONIX_LIB_EXPORT std::string errorName(cl_int code);

    template <class Handle, cl_int (*Release)(Handle)>
    struct Releaser
    {
      void operator()(Handle handle) const { Release(handle); }
    };
  } // namespace ClDetail

  /// Owning holder of an OpenCL object that releases it with `Release` (clReleaseContext, ...).
  template <class Handle, cl_int (*Release)(Handle)>
  using ClHandle = std::unique_ptr<std::remove_pointer_t<Handle>, ClDetail::Releaser<Handle, Release>>;

  using ClContextHandle = ClHandle<cl_context, clReleaseContext>;
  using ClQueueHandle = ClHandle<cl_command_queue, clReleaseCommandQueue>;
  using ClProgramHandle = ClHandle<cl_program, clReleaseProgram>;
  using ClKernelHandle = ClHandle<cl_kernel, clReleaseKernel>;
  using ClMemHandle = ClHandle<cl_mem, clReleaseMemObject>;
} // namespace Tarvonix
