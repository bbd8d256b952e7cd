// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ThreadDispatch.h"

#include <stdexcept>

namespace Tarvonix::ImageMath::internal
{
  // Runs reduction tasks in parallel and gathers their vectors in the columns of one matrix.
  // `reduceThreadPool` checks its arguments before any task starts, then hands one lambda per task
  // to `dispatchThread`, which makes the pool on first use. The lambdas refer to `tasks` and to
  // the memory of `sums`, so the wait at the end must stay before the return.
  void dispatchThread(std::function<void()> const& task, std::unique_ptr<Threading::ThreadPool>& pool)
  {
    if (!pool)
      pool = std::make_unique<Threading::ThreadPool>();
    pool->submit(task);
  }

  void reduceThreadPool(Eigen::MatrixXd& sums, std::vector<int> const& columns,
                        std::vector<std::function<Eigen::VectorXd()>> const& tasks)
  {
    if (columns.size() != tasks.size())
      throw std::invalid_argument("Every reduction task needs one result column");
    for (int const column : columns)
      if (column < 0 || column >= sums.cols())
        throw std::out_of_range("Reduction result column out of range");
    std::unique_ptr<Threading::ThreadPool> pool;
    for (std::size_t k = 0; k < tasks.size(); ++k)
    {
      // Each task writes one column of its own, so the tasks share no memory they write.
      auto column = sums.col(columns[k]);
      std::function<Eigen::VectorXd()> const& task = tasks[k];
      dispatchThread(
          [column, &task]() mutable
          {
            Eigen::VectorXd const result = task();
            // With 3 rows, a result of 5 entries keeps its first 3, and one of 2 entries leaves
            // the last row at 0.
            Eigen::Index const n = std::min(result.size(), column.size());
            column.setZero();
            column.head(n) = result.head(n);
          },
          pool);
    }
    if (pool)
      pool->waitUntilFinished(std::chrono::milliseconds(0));
  }
} // namespace Tarvonix::ImageMath::internal
