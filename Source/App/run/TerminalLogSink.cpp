// SPDX-License-Identifier: Apache-2.0
#include "App/run/TerminalLogSink.h"

#include "App/run/TerminalProgress.h"

namespace Tarvonix::App
{
  TerminalLogSink::TerminalLogSink(TerminalProgress& progress)
    : m_progress(progress)
  {
  }

  void TerminalLogSink::write(Log::Record const& record)
  {
    // The write runs as a callback of `m_progress`, which decides when it happens; the lambda only
    // borrows `record` by reference.
    m_progress.interject([&] { m_stderr.write(record); });
  }
} // namespace Tarvonix::App
