// SPDX-License-Identifier: Apache-2.0
#include "App/run/UnorientedInputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace Tarvonix::App
{
  void UnorientedInputs::add(std::string name, bool orientationStated)
  {
    if (orientationStated)
      m_someOriented = true;
    else
      m_unoriented.push_back(std::move(name));
  }

  std::vector<std::string> UnorientedInputs::failureNotes(std::vector<std::string> const& errors) const
  {
    // Every failure for want of overlap says "overlap": "the images do not overlap: ...", "... in too few voxels",
    // "the moving image is constant over the N voxels where the images overlap".
    bool const overlapFailure =
        std::any_of(errors.begin(), errors.end(),
                    [](std::string const& error) { return error.find("overlap") != std::string::npos; });
    if (!overlapFailure || !m_someOriented)
      return {};
    std::vector<std::string> notes;
    for (std::string const& name : m_unoriented)
      notes.push_back(fmt::format(
          "{} has no orientation (its NIfTI qform_code and sform_code are 0), so it was placed by its voxel sizes "
          "alone: its voxel axes along the world's right, front and up (RAS), its first voxel at the world origin, "
          "not where it was scanned; another input states its place, so the two can lie far apart, as here, where the "
          "run failed for want of overlap. Give the file an orientation (a qform or sform), e.g. copy into its header "
          "the orientation of the fixed image's header, or of another file of the same scan",
          name));
    return notes;
  }
} // namespace Tarvonix::App
