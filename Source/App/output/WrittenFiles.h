// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/io/ImageFileContent.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// The files a run has written into its staging folder, in order, and which of them belong with another: a format
  /// that writes several files for one image (a MetaImage header and its data file) names them all, and they are
  /// put in place, listed, kept and removed together.
  struct WrittenFiles
  {
    std::vector<std::filesystem::path> files;
    /// The name of a file that belongs with another → that file's name (the data file → its header).
    std::map<std::string, std::string> partOf;

    /// A file that stands alone.
    void add(std::filesystem::path const& file);
    /// The files of one write: the first is the one named, the others belong with it.
    void add(ImageFileWriteResult const& written);
    /// What another part of the run wrote, after these.
    void add(WrittenFiles const& more);
  };
} // namespace Tarvonix::App
