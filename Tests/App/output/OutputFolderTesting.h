// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the tests of output folders and results files share: snapshots of folders, `tarvonix` runs from a folder and
// with a faulty file system, the translate test plugin, a read-only folder.
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "../TarvonixRun.h"
#include "Support/TextFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/fs.h>
#include <map>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tarvonix::Testing
{
  /// Every file below `folder` (hidden ones too) with its content, links as "-> TARGET"; none when it is missing.
  using Snapshot = std::map<std::string, std::string>;
  inline std::optional<Snapshot> snapshotOf(std::filesystem::path const& folder)
  {
    if (!std::filesystem::exists(folder))
      return std::nullopt;
    Snapshot files;
    for (std::filesystem::directory_entry const& entry : std::filesystem::recursive_directory_iterator(folder))
    {
      std::string const name = std::filesystem::relative(entry.path(), folder).string();
      if (entry.is_symlink())
        files[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
      else if (entry.is_directory())
        files[name + "/"] = "";
      else
      {
        std::ifstream in(entry.path(), std::ios::binary);
        files[name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return files;
  }

  /// Waits until `done` holds, asking every 20 ms, for at most `patience`; whether it held.
  inline bool waitUntil(std::function<bool()> const& done, std::chrono::seconds patience = std::chrono::seconds(30))
  {
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (!done())
    {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  inline std::vector<std::string> namesOf(std::optional<Snapshot> const& snapshot)
  {
    std::vector<std::string> names;
    if (snapshot)
      for (auto const& [name, content] : *snapshot)
        names.push_back(name);
    return names;
  }

  inline void writeImage(std::filesystem::path const& file)
  {
    ASSERT_EQ(ImageFiles::write(SharedImageSet(std::make_unique<TypedImage<float>>(4, 3, 2)), file), "");
  }

  /// `tarvonix` run from `folder` with `environment` ("NAME=VALUE ...") set for it alone.
  inline CommandRun tarvonixIn(std::filesystem::path const& folder, std::string const& arguments,
                               std::string const& environment = "")
  {
    return Testing::runShell("cd " + quoted(folder) + " && " + environment + " " + quoted(TARVONIX_EXECUTABLE) + " " +
                             arguments);
  }

  /// The translate test plugin, moving every input by `offset` and handing over a small "marker" image.
  inline std::string translate(std::string const& offset = "1 2 3", std::string const& more = "")
  {
    return "run Test.Translate --no-default-plugins --plugin " + quoted(TARVONIX_TRANSLATE_PLUGIN) + " --plugin " +
           quoted(TARVONIX_REG_PLUGIN) + " --set " + quoted("offset=" + offset) + " --set makeOutput=true " + more +
           " ";
  }

  /// Makes a folder read-only for this process, also for root (which permission bits do not stop) through the
  /// immutable attribute, and undoes it on destruction. `reason` says why it could not.
  class ReadOnlyFolder
  {
  public:
    explicit ReadOnlyFolder(std::filesystem::path folder)
      : m_folder(std::move(folder))
    {
      ::chmod(m_folder.c_str(), 0555);
      if (!canCreateIn())
        return;
      int const descriptor = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY);
      int flags = 0;
      if (descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0)
      {
        flags |= FS_IMMUTABLE_FL;
        m_immutable = ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
      }
      if (descriptor >= 0)
        ::close(descriptor);
      if (canCreateIn())
        m_reason = "neither permissions nor the immutable attribute make a folder read-only for this user here";
    }
    ~ReadOnlyFolder()
    {
      if (m_immutable)
      {
        int const descriptor = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0)
        {
          flags &= ~FS_IMMUTABLE_FL;
          ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
        }
        if (descriptor >= 0)
          ::close(descriptor);
      }
      ::chmod(m_folder.c_str(), 0755);
    }
    ReadOnlyFolder(ReadOnlyFolder const&) = delete;
    ReadOnlyFolder& operator=(ReadOnlyFolder const&) = delete;
    std::string const& reason() const { return m_reason; }

  private:
    bool canCreateIn() const
    {
      std::filesystem::path const probe = m_folder / "probe";
      if (!std::ofstream(probe))
        return false;
      std::filesystem::remove(probe);
      return true;
    }

    std::filesystem::path m_folder;
    bool m_immutable = false;
    std::string m_reason;
  };

  /// The environment that makes `tarvonix` meet a faulty file system (see FaultyFileSystem.cpp): `settings` are its
  /// variables ("TARVONIX_TEST_…=…").
  inline std::string faultyFileSystem(std::string const& settings)
  {
    return "LD_PRELOAD=" + quoted(TARVONIX_FAULTY_FILE_SYSTEM) + " ASAN_OPTIONS=verify_asan_link_order=0 " + settings;
  }

  /// The number of results in the results file `file`.
  inline int resultsIn(std::filesystem::path const& file)
  {
    std::string const text = readText(file);
    int count = 0;
    for (std::size_t at = text.find("name=\"Entry\""); at != std::string::npos;
         at = text.find("name=\"Entry\"", at + 1))
      ++count;
    return count;
  }
} // namespace Tarvonix::Testing
