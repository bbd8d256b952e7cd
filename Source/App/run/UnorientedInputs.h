// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// The image inputs of a run whose files state no orientation (NIfTI with qform_code and sform_code 0). The reader
  /// places such an image by its voxel sizes alone, its first voxel at the world origin, wherever the scanner had it:
  /// far from an image that states its place, a registration of the two then fails for want of overlap, and the
  /// measure's failure ("the moving image is constant over the 8 voxels where the images overlap") cannot know why.
  class UnorientedInputs
  {
  public:
    /// Records an image input read from `name`; `orientationStated` as its reader gives it.
    void add(std::string name, bool orientationStated);

    /// What to tell after a run that failed with `errors`, a line for each input without orientation: that it was
    /// placed by its voxel sizes alone and how to give it one. None unless an error says the images overlap too little
    /// (or not at all) and another image input states its place (inputs placed alike are no cause of a missing
    /// overlap).
    std::vector<std::string> failureNotes(std::vector<std::string> const& errors) const;

  private:
    std::vector<std::string> m_unoriented;
    bool m_someOriented = false;
  };
} // namespace Tarvonix::App
