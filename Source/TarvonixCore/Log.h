// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix::Log
{
  /// Severity of a log line; a line is written when its level is at least the global level.
  enum Level : int
  {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
  };

  /// Lowest level that is written at all; lines below it are neither formatted nor passed to a sink.
  TARVONIX_CORE_EXPORT extern std::atomic<int> g_globalLevel;

  /// One written line, as the sinks receive it.
  struct Record
  {
    int level = Info;
    std::string category;
    std::string message;
    std::string file;
    int line = -1;

    bool operator==(Record const&) const = default;
  };

  /// Destination of log lines. `write` may be called from any thread, but never concurrently:
  /// the log serialises its sinks.
  class TARVONIX_CORE_EXPORT Sink
  {
  public:
    virtual ~Sink();
    virtual void write(Record const& record) = 0;
  };

  /// Writes "[level] category: message" to standard error; installed by default.
  class TARVONIX_CORE_EXPORT StderrSink final : public Sink
  {
  public:
    void write(Record const& record) override;
  };

  /// Keeps every record it receives; for tests that assert an exact line.
  class TARVONIX_CORE_EXPORT CapturingSink final : public Sink
  {
  public:
    void write(Record const& record) override;

    std::vector<Record> records() const;
    /// Whether a record with exactly this level, category and message was written.
    bool contains(int level, std::string_view category, std::string_view message) const;
    /// Whether any record's message contains the given text.
    bool containsText(std::string_view text) const;
    void clear();

  private:
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
  };

  /// Adds a sink; the log shares its ownership until `removeSink`.
  TARVONIX_CORE_EXPORT void addSink(std::shared_ptr<Sink> sink);
  TARVONIX_CORE_EXPORT void removeSink(Sink const* sink);

  /// Captures every line written during its lifetime; the other sinks are muted meanwhile
  /// unless `muteOthers` is false. Scopes nest.
  class TARVONIX_CORE_EXPORT ScopedCapture
  {
  public:
    explicit ScopedCapture(bool muteOthers = true);
    ~ScopedCapture();
    ScopedCapture(ScopedCapture const&) = delete;
    ScopedCapture& operator=(ScopedCapture const&) = delete;

    CapturingSink& sink() { return *m_sink; }
    CapturingSink const& sink() const { return *m_sink; }

  private:
    std::shared_ptr<CapturingSink> m_sink;
    std::vector<std::shared_ptr<Sink>> m_muted;
  };

  /// Holds back the error lines written during its lifetime and passes every other line on as it comes: for a step
  /// whose failure its caller handles (a coarse level that a registration leaves out), whose errors are then no
  /// errors of the whole. `release` writes the held lines at another level; the destructor writes what is still held
  /// as it was. Scopes nest with ScopedCapture and ScopedSink.
  class TARVONIX_CORE_EXPORT ScopedErrorHold
  {
  public:
    ScopedErrorHold();
    ~ScopedErrorHold();
    ScopedErrorHold(ScopedErrorHold const&) = delete;
    ScopedErrorHold& operator=(ScopedErrorHold const&) = delete;

    /// Writes the lines held so far at `level` (a warning where the caller went on without the step).
    void release(int level);

  private:
    class HoldingSink;
    std::shared_ptr<HoldingSink> m_sink;
    std::vector<std::shared_ptr<Sink>> m_muted;
  };

  /// Sends every line to one sink during its lifetime, the other sinks muted meanwhile: for a front end
  /// that interleaves log lines with its own output on the same stream. Scopes nest with ScopedCapture.
  class TARVONIX_CORE_EXPORT ScopedSink
  {
  public:
    explicit ScopedSink(std::shared_ptr<Sink> sink);
    ~ScopedSink();
    ScopedSink(ScopedSink const&) = delete;
    ScopedSink& operator=(ScopedSink const&) = delete;

  private:
    std::shared_ptr<Sink> m_sink;
    std::vector<std::shared_ptr<Sink>> m_muted;
  };

  /// Sets the lowest accepted level for a category and every category below it
  /// ("Reg" covers "Reg.DemonsImageRegistration"); the longest matching prefix wins.
  TARVONIX_CORE_EXPORT void setCategoryLevel(std::string_view categoryPrefix, int level);
  /// Removes all category filters: every category is accepted again.
  TARVONIX_CORE_EXPORT void clearCategoryLevels();

  /// Whether a line of this level and category passes the category filters.
  /// Does not look at `g_globalLevel`; callers test both before formatting.
  TARVONIX_CORE_EXPORT bool isAccepted(int level, std::string_view category);

  /// Writes one line to every sink. Does not test the gates: callers test `g_globalLevel`
  /// and `isAccepted` first, so that a rejected line costs no formatting.
  TARVONIX_CORE_EXPORT void log(int level, std::string_view category, std::string_view message,
                                std::string_view file = "", int line = -1);

  /// Whether a line of this level and category would be written.
  inline bool isEnabled(int level, std::string_view category)
  {
    return g_globalLevel.load(std::memory_order_relaxed) <= level && isAccepted(level, category);
  }

  /// Formats and writes a line only when it passes both gates.
  template <typename... Args>
  void write(int level, std::string_view category, fmt::format_string<Args...> format, Args&&... args)
  {
    if (isEnabled(level, category))
      log(level, category, fmt::format(format, std::forward<Args>(args)...));
  }
} // namespace Tarvonix::Log
