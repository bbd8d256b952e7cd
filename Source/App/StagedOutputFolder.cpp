// SPDX-License-Identifier: Apache-2.0
#include "StagedOutputFolder.h"

#include "RunFileList.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace Tarvonix::App
{
  namespace
  {
    /// Staging folders of this command start so; the next run into the folder removes those of runs that were killed.
    constexpr char const* g_stagingPrefix = ".tarvonix.partial-";

    /// Why files cannot be created in the existing `folder`, or empty. access() also sees a read-only file system,
    /// which the permission bits do not show.
    std::string whyNotWritable(std::filesystem::path const& folder)
    {
      if (::access(folder.c_str(), W_OK | X_OK) == 0)
        return {};
      return std::strerror(errno);
    }

    bool sameFile(std::filesystem::path const& a, std::filesystem::path const& b)
    {
      std::error_code error;
      return std::filesystem::equivalent(a, b, error) && !error;
    }
  } // namespace

  StagedOutputFolder::StagedOutputFolder(std::filesystem::path folder)
    : m_folder(std::move(folder))
    , m_resolved(resolve(m_folder))
    , m_shownFolder(m_resolved)
    , m_staging(m_resolved / fmt::format("{}{}", g_stagingPrefix, ::getpid()))
  {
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
    for (auto created = m_createdFolders.rbegin(); created != m_createdFolders.rend(); ++created)
      std::filesystem::remove(*created, ignored);
  }

  std::filesystem::path StagedOutputFolder::resolve(std::filesystem::path const& folder)
  {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, error), error);
    if (error)
      resolved = std::filesystem::absolute(folder, error).lexically_normal();
    // Without a trailing separator, so that the folder has a name and a parent.
    if (resolved.filename().empty() && resolved.has_parent_path() && resolved.parent_path() != resolved)
      resolved = resolved.parent_path();
    return resolved;
  }

  std::string StagedOutputFolder::prepare()
  {
    std::error_code error;
    if (std::filesystem::exists(m_resolved, error))
    {
      if (!std::filesystem::is_directory(m_resolved, error))
        return fmt::format("cannot write into {}: it is a file, not a folder", m_folder.string());
      if (std::string const why = whyNotWritable(m_resolved); !why.empty())
        return fmt::format("cannot write into output folder {}: {}", m_folder.string(), why);
    }
    else
    {
      // The nearest folder that exists must take the missing ones.
      std::filesystem::path existing = m_resolved;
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
      for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder)
      {
        if (!std::filesystem::create_directory(*folder, error) && error)
          break;
        m_createdFolders.push_back(*folder);
      }
      m_prepared = true; // from here the destructor removes what was made
      if (error)
        return fmt::format("cannot create output folder {}: {}", m_folder.string(), error.message());
    }
    m_prepared = true;

    if (std::string const locked = m_lock.acquire(m_resolved, m_folder.string()); !locked.empty())
    {
      // The folder is another run's now: what this one created for it stays.
      m_createdFolders.clear();
      m_prepared = false;
      return locked;
    }
    if (!m_lock.unlockedReason().empty())
      m_warning = fmt::format("output folder {} cannot be locked ({}); a second run into it at the same time would "
                              "not be refused",
                              m_folder.string(), m_lock.unlockedReason());

    // Holding the lock, any staging folder here is one that a killed run left.
    for (std::filesystem::directory_iterator it(m_resolved, error), end; !error && it != end; it.increment(error))
      if (it->path().filename().string().rfind(g_stagingPrefix, 0) == 0)
      {
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
      }
    std::filesystem::create_directory(m_staging, error);
    if (error)
      return fmt::format("cannot write into output folder {}: {}", m_folder.string(), error.message());
    return {};
  }

  std::filesystem::path StagedOutputFolder::finalPath(std::filesystem::path const& staged) const
  {
    return m_shownFolder / staged.filename();
  }

  void StagedOutputFolder::planCommit(FileCommit& commit, std::vector<std::filesystem::path> const& staged,
                                      std::vector<std::filesystem::path> const& inputs) const
  {
    std::vector<std::string> names;
    for (std::filesystem::path const& file : staged)
    {
      commit.move(file, m_resolved / file.filename());
      names.push_back(file.filename().string());
    }
    // What the earlier run wrote and this one does not: never an input of this run, never a folder.
    for (std::string const& name : RunFileList::read(m_resolved / "summary.txt"))
    {
      std::filesystem::path const earlier = m_resolved / name;
      std::error_code error;
      std::filesystem::file_type const type = std::filesystem::symlink_status(earlier, error).type();
      if (std::find(names.begin(), names.end(), name) != names.end() ||
          (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::symlink) ||
          std::any_of(inputs.begin(), inputs.end(),
                      [&earlier](std::filesystem::path const& input) { return sameFile(earlier, input); }))
        continue;
      commit.remove(earlier, m_staging);
    }
  }

  std::string StagedOutputFolder::commit(FileCommit& commit)
  {
    std::string const error = commit.run();
    m_committed = error.empty();
    // "out/new/.." leads nowhere once "new" is not made; the resolved folder is where the files are.
    std::error_code canonicalError;
    m_shownFolder = std::filesystem::canonical(m_folder, canonicalError) == m_resolved && !canonicalError
                        ? m_folder
                        : m_resolved;
    return error;
  }
} // namespace Tarvonix::App
