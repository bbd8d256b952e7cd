// SPDX-License-Identifier: Apache-2.0
#include "StagedOutputFolder.h"

#include <fmt/format.h>

#include <unistd.h>

namespace Tarvonix::App
{
  namespace
  {
    /// The folder as an absolute path without a trailing separator, so that it has a name and a parent.
    std::filesystem::path normalizedFolder(std::filesystem::path const& folder)
    {
      std::error_code error;
      std::filesystem::path absolute = std::filesystem::absolute(folder, error);
      if (error)
        absolute = folder;
      absolute = absolute.lexically_normal();
      if (absolute.filename().empty() && absolute.has_parent_path() && absolute.parent_path() != absolute)
        absolute = absolute.parent_path();
      return absolute;
    }
  } // namespace

  StagedOutputFolder::StagedOutputFolder(std::filesystem::path folder)
    : m_folder(std::move(folder))
  {
    std::filesystem::path const normalized = normalizedFolder(m_folder);
    std::string const name = normalized.filename().empty() ? std::string("output") : normalized.filename().string();
    m_staging = normalized.parent_path() / fmt::format(".{}.partial-{}", name, ::getpid());
  }

  StagedOutputFolder::~StagedOutputFolder()
  {
    if (!m_prepared)
      return;
    std::error_code ignored;
    std::filesystem::remove_all(m_staging, ignored);
  }

  std::string StagedOutputFolder::prepare()
  {
    std::error_code error;
    // A folder left by a killed run of the same process id holds nothing of this run.
    std::filesystem::remove_all(m_staging, error);
    std::filesystem::create_directories(m_staging, error);
    if (error)
      return fmt::format("cannot create output folder {}: {}", m_folder.string(), error.message());
    m_prepared = true;
    return {};
  }

  std::filesystem::path StagedOutputFolder::finalPath(std::filesystem::path const& staged) const
  {
    return m_folder / staged.filename();
  }

  std::string StagedOutputFolder::commit()
  {
    std::error_code error;
    std::filesystem::create_directories(m_folder, error);
    if (error)
      return fmt::format("cannot create output folder {}: {}", m_folder.string(), error.message());
    // Listed first: entries leave the staging folder while they move.
    std::vector<std::filesystem::path> staged;
    for (std::filesystem::directory_iterator it(m_staging, error), end; !error && it != end; it.increment(error))
      staged.push_back(it->path());
    if (error)
      return fmt::format("cannot read the staging folder {}: {}", m_staging.string(), error.message());
    for (std::filesystem::path const& file : staged)
    {
      std::filesystem::rename(file, finalPath(file), error);
      if (error)
        return fmt::format("cannot move {} into {}: {}", file.filename().string(), m_folder.string(), error.message());
    }
    return {};
  }
} // namespace Tarvonix::App
