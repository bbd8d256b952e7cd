// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Log.h"

#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// Error lines (or, from `minimumLevel` on, also warnings) written while an object lives (the terminal keeps showing
  /// them), to name the cause of a failure.
  class ErrorCollector
  {
  public:
    explicit ErrorCollector(Log::Level minimumLevel = Log::Error)
      : m_capture(false)
      , m_minimumLevel(minimumLevel)
    {
    }

    std::vector<std::string> messages() const
    {
      std::vector<std::string> result;
      for (Log::Record const& record : m_capture.sink().records())
        if (record.level >= m_minimumLevel)
          result.push_back(record.message);
      return result;
    }

  private:
    Log::ScopedCapture m_capture;
    Log::Level m_minimumLevel;
  };
} // namespace Tarvonix::App
