// SPDX-License-Identifier: Apache-2.0
// tarvonix: the command-line host. Loads the plugins, reads images, runs one algorithm on them.
#include "App/run/Commands.h"

#include "TarvonixCore/Log.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
  using namespace Tarvonix::App;
  // Only warnings and errors unless a command asks for more (run --verbose).
  Tarvonix::Log::g_globalLevel = Tarvonix::Log::Warning;
  std::vector<std::string> args(argv + 1, argv + argc);
  // `tarvonix help ALGORITHM_ID ARGS...` is that algorithm's help, as `tarvonix run ALGORITHM_ID --help ARGS...`
  // gives it: --config, --set and inputs apply.
  if (args.size() >= 2 && args[0] == "help")
  {
    std::vector<std::string> runArgs = {args[1], "--help"};
    runArgs.insert(runArgs.end(), args.begin() + 2, args.end());
    return runRunCommand(runArgs);
  }
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help")
  {
    std::cout << usage();
    return args.empty() ? ExitUsage : ExitSuccess;
  }
  if (args[0] == "--version")
  {
    std::cout << versionText();
    return ExitSuccess;
  }
  std::string const command = args.front();
  args.erase(args.begin());
  try
  {
    if (command == "list")
      return runListCommand(args);
    if (command == "run")
      return runRunCommand(args);
    return refuseUnknownCommand(command, args);
  }
  catch (std::exception const& e)
  {
    std::fprintf(stderr, "tarvonix: internal error: %s\n", e.what());
    return ExitAlgorithmFailed;
  }
}
