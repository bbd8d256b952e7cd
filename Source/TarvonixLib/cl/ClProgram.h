// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/cl/ClHandle.h"

#include <map>
#include <memory>
#include <string>

namespace Tarvonix
{
  class ClEnvironment;
  class ClKernel;

  /// An OpenCL C program built from a named resource.
  ///
  /// The source is the resource's text with every placeholder key (such as "$DEFORMATION_CODE") replaced by its
  /// text, after the defines text. It is built for OpenCL C 1.2 with the extra options.
  class TARVONIX_LIB_EXPORT ClProgram
  {
  public:
    using Placeholders = std::map<std::string, std::string>;

    /// Throws std::runtime_error when the resource is missing or the build fails; the message of a failed build
    /// carries the compiler's log.
    ClProgram(std::string const& resourceName, std::string defines, std::string const& options,
              ClEnvironment const& environment, Placeholders const& placeholders = {});
    ClProgram(ClProgram const&) = delete;
    ClProgram& operator=(ClProgram const&) = delete;

    /// The kernel of that name; throws ClError when the program has none.
    std::unique_ptr<ClKernel> createKernel(std::string const& name) const;

    std::string const& defines() const { return m_defines; }
    /// The text that was compiled: defines, then the resource with its placeholders replaced.
    std::string const& source() const { return m_source; }

  private:
    ClEnvironment const& m_environment;
    std::string m_defines;
    std::string m_source;
    ClProgramHandle m_program;
  };
} // namespace Tarvonix
