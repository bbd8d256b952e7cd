// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/io/ImageFileContent.h"

#include <filesystem>
#include <memory>
#include <string>

namespace Tarvonix
{
  class SharedImageSet;

  /// Reading and writing one image set by file name, whatever the format: the host data file
  /// (".tvf"), NIfTI (".nii", ".nii.gz") and MetaImage (".mha", ".mhd").
  namespace ImageFiles
  {
    struct ReadResult
    {
      std::unique_ptr<SharedImageSet> data;
      std::string error; ///< names the file and the defect; empty on success
      /// False when the file states no orientation, see `ImageFileContent::orientationStated`.
      bool orientationStated = true;
    };

    /// Full ids of the host's reader IO algorithms, as source records name them.
    inline constexpr char const* g_tarvonixFileReaderId = "IO.TarvonixFile";
    inline constexpr char const* g_imageFileReaderId = "IO.ImageFile";

    TARVONIX_LIB_EXPORT bool isSupported(std::filesystem::path const& file);
    /// The first image set of a ".tvf" file, or the image of a NIfTI or MetaImage file as a set of one
    /// frame named after the file. The set carries a source record (`DataSourceComponent`) naming the file
    /// and the reader that reads it again.
    TARVONIX_LIB_EXPORT ReadResult read(std::filesystem::path const& file);
    /// Writes the set and names every file written: `file`, and for ".mhd" the data file beside it (see
    /// `MetaImageCodec`). NIfTI and MetaImage hold one frame without mask. A set read from a MetaImage
    /// file is written to one as that file stored it (compression, orientation fields).
    TARVONIX_LIB_EXPORT ImageFileWriteResult writeFiles(SharedImageSet const& set, std::filesystem::path const& file);
    /// As `writeFiles`; returns the error text, empty on success.
    TARVONIX_LIB_EXPORT std::string write(SharedImageSet const& set, std::filesystem::path const& file);
  } // namespace ImageFiles
} // namespace Tarvonix
