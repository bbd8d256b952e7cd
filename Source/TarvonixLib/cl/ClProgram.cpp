// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/cl/ClProgram.h"

#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/cl/ClKernel.h"

#include "TarvonixCore/Resource.h"

#include <stdexcept>
#include <vector>

namespace Tarvonix
{
  namespace
  {
    // Assembles OpenCL C source from a resource, compiles it for the environment's device and
    // hands out kernels. The constructor works in a fixed sequence: load the text, substitute
    // placeholders, prepend the defines, create the program, build it. A failure on the way
    // throws, so a constructed object holds a built program. Program and kernels refer to the same
    // environment, which must outlive both.
    void replaceAll(std::string& text, std::string const& key, std::string const& replacement)
    {
      if (key.empty())
        return;
      // The search resumes behind the inserted text, so a replacement that contains its own key is
      // not expanded again and the loop ends.
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + replacement.size()))
        text.replace(at, key.size(), replacement);
    }

    std::string buildLog(cl_program program, cl_device_id device)
    {
      std::size_t size = 0;
      if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS)
        return "(no build log)";
      std::vector<char> log(size + 1, '\0');
      clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
      return log.data();
    }
  } // namespace

  ClProgram::ClProgram(std::string const& resourceName, std::string defines, std::string const& options,
                       ClEnvironment const& environment, Placeholders const& placeholders)
    : m_environment(environment)
    , m_defines(std::move(defines))
  {
    std::optional<ByteBuffer> const resource = Resource::query(resourceName);
    if (!resource)
      throw std::runtime_error("OpenCL program source '" + resourceName + "' not found");
    std::string body(ByteBufferView(*resource).asStringView());
    // Keys are applied in sorted order to the already changed text, so a later key inside an
    // earlier replacement is still expanded, and a key "$A" would also hit the start of "$AB".
    for (auto const& [key, text] : placeholders)
      replaceAll(body, key, text);
    // The defines come first because a macro must be defined before the lines that use it.
    m_source = m_defines + body;

    char const* text = m_source.c_str();
    std::size_t const length = m_source.size();
    cl_int error = CL_SUCCESS;
    m_program.reset(clCreateProgramWithSource(environment.context(), 1, &text, &length, &error));
    ClDetail::check(error, "clCreateProgramWithSource");
    cl_device_id const device = environment.device().id();
    std::string const allOptions = "-cl-std=CL1.2 " + options;
    // The error code alone names no source position, so the compiler's log is appended to the
    // message.
    if (cl_int const built = clBuildProgram(m_program.get(), 1, &device, allOptions.c_str(), nullptr, nullptr);
        built != CL_SUCCESS)
      throw std::runtime_error("Building OpenCL program '" + resourceName + "' failed (" + ClDetail::errorName(built) +
                               "):\n" + buildLog(m_program.get(), device));
  }

  std::unique_ptr<ClKernel> ClProgram::createKernel(std::string const& name) const
  {
    cl_int error = CL_SUCCESS;
    ClKernelHandle kernel(clCreateKernel(m_program.get(), name.c_str(), &error));
    ClDetail::check(error, "clCreateKernel(" + name + ")");
    return std::make_unique<ClKernel>(std::move(kernel), m_environment);
  }
} // namespace Tarvonix
