// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

namespace Tarvonix
{
  class Properties;
} // namespace Tarvonix

namespace Tarvonix::App
{
  /// A stored workspace as a parameter file: a tree with the block "Algorithms", one block per algorithm, as the
  /// desktop host and registration results files ("vqr") store them.
  class WorkspaceFile
  {
  public:
    static bool isWorkspace(Properties const& tree);

    /// The parameters for the algorithm `algorithmId`: its own block, else the last algorithm block (a results
    /// file keeps its results block last, after the blocks of the data it refers to). Path parameters of the
    /// block are made absolute against the folder of `file`, since a workspace names its files relative to
    /// itself; a path that leads out of that folder is dropped with a warning, because a workspace may come from
    /// anywhere. Null when there is no algorithm block.
    static std::unique_ptr<Properties> algorithmBlock(Properties const& tree, std::string const& algorithmId,
                                                      std::string const& file);
  };
} // namespace Tarvonix::App
