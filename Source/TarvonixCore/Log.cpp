// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Log.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace Tarvonix::Log
{
  // Delivers log lines to a process-wide list of sinks and keeps the per-category level filters. A
  // line becomes a Record and goes to the sinks in list order under one mutex, while the filters
  // have a lock of their own, so testing a category does not wait for a slow sink. The scoped
  // classes work by swapping the sink list for their own sink and putting the old sinks back at
  // the end. Nested scopes must therefore end in reverse order, or an inner one would restore the
  // sink of an outer one that is already gone.
  std::atomic<int> g_globalLevel{Info};

  namespace
  {
    // The sink list and the category filters of the process. Sinks are called under the
    // write lock so that lines from several threads never interleave.
    struct State
    {
      // Not recursive: a sink's `write` runs with this held, so it must not log or add or remove
      // sinks, or it would deadlock.
      std::mutex sinkMutex;
      std::vector<std::shared_ptr<Sink>> sinks{std::make_shared<StderrSink>()};

      std::shared_mutex filterMutex;
      std::map<std::string, int, std::less<>> categoryLevels;
    };

    // Built on first use, so lines logged during static initialisation already find a working sink
    // list.
    State& state()
    {
      static State s;
      return s;
    }

    char const* levelName(int level)
    {
      switch (level)
      {
      case Trace:
        return "trace";
      case Debug:
        return "debug";
      case Info:
        return "info";
      case Warning:
        return "warning";
      case Error:
        return "error";
      default:
        return "log";
      }
    }

    bool isPrefixCategory(std::string_view prefix, std::string_view category)
    {
      if (prefix.empty())
        return true;
      if (!category.starts_with(prefix))
        return false;
      // The prefix must end at a dot or at the end: "Reg" covers "Reg.Demons" but not
      // "Registration", whose character at index 3 is 'i'. Comparing the sizes first keeps the
      // index in range.
      return category.size() == prefix.size() || category[prefix.size()] == '.';
    }
  } // namespace

  Sink::~Sink() = default;

  void StderrSink::write(Record const& record)
  {
    if (record.category.empty())
      std::fprintf(stderr, "[%s] %s\n", levelName(record.level), record.message.c_str());
    else
      std::fprintf(stderr, "[%s] %s: %s\n", levelName(record.level), record.category.c_str(), record.message.c_str());
  }

  void CapturingSink::write(Record const& record)
  {
    // Needed besides the log's own lock, because the readers below run without that one.
    std::lock_guard lock(m_mutex);
    m_records.push_back(record);
  }

  std::vector<Record> CapturingSink::records() const
  {
    std::lock_guard lock(m_mutex);
    return m_records;
  }

  bool CapturingSink::contains(int level, std::string_view category, std::string_view message) const
  {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_records.begin(), m_records.end(),
                       [&](Record const& r)
                       { return r.level == level && r.category == category && r.message == message; });
  }

  bool CapturingSink::containsText(std::string_view text) const
  {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_records.begin(), m_records.end(),
                       [&](Record const& r) { return r.message.find(text) != std::string::npos; });
  }

  void CapturingSink::clear()
  {
    std::lock_guard lock(m_mutex);
    m_records.clear();
  }

  void addSink(std::shared_ptr<Sink> sink)
  {
    if (!sink)
      return;
    std::lock_guard lock(state().sinkMutex);
    state().sinks.push_back(std::move(sink));
  }

  void removeSink(Sink const* sink)
  {
    std::lock_guard lock(state().sinkMutex);
    std::erase_if(state().sinks, [sink](auto const& s) { return s.get() == sink; });
  }

  ScopedCapture::ScopedCapture(bool muteOthers)
    : m_sink(std::make_shared<CapturingSink>())
  {
    std::lock_guard lock(state().sinkMutex);
    // Without muting, m_muted stays empty and the destructor has nothing to put back.
    if (muteOthers)
      m_muted = std::exchange(state().sinks, {});
    state().sinks.push_back(m_sink);
  }

  ScopedCapture::~ScopedCapture()
  {
    std::lock_guard lock(state().sinkMutex);
    auto& sinks = state().sinks;
    // Only the own sink goes, so sinks added meanwhile survive behind the restored ones: [A, B]
    // muted and C added during the scope gives [A, B, C].
    std::erase_if(sinks, [this](auto const& s) { return s == m_sink; });
    sinks.insert(sinks.begin(), m_muted.begin(), m_muted.end());
  }

  class ScopedErrorHold::HoldingSink final : public Sink
  {
  public:
    explicit HoldingSink(std::vector<std::shared_ptr<Sink>> next)
      : m_next(std::move(next))
    {
    }

    // Called under the write lock, as the sinks it stands for are.
    void write(Record const& record) override
    {
      if (record.level >= Error)
        m_held.push_back(record);
      else
        pass(record);
    }

    /// Passes the held lines on, at `level` where given; called under the write lock.
    void flush(std::optional<int> level)
    {
      // Emptying m_held first means a released line is not written again by the destructor. Held
      // lines reach the sinks after lower-level lines that were logged later.
      for (Record& record : std::exchange(m_held, {}))
      {
        if (level)
          record.level = *level;
        pass(record);
      }
    }

  private:
    void pass(Record const& record)
    {
      // Calls the sinks directly, since going through `log` would lock the mutex the caller
      // already holds.
      for (auto const& sink : m_next)
        sink->write(record);
    }

    std::vector<std::shared_ptr<Sink>> m_next;
    std::vector<Record> m_held;
  };

  ScopedErrorHold::ScopedErrorHold()
  {
    std::lock_guard lock(state().sinkMutex);
    m_muted = std::exchange(state().sinks, {});
    // The holding sink gets its own copy of the list; a sink added later is not in it and receives
    // errors at once from `log`.
    m_sink = std::make_shared<HoldingSink>(m_muted);
    state().sinks.push_back(m_sink);
  }

  ScopedErrorHold::~ScopedErrorHold()
  {
    std::lock_guard lock(state().sinkMutex);
    m_sink->flush(std::nullopt);
    auto& sinks = state().sinks;
    std::erase_if(sinks, [this](auto const& s) { return s == m_sink; });
    sinks.insert(sinks.begin(), m_muted.begin(), m_muted.end());
  }

  void ScopedErrorHold::release(int level)
  {
    std::lock_guard lock(state().sinkMutex);
    // The new level is not tested against the global level or the filters. Errors logged after
    // this call are held again.
    m_sink->flush(level);
  }

  ScopedSink::ScopedSink(std::shared_ptr<Sink> sink)
    : m_sink(std::move(sink))
  {
    std::lock_guard lock(state().sinkMutex);
    m_muted = std::exchange(state().sinks, {});
    // A null sink leaves the list empty, so lines are dropped until the scope ends or a sink is
    // added.
    if (m_sink)
      state().sinks.push_back(m_sink);
  }

  ScopedSink::~ScopedSink()
  {
    std::lock_guard lock(state().sinkMutex);
    auto& sinks = state().sinks;
    std::erase_if(sinks, [this](auto const& s) { return s == m_sink; });
    sinks.insert(sinks.begin(), m_muted.begin(), m_muted.end());
  }

  void setCategoryLevel(std::string_view categoryPrefix, int level)
  {
    std::unique_lock lock(state().filterMutex);
    state().categoryLevels[std::string(categoryPrefix)] = level;
  }

  void clearCategoryLevels()
  {
    std::unique_lock lock(state().filterMutex);
    state().categoryLevels.clear();
  }

  bool isAccepted(int level, std::string_view category)
  {
    std::shared_lock lock(state().filterMutex);
    std::size_t bestLength = 0;
    // Without a matching filter, every level from Trace up is accepted.
    int minimum = Trace;
    bool matched = false;
    for (auto const& [prefix, prefixLevel] : state().categoryLevels)
    {
      // With "Reg" at 3 and "Reg.Demons" at 1, a level 2 line of "Reg.Demons" passes, while one of
      // "Reg.Other" is rejected.
      if (isPrefixCategory(prefix, category) && (!matched || prefix.size() >= bestLength))
      {
        matched = true;
        bestLength = prefix.size();
        minimum = prefixLevel;
      }
    }
    return level >= minimum;
  }

  void log(int level, std::string_view category, std::string_view message, std::string_view file, int line)
  {
    // Built before locking, so the string copies do not hold up other threads.
    Record const record{level, std::string(category), std::string(message), std::string(file), line};
    std::lock_guard lock(state().sinkMutex);
    for (auto const& sink : state().sinks)
      sink->write(record);
  }
} // namespace Tarvonix::Log
