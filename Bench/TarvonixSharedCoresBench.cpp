// SPDX-License-Identifier: Apache-2.0
// Registrations on cores that other work shares, run as users run them: whole `tarvonix` processes pinned to the same N
// cores, each registering a pair the brain-pair maker writes (its default axial slice, and with --volume the whole
// 181 × 217 × 181 template) on the CPU. The runs (RUN):
// - slice, volume: a rigid NCC registration (`tarvonix run Reg.ImageRegistration FIXED MOVING --set
//   Linear/SimilarityMeasureFactory/device=CPU`) of that pair;
// - greedy: greedy demons on the volume pair, 10 iterations a level (`--set 'Mode=Greedy Demons' --set 'Greedy
//   Demons/maxIterations=10' --set 'Greedy Demons/device=CPU'`), whose force streams the volume slice by slice.
//
// Rows (N = TARVONIX_BENCH_CORES, default 4, at most the CPUs this program may run on; the first N of them):
// - cohort/RUN: N runs at once on the N cores against the same N runs one after another. Time: at once; counters
//   "oneAfterAnother_s" and "ratio" (at once / one after another; aim: at most 1.25).
// - busy/RUN/default and busy/RUN/oneThread: one run beside N busy loops (a process each, spinning) pinned to the
//   same cores, with the parallel loops' default threads and with OMP_NUM_THREADS=1. Time: the median of
//   TARVONIX_BENCH_REPEATS runs (default 3); counter "alone_s" the same run without the loops, and on the default row
//   "vsOneThread" (its time / the one-thread row's; aim: at most 1.5).
// - table: prints every row's figures as one table to standard output.
// The greedy rows take some 15 minutes on 4 cores (--benchmark_filter='slice|volume|table' leaves them out).
//
// The times are whole-process wall times, start-up and image reading included, as a batch script sees them. The
// runs inherit this program's environment but for OMP_NUM_THREADS, which each row sets or removes. The templates of
// mricron-data are needed (scripts/setup installs them); without them the rows fail with a message.
// TARVONIX_BENCH_COMMAND names another `tarvonix` to time (an earlier build, for a before and after), run as it is.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace
{
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;

  int environmentNumber(char const* name, int fallback)
  {
    char const* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
  }

  /// The first `count` CPUs of this process's affinity mask (all of them where it holds fewer).
  cpu_set_t firstCores(int count)
  {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &mine))
      {
        CPU_SET(cpu, &chosen);
        ++taken;
      }
    return chosen;
  }

  /// The environment of a run: this program's, with OMP_NUM_THREADS as `threads` says (nothing: removed).
  class RunEnvironment
  {
  public:
    explicit RunEnvironment(std::optional<int> threads)
    {
      for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "OMP_NUM_THREADS=", 16) != 0)
          m_entries.emplace_back(*entry);
      if (threads)
        m_entries.push_back(fmt::format("OMP_NUM_THREADS={}", *threads));
      for (std::string& entry : m_entries)
        m_pointers.push_back(entry.data());
      m_pointers.push_back(nullptr);
    }
    char* const* pointers() const { return m_pointers.data(); }

  private:
    std::vector<std::string> m_entries;
    std::vector<char*> m_pointers;
  };

  /// Starts `arguments` pinned to `cores`, its output thrown away, ended with this program; everything the child
  /// needs is made before the fork.
  pid_t startPinned(std::vector<std::string> const& arguments, cpu_set_t const& cores, RunEnvironment const& environment)
  {
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (std::string& argument : copies)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t const pid = fork();
    if (pid == 0)
    {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      sched_setaffinity(0, sizeof cores, &cores);
      if (int const sink = open("/dev/null", O_WRONLY); sink >= 0)
      {
        dup2(sink, STDOUT_FILENO);
        dup2(sink, STDERR_FILENO);
      }
      execve(argv[0], argv.data(), environment.pointers());
      _exit(127);
    }
    return pid;
  }

  /// Whether the process `pid` ended with exit code 0.
  bool succeeded(pid_t pid)
  {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  /// `count` processes that spin on `cores` while this exists (and no longer than this program), as other users'
  /// jobs would.
  class BusyLoops
  {
  public:
    BusyLoops(int count, cpu_set_t const& cores)
    {
      for (int i = 0; i < count; ++i)
      {
        pid_t const pid = fork();
        if (pid == 0)
        {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          sched_setaffinity(0, sizeof cores, &cores);
          for (;;)
            asm volatile("" ::: "memory");
        }
        if (pid > 0)
          m_pids.push_back(pid);
      }
    }
    ~BusyLoops()
    {
      for (pid_t const pid : m_pids)
        kill(pid, SIGKILL);
      for (pid_t const pid : m_pids)
        waitpid(pid, nullptr, 0);
    }
    BusyLoops(BusyLoops const&) = delete;
    BusyLoops& operator=(BusyLoops const&) = delete;

  private:
    std::vector<pid_t> m_pids;
  };

  /// The pairs, written once into a folder of their own under the temporary folder, removed at exit.
  class Pairs
  {
  public:
    static Pairs const& shared()
    {
      static Pairs const pairs;
      return pairs;
    }
    std::string const& error() const { return m_error; }
    fs::path folderOf(std::string const& pair) const { return m_root / pair; }

    ~Pairs()
    {
      std::error_code ignored;
      fs::remove_all(m_root, ignored);
    }

  private:
    Pairs()
    {
      char pattern[] = "/tmp/tarvonix-shared-cores-XXXXXX";
      if (!mkdtemp(pattern))
      {
        m_error = "cannot make a temporary folder";
        return;
      }
      m_root = pattern;
      cpu_set_t const all = firstCores(CPU_SETSIZE);
      RunEnvironment const environment(std::nullopt);
      for (auto const& [pair, arguments] : std::map<std::string, std::vector<std::string>>{
               {"slice", {TARVONIX_MAKE_EXAMPLE_BRAIN_PAIR, (m_root / "slice").string()}},
               {"volume", {TARVONIX_MAKE_EXAMPLE_BRAIN_PAIR, "--volume", (m_root / "volume").string()}}})
        if (!succeeded(startPinned(arguments, all, environment)))
          m_error = fmt::format("the brain-pair maker could not write the {} pair (are the templates of mricron-data "
                                "installed? scripts/setup installs them)",
                                pair);
    }

    fs::path m_root;
    std::string m_error;
  };

  /// The command line of a run (see the top of the file) on the pair in `folder`.
  std::vector<std::string> runArguments(std::string const& run, fs::path const& folder)
  {
    char const* const other = std::getenv("TARVONIX_BENCH_COMMAND");
    std::vector<std::string> arguments = {other && *other ? other : TARVONIX_COMMAND, "run", "Reg.ImageRegistration",
                                          (folder / "fixed.nii").string(), (folder / "moving.nii").string()};
    std::vector<std::string> const settings =
        run == "greedy" ? std::vector<std::string>{"Mode=Greedy Demons", "Greedy Demons/maxIterations=10",
                                                   "Greedy Demons/device=CPU"}
                        : std::vector<std::string>{"Linear/SimilarityMeasureFactory/device=CPU"};
    for (std::string const& setting : settings)
    {
      arguments.emplace_back("--set");
      arguments.push_back(setting);
    }
    return arguments;
  }

  /// Runs `run` `count` times at once (all started before any is waited for) or one after another, pinned to
  /// `cores`; the wall time of all, or nothing when a run failed.
  std::optional<double> registrations(std::string const& run, int count, bool atOnce, cpu_set_t const& cores,
                                      std::optional<int> threads)
  {
    std::vector<std::string> const arguments =
        runArguments(run, Pairs::shared().folderOf(run == "slice" ? "slice" : "volume"));
    RunEnvironment const environment(threads);
    bool ok = true;
    auto const start = Clock::now();
    if (atOnce)
    {
      std::vector<pid_t> pids;
      for (int i = 0; i < count; ++i)
        pids.push_back(startPinned(arguments, cores, environment));
      for (pid_t const pid : pids)
        ok = succeeded(pid) && ok;
    }
    else
      for (int i = 0; i < count && ok; ++i)
        ok = succeeded(startPinned(arguments, cores, environment));
    if (!ok)
      return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  double median(std::vector<double> values)
  {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  int coreCount()
  {
    return environmentNumber("TARVONIX_BENCH_CORES", 4);
  }

  /// Every row's figures, by row, for the table.
  std::map<std::string, std::map<std::string, double>>& figures()
  {
    static std::map<std::string, std::map<std::string, double>> rows;
    return rows;
  }

  /// The cores of a row, or nothing (the row then says why) where the pairs could not be written.
  std::optional<cpu_set_t> rowCores(benchmark::State& state)
  {
    if (!Pairs::shared().error().empty())
    {
      state.SkipWithError(Pairs::shared().error().c_str());
      return std::nullopt;
    }
    return firstCores(coreCount());
  }

  void cohort(benchmark::State& state, std::string const& run)
  {
    for (auto _ : state)
    {
      std::optional<cpu_set_t> const chosen = rowCores(state);
      if (!chosen)
        return;
      cpu_set_t const& cores = *chosen;
      int const n = CPU_COUNT(&cores);
      std::optional<double> const atOnce = registrations(run, n, true, cores, std::nullopt);
      std::optional<double> const oneAfterAnother = registrations(run, n, false, cores, std::nullopt);
      if (!atOnce || !oneAfterAnother)
      {
        state.SkipWithError("a registration failed (run the command by hand to see why)");
        return;
      }
      state.SetIterationTime(*atOnce);
      state.counters["runs"] = n;
      state.counters["oneAfterAnother_s"] = *oneAfterAnother;
      state.counters["ratio"] = *atOnce / *oneAfterAnother;
      figures()["cohort/" + run] = {{"runs", n}, {"atOnce_s", *atOnce}, {"oneAfterAnother_s", *oneAfterAnother}};
    }
  }

  void besideBusyLoops(benchmark::State& state, std::string const& run, bool oneThread)
  {
    for (auto _ : state)
    {
      std::optional<cpu_set_t> const chosen = rowCores(state);
      if (!chosen)
        return;
      cpu_set_t const& cores = *chosen;
      int const n = CPU_COUNT(&cores);
      std::optional<int> const threads = oneThread ? std::optional<int>(1) : std::nullopt;
      int const repeats = environmentNumber("TARVONIX_BENCH_REPEATS", 3);
      std::vector<double> alone;
      std::vector<double> beside;
      for (int i = 0; i < repeats; ++i)
      {
        std::optional<double> const seconds = registrations(run, 1, false, cores, threads);
        if (!seconds)
        {
          state.SkipWithError("a registration failed (run the command by hand to see why)");
          return;
        }
        alone.push_back(*seconds);
      }
      {
        BusyLoops const loops(n, cores);
        for (int i = 0; i < repeats; ++i)
          if (std::optional<double> const seconds = registrations(run, 1, false, cores, threads))
            beside.push_back(*seconds);
      }
      if (beside.size() != alone.size())
      {
        state.SkipWithError("a registration beside the busy loops failed");
        return;
      }
      std::string const row = fmt::format("busy/{}/{}", run, oneThread ? "oneThread" : "default");
      state.SetIterationTime(median(beside));
      state.counters["loops"] = n;
      state.counters["alone_s"] = median(alone);
      figures()[row] = {{"loops", n}, {"beside_s", median(beside)}, {"alone_s", median(alone)}};
      if (!oneThread)
        if (auto const one = figures().find(fmt::format("busy/{}/oneThread", run)); one != figures().end())
          state.counters["vsOneThread"] = median(beside) / one->second.at("beside_s");
    }
  }

  void table(benchmark::State& state)
  {
    for (auto _ : state)
    {
      std::string text = fmt::format("\n{:<24} {:>6} {:>12} {:>12} {:>8}\n", "row", "runs", "seconds", "compared", "ratio");
      for (auto const& [row, f] : figures())
      {
        if (row.starts_with("cohort/"))
          text += fmt::format("{:<24} {:>6} {:>12.2f} {:>12.2f} {:>8.2f}   at once / one after another\n", row,
                              f.at("runs"), f.at("atOnce_s"), f.at("oneAfterAnother_s"),
                              f.at("atOnce_s") / f.at("oneAfterAnother_s"));
        else if (row.ends_with("/default"))
        {
          std::string const one = row.substr(0, row.size() - 7) + "oneThread";
          double const compared = figures().contains(one) ? figures().at(one).at("beside_s") : 0.0;
          text += fmt::format("{:<24} {:>6} {:>12.2f} {:>12.2f} {:>8.2f}   beside {} loops / one thread beside "
                              "them (alone {:.2f} s)\n",
                              row, 1, f.at("beside_s"), compared, compared > 0 ? f.at("beside_s") / compared : 0.0,
                              f.at("loops"), f.at("alone_s"));
        }
        else
          text += fmt::format("{:<24} {:>6} {:>12.2f} {:>12} {:>8}   beside {} loops (alone {:.2f} s)\n", row, 1,
                              f.at("beside_s"), "", "", f.at("loops"), f.at("alone_s"));
      }
      std::fputs(text.c_str(), stdout);
      state.SetIterationTime(0.0);
    }
  }

  [[maybe_unused]] bool const registered = []
  {
    for (char const* run : {"slice", "volume", "greedy"})
    {
      std::string const name = run;
      benchmark::RegisterBenchmark(("cohort/" + name).c_str(), cohort, name)
          ->Unit(benchmark::kSecond)
          ->UseManualTime()
          ->Iterations(1);
      // The one-thread row first: the default row reads its time.
      for (bool const oneThread : {true, false})
        benchmark::RegisterBenchmark(fmt::format("busy/{}/{}", name, oneThread ? "oneThread" : "default").c_str(),
                                     besideBusyLoops, name, oneThread)
            ->Unit(benchmark::kSecond)
            ->UseManualTime()
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("table", table)->UseManualTime()->Iterations(1);
    return true;
  }();
} // namespace
