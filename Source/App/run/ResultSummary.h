// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/algorithms/ResultValues.h"

#include <Eigen/Core>

#include <filesystem>
#include <string>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;
}

namespace Tarvonix::App
{
  /// What a finished run found, in a form a user reads without tools: the command prints `text()` and saves it,
  /// and `csv()` when there is a table of frames, beside the output images.
  ///
  /// - An input whose pose the run changed, or that it deformed, shows its world-to-image matrix and that matrix as
  ///   translation and Euler angles (see `conventionLine`).
  /// - A sequence whose frames moved, or to whose frames the algorithm gave values (`ResultValues::frameColumns`),
  ///   shows a table with one row per frame: its index, its pose when a frame moved, and those values.
  /// - The algorithm's single values and lists follow, then its own summary text.
  class ResultSummary
  {
  public:
    /// One input image set as the run left it.
    struct Input
    {
      std::string name;                      ///< as the output folder knows it, see `inputNames`
      SharedImageSet const* set = nullptr;   ///< not owned
      std::vector<Eigen::Matrix4d> matrices; ///< of every frame before the run
      bool changed = false;                  ///< pose, deformation or anything else the run changed
    };

    ResultSummary() = default;
    ResultSummary(std::string algorithmId, std::vector<Input> inputs, ResultValues values, std::string algorithmText);

    /// How the summary names each input: as the file written for it is named (`written`, see OutputFileNames), with
    /// its path as `given` where that name alone does not tell which input it was ("img_2.nii.gz (b/img.nii.gz)").
    static std::vector<std::string> inputNames(std::vector<std::filesystem::path> const& given,
                                               std::vector<std::string> const& written);
    /// The pose of every frame of `set`, to hand to `Input::matrices` before the run.
    static std::vector<Eigen::Matrix4d> matricesOf(SharedImageSet const& set);
    /// How the printed poses read.
    static std::string conventionLine();

    /// Whether there is anything to show.
    bool empty() const { return m_text.empty(); }
    /// The summary; every line ends with a newline. Empty when there is nothing to show.
    std::string const& text() const { return m_text; }
    /// Whether there is a table of frames.
    bool hasTable() const { return !m_table.header.empty(); }
    /// The table of frames as comma-separated values with a header row; a missing value is an empty field.
    std::string csv() const;

  private:
    struct Table
    {
      std::string title;
      std::vector<std::string> header;
      std::vector<std::vector<double>> rows;
      std::vector<int> decimals; ///< per column: fixed decimals, or -1 for the shortest general form
    };

    void addTable(Input const& input, bool withPoses, std::vector<ResultValues::List> const& columns);
    std::string tableText() const;

    std::string m_text;
    Table m_table;
  };
} // namespace Tarvonix::App
