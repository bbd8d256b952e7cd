// SPDX-License-Identifier: Apache-2.0
#include "App/run/InputOutputNames.h"

#include "App/output/OutputFileNames.h"
#include "App/run/GeometryInput.h"

#include "TarvonixLib/io/GeometryFiles.h"

namespace Tarvonix::App
{
  std::vector<std::string> outputNamesOfInputs(std::vector<std::filesystem::path> const& inputs)
  {
    // The claims in the order of the writer: every image input, then every mesh or point set.
    OutputFileNames names;
    std::vector<std::string> claimed(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (!GeometryFiles::isSupported(inputs[i]))
        claimed[i] = names.claim(inputs[i].filename().string());
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (GeometryFiles::isSupported(inputs[i]))
        claimed[i] = names.claim(GeometryInput::outputFileNameOf(inputs[i]));
    return claimed;
  }
} // namespace Tarvonix::App
