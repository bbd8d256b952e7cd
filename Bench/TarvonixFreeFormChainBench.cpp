// SPDX-License-Identifier: Apache-2.0
// The README's chain, linear then free-form, against the same free-form run on the unaligned moving image, run as the
// command line runs it: `tarvonix run Reg.ImageRegistration FIXED MOVING --output linear`, then `tarvonix run
// Reg.ImageRegistration FIXED linear/moving.nii --set Mode=FFD --set 'FFD/Deformation/subdivisions=12 14 12'`
// (through HostRun.h). The images are written as NIfTI and read back, and so is the linear run's result: the free-form
// run takes its pose from the header, in single precision, as the second command does.
//
// Pairs: the brain volume (181 × 217 × 181 voxels of 1 mm) and the same turned and shifted, the moving volume's
// header at the identity:
// - aboutZ: the pair of Tests/Support/BrainSlicePair.h, turned 8° about z and shifted by (7, −4, 3) mm.
// - aboutThreeAxes: turned by (5, −3, 8)° about x, y and z through the centre and shifted by (7, −4, 5) mm.
// - smallerMoving: aboutThreeAxes with the moving volume's last slice cut off, so that the free-form grid covers the
//   moving box: after the linear step it lies turned against the fixed voxels (the general path of the grid's
//   blend), where on the unaligned image it runs along them.
// Rows per pair:
// - freeForm/PAIR/unaligned: the free-form run on the moving volume as read, as the first run of the chain finds it.
// - freeForm/PAIR/chained: a default linear run first, its moving volume written and read back, then the free-form run.
// Time is the free-form run's wall time. Counters: "evaluations" (those of its last level), "perEvaluation_s" the
// seconds per evaluation of that level, "ratio" (the chained rows) their seconds per evaluation over the unaligned
// row's of the same pair, when both ran in this process. A free-form run that ended with an error status (its
// optimiser's failure) still gives its times, the error in the row's label.
//
// Not part of the smoke runs under ctest (see Bench/CMakeLists.txt): a row takes seconds to minutes and needs the
// templates.
#include "HostRun.h"
#include "Unavailable.h"

#include "../Tests/Support/BrainSlicePair.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"

#include "TarvonixGL/ContextManager.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <map>
#include <memory>
#include <numbers>
#include <utility>
#include <string>
#include <vector>

using namespace Tarvonix;

namespace
{
  constexpr double kSecondsLimit = 600.0;

  Testing::BrainVolumes const& volumes()
  {
    static Testing::BrainVolumes const read = Testing::BrainVolumes::read();
    return read;
  }

  enum class PairKind
  {
    AboutZ,
    AboutThreeAxes,
    SmallerMoving,
  };

  /// The first `slices` slices of `image` (of one channel, float).
  std::unique_ptr<TypedImage<float>> firstSlices(TypedImage<float> const& image, int slices)
  {
    auto cut = TypedImage<float>::create(image.width(), image.height(), slices, 1);
    cut->setSpacing(image.spacing(), true);
    std::size_t const count = static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()) *
                              static_cast<std::size_t>(slices);
    std::copy(image.pointer(), image.pointer() + count, cut->pointer());
    return cut;
  }

  Testing::BrainPair pairOf(PairKind kind)
  {
    if (kind == PairKind::AboutZ)
      return Testing::brainVolumePair(volumes());
    Testing::BrainPair pair;
    if (std::string error = Testing::BrainPairDetail::volumesError(volumes()); !error.empty())
    {
      pair.error = std::move(error);
      return pair;
    }
    namespace Detail = Testing::BrainPairDetail;
    std::unique_ptr<TypedImage<float>> const fixed = Detail::floatSlab(*volumes().t1, 0, volumes().t1->slices());
    Eigen::Vector3d const centre = Eigen::Vector3d::Zero(); // image coordinates are centred on the volume
    double const toRadians = std::numbers::pi / 180.0;
    Eigen::Affine3d const pose = Eigen::Translation3d(centre + Eigen::Vector3d(7.0, -4.0, 5.0)) *
                                 Eigen::AngleAxisd(8.0 * toRadians, Eigen::Vector3d::UnitZ()) *
                                 Eigen::AngleAxisd(-3.0 * toRadians, Eigen::Vector3d::UnitY()) *
                                 Eigen::AngleAxisd(5.0 * toRadians, Eigen::Vector3d::UnitX()) *
                                 Eigen::Translation3d(-centre);
    std::unique_ptr<TypedImage<float>> moving = Detail::sampledUnder(*fixed, pose.matrix());
    if (kind == PairKind::SmallerMoving)
      moving = firstSlices(*moving, moving->slices() - 1);
    auto const same = [](double v) { return v; };
    pair.fixed = Detail::mapped<float>(*fixed, same, Eigen::Vector3d::Ones());
    pair.moving = Detail::mapped<float>(*moving, same, Eigen::Vector3d::Ones());
    pair.truth = pose.matrix();
    return pair;
  }

  /// `set` written as NIfTI into `folder` and read back, as the command line's next run reads it.
  ImageFiles::ReadResult throughFile(SharedImageSet const& set, Filesystem::TemporaryDirectory const& folder,
                                     std::string const& name)
  {
    std::string const file = folder.directory().string() + "/" + name + ".nii";
    if (std::string const error = ImageFiles::write(set, file); !error.empty())
    {
      ImageFiles::ReadResult failed;
      failed.error = error;
      return failed;
    }
    return ImageFiles::read(file);
  }

  /// Seconds per evaluation of each pair's unaligned row, for its chained row's ratio.
  std::map<PairKind, double> g_unalignedPerEvaluation;

  void freeForm(benchmark::State& state, PairKind kind, bool chained)
  {
    if (!volumes().error.empty())
    {
      Bench::skipUnavailable(state, volumes().error);
      return;
    }
    if (!Benchmarks::PluginSession::shared().error().empty())
    {
      state.SkipWithError(Benchmarks::PluginSession::shared().error().c_str());
      return;
    }
    if (!GL::ContextManager::get().isAvailable())
    {
      Bench::skipUnavailable(state, "no OpenGL context");
      return;
    }
    std::vector<std::string> const settings = {"Mode=FFD", "FFD/Deformation/subdivisions=12 14 12"};
    for (auto _ : state)
    {
      Testing::BrainPair const pair = pairOf(kind);
      if (!pair)
      {
        state.SkipWithError(pair.error.c_str());
        return;
      }
      // The command line's images: the pair as NIfTI files read back.
      Filesystem::TemporaryDirectory const folder{"tarvonix-free-form-chain"};
      if (!folder.isValid())
      {
        state.SkipWithError("could not make a temporary folder");
        return;
      }
      ImageFiles::ReadResult fixed = throughFile(SharedImageSet(pair.fixed), folder, "fixed");
      ImageFiles::ReadResult moving = throughFile(SharedImageSet(pair.moving), folder, "moving");
      if (!fixed.data || !moving.data)
      {
        state.SkipWithError((fixed.error + moving.error).c_str());
        return;
      }
      if (chained)
      {
        Benchmarks::RunOutcome const linear =
            Benchmarks::runAlgorithm("Reg.ImageRegistration", *fixed.data, *moving.data, {}, kSecondsLimit);
        if (!linear.error.empty())
        {
          state.SkipWithError(("the linear run: " + linear.error).c_str());
          return;
        }
        // The linear run's output, linear/moving.nii: its pose in the header.
        moving = throughFile(*moving.data, folder, "linear");
        if (!moving.data)
        {
          state.SkipWithError(moving.error.c_str());
          return;
        }
      }
      Benchmarks::RunOutcome const outcome =
          Benchmarks::runAlgorithm("Reg.ImageRegistration", *fixed.data, *moving.data, settings, kSecondsLimit);
      if (outcome.capped || outcome.evaluations == 0)
      {
        state.SkipWithError((outcome.error + ", " + outcome.ending).c_str());
        return;
      }
      // A run whose optimiser reported a failure still timed its evaluations; the label says how it ended.
      if (!outcome.error.empty())
        state.SetLabel(outcome.error + ": " + outcome.ending);
      state.SetIterationTime(outcome.seconds);
      double const perEvaluation = outcome.evaluations > 0 ? outcome.lastRunSeconds / outcome.evaluations : 0.0;
      state.counters["evaluations"] = outcome.evaluations;
      state.counters["perEvaluation_s"] = perEvaluation;
      if (!chained)
        g_unalignedPerEvaluation[kind] = perEvaluation;
      else if (auto const unaligned = g_unalignedPerEvaluation.find(kind);
               unaligned != g_unalignedPerEvaluation.end() && unaligned->second > 0.0)
        state.counters["ratio"] = perEvaluation / unaligned->second;
    }
  }

  [[maybe_unused]] bool const registered = []
  {
    for (auto const& [kind, name] : {std::pair{PairKind::AboutZ, "aboutZ"},
                                     std::pair{PairKind::AboutThreeAxes, "aboutThreeAxes"},
                                     std::pair{PairKind::SmallerMoving, "smallerMoving"}})
      for (bool const chained : {false, true})
        benchmark::RegisterBenchmark(
            (std::string("freeForm/") + name + (chained ? "/chained" : "/unaligned")).c_str(), freeForm, kind,
            chained)
            ->Unit(benchmark::kSecond)
            ->UseManualTime()
            ->Iterations(1);
    return true;
  }();
} // namespace
