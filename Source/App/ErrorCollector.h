// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Log.h"

#include <string>
#include <vector>

namespace Tarvonix::App
{
  /// Error lines written while an object lives (the terminal keeps showing them), to name the cause of a failure.
  class ErrorCollector
  {
  public:
    ErrorCollector()
      : m_capture(false)
    {
    }

    std::vector<std::string> messages() const
    {
      std::vector<std::string> result;
      for (Log::Record const& record : m_capture.sink().records())
        if (record.level >= Log::Error)
          result.push_back(record.message);
      return result;
    }

  private:
    Log::ScopedCapture m_capture;
  };
} // namespace Tarvonix::App
