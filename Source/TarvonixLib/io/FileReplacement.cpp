// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/io/FileReplacement.h"

#include <fmt/format.h>

#include <random>
#include <system_error>

namespace Tarvonix
{
  // Chooses a temporary path in the destination's own folder for the caller to fill; commit then
  // renames it onto the destination, and the destructor deletes it unless that rename succeeded.
  FileReplacement::FileReplacement(std::filesystem::path destination)
    : m_destination(std::move(destination))
  {
    // A random tag keeps concurrent writers of the same destination from sharing a temporary file.
    std::random_device random;
    std::string const name = fmt::format(".~{:08x}-{}", random(), m_destination.filename().string());
    m_temporary = m_destination.parent_path() / name;
  }

  FileReplacement::~FileReplacement()
  {
    if (!m_committed)
    {
      std::error_code ignored;
      std::filesystem::remove(m_temporary, ignored);
    }
  }

  bool FileReplacement::commit(std::string* error)
  {
    std::error_code ec;
    std::filesystem::rename(m_temporary, m_destination, ec);
    if (ec)
    {
      if (error)
        *error = fmt::format("{}: cannot move the written file into place ({})", m_destination.string(), ec.message());
      return false;
    }
    // Set only after the rename succeeded, so that after a failed commit the destructor still
    // removes the temporary file.
    m_committed = true;
    return true;
  }
} // namespace Tarvonix
