// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>

namespace Tarvonix
{
  class GlDenseDeformation;
}

namespace Tarvonix::App
{
  /// The displacement field of a dense deformation as a NIfTI vector image that other programs open: one float
  /// voxel of 3 components (2 for a 2-D deformation) per field voxel, on the field's own grid and pose, so the file
  /// overlays the images it deforms. Components are the deformation's displacements as stored: world millimetres
  /// along our world axes, which are LPS (x to the patient's left, y posterior, z superior). The NIfTI writer turns
  /// the grid's pose into the file's RAS frame but leaves voxel values alone, so a program that reads the vectors
  /// as RAS must negate the first two components.
  namespace DisplacementFieldFile
  {
    /// Writes the field to `file` (".nii" or ".nii.gz"); the error text, empty on success.
    std::string write(GlDenseDeformation const& deformation, std::filesystem::path const& file);
  } // namespace DisplacementFieldFile
} // namespace Tarvonix::App
