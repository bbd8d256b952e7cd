// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/ThreadPool.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace Tarvonix::ImageMath::internal
{
  /// Runs a copy of `task` on `pool`, creating the pool (one worker per hardware thread) when the holder is
  /// empty. The caller may destroy its own task right after the call. The caller waits for the pool
  /// (`waitUntilFinished`), which rethrows the first exception a task threw.
  TARVONIX_LIB_EXPORT void dispatchThread(std::function<void()> const& task,
                                          std::unique_ptr<Threading::ThreadPool>& pool);

  /// Runs `tasks` on a pool made for the call and writes the result of task k into column `columns[k]` of
  /// `sums` (rows beyond a result's length are set to 0, entries beyond the rows are dropped). Returns when every
  /// task has finished; the first exception a task threw is then rethrown. `columns` and `tasks` have the same
  /// length and distinct columns, each below `sums.cols()`.
  TARVONIX_LIB_EXPORT void reduceThreadPool(Eigen::MatrixXd& sums, std::vector<int> const& columns,
                                            std::vector<std::function<Eigen::VectorXd()>> const& tasks);
} // namespace Tarvonix::ImageMath::internal
