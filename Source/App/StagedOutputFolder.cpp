// SPDX-License-Identifier: Apache-2.0
#include "StagedOutputFolder.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

    /// Why files cannot be created in the existing `folder`, or empty. access() also sees a read-only file system,
    /// which the permission bits do not show.
    std::string whyNotWritable(std::filesystem::path const& folder)
    {
      if (::access(folder.c_str(), W_OK | X_OK) == 0)
        return {};
      return std::strerror(errno);
    }

    /// Writes the file's data through to the disk, so that an error the writer could not see (space that runs out
    /// only when the data leaves the cache, a quota) shows before the file replaces anything; the error, or empty.
    std::string flushToDisk(std::filesystem::path const& file)
    {
      int const descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (descriptor < 0)
        return std::strerror(errno);
      std::string error;
      if (::fsync(descriptor) != 0 && errno != EINVAL) // EINVAL: a file system that cannot sync, nothing to report
        error = std::strerror(errno);
      ::close(descriptor);
      return error;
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
    if (m_committed)
      return;
    // Innermost first; a folder that meanwhile holds something (another run's output) stays.
    for (auto parent = m_createdParents.rbegin(); parent != m_createdParents.rend(); ++parent)
      std::filesystem::remove(*parent, ignored);
  }

  std::string StagedOutputFolder::prepare()
  {
    std::error_code error;
    std::filesystem::path const folder = normalizedFolder(m_folder);
    if (std::filesystem::exists(folder, error))
    {
      if (!std::filesystem::is_directory(folder, error))
        return fmt::format("cannot write into {}: it is a file, not a folder", m_folder.string());
      if (std::string const why = whyNotWritable(folder); !why.empty())
        return fmt::format("cannot write into output folder {}: {}", m_folder.string(), why);
    }

    // The nearest folder that exists must take the staging folder's missing parents.
    std::filesystem::path existing = m_staging.parent_path();
    std::vector<std::filesystem::path> missing;
    while (!std::filesystem::exists(existing, error) && existing.has_parent_path() &&
           existing.parent_path() != existing)
    {
      missing.push_back(existing);
      existing = existing.parent_path();
    }
    if (!std::filesystem::is_directory(existing, error))
      return fmt::format("cannot create output folder {}: {} is a file, not a folder", m_folder.string(),
                         existing.string());
    if (std::string const why = whyNotWritable(existing); !why.empty())
      return fmt::format("cannot create output folder {}: {}: {}", m_folder.string(), existing.string(), why);

    // A folder left by a killed run of the same process id holds nothing of this run.
    std::filesystem::remove_all(m_staging, error);
    std::filesystem::create_directories(m_staging, error);
    m_createdParents.assign(missing.rbegin(), missing.rend());
    m_prepared = true;
    if (error)
      return fmt::format("cannot create output folder {}: {}", m_folder.string(), error.message());
    return {};
  }

  std::filesystem::path StagedOutputFolder::finalPath(std::filesystem::path const& staged) const
  {
    return m_folder / staged.filename();
  }

  std::string StagedOutputFolder::commit()
  {
    std::error_code error;
    // Listed first: entries leave the staging folder while they move.
    std::vector<std::filesystem::path> staged;
    for (std::filesystem::directory_iterator it(m_staging, error), end; !error && it != end; it.increment(error))
      staged.push_back(it->path());
    if (error)
      return fmt::format("cannot read the staging folder {}: {}", m_staging.string(), error.message());
    // Everything that can fail is tried before the first file moves, so that the folder gets all or nothing.
    for (std::filesystem::path const& file : staged)
    {
      if (std::string const why = flushToDisk(file); !why.empty())
        return fmt::format("cannot write {}: {}", finalPath(file).string(), why);
      if (std::filesystem::is_directory(finalPath(file), error))
        return fmt::format("cannot write {}: a folder of that name is in the way", finalPath(file).string());
    }
    std::filesystem::create_directories(m_folder, error);
    if (error)
      return fmt::format("cannot create output folder {}: {}", m_folder.string(), error.message());
    m_committed = true;
    for (std::filesystem::path const& file : staged)
    {
      std::filesystem::rename(file, finalPath(file), error);
      if (error)
        return fmt::format("cannot move {} into {}: {}", file.filename().string(), m_folder.string(), error.message());
    }
    return {};
  }
} // namespace Tarvonix::App
