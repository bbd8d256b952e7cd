// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Tarvonix::App
{
  /// Hands out the file names of one output folder so that no two outputs of a run share one: two inputs called
  /// "moving.nii.gz" in different folders must not overwrite each other's result. A name already handed out gets
  /// "_2", "_3", … before its extension ("moving_2.nii.gz"); ".nii.gz" counts as one extension.
  class OutputFileNames
  {
  public:
    /// `fileName` when no earlier claim took it, else the first free numbered variant; the result is taken from then on.
    std::string claim(std::string const& fileName);
    /// Claims the file name of each of `files` in their order: the names under which they are written.
    std::vector<std::string> claimFileNames(std::vector<std::filesystem::path> const& files);

    /// Stem and extension ("moving.nii.gz" gives "moving" and ".nii.gz"); a leading dot starts no extension.
    static std::pair<std::string, std::string> splitExtension(std::string const& fileName);

  private:
    std::set<std::string> m_taken;
  };
} // namespace Tarvonix::App
