// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/NotCopyable.h"

#include <filesystem>
#include <string>

namespace Tarvonix
{
  /// Writes a file under a temporary name beside its destination and moves it into place on
  /// `commit`, so that a failed or interrupted write never leaves a partial file under the
  /// destination name (nor replaces a good one). An uncommitted temporary file is removed.
  ///
  /// The temporary name ends with the destination's file name, so libraries that choose the
  /// format or compression from the extension (".nii.gz") treat it like the destination.
  /// Internal to the image file codecs.
  class FileReplacement : private Utils::NotCopyable
  {
  public:
    explicit FileReplacement(std::filesystem::path destination);
    ~FileReplacement();

    std::filesystem::path const& destination() const { return m_destination; }
    std::filesystem::path const& temporaryPath() const { return m_temporary; }

    /// Renames the temporary file to the destination; false with a reason when that fails.
    bool commit(std::string* error);

  private:
    std::filesystem::path m_destination;
    std::filesystem::path m_temporary;
    bool m_committed = false;
  };
} // namespace Tarvonix
