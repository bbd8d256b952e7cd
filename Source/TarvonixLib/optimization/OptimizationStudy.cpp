// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/optimization/OptimizationStudy.h"

namespace Tarvonix
{
  void OptimizationStudy::add(Record record)
  {
    m_records.push_back(std::move(record));
  }

  void OptimizationStudy::clear()
  {
    m_records.clear();
  }
} // namespace Tarvonix
