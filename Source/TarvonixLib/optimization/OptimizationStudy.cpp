// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/optimization/OptimizationStudy.h"

namespace Tarvonix
{
  // Appends run records in call order and can fold a run with its restarts into one record, which
  // empties the later records by moving and then drops them.
  void OptimizationStudy::add(Record record)
  {
    m_records.push_back(std::move(record));
  }

  void OptimizationStudy::mergeFrom(std::size_t first)
  {
    // With three records, first = 2 gives 3 >= 3, so nothing is merged.
    if (first + 1 >= m_records.size())
      return;
    Record& merged = m_records[first];
    for (std::size_t i = first + 1; i < m_records.size(); ++i)
    {
      Record& later = m_records[i];
      merged.parameters = std::move(later.parameters);
      merged.costAfter = later.costAfter;
      merged.errorsAfter = std::move(later.errorsAfter);
      merged.evaluations += later.evaluations;
      merged.seconds += later.seconds;
    }
    m_records.resize(first + 1);
  }

  void OptimizationStudy::clear()
  {
    m_records.clear();
  }
} // namespace Tarvonix
