// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Log.h"

namespace Tarvonix::Testing
{
  /// Writes lines from `level` up while it exists (the tests run at warning level), so that tests can check lines
  /// of lower levels.
  class ScopedLogLevel
  {
  public:
    explicit ScopedLogLevel(int level)
      : m_saved(Log::g_globalLevel.load())
    {
      Log::g_globalLevel = level;
    }
    ~ScopedLogLevel() { Log::g_globalLevel = m_saved; }
    ScopedLogLevel(ScopedLogLevel const&) = delete;
    ScopedLogLevel& operator=(ScopedLogLevel const&) = delete;

  private:
    int m_saved;
  };
} // namespace Tarvonix::Testing
