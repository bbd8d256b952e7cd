// SPDX-License-Identifier: Apache-2.0
// The folder-scan members of RegistrationResults: every results file below a folder, on the calling thread or on a
// stoppable worker.
#include "Reg/results/RegistrationResults.h"

#include "Reg/results/ResultsFileFormat.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/StoppableThread.h"

#include <boost/filesystem.hpp>

#include <algorithm>

namespace Tarvonix
{
  namespace
  {
    // Walks a folder tree, loads each results file in it and returns the loaded models sorted by
    // path. The blocking and the threaded entry points share one implementation and differ only in
    // the stop test they pass in. A stopped scan yields an empty list, just as an empty folder
    // does, so the threaded version asks again whether it was stopped before it reports anything.
    constexpr std::string_view kFolderScanCategory = ResultsFileFormat::g_category;

    std::vector<RegistrationResults> scanFolderImpl(Filesystem::Directory const& folder,
                                                    std::function<bool()> const& stop)
    {
      std::vector<RegistrationResults> found;
      if (!folder.exists())
        return found;
      namespace bfs = boost::filesystem;
      boost::system::error_code error;
      bfs::recursive_directory_iterator it(bfs::path(folder.string()), error);
      if (error)
      {
        Log::write(Log::Error, kFolderScanCategory, "Error during recursive scan of '{}': {}", folder.string(),
                   error.message());
        return {};
      }
      // The step is made inside the body, because the error_code overload is needed to get a
      // failure as a value rather than an exception.
      for (bfs::recursive_directory_iterator const end; it != end;)
      {
        Filesystem::Path const entry(it->path().string());
        if (entry.extension() == "vqr")
        {
          RegistrationResults model;
          // Files that fail to load and files for which load returns 0 are both left out; the scan
          // goes on.
          if (model.load(entry) >= 1)
            found.push_back(std::move(model));
        }
        it.increment(error);
        if (error)
        {
          Log::write(Log::Error, kFolderScanCategory, "Error during recursive scan of '{}': {}", entry.string(),
                     error.message());
          // Leave every level: the walk ends here, with what was found so far.
          it = bfs::recursive_directory_iterator();
        }
        // Asked once per entry, after its load, so a stop request waits for the file in hand to
        // finish. What was found so far is dropped.
        if (stop())
          return {};
      }
      // Directory iteration has no guaranteed order; sorting makes the result repeatable. A model
      // without a source path sorts as an empty path.
      std::sort(found.begin(), found.end(),
                [](RegistrationResults const& a, RegistrationResults const& b)
                {
                  return a.sourcePath().value_or(Filesystem::Path()).string() <
                         b.sourcePath().value_or(Filesystem::Path()).string();
                });
      return found;
    }
  } // namespace

  std::vector<RegistrationResults> RegistrationResults::scanFolder(Filesystem::Directory const& folder)
  {
    return scanFolderImpl(folder, [] { return false; });
  }

  std::unique_ptr<Threading::StoppableThread>
  RegistrationResults::scanFolderAsync(Filesystem::Directory const& folder,
                                       std::function<void(std::vector<RegistrationResults>)> callback)
  {
    // The folder is captured by value and the callback moved in, as the lambda may run after this
    // call has returned. The callback is invoked from inside that lambda, on the thread that runs
    // it.
    return std::make_unique<Threading::StoppableThread>(
        [folder, callback = std::move(callback)](Threading::StoppableThread const& thread)
        {
          std::vector<RegistrationResults> models =
              scanFolderImpl(folder, [&thread] { return thread.isStopRequested(); });
          if (!thread.isStopRequested() && callback)
            callback(models);
        });
  }
} // namespace Tarvonix
