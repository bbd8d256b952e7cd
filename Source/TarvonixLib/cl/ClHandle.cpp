// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/cl/ClHandle.h"

#include <fmt/format.h>

namespace Tarvonix
{
  // Turns OpenCL result codes into exceptions and readable text. A call's code goes to the check
  // function, which returns on CL_SUCCESS and otherwise throws a ClError; the error's constructor
  // builds its message from the operation and the code's name, and keeps the raw code for callers
  // that branch on it.
  ClError::ClError(std::string_view what, cl_int code)
    : std::runtime_error(fmt::format("{} failed with {}", what, ClDetail::errorName(code)))
    , m_code(code)
  {
  }

  namespace ClDetail
  {
    void check(cl_int code, std::string_view what)
    {
      // Code -5 from clCreateBuffer, for example, gives the message "clCreateBuffer failed with
      // CL_OUT_OF_RESOURCES".
      if (code != CL_SUCCESS)
        throw ClError(what, code);
    }

    std::string errorName(cl_int code)
    {
      // Codes without a case of their own keep their number: -34 becomes "OpenCL error -34".
      switch (code)
      {
      case CL_DEVICE_NOT_FOUND:
        return "CL_DEVICE_NOT_FOUND";
      case CL_DEVICE_NOT_AVAILABLE:
        return "CL_DEVICE_NOT_AVAILABLE";
      case CL_MEM_OBJECT_ALLOCATION_FAILURE:
        return "CL_MEM_OBJECT_ALLOCATION_FAILURE";
      case CL_OUT_OF_RESOURCES:
        return "CL_OUT_OF_RESOURCES";
      case CL_OUT_OF_HOST_MEMORY:
        return "CL_OUT_OF_HOST_MEMORY";
      case CL_BUILD_PROGRAM_FAILURE:
        return "CL_BUILD_PROGRAM_FAILURE";
      case CL_INVALID_VALUE:
        return "CL_INVALID_VALUE";
      case CL_INVALID_PLATFORM:
        return "CL_INVALID_PLATFORM";
      case CL_INVALID_MEM_OBJECT:
        return "CL_INVALID_MEM_OBJECT";
      case CL_INVALID_BUILD_OPTIONS:
        return "CL_INVALID_BUILD_OPTIONS";
      case CL_INVALID_KERNEL_NAME:
        return "CL_INVALID_KERNEL_NAME";
      case CL_INVALID_ARG_INDEX:
        return "CL_INVALID_ARG_INDEX";
      case CL_INVALID_ARG_VALUE:
        return "CL_INVALID_ARG_VALUE";
      case CL_INVALID_ARG_SIZE:
        return "CL_INVALID_ARG_SIZE";
      case CL_INVALID_KERNEL_ARGS:
        return "CL_INVALID_KERNEL_ARGS";
      case CL_INVALID_WORK_GROUP_SIZE:
        return "CL_INVALID_WORK_GROUP_SIZE";
      case CL_INVALID_BUFFER_SIZE:
        return "CL_INVALID_BUFFER_SIZE";
      case CL_INVALID_GLOBAL_WORK_SIZE:
        return "CL_INVALID_GLOBAL_WORK_SIZE";
      // Written as a number because the constant belongs to an extension and is not defined by
      // CL/cl.h, the only OpenCL header included here.
      case -1001: // CL_PLATFORM_NOT_FOUND_KHR of the ICD loader
        return "CL_PLATFORM_NOT_FOUND_KHR";
      default:
        return fmt::format("OpenCL error {}", code);
      }
    }
  } // namespace ClDetail
} // namespace Tarvonix
