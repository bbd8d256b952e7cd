// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// The file name under which a run writes each of `inputs` (in their order) into its output folder when it changes
  /// it: its own file name (a mesh of a read-only format as STEM.ply), the names claimed as the run claims them
  /// (`OutputFileNames`: every image input, then every mesh or point set), so that a namesake gets "_2".
  std::vector<std::string> outputNamesOfInputs(std::vector<std::filesystem::path> const& inputs);
} // namespace Tarvonix::App
