// SPDX-License-Identifier: Apache-2.0
#include "HostRun.h"

#include "App/run/MeasureDevicePolicy.h"
#include "App/settings/AlgorithmSettings.h"
#include "App/settings/CommandLine.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ParametricImageRegistration.h"

#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Progress.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace Tarvonix::Benchmarks
{
  namespace
  {
    /// The progress of one run: cancels it at a wall-time limit, as a user's cancel would, and counts the iterations
    /// of the dense models' level loops (their tasks are "Optimizing...", one step per iteration).
    class ClockedProgress : public Progress
    {
    public:
      // A limit of zero or less starts no thread, so `expired()` stays false and the run is never
      // cancelled from here.
      explicit ClockedProgress(double seconds)
      {
        if (seconds > 0.0)
          m_clock = std::jthread(
              [this, seconds](std::stop_token stop)
              {
                std::mutex mutex;
                std::condition_variable_any wake;
                std::unique_lock lock(mutex);
                // The predicate is always false, so a spurious wake-up goes back to waiting. Only
                // the full time or a stop request ends the wait.
                wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
                if (stop.stop_requested())
                  return;
                // Set before `cancel()`, so that a run ending because of the cancel already finds
                // `expired()` true.
                m_expired = true;
                cancel();
              });
      }
      ~ClockedProgress() override
      {
        // Before anything of this object goes: the clock may still cancel.
        if (m_clock.joinable())
        {
          // The stop request wakes the wait through its token, so the join does not sit out the
          // rest of the limit.
          m_clock.request_stop();
          m_clock.join();
        }
      }
      ClockedProgress(ClockedProgress const&) = delete;
      ClockedProgress& operator=(ClockedProgress const&) = delete;

      bool expired() const { return m_expired; }

      // Adds what closed or replaced tasks left in `m_iterations` to what the open ones have
      // reached so far, so it can be read at any moment of the run.
      int iterations() const
      {
        std::lock_guard const lock(m_countMutex);
        int total = m_iterations;
        for (Tracked const& t : m_open)
          total += t.iterations();
        return total;
      }

    protected:
      // Compares the open tasks with those seen at the last change, depth by depth, and moves the
      // count of each one that is gone or replaced into `m_iterations`.
      void onTasksChanged() override
      {
        std::vector<TaskState> const open = tasks();
        std::lock_guard const lock(m_countMutex);
        // Tasks closed since the last change add what they counted.
        while (m_open.size() > open.size())
        {
          m_iterations += m_open.back().iterations();
          m_open.pop_back();
        }
        for (std::size_t i = 0; i < open.size(); ++i)
        {
          // A step below the highest seen means that a new task with the same description and
          // length took this depth. Going from step 9 back to 0 banks 10 iterations and starts a
          // fresh entry.
          bool const same = i < m_open.size() && m_open[i].state.description == open[i].description &&
                            m_open[i].state.numSteps == open[i].numSteps && open[i].currentStep >= m_open[i].highestStep;
          if (same)
          {
            m_open[i].highestStep = open[i].currentStep;
            continue;
          }
          if (i < m_open.size())
            m_iterations += m_open[i].iterations();
          else
            m_open.emplace_back();
          m_open[i] = Tracked{open[i], open[i].currentStep};
        }
      }

    private:
      struct Tracked
      {
        TaskState state;
        int highestStep = 0;
        // Steps count from 0, so a highest step of 9 stands for 10 iterations. Tasks with another
        // description add nothing.
        int iterations() const { return state.description == "Optimizing..." ? highestStep + 1 : 0; }
      };

      // Atomic because the clock's thread writes it while the thread of the run reads it.
      std::atomic<bool> m_expired = false;
      mutable std::mutex m_countMutex;
      std::vector<Tracked> m_open; ///< outermost first
      int m_iterations = 0;
      std::jthread m_clock; ///< last: it goes first
    };
  } // namespace

  PluginSession const& PluginSession::shared()
  {
    // Built on the first call and kept until the program exits. A failed load is not tried again:
    // its message stays in `error()`.
    static PluginSession const session;
    return session;
  }

  PluginSession::PluginSession()
  {
    if (!m_host.loadPlugin(TARVONIX_REG_PLUGIN))
    {
      m_error = std::string("cannot load the registration plugin ") + TARVONIX_REG_PLUGIN;
      return;
    }
    GL::ContextManager& contexts = GL::ContextManager::get();
    // A missing context only warns and leaves `error()` empty, so that CPU runs can still go
    // ahead.
    if (!contexts.isAvailable() || !contexts.makeCurrent())
      std::fprintf(stderr, "warning: no current OpenGL context; GPU paths cannot run\n");
  }

  // A refusal before the computation returns early with `error` set and the times and counts still
  // zero. The settings go in before the device policy, which needs to know the keys the user set.
  RunOutcome runAlgorithm(std::string const& id, SharedImageSet& fixed, SharedImageSet& moving,
                          std::vector<std::string> const& settings, double secondsLimit, DeviceNotes notes)
  {
    RunOutcome outcome;
    AlgorithmFactory::Descriptor const* descriptor = FactoryRegistry::get().findDescriptor(id);
    if (!descriptor)
    {
      outcome.error = "no algorithm " + id;
      return outcome;
    }
    DataList data;
    data.add(&fixed);
    data.add(&moving);
    std::unique_ptr<Algorithm> const algorithm = descriptor->create(data);
    if (!algorithm)
    {
      outcome.error = id + " does not take the pair";
      return outcome;
    }
    App::ParsedCommandLine line;
    for (std::string const& s : settings)
      line.add("set", s);
    App::AlgorithmSettings applied(*algorithm, id);
    if (App::CommandError const e = applied.apply(line); !e.message.empty())
    {
      outcome.error = "settings refused: " + e.message;
      return outcome;
    }
    // The measures' device as the command line chooses it: on a software renderer their CPU twins run.
    GL::ContextManager const& contexts = GL::ContextManager::get();
    std::string deviceError;
    // The policy is applied once, when the loop evaluates its range, so `Quiet` drops only the
    // printing. `deviceError` is filled by that same call and is therefore read after the loop.
    for (std::string const& choice : App::MeasureDevicePolicy::apply(
             *algorithm, applied.userKeys(), contexts.isAvailable() ? contexts.renderer() : "", deviceError))
      if (notes == DeviceNotes::Printed)
        std::fprintf(stderr, "%s: %s\n", id.c_str(), choice.c_str());
    if (!deviceError.empty())
    {
      outcome.error = "device refused: " + deviceError;
      return outcome;
    }

    // The limit starts counting here, after creation and settings, so these do not use it up.
    ClockedProgress progress(secondsLimit);
    algorithm->setProgress(&progress);
    auto const start = std::chrono::steady_clock::now();
    algorithm->compute();
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // `progress` is declared after `algorithm` and so is destroyed first. Detaching it keeps the
    // algorithm from holding a dangling pointer.
    algorithm->setProgress(nullptr);
    outcome.capped = progress.expired();
    // This count stands for algorithms without an optimiser; otherwise the optimiser's own number
    // replaces it below.
    outcome.iterations = progress.iterations();

    std::shared_ptr<Optimizer> optimizer;
    if (auto const* front = dynamic_cast<ImageRegistration const*>(algorithm.get()))
      optimizer = front->optimizer();
    else if (auto const* parametric = dynamic_cast<ParametricImageRegistration const*>(algorithm.get()))
      optimizer = parametric->optimizer();
    if (optimizer)
    {
      outcome.evaluations = optimizer->numberOfEvaluations();
      outcome.iterations = optimizer->numberOfIterations();
      outcome.lastRunSeconds = optimizer->runSeconds();
      outcome.ending = optimizer->outcome();
    }
    // A nonzero status sets the error but keeps the times and counts gathered above.
    if (algorithm->status() != 0)
      outcome.error = fmt::format("{} ended with status {}", id, algorithm->status());
    // The limit takes precedence over the optimiser's own words; a limit of 2.5 gives "stopped at
    // the limit of 2.5 s".
    if (outcome.capped)
      outcome.ending = fmt::format("stopped at the limit of {:g} s", secondsLimit);
    else if (outcome.ending.empty())
      outcome.ending = "done";
    return outcome;
  }
} // namespace Tarvonix::Benchmarks
