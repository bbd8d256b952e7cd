// SPDX-License-Identifier: Apache-2.0
#pragma once

// Runs the built `tarvonix` executable (its path comes from the test build) as a user would.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace Tarvonix::Testing
{
  struct CommandRun
  {
    int exitCode = -1;
    std::string output; ///< standard output and error together
  };

  inline std::string quoted(std::string const& s)
  {
    return "'" + s + "'";
  }

  /// Runs a shell command line, capturing both output streams.
  inline CommandRun runShell(std::string const& commandLine)
  {
    std::string const command = "{ " + commandLine + "; } 2>&1";
    CommandRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
      return run;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
      run.output.append(buffer.data(), n);
    int const status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  /// Runs `executable` with the (shell-quoted) arguments, capturing both output streams.
  inline CommandRun runExecutable(std::string const& executable, std::string const& arguments)
  {
    return runShell(quoted(executable) + " " + arguments);
  }

  inline CommandRun tarvonix(std::string const& arguments)
  {
    return runExecutable(TARVONIX_EXECUTABLE, arguments);
  }

  /// A linear registration of the image files `fixed` and `moving` by one measure (`mode`) on one device, written
  /// to `output`.
  inline CommandRun linearRegistration(std::string const& mode, std::string const& device, std::string const& fixed,
                                       std::string const& moving, std::string const& output)
  {
    return tarvonix("run Reg.ImageRegistration --set Linear/SimilarityMeasureFactory/mode=" + mode +
                    " --set Linear/SimilarityMeasureFactory/device=" + device + " " + quoted(fixed) + " " +
                    quoted(moving) + " --output " + quoted(output));
  }

  /// The lines as a terminal shows them: what follows the last carriage return of each.
  inline std::vector<std::string> shownLines(std::string const& output)
  {
    std::vector<std::string> lines;
    std::string line;
    for (char c : output)
    {
      if (c == '\n')
        lines.push_back(line), line.clear();
      else if (c == '\r')
        line.clear();
      else
        line += c;
    }
    if (!line.empty())
      lines.push_back(line);
    return lines;
  }

  /// The number that a result summary line "NAME: NUMBER" gives; NaN when there is no such line.
  inline double summaryValue(std::string const& output, std::string const& name)
  {
    for (std::string const& line : shownLines(output))
      if (line.starts_with(name + ": "))
        return std::strtod(line.c_str() + name.size() + 2, nullptr);
    return std::nan("");
  }
} // namespace Tarvonix::Testing
