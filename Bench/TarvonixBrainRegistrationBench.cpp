// SPDX-License-Identifier: Apache-2.0
// Deformable registration at clinical size, run as the command line runs it: the registration plugin loaded by the
// host, `Reg.LinearImageRegistration` on the pair first, then `Reg.ImageRegistration` with one deformable model,
// each configured through the command line's own settings code (`--set KEY=VALUE`), beside a widely used open-source
// B-spline registration (elastix, see PeerRegistration.h) on the same pair in the same process.
//
// Pairs:
// - brain: a real T1 volume (Colin 27 "ch2" of the Debian package mricron-data, 181 × 217 × 181 voxels of 1 mm) as
//   the fixed volume, and as the moving one its copy warped by a known smooth field: a cubic B-spline with control
//   points 30 mm apart displaced at random (seeded), after a small rigid motion (2°, −3°, 4° about x, y, z and
//   (3, −4, 2) mm). Missing data skip the rows with a message (`scripts/setup --bench` installs them).
// - largeDeformation: the same volume moved further, as between two sessions: a field of the same spacing whose
//   control points move by a standard deviation of 7 mm per component (twice the brain pair's), after rotations of
//   (−4°, 6°, 8°) and (6, −8, 5) mm.
// - example: the 64 × 64 × 48 pair in Examples/ as shipped (a phantom and its rigidly moved copy), the quick case.
//
// Each run's similarity measures get the device the command line gives them (`MeasureDevicePolicy`: the CPU twin on
// a software renderer unless a setting names the device); the choice goes to standard error.
//
// Rows (run one pair with --benchmark_filter=^brain/, =^largeDeformation/ or =^example/; each peer row comes before
// the rows that read its times; the peer runs once per pair and spacing):
// - PAIR/peer: the peer's rigid stage then its B-spline stage (final control-point spacing 30 mm).
// - PAIR/linear: our linear step alone.
// - PAIR/ffd, /tps, /demons, /demonsUnsmoothedEnd, /greedyDemons: our linear step, then the deformable model:
//   FFD "--set Mode=FFD --set 'FFD/Deformation/subdivisions=6 6 6'" (the example pair keeps the model's default grid),
//   TPS "--set Mode=TPS" with control points on a lattice over the fixed head (5 per axis on the brain; the example
//   pair keeps the default lattice), "--set Mode=Demons" (and with "--set Demons/noSmoothingFinalStep=true", which
//   keeps the last iteration's unsmoothed field), "--set 'Mode=Greedy Demons'".
// - PAIR/ffdSmooth: as PAIR/ffd with "--set FFD/smoothness=0.001" (kSmoothnessWeight), the bending penalty's weight.
// - largeDeformation/peer/S, largeDeformation/ffd/S for S = 30mm, 15mm, 10mm: the peer at that final spacing, and our
//   linear step then FFD with subdivisions "6 6 6", "12 14 12", "18 22 18" (intervals of 30, 15, 10 mm on the brain).
// - largeDeformation/ffdDefaultGrid, largeDeformation/tps: our linear step then FFD on the model's default grid, or
//   TPS on the 5 × 5 × 5 lattice, each timed against the peer at 30 mm.
//
// Columns: Time is the wall time of the row's last stage (the deformable model, the linear step of the linear row,
// the B-spline stage of the peer). Counters: "prep_s" the stage before it (our linear step, the peer's rigid stage),
// "total_s" both; "evals" and "iters" the optimiser's evaluations and iterations (for demons and greedy demons the
// iterations of all pyramid levels; 0 where a model has none); "ncc0", "nccStart", "nccEnd" the normalised
// cross-correlation with the fixed volume inside its head (voxels above 10 % of its largest intensity; on the brain
// only those the moving volume shows, see brainCase) of the input, after the first stage and after the last, each the
// moving volume resampled once onto the fixed grid, trilinearly, 0 outside (the peer's through its composed
// transforms); "vsPeer" the time ratio ours / peer of the last stages (linear against the peer's rigid stage); "capped"
// 1 when the run was stopped by the time limit; "brain0", "brainStart", "brainEnd" as the ncc ones inside the brain
// mask (Colin 27's skull-stripped "ch2bet" above 0; NaN on the example pair); "brainSharp" the brain's at the end with
// the moving volume sampled through cubic B-splines instead (as the peer writes its results; trilinear sampling
// blurs, which caps the trilinear figures below 1 even for the true mapping). The label tells how the last stage ended:
// for FFD the optimiser's end on the finest level (full resolution, the row's grid), whose evaluations "evals" counts.
//
// Limits, so that a run ends on any machine (environment variables, read per row):
// - TARVONIX_BENCH_MAX_SECONDS (default 600): wall-time limit of each of our registrations; at the limit the run is
//   cancelled as a user would cancel it and its best result so far is measured ("capped" 1).
// - TARVONIX_BENCH_MAX_EVALUATIONS (default none): "Optimizer/maxEvaluations" of the parametric models.
// - TARVONIX_BENCH_MAX_ITERATIONS (default none): "maxIterations" of demons and greedy demons (per level).
// - TARVONIX_BENCH_SET_LINEAR, _FFD, _TPS, _DEMONS, _GREEDY_DEMONS: further settings of that run, "KEY=VALUE" items
//   separated by ';', applied after the row's own as `--set` (e.g. "FFD/Optimizer/type=..." to try another optimiser).
// - TARVONIX_BENCH_PEER=0 leaves the peer out (vsPeer is then NaN); TARVONIX_BENCH_BRAIN names another T1 volume,
//   TARVONIX_BENCH_BRAIN_MASK its brain mask (on its grid; without one the brain counters are NaN).
//
// Not part of the smoke runs under ctest (see Bench/CMakeLists.txt): a brain row takes minutes.
#include "PeerRegistration.h"
#include "RegistrationCase.h"
#include "Unavailable.h"

#include "App/run/HostSession.h"
#include "App/run/MeasureDevicePolicy.h"
#include "App/settings/AlgorithmSettings.h"
#include "App/settings/CommandLine.h"

#include "Reg/core/ImageRegistration.h"
#include "Reg/core/ParametricImageRegistration.h"

#include "TarvonixLib/algorithms/FactoryRegistry.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/optimization/Optimizer.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Progress.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <Eigen/Geometry>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sched.h>

using namespace Tarvonix;

namespace
{
  enum class Pair
  {
    Brain,
    LargeDeformation,
    Example,
  };

  enum class Model
  {
    Linear,
    FFD,
    FFDSmooth,
    TPS,
    Demons,
    DemonsUnsmoothedEnd,
    GreedyDemons,
  };

  constexpr double kFieldSpacingMm = 30.0;
  constexpr double kHeadThreshold = 0.1;
  constexpr int kTpsPointsPerAxis = 5;
  /// The smoothness weight of the ffdSmooth rows: on the brain a bending penalty of a few millimetres then weighs as
  /// much as the last hundredth of NCC the unsmoothed run gains (brain NCC 0.974 against 0.992; 0.942 at 0.003 and
  /// 0.874 at 0.01).
  constexpr double kSmoothnessWeight = 0.001;
  constexpr char const* kDefaultBrain = "/usr/share/mricron/templates/ch2.nii.gz";
  constexpr char const* kDefaultBrainMask = "/usr/share/mricron/templates/ch2bet.nii.gz";

  /// How a brain pair's moving volume is made from the fixed one: the random B-spline field of `kFieldSpacingMm`
  /// (control point components uniform in [−amplitude, amplitude], so of standard deviation amplitude / √3), then the
  /// rigid motion (rotations about x, then y, then z).
  struct BrainMotion
  {
    double controlAmplitudeMm;
    std::uint64_t seed;
    std::array<double, 3> rotationDeg;
    std::array<double, 3> translationMm;
  };

  constexpr BrainMotion kMildMotion{6.0, 20240607, {2.0, -3.0, 4.0}, {3.0, -4.0, 2.0}};
  /// Control points with a standard deviation of 7 mm per component (twice the mild field's, four times its variance)
  /// and a larger head motion, as between two sessions of one subject.
  constexpr BrainMotion kLargeMotion{7.0 * std::numbers::sqrt3, 20261214, {-4.0, 6.0, 8.0}, {6.0, -8.0, 5.0}};

  /// Our free-form grid and the peer's final control-point spacing that matches it on the brain; no subdivisions
  /// keep the model's default grid.
  struct Grid
  {
    double spacingMm;
    char const* subdivisions;
    char const* name;
  };

  constexpr Grid kGrid30{30.0, "6 6 6", "30mm"};
  constexpr Grid kGrid15{15.0, "12 14 12", "15mm"};
  constexpr Grid kGrid10{10.0, "18 22 18", "10mm"};
  constexpr Grid kDefaultGrid{30.0, "", ""};

  std::optional<std::string> environment(char const* name)
  {
    char const* value = std::getenv(name);
    return value && *value ? std::optional<std::string>(value) : std::nullopt;
  }

  double environmentNumber(char const* name, double fallback)
  {
    std::optional<std::string> const text = environment(name);
    return text ? std::strtod(text->c_str(), nullptr) : fallback;
  }

  /// The limits every run of ours gets (see the file comment).
  struct Limits
  {
    double seconds = 600.0;
    int evaluations = 0;
    int iterations = 0;

    static Limits fromEnvironment()
    {
      Limits limits;
      limits.seconds = environmentNumber("TARVONIX_BENCH_MAX_SECONDS", limits.seconds);
      limits.evaluations = static_cast<int>(environmentNumber("TARVONIX_BENCH_MAX_EVALUATIONS", 0));
      limits.iterations = static_cast<int>(environmentNumber("TARVONIX_BENCH_MAX_ITERATIONS", 0));
      return limits;
    }
  };

  /// The cores this process may use: the peer gets as many threads.
  int usableCores()
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  }

  /// The progress of one run: cancels it at a wall-time limit, as a user's cancel would, and counts the iterations
  /// of the dense models' level loops (their tasks are "Optimizing...", one step per iteration).
  class ClockedProgress : public Progress
  {
  public:
    explicit ClockedProgress(double seconds)
    {
      if (seconds > 0.0)
        m_clock = std::jthread(
            [this, seconds](std::stop_token stop)
            {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
              if (stop.stop_requested())
                return;
              m_expired = true;
              cancel();
            });
    }
    ~ClockedProgress() override
    {
      // Before anything of this object goes: the clock may still cancel.
      if (m_clock.joinable())
      {
        m_clock.request_stop();
        m_clock.join();
      }
    }
    ClockedProgress(ClockedProgress const&) = delete;
    ClockedProgress& operator=(ClockedProgress const&) = delete;

    bool expired() const { return m_expired; }

    int iterations() const
    {
      std::lock_guard const lock(m_countMutex);
      int total = m_iterations;
      for (Tracked const& t : m_open)
        total += t.iterations();
      return total;
    }

  protected:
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
      int iterations() const { return state.description == "Optimizing..." ? highestStep + 1 : 0; }
    };

    std::atomic<bool> m_expired = false;
    mutable std::mutex m_countMutex;
    std::vector<Tracked> m_open; ///< outermost first
    int m_iterations = 0;
    std::jthread m_clock; ///< last: it goes first
  };

  /// The host as the command line sets it up: the registration plugin loaded (the very library this program links),
  /// the GL context current. One for the whole process (`shared`): the plugin registers its models and measures in
  /// registries that outlive an unload while the library stays mapped, so a second load would find them taken.
  class PluginSession
  {
  public:
    static PluginSession const& shared()
    {
      static PluginSession const session;
      return session;
    }

    std::string const& error() const { return m_error; }

  private:
    PluginSession()
    {
      if (!m_host.loadPlugin(TARVONIX_REG_PLUGIN))
      {
        m_error = std::string("cannot load the registration plugin ") + TARVONIX_REG_PLUGIN;
        return;
      }
      GL::ContextManager& contexts = GL::ContextManager::get();
      if (!contexts.isAvailable() || !contexts.makeCurrent())
        std::fprintf(stderr, "warning: no current OpenGL context; GPU paths cannot run\n");
    }

    App::HostSession m_host;
    std::string m_error;
  };

  /// One run of an algorithm and how it went.
  struct RunOutcome
  {
    std::string error;
    double seconds = 0.0;
    bool capped = false;
    int evaluations = 0;
    int iterations = 0;
    /// How the run ended, in words.
    std::string ending;
  };

  /// Settings of an environment variable: "KEY=VALUE" items separated by ';'.
  std::vector<std::string> settingsFromEnvironment(char const* name)
  {
    std::vector<std::string> settings;
    std::optional<std::string> const text = environment(name);
    if (!text)
      return settings;
    std::size_t start = 0;
    while (start <= text->size())
    {
      std::size_t const end = std::min(text->find(';', start), text->size());
      if (end > start)
        settings.push_back(text->substr(start, end - start));
      start = end + 1;
    }
    return settings;
  }

  /// Runs the algorithm `id` on (fixed, moving) as `tarvonix run ID FIXED MOVING --set ...` does, within the time
  /// limit.
  RunOutcome runAlgorithm(std::string const& id, SharedImageSet& fixed, SharedImageSet& moving,
                          std::vector<std::string> const& settings, double secondsLimit)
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
    for (std::string const& choice : App::MeasureDevicePolicy::apply(
             *algorithm, applied.userKeys(), contexts.isAvailable() ? contexts.renderer() : "", deviceError))
      std::fprintf(stderr, "%s: %s\n", id.c_str(), choice.c_str());
    if (!deviceError.empty())
    {
      outcome.error = "device refused: " + deviceError;
      return outcome;
    }

    ClockedProgress progress(secondsLimit);
    algorithm->setProgress(&progress);
    auto const start = std::chrono::steady_clock::now();
    algorithm->compute();
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    algorithm->setProgress(nullptr);
    outcome.capped = progress.expired();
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
      outcome.ending = optimizer->outcome();
    }
    if (algorithm->status() != 0)
      outcome.error = fmt::format("{} ended with status {}", id, algorithm->status());
    if (outcome.capped)
      outcome.ending = fmt::format("stopped at the limit of {:g} s", secondsLimit);
    else if (outcome.ending.empty())
      outcome.ending = "done";
    return outcome;
  }

  /// A pair with what the rows measure it by.
  struct Case
  {
    std::unique_ptr<SharedImageSet> fixed;
    std::unique_ptr<SharedImageSet> moving;
    std::optional<Benchmarks::HeadCorrelation> head;
    /// Inside the brain mask, where there is one.
    std::optional<Benchmarks::HeadCorrelation> brain;
    /// Why there is no pair; `unavailable` when its data are not installed.
    std::string error;
    bool unavailable = false;
    /// The true field, for the record.
    std::string description;
  };

  /// The brain mask on the grid of `fixed` (values above 0), or why there is none.
  std::optional<std::vector<bool>> brainMask(std::string const& brainFile, SharedImageSet const& fixed,
                                             std::string& why)
  {
    // The default mask belongs to the default volume only.
    std::optional<std::string> file = environment("TARVONIX_BENCH_BRAIN_MASK");
    if (!file && brainFile == kDefaultBrain)
      file = kDefaultBrainMask;
    if (!file || !std::filesystem::exists(*file))
    {
      why = file ? "no brain mask at " + *file : "no brain mask (TARVONIX_BENCH_BRAIN_MASK)";
      return std::nullopt;
    }
    Benchmarks::FloatVolume const mask = Benchmarks::FloatVolume::read(*file);
    if (!mask.set)
    {
      why = mask.error;
      return std::nullopt;
    }
    if (mask.set->get(0)->descriptor().size() != fixed.get(0)->descriptor().size())
    {
      why = fmt::format("the brain mask {} is not on the T1 volume's grid", *file);
      return std::nullopt;
    }
    return Benchmarks::voxelsAbove(*mask.set, 0.0);
  }

  Case brainCase(BrainMotion const& motion, char const* name)
  {
    Case c;
    std::string const file = environment("TARVONIX_BENCH_BRAIN").value_or(kDefaultBrain);
    if (!std::filesystem::exists(file))
    {
      c.error = fmt::format("no T1 volume at {} (scripts/setup --bench installs it)", file);
      c.unavailable = true;
      return c;
    }
    Benchmarks::FloatVolume volume = Benchmarks::FloatVolume::read(file);
    if (!volume.set)
    {
      c.error = volume.error;
      return c;
    }
    c.fixed = std::move(volume.set);
    ImageDescriptor const& grid = c.fixed->get(0)->descriptor();
    Eigen::Matrix4d const pixelToImage = grid.pixelToImageMatrix();
    Eigen::Vector3d const corner0 = (pixelToImage * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
    Eigen::Vector3d const corner1 =
        (pixelToImage * Eigen::Vector4d(grid.width - 1, grid.height - 1, grid.slices - 1, 1)).head<3>();
    Eigen::Vector3d const lower = corner0.cwiseMin(corner1);
    Eigen::Vector3d const upper = corner0.cwiseMax(corner1);
    Benchmarks::RandomBSplineField const field(lower, upper, kFieldSpacingMm, motion.controlAmplitudeMm, motion.seed);
    auto const radians = [&](int axis)
    { return motion.rotationDeg[static_cast<std::size_t>(axis)] * EIGEN_PI / 180.0; };
    Eigen::Matrix3d const rotation = (Eigen::AngleAxisd(radians(2), Eigen::Vector3d::UnitZ()) *
                                      Eigen::AngleAxisd(radians(1), Eigen::Vector3d::UnitY()) *
                                      Eigen::AngleAxisd(radians(0), Eigen::Vector3d::UnitX()))
                                         .toRotationMatrix();
    Eigen::Vector3d const translation(motion.translationMm[0], motion.translationMm[1], motion.translationMm[2]);
    auto const imageToSource = [&](Eigen::Vector3d const& p) -> Eigen::Vector3d
    { return rotation * (p + field(p)) + translation; };
    c.moving = Benchmarks::warpedCopy(*c.fixed, imageToSource);
    // The head voxels that the motion moved out of the moving volume's box have no counterpart there: a
    // registration can only fill them by stretching what it has (and one that samples the outside as black is
    // drawn to), so they would decide the figures. They are left out of every row's correlation.
    std::vector<bool> shown;
    std::vector<float> const unwarped =
        Benchmarks::unwarpedValues(*c.moving, imageToSource, rotation.transpose(), shown);
    Benchmarks::HeadCorrelation const wholeHead(*c.fixed, kHeadThreshold);
    c.head.emplace(*c.fixed, kHeadThreshold, shown);
    std::string brainText;
    if (std::optional<std::vector<bool>> const mask = brainMask(file, *c.fixed, brainText))
    {
      c.brain.emplace(*c.fixed, *mask, shown);
      std::vector<bool> unused;
      std::vector<float> const unwarpedSharp = Benchmarks::unwarpedValues(
          *c.moving, imageToSource, rotation.transpose(), unused, Benchmarks::Sampling::CubicBSpline);
      brainText = fmt::format("brain mask {} voxels, true mapping's brain NCC {:.4f} (through cubic B-splines {:.4f})",
                              c.brain->headVoxels(), c.brain->ofValues(unwarped), c.brain->ofValues(unwarpedSharp));
    }
    double const ideal = c.head->ofValues(unwarped);
    auto const [meanMm, maxMm] =
        c.head->meanAndMaxOver([&](Eigen::Vector3d const& p) -> Eigen::Vector3d { return field(p); });
    c.description = fmt::format(
        "{}: {} ({} x {} x {}), moving = fixed through a B-spline field of {:g} mm spacing (control points: "
        "components uniform in +-{:.2f} mm, sd {:.2f} mm; seed {}; |d| in the head: mean {:.2f} mm, max {:.2f} mm; "
        "smallest Jacobian determinant {:.3f}) after rotations ({:g}, {:g}, {:g}) deg and translation ({:g}, {:g}, "
        "{:g}) mm; head {} voxels, {} of them out of the moving volume's box and left out; NCC of the moving volume "
        "taken back through the true mapping: {:.4f}; {}",
        name, file, grid.width, grid.height, grid.slices, kFieldSpacingMm, motion.controlAmplitudeMm,
        motion.controlAmplitudeMm / std::numbers::sqrt3, motion.seed, meanMm, maxMm,
        field.smallestJacobianDeterminant(lower, upper, 2.0), motion.rotationDeg[0], motion.rotationDeg[1],
        motion.rotationDeg[2], motion.translationMm[0], motion.translationMm[1], motion.translationMm[2],
        wholeHead.headVoxels(), wholeHead.headVoxels() - c.head->headVoxels(), ideal, brainText);
    return c;
  }

  Case exampleCase()
  {
    Case c;
    for (auto [target, name] : {std::pair{&c.fixed, "fixed.nii.gz"}, std::pair{&c.moving, "moving.nii.gz"}})
    {
      Benchmarks::FloatVolume volume =
          Benchmarks::FloatVolume::read(std::filesystem::path(TARVONIX_EXAMPLES_DIR) / name);
      if (!volume.set)
      {
        c.error = volume.error;
        return c;
      }
      *target = std::move(volume.set);
    }
    c.head.emplace(*c.fixed, kHeadThreshold);
    c.description = fmt::format("example: the pair in {} as shipped (rigidly moved phantom), {} voxels in the body",
                                TARVONIX_EXAMPLES_DIR, c.head->headVoxels());
    return c;
  }

  Case makeCase(Pair pair)
  {
    Case c = pair == Pair::Brain              ? brainCase(kMildMotion, "brain")
             : pair == Pair::LargeDeformation ? brainCase(kLargeMotion, "largeDeformation")
                                              : exampleCase();
    // Said once per pair, before the first row of it.
    static std::map<Pair, bool> described;
    if (c.error.empty() && !described[pair])
    {
      std::printf("%s\n", c.description.c_str());
      std::fflush(stdout);
      described[pair] = true;
    }
    return c;
  }

  /// The peer's figures on a pair; run once per process, when a row first asks.
  struct PeerFigures
  {
    std::string error;
    bool unavailable = false;
    double rigidSeconds = 0.0;
    double bsplineSeconds = 0.0;
    double nccRigid = 0.0;
    double nccBSpline = 0.0;
    double brainRigid = NAN;
    double brainBSpline = NAN;
    double brainBSplineSharp = NAN;
  };

  /// NaN where the pair has no brain mask.
  double brainNcc(Case const& c, std::vector<float> const& values)
  {
    return c.brain ? c.brain->ofValues(values) : NAN;
  }

  double brainNcc(Case const& c, SharedImageSet const& moving)
  {
    return c.brain ? c.brain->of(moving) : NAN;
  }

  /// The same through cubic B-splines.
  double sharpBrainNcc(Case const& c, SharedImageSet const& moving)
  {
    return c.brain ? c.brain->of(moving, Benchmarks::Sampling::CubicBSpline) : NAN;
  }

  PeerFigures const& peerFor(Pair pair, double gridSpacingMm, Case const& c)
  {
    static std::map<std::pair<Pair, double>, PeerFigures> figures;
    if (auto const found = figures.find({pair, gridSpacingMm}); found != figures.end())
      return found->second;
    PeerFigures result;
    if (environment("TARVONIX_BENCH_PEER") == std::optional<std::string>("0"))
    {
      result.error = "the peer was left out (TARVONIX_BENCH_PEER=0)";
      result.unavailable = true;
    }
    else
    {
      Benchmarks::PeerRegistration::Outcome const outcome =
          Benchmarks::PeerRegistration::run(*c.fixed, *c.moving, gridSpacingMm, usableCores());
      result.error = outcome.error;
      result.unavailable = outcome.unavailable;
      result.rigidSeconds = outcome.rigid.seconds;
      result.bsplineSeconds = outcome.bspline.seconds;
      result.nccRigid = c.head->ofValues(outcome.rigid.result);
      result.nccBSpline = c.head->ofValues(outcome.bspline.result);
      result.brainRigid = brainNcc(c, outcome.rigid.result);
      result.brainBSpline = brainNcc(c, outcome.bspline.result);
      result.brainBSplineSharp = brainNcc(c, outcome.bspline.sharpResult);
    }
    return figures.emplace(std::pair{pair, gridSpacingMm}, std::move(result)).first->second;
  }

  /// The settings of our run of `model` on `pair` (the file comment lists them), the limits and the environment's.
  std::vector<std::string> settingsOf(Model model, Pair pair, Grid const& grid, Limits const& limits,
                                      SharedImageSet const& fixed)
  {
    std::vector<std::string> settings;
    std::string block;
    char const* extra = "TARVONIX_BENCH_SET_LINEAR";
    switch (model)
    {
    case Model::Linear:
      break;
    case Model::FFD:
    case Model::FFDSmooth:
      settings = {"Mode=FFD"};
      block = "FFD";
      if (*grid.subdivisions)
        settings.push_back(fmt::format("FFD/Deformation/subdivisions={}", grid.subdivisions));
      if (model == Model::FFDSmooth)
        settings.push_back(fmt::format("FFD/smoothness={}", kSmoothnessWeight));
      extra = "TARVONIX_BENCH_SET_FFD";
      break;
    case Model::TPS:
      settings = {"Mode=TPS"};
      block = "TPS";
      if (pair != Pair::Example)
      {
        // A lattice over the fixed volume's box, at the centres of equal parts as the model's default lattice lies.
        SharedImage const& frame = *fixed.get(0);
        Eigen::Vector3d const extent = frame.descriptor().extent();
        std::string points;
        for (int k = 0; k < kTpsPointsPerAxis; ++k)
          for (int j = 0; j < kTpsPointsPerAxis; ++j)
            for (int i = 0; i < kTpsPointsPerAxis; ++i)
            {
              Eigen::Vector3d const fraction = (Eigen::Vector3d(i, j, k).array() + 0.5) / kTpsPointsPerAxis - 0.5;
              Eigen::Vector3d const image = fraction.cwiseProduct(extent);
              Eigen::Vector3d const world = (frame.matrixToWorld() * image.homogeneous()).head<3>();
              points +=
                  fmt::format("{}{:.3f} {:.3f} {:.3f}", points.empty() ? "" : ", ", world.x(), world.y(), world.z());
            }
        settings.push_back("TPS/Deformation/controlPoints=" + points);
      }
      extra = "TARVONIX_BENCH_SET_TPS";
      break;
    case Model::Demons:
      settings = {"Mode=Demons"};
      block = "Demons";
      extra = "TARVONIX_BENCH_SET_DEMONS";
      break;
    case Model::DemonsUnsmoothedEnd:
      settings = {"Mode=Demons", "Demons/noSmoothingFinalStep=true"};
      block = "Demons";
      extra = "TARVONIX_BENCH_SET_DEMONS";
      break;
    case Model::GreedyDemons:
      settings = {"Mode=Greedy Demons"};
      block = "Greedy Demons";
      extra = "TARVONIX_BENCH_SET_GREEDY_DEMONS";
      break;
    }
    bool const dense = model == Model::Demons || model == Model::DemonsUnsmoothedEnd || model == Model::GreedyDemons;
    std::string const prefix = block.empty() ? "" : block + "/";
    if (limits.evaluations > 0 && !dense)
      settings.push_back(fmt::format("{}Optimizer/maxEvaluations={}", prefix, limits.evaluations));
    if (limits.iterations > 0 && dense)
      settings.push_back(fmt::format("{}maxIterations={}", prefix, limits.iterations));
    for (std::string& s : settingsFromEnvironment(extra))
      settings.push_back(std::move(s));
    return settings;
  }

  void skipFor(benchmark::State& state, Case const& c)
  {
    if (c.unavailable)
      Bench::skipUnavailable(state, c.error);
    else
      state.SkipWithError(c.error.c_str());
  }

  /// Normalised cross-correlations of one region with the fixed volume: of the input, after the first stage and after
  /// the last.
  struct Correlations
  {
    double input = NAN;
    double start = NAN;
    double end = NAN;
    /// `end` with the moving volume sampled through cubic B-splines.
    double sharpEnd = NAN;
  };

  void report(benchmark::State& state, double prepSeconds, double seconds, int evaluations, int iterations,
              Correlations const& head, Correlations const& brain, double vsPeer, bool capped, std::string const& label)
  {
    state.counters["prep_s"] = prepSeconds;
    state.counters["total_s"] = prepSeconds + seconds;
    state.counters["evals"] = evaluations;
    state.counters["iters"] = iterations;
    state.counters["ncc0"] = head.input;
    state.counters["nccStart"] = head.start;
    state.counters["nccEnd"] = head.end;
    state.counters["brain0"] = brain.input;
    state.counters["brainStart"] = brain.start;
    state.counters["brainEnd"] = brain.end;
    state.counters["brainSharp"] = brain.sharpEnd;
    state.counters["vsPeer"] = vsPeer;
    state.counters["capped"] = capped ? 1.0 : 0.0;
    state.SetLabel(label);
  }

  /// The peer row's measurement; false (the run skipped) when it could not be made.
  bool measurePeer(benchmark::State& state, Pair pair, Grid const& grid)
  {
    Case const c = makeCase(pair);
    if (!c.error.empty())
    {
      skipFor(state, c);
      return false;
    }
    PeerFigures const& figures = peerFor(pair, grid.spacingMm, c);
    if (!figures.error.empty())
    {
      if (figures.unavailable)
        Bench::skipUnavailable(state, figures.error);
      else
        state.SkipWithError(figures.error.c_str());
      return false;
    }
    state.SetIterationTime(figures.bsplineSeconds);
    report(state, figures.rigidSeconds, figures.bsplineSeconds, 0, 0,
           {c.head->of(*c.moving), figures.nccRigid, figures.nccBSpline},
           {brainNcc(c, *c.moving), figures.brainRigid, figures.brainBSpline, figures.brainBSplineSharp}, 1.0, false,
           fmt::format("{}: rigid, then B-spline of {:g} mm", Benchmarks::PeerRegistration::kProgram, grid.spacingMm));
    return true;
  }

  /// Our row's measurement: the linear step, then the model; false (the run skipped) when it could not be made.
  bool measureOurs(benchmark::State& state, Pair pair, Model model, Grid const& grid)
  {
    Case const c = makeCase(pair);
    if (!c.error.empty())
    {
      skipFor(state, c);
      return false;
    }
    PeerFigures const& figures = peerFor(pair, grid.spacingMm, c);
    PluginSession const& session = PluginSession::shared();
    if (!session.error().empty())
    {
      state.SkipWithError(session.error().c_str());
      return false;
    }
    Limits const limits = Limits::fromEnvironment();
    Correlations head{c.head->of(*c.moving)};
    Correlations brain{brainNcc(c, *c.moving)};
    RunOutcome const linear = runAlgorithm("Reg.LinearImageRegistration", *c.fixed, *c.moving,
                                           settingsOf(Model::Linear, pair, grid, limits, *c.fixed), limits.seconds);
    if (!linear.error.empty())
    {
      state.SkipWithError(linear.error.c_str());
      return false;
    }
    head.start = head.end = c.head->of(*c.moving);
    brain.start = brain.end = brainNcc(c, *c.moving);
    bool const peerRan = figures.error.empty();
    if (model == Model::Linear)
    {
      state.SetIterationTime(linear.seconds);
      report(state, 0.0, linear.seconds, linear.evaluations, linear.iterations, head, brain,
             peerRan ? linear.seconds / figures.rigidSeconds : NAN, linear.capped, linear.ending);
      return true;
    }
    RunOutcome const run = runAlgorithm("Reg.ImageRegistration", *c.fixed, *c.moving,
                                        settingsOf(model, pair, grid, limits, *c.fixed), limits.seconds);
    if (!run.error.empty())
    {
      state.SkipWithError(run.error.c_str());
      return false;
    }
    state.SetIterationTime(run.seconds);
    head.end = c.head->of(*c.moving);
    brain.end = brainNcc(c, *c.moving);
    brain.sharpEnd = sharpBrainNcc(c, *c.moving);
    report(state, linear.seconds, run.seconds, run.evaluations, run.iterations, head, brain,
           peerRan ? run.seconds / figures.bsplineSeconds : NAN, run.capped || linear.capped, run.ending);
    return true;
  }

  void peer(benchmark::State& state, Pair pair, Grid grid)
  {
    for (auto _ : state)
      if (!measurePeer(state, pair, grid))
        break;
  }

  void registration(benchmark::State& state, Pair pair, Model model, Grid grid)
  {
    for (auto _ : state)
      if (!measureOurs(state, pair, model, grid))
        break;
  }

  template <class... Arguments>
  void add(char const* name, void (*function)(benchmark::State&, Arguments...), Arguments... arguments)
  {
    benchmark::RegisterBenchmark(name, function, arguments...)
        ->Unit(benchmark::kSecond)
        ->UseManualTime()
        ->Iterations(1);
  }

  /// The rows in their order: each peer row before ours, so that they can give the ratio without running it again.
  [[maybe_unused]] bool const registered = []
  {
    for (auto [pair, prefix, grid] :
         {std::tuple{Pair::Brain, "brain", kGrid30}, std::tuple{Pair::Example, "example", kDefaultGrid}})
    {
      add((std::string(prefix) + "/peer").c_str(), peer, pair, grid);
      add((std::string(prefix) + "/linear").c_str(), registration, pair, Model::Linear, grid);
      add((std::string(prefix) + "/ffd").c_str(), registration, pair, Model::FFD, grid);
      add((std::string(prefix) + "/ffdSmooth").c_str(), registration, pair, Model::FFDSmooth, grid);
      add((std::string(prefix) + "/tps").c_str(), registration, pair, Model::TPS, grid);
      add((std::string(prefix) + "/demons").c_str(), registration, pair, Model::Demons, grid);
      add((std::string(prefix) + "/demonsUnsmoothedEnd").c_str(), registration, pair, Model::DemonsUnsmoothedEnd, grid);
      add((std::string(prefix) + "/greedyDemons").c_str(), registration, pair, Model::GreedyDemons, grid);
    }
    // The large deformation: the free-form model at three grids, each beside the peer at the same spacing.
    for (Grid const& grid : {kGrid30, kGrid15, kGrid10})
    {
      add(fmt::format("largeDeformation/peer/{}", grid.name).c_str(), peer, Pair::LargeDeformation, grid);
      add(fmt::format("largeDeformation/ffd/{}", grid.name).c_str(), registration, Pair::LargeDeformation, Model::FFD,
          grid);
    }
    // The model's default grid and the thin-plate lattice on the same pair, beside the peer at 30 mm (run above).
    add("largeDeformation/ffdDefaultGrid", registration, Pair::LargeDeformation, Model::FFD, kDefaultGrid);
    add("largeDeformation/tps", registration, Pair::LargeDeformation, Model::TPS, kDefaultGrid);
    return true;
  }();
} // namespace
