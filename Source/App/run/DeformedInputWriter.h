// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "App/output/WrittenFiles.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;
}

namespace Tarvonix::App
{
  class OutputFileNames;

  /// Writes what shows a deformed input besides its pose file (which the caller writes under the input's own name),
  /// for an input named "<stem><ext>" in the output folder:
  /// - "<stem>_deformed<ext>": the input resampled through its pose and deformation onto the grid of the reference
  ///   (the fixed image), so that any viewer overlays it voxel for voxel on the reference's file; it has the
  ///   reference's pose and no deformation. Outside the input it holds 0 in the input's own units, whatever its
  ///   storage: an intensity scaling stores the value nearest to 0 it can (an int16 with slope 0.5 and intercept
  ///   -1024 stores 2048), and where the element type cannot reach 0 (an unsigned type with a positive intercept) the
  ///   file holds float values in those units instead. Skipped, with a warning, without a reference;
  /// - "<stem>.tvf": the input with its deformation, when "<ext>" is a format that cannot hold one (NIfTI,
  ///   MetaImage), so that a later run can start from it;
  /// - "<stem>_displacement.nii.gz": for a dense displacement field, the field itself (see `DisplacementFieldFile`).
  /// The current frame's deformation counts. Every name is claimed from the folder's `OutputFileNames`.
  class DeformedInputWriter
  {
  public:
    /// What one call wrote, in order, and why it stopped early (empty when it did not).
    struct Result
    {
      WrittenFiles written;
      std::vector<std::string> warnings;
      std::string error;
    };

    /// Told the path of each file before it is written (resampling takes a while: a front end says what it does).
    using Announce = std::function<void(std::filesystem::path const&)>;

    /// `reference`: the set whose current frame gives the grid of "_deformed" files; may be null.
    DeformedInputWriter(std::filesystem::path folder, OutputFileNames& names, SharedImageSet const* reference,
                        Announce announce = {});

    /// Writes the files of `input`, whose pose file in the folder is called `outputName`.
    Result write(SharedImageSet const& input, std::string const& outputName);

  private:
    ImageFileWriteResult writeDeformedImage(SharedImageSet const& input, std::filesystem::path const& file) const;

    std::filesystem::path m_folder;
    OutputFileNames& m_names;
    SharedImageSet const* m_reference;
    Announce m_announce;
  };
} // namespace Tarvonix::App
