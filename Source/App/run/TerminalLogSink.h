// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCore/Log.h"

namespace Tarvonix::App
{
  class TerminalProgress;

  /// Writes log lines to standard error as the default sink does ("[level] category: message"), each on a line of
  /// its own: a progress bar drawn on that stream is ended first and redrawn below the line by its next change
  /// (`TerminalProgress::interject`).
  class TerminalLogSink final : public Log::Sink
  {
  public:
    /// The progress (not owned) must outlive the sink's use.
    explicit TerminalLogSink(TerminalProgress& progress);
    void write(Log::Record const& record) override;

  private:
    TerminalProgress& m_progress;
    Log::StderrSink m_stderr;
  };
} // namespace Tarvonix::App
