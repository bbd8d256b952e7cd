// SPDX-License-Identifier: Apache-2.0
#include "App/output/WrittenFiles.h"

namespace Tarvonix::App
{
  void WrittenFiles::add(std::filesystem::path const& file)
  {
    files.push_back(file);
  }

  void WrittenFiles::add(ImageFileWriteResult const& written)
  {
    for (std::filesystem::path const& file : written.files)
    {
      // Files a.mhd and a.raw give partOf["a.raw"] = "a.mhd"; the first file gets no entry, and an
      // empty list never reaches front().
      if (file != written.files.front())
        partOf[file.filename().string()] = written.files.front().filename().string();
      files.push_back(file);
    }
  }

  void WrittenFiles::add(WrittenFiles const& more)
  {
    files.insert(files.end(), more.files.begin(), more.files.end());
    // A name already mapped keeps its entry, since a map's insert skips existing keys, while files
    // may gain duplicates.
    partOf.insert(more.partOf.begin(), more.partOf.end());
  }
} // namespace Tarvonix::App
