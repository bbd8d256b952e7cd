// SPDX-License-Identifier: Apache-2.0
#include "ReplacedInputs.h"

#include "GeometryInput.h"
#include "OutputFileNames.h"

#include "TarvonixLib/io/GeometryFiles.h"

#include <algorithm>

namespace Tarvonix::App
{
  std::vector<std::filesystem::path> inputsReplacedByOutput(std::filesystem::path const& folder,
                                                            std::vector<std::filesystem::path> const& inputs)
  {
    // The claims in the order of the writer: every image input, then every mesh or point set.
    OutputFileNames names;
    std::vector<std::filesystem::path> targets;
    for (std::filesystem::path const& input : inputs)
      if (!GeometryFiles::isSupported(input))
        targets.push_back(folder / names.claim(input.filename().string()));
    for (std::filesystem::path const& input : inputs)
      if (GeometryFiles::isSupported(input))
        targets.push_back(folder / names.claim(GeometryInput::outputFileNameOf(input)));

    std::vector<std::filesystem::path> replaced;
    for (std::filesystem::path const& target : targets)
      for (std::filesystem::path const& input : inputs)
      {
        // One file under two names (a link, "./a" and "a") is still one file.
        std::error_code error;
        if (std::filesystem::equivalent(target, input, error) &&
            std::find(replaced.begin(), replaced.end(), input) == replaced.end())
          replaced.push_back(input);
      }
    return replaced;
  }
} // namespace Tarvonix::App
