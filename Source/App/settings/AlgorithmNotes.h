// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix
{
  class Properties;
}

namespace Tarvonix::App
{
  /// What the command line tells about an algorithm beyond the algorithm's own description: inputs whose role is easy
  /// to mistake, and transformation models that it lists but that need data no command-line input can carry.
  class AlgorithmNotes
  {
  public:
    /// Lines for `run ID --help` (each ending in a newline); empty when there is nothing to add.
    static std::string help(std::string_view algorithmId);
    /// The line a run prints before it starts when an input has a role other than its position suggests (the third
    /// image of an image registration is a weight image); empty otherwise.
    static std::string inputRoles(std::string_view algorithmId, std::vector<std::string> const& imageNames);
    /// The positions of the inputs that the algorithm may change, where the command line knows them: an image
    /// registration moves only its moving image, the second; its fixed image and weight images stay as they are.
    /// None where it does not know: any input may change.
    static std::optional<std::vector<std::size_t>> changedInputs(std::string_view algorithmId);
    /// The measure blocks ("Linear/SimilarityMeasureFactory") that `imageCount` input images give weight images.
    static std::set<std::string> weightedMeasures(std::string_view algorithmId, std::size_t imageCount);

    /// Why the command line refuses the transformation model `model` and how to run it instead; empty when the
    /// command line can run it.
    static std::string unrunnableModel(std::string_view model);
    /// The refusal of the first "Mode" of `tree` (at any depth) that names such a model; empty when there is none.
    static std::string findUnrunnableModel(Properties const& tree);
    /// Removes those models from the allowed values of every "Mode" of `tree`, so that refusals list only models
    /// that can run.
    static void hideUnrunnableModels(Properties& tree);
  };
} // namespace Tarvonix::App
