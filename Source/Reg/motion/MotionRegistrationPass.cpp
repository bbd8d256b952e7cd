// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/MotionRegistrationPass.h"

#include "Reg/core/LinearImageRegistration.h"
#include "Reg/motion/DriftDistribution.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Progress.h"
#include "TarvonixCore/Timer.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/Table.h"
#include "TarvonixLib/data/TrackedSharedImageSet.h"
#include "TarvonixLib/optimization/OptimizationStudy.h"
#include "TarvonixLib/optimization/OptimizerNL.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace Tarvonix
{
  namespace
  {
    // Registers each frame of a sequence onto its predecessor, tabulates what the optimiser
    // recorded and turns the measured motions into a tracking sequence. run() lets registerPairs()
    // fill m_motions first, because distribute() works from that list. Entry i - 1 belongs to
    // frame i even when its registration failed, so positions in the list stay tied to frames. A
    // cancelled run leaves a shorter list, and distribute() still works with what was measured.
    constexpr std::array<char const*, 6> kParameterNames = {"Translation X", "Translation Y", "Rotation",
                                                            "Scale X",       "Scale Y",       "Shear"};

    /// The optimiser of the pairwise registrations: the registration's default settings, plus a record of every
    /// run, whose parameters and costs go into the table.
    std::shared_ptr<Optimizer> makeOptimizer(int poseType)
    {
      // Pose types 0 and 1 use three parameters, 2 and 3 use six; only 0 and 2 narrow the
      // selection below.
      bool const affine = poseType > 1;
      auto optimizer = std::make_shared<OptimizerNL>(affine ? 6 : 3, OptimizerNL::Bobyqa);
      optimizer->setTolerance(0.01);
      optimizer->setStepSize(1.0);
      // registerPairs() takes the parameters and costs from this study and adds no row when it is
      // empty.
      optimizer->setRecordStudy(true);
      if (poseType == 0)
        optimizer->setSelection({true, true, false}); // translation only
      else if (poseType == 2)
        optimizer->setSelection({true, true, true, true, true, false}); // no shear
      return optimizer;
    }
  } // namespace

  MotionRegistrationPass::MotionRegistrationPass(Table& table, int poseType, Progress* progress)
    : m_table(table)
    , m_poseType(poseType)
    , m_progress(progress)
  {
  }

  void MotionRegistrationPass::run(SharedImageSet& images)
  {
    registerPairs(images);
    distribute(images);
  }

  void MotionRegistrationPass::registerPairs(SharedImageSet& images)
  {
    int const n = images.size();
    Progress::Task task(m_progress, n, "Computing image motion...");
    Timer timer;
    // Cleared before the early return, so a run on an empty set does not keep the results of the
    // run before.
    m_motions.clear();
    m_failedFrames.clear();
    if (n == 0)
      return;
    images.get(0)->syncGl();

    // The single-frame sets share the frames; they outlive the registration, which refers to them.
    std::unique_ptr<SharedImageSet> fixed, moving;
    std::unique_ptr<LinearImageRegistration> registration;
    for (int i = 1; i < n; ++i)
    {
      images.get(i)->syncGl();
      fixed = std::make_unique<SharedImageSet>(images.getShared(i - 1));
      moving = std::make_unique<SharedImageSet>(images.getShared(i));
      if (!registration)
      {
        registration = std::make_unique<LinearImageRegistration>(fixed.get(), moving.get());
        registration->setAffine(m_poseType > 1);
        registration->setReInitialize(false);
        registration->setOptimizer(makeOptimizer(m_poseType));
      }
      else
      {
        // The sets of the previous pair have just been destroyed, so both pointers must be
        // replaced before compute() runs again.
        registration->setImage1(fixed.get());
        registration->setImage2(moving.get());
      }

      // The frame gets its own pose back afterwards: the pass measures motion, it does not move frames.
      Eigen::Matrix4d const initial = moving->matrix();
      registration->compute();
      // A failed pair is noted but still stores a motion below; skipping it would shift every
      // later motion by one frame.
      if (registration->status() != Algorithm::Success)
        m_failedFrames.push_back(i);
      Eigen::Matrix4d const registered = moving->matrix();
      // An unchanged pose gives the identity here; if the registration ends at D * initial, the
      // stored motion is the inverse of D.
      m_motions.push_back(initial * registered.inverse());
      moving->setMatrix(initial);

      std::shared_ptr<Optimizer> optimizer = registration->optimizer();
      if (optimizer && !optimizer->study().isEmpty())
      {
        OptimizationStudy::Record const& record = optimizer->study().records().front();
        // Keeps the index inside both arrays; a record of three parameters fills only the first
        // three columns.
        std::size_t const count = std::min<std::size_t>(record.parameters.size(), kParameterNames.size());
        double squares = 0.0;
        for (std::size_t j = 0; j < count; ++j)
        {
          m_table.add(kParameterNames[j], record.parameters[j]);
          squares += record.parameters[j] * record.parameters[j];
        }
        // One length over all copied parameters, whatever their units: (3, 4, 0) gives 5.
        m_table.add("Parameter Vector Length", std::sqrt(squares));
        m_table.add("Similarity Before", record.costBefore);
        // The relative change added next is after / before - 1, so going from 0.50 to 0.60 gives
        // 0.2.
        m_table.add("Similarity After", record.costAfter);
        // No relative change from a zero start: NaN says so rather than an infinity.
        m_table.add("Similarity Improvement", record.costBefore != 0.0 ? record.costAfter / record.costBefore - 1.0
                                                                       : std::numeric_limits<double>::quiet_NaN());
        // Must be emptied for each pair: the code above reads the front record, which would
        // otherwise remain that of an earlier pair.
        optimizer->study().clear();
      }
      task.setCurrentStep(i);
      if (task.wasCanceled())
        break;
    }
    Log::write(Log::Info, "", "Motion computation completed in {} ms", timer.getPassedMs());
  }

  void MotionRegistrationPass::distribute(SharedImageSet& images) const
  {
    auto* tracked = dynamic_cast<TrackedSharedImageSet*>(&images);
    // A set without tracking ends here, with the table and m_motions already filled.
    if (!tracked)
      return;
    // Also catches sets of fewer than two frames, so matrix(0) below has a frame to read.
    if (m_motions.empty())
    {
      Log::write(Log::Info, "", "No frame motion to distribute: no tracking sequence added");
      return;
    }
    int const n = images.size();
    auto tracking = std::make_unique<TrackingSequence>("");
    std::vector<int> peaks;
    if (images.properties().param("peaks", peaks) && !peaks.empty())
    {
      Log::write(Log::Info, "", "Distributing motion around peaks");
      std::vector<Eigen::Matrix4d> frames;
      // Starting from the current poses lets frames outside every peak window keep theirs.
      for (int j = 0; j < n; ++j)
        frames.push_back(images.matrix(j));
      int const motionCount = static_cast<int>(m_motions.size());
      for (int p : peaks)
      {
        // Reaches 30 motions back from the peak but never below index 1: p = 100 gives 70, p = 20
        // gives 1.
        int const start = std::max(p, 31) - 30;
        int const end = std::min(motionCount, p + 10);
        // With enough motions, p = 100 gives 70 to 110, a window of 40. A peak at 1 gives 1 to 11,
        // only ten motions, and is passed over.
        if (start >= end || end - start <= 10)
          continue;
        std::vector<Eigen::Matrix4d> const window(m_motions.begin() + start, m_motions.begin() + end);
        auto const spread = DriftDistribution::affineAccumulateAndNormalize(window);
        if (!spread)
        {
          Log::write(Log::Warning, "", "The motion around frame {} has no logarithm; its drift is not spread", p);
          continue;
        }
        for (std::size_t l = 0; l < spread->size() && start + static_cast<int>(l) < n; ++l)
          frames[static_cast<std::size_t>(start) + l] = frames[static_cast<std::size_t>(start) + l] * (*spread)[l];
      }
      for (Eigen::Matrix4d const& m : frames)
        tracking->add(m);
    }
    else
    {
      Log::write(Log::Info, "", "Distributing motion over image set");
      auto const spread = DriftDistribution::affineAccumulateAndNormalize(m_motions);
      if (!spread)
        Log::write(Log::Warning, "", "The accumulated motion has no logarithm; its drift is not spread");
      tracking->add(images.matrix(0));
      // A cancelled run measured fewer pairs: the sequence then ends with the last measured frame.
      int const last = spread ? std::min(n - 1, static_cast<int>(spread->size())) : n - 1;
      // The spread's entry v - 1 goes to frame v, as frame 0 has no predecessor and keeps its
      // pose. Two entries for five frames give last = 2, hence three poses; without a spread all
      // poses are copied unchanged.
      for (int v = 1; v <= last; ++v)
        tracking->add(spread ? Eigen::Matrix4d(images.matrix(v) * (*spread)[static_cast<std::size_t>(v - 1)])
                             : images.matrix(v));
    }
    // Ownership passes to the set, and the next line selects the new sequence by the last index,
    // so it has to come second.
    tracked->addTracking(std::move(tracking));
    tracked->setUseTracking(tracked->numTracking() - 1);
  }
} // namespace Tarvonix
