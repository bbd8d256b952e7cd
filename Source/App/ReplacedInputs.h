// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <vector>

namespace Tarvonix::App
{
  /// The input files (each once) that a run writing into `folder` could replace, given the run's input
  /// paths: a changed input is written there under its own file name (a mesh of a read-only format as
  /// STEM.ply), the names claimed as the run claims them, images first, so the target of one input may be another
  /// input's file. Whether an input changes is known only after the run, so every input whose target is an input
  /// file counts.
  std::vector<std::filesystem::path> inputsReplacedByOutput(std::filesystem::path const& folder,
                                                            std::vector<std::filesystem::path> const& inputs);
} // namespace Tarvonix::App
