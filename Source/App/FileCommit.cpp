// SPDX-License-Identifier: Apache-2.0
#include "FileCommit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace Tarvonix::App
{
  namespace
  {
    /// Writes a file's or folder's data through to the disk, so that an error the writer could not see (space that
    /// runs out only when the data leaves the cache, a quota) shows before the file replaces anything; the error, or
    /// empty.
    std::string flushToDisk(std::filesystem::path const& path)
    {
      int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (descriptor < 0)
        return std::strerror(errno);
      std::string error;
      if (::fsync(descriptor) != 0 && errno != EINVAL) // EINVAL: a file system that cannot sync, nothing to report
        error = std::strerror(errno);
      ::close(descriptor);
      return error;
    }

    std::string renamed(std::filesystem::path const& from, std::filesystem::path const& to)
    {
      return std::rename(from.c_str(), to.c_str()) == 0 ? std::string() : std::strerror(errno);
    }

    bool existsAsEntry(std::filesystem::path const& path)
    {
      std::error_code error;
      return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
    }

    /// A name in `folder` that nothing uses yet.
    std::filesystem::path unusedName(std::filesystem::path const& folder, std::string const& stem)
    {
      for (int i = 0;; ++i)
        if (std::filesystem::path const candidate = folder / fmt::format(".previous-{}-{}", i, stem);
            !existsAsEntry(candidate))
          return candidate;
    }
  } // namespace

  void FileCommit::move(std::filesystem::path staged, std::filesystem::path target)
  {
    std::filesystem::path keepIn = staged.parent_path();
    m_steps.push_back({std::move(staged), std::move(target), std::move(keepIn), {}});
  }

  void FileCommit::remove(std::filesystem::path target, std::filesystem::path parking)
  {
    m_steps.push_back({{}, std::move(target), std::move(parking), {}});
  }

  std::string FileCommit::checkBeforeMoving() const
  {
    std::set<std::filesystem::path> targets;
    for (Step const& step : m_steps)
    {
      if (!targets.insert(step.target).second)
        return fmt::format("cannot write {}: two files of the run have that name", step.target.string());
      if (step.from.empty())
        continue;
      if (std::string const why = flushToDisk(step.from); !why.empty())
        return fmt::format("cannot write {}: {}", step.target.string(), why);
      std::error_code error;
      if (std::filesystem::is_directory(std::filesystem::symlink_status(step.target, error)))
        return fmt::format("cannot write {}: a folder of that name is in the way", step.target.string());
    }
    return {};
  }

  std::string FileCommit::run()
  {
    if (std::string const error = checkBeforeMoving(); !error.empty())
      return error;

    std::set<std::filesystem::path> touchedFolders;
    for (std::size_t i = 0; i < m_steps.size(); ++i)
    {
      Step& step = m_steps[i];
      std::string why;
      if (step.from.empty())
      {
        // A removal parks the file, so that a later failure can bring it back.
        std::filesystem::path const parked = unusedName(step.keepIn, step.target.filename().string());
        if ((why = renamed(step.target, parked)).empty())
          step.keptAs = parked;
      }
      else
      {
        // The former file stays in place under its name while the new one is renamed over it: a second name for it
        // (a hard link) keeps it for an undo. A file system without hard links moves it aside instead.
        if (existsAsEntry(step.target))
        {
          std::filesystem::path const kept = unusedName(step.keepIn, step.target.filename().string());
          step.keptByLink = ::link(step.target.c_str(), kept.c_str()) == 0;
          if (step.keptByLink || (why = renamed(step.target, kept)).empty())
            step.keptAs = kept;
        }
        if (why.empty())
          why = renamed(step.from, step.target);
      }
      if (!why.empty())
      {
        std::string const verb = step.from.empty() ? "remove" : "put";
        std::string const undone = undo(i);
        return fmt::format("cannot {} {} in place: {}; {}", verb, step.target.string(), why,
                           undone.empty() ? "the files the run would have replaced are as they were"
                                          : "and could not put back " + undone);
      }
      touchedFolders.insert(step.target.parent_path());
    }

    std::error_code ignored;
    for (Step const& step : m_steps)
      if (!step.keptAs.empty())
        std::filesystem::remove(step.keptAs, ignored);
    // The renames themselves reach the disk with their folders.
    for (std::filesystem::path const& folder : touchedFolders)
      flushToDisk(folder);
    return {};
  }

  std::string FileCommit::undo(std::size_t done) const
  {
    std::string failed;
    auto note = [&failed](std::filesystem::path const& file, std::string const& why) {
      failed += fmt::format("{}{} ({})", failed.empty() ? "" : ", ", file.string(), why);
    };
    // The step that failed may have kept its target's file already.
    for (std::size_t i = done + 1; i-- > 0;)
    {
      Step const& step = m_steps[i];
      bool const moved = i < done;
      std::error_code error;
      if (step.from.empty())
      {
        if (moved && !step.keptAs.empty())
          if (std::string const why = renamed(step.keptAs, step.target); !why.empty())
            note(step.target, why);
        continue;
      }
      if (!step.keptAs.empty())
      {
        // Where the rename over the target failed, a hard link left the target as it was.
        if (!moved && step.keptByLink)
          continue;
        if (std::string const why = renamed(step.keptAs, step.target); !why.empty())
          note(step.target, why);
      }
      else if (moved && !std::filesystem::remove(step.target, error) && error)
        note(step.target, error.message());
    }
    return failed;
  }
} // namespace Tarvonix::App
