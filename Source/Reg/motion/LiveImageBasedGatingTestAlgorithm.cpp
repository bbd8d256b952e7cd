// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/LiveImageBasedGatingTestAlgorithm.h"

#include "Reg/motion/GatingSignals.h"
#include "Reg/motion/ImageBasedGatingAlgorithm.h"
#include "Reg/motion/LiveImageBasedGating.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"
#include "TarvonixCore/Timer.h"
#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/Tensor.h"
#include "TarvonixLib/image/TypedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string_view>
#include <utility>

namespace Tarvonix
{
  namespace
  {
    /// The distances between consecutive frames whose phase is exactly 0.
    std::vector<int> cycleLengths(std::vector<double> const& phases)
    {
      std::vector<int> lengths;
      int last = -1;
      for (int i = 0; i < static_cast<int>(phases.size()); ++i)
        if (phases[static_cast<std::size_t>(i)] == 0.0)
        {
          if (last >= 0)
            lengths.push_back(i - last);
          last = i;
        }
      return lengths;
    }

    /// A set of the frames first … last of `input` (shared), each with its timestamp.
    void fillWithFrames(SharedImageSet& set, SharedImageSet const& input, Eigen::Vector2i const& range)
    {
      for (int i = range.x(); i <= range.y(); ++i)
      {
        set.add(input.getShared(i));
        set.setTimestamp(input.timestamp(i), set.size() - 1);
      }
    }
  } // namespace

  LiveImageBasedGatingTestAlgorithm::LiveImageBasedGatingTestAlgorithm(SharedImageSet* input)
    : m_input(input)
  {
  }

  LiveImageBasedGatingTestAlgorithm::~LiveImageBasedGatingTestAlgorithm() = default;

  bool LiveImageBasedGatingTestAlgorithm::createCompatible(DataList const& data, Algorithm** out)
  {
    SharedImageSet* set = ImageBasedGatingAlgorithm::singleSequence(data);
    if (!set)
      return false;
    if (out)
      *out = new LiveImageBasedGatingTestAlgorithm(set);
    return true;
  }

  std::string LiveImageBasedGatingTestAlgorithm::inputDescription()
  {
    return "one sequence of 2-D images with timestamps";
  }

  void LiveImageBasedGatingTestAlgorithm::configure(Properties const* p)
  {
    if (!p)
      return;
    p->param("initRange", m_initRange);
    p->param("evalRange", m_evalRange);
    p->param("cyclesPerMinRange", m_cyclesPerMinRange);
  }

  void LiveImageBasedGatingTestAlgorithm::configuration(Properties* p) const
  {
    if (!p)
      return;
    p->setParam("initRange", m_initRange);
    p->setParam("evalRange", m_evalRange);
    p->setParam("cyclesPerMinRange", m_cyclesPerMinRange);
  }

  OwningDataList LiveImageBasedGatingTestAlgorithm::takeOutput()
  {
    return std::move(m_output);
  }

  LiveImageBasedGatingTestAlgorithm::Mismatch
  LiveImageBasedGatingTestAlgorithm::cycleLengthMismatch(std::vector<double> const& estimated,
                                                         std::vector<double> const& reference)
  {
    std::vector<int> const e = cycleLengths(estimated);
    std::vector<int> const r = cycleLengths(reference);
    Mismatch mismatch;
    for (std::size_t k = 0; k < std::min(e.size(), r.size()); ++k)
    {
      mismatch.total += e[k] - r[k];
      mismatch.absolute += std::abs(e[k] - r[k]);
    }
    return mismatch;
  }

  std::string LiveImageBasedGatingTestAlgorithm::inputRefusal() const
  {
    int const n = m_input ? m_input->size() : 0;
    if (n < 2)
      return fmt::format("the live gating test needs a sequence of at least two frames; it has {}", n);
    // Both gatings would run before a range that cannot be replayed showed: it is refused first.
    // An "evalRange" of equal ends is none (the default 0 0).
    for (auto const& [name, range] : {std::pair{"initRange", m_initRange}, std::pair{"evalRange", m_evalRange}})
    {
      if (std::string_view(name) == "evalRange" && range.x() == range.y())
        continue;
      if (range.x() > range.y())
        return fmt::format("{} is {} {}: its first frame lies after its last; give the first and the last frame, "
                           "the first not after the last",
                           name, range.x(), range.y());
      if (range.y() < 0 || range.x() > n - 1)
        return fmt::format("{} is {} {}: it lies outside the sequence, whose frames are 0 … {}", name, range.x(),
                           range.y(), n - 1);
    }
    // The frames after the initialisation are the ones replayed.
    if (m_initRange.y() >= n - 1)
      return fmt::format("initRange is {} {}, which leaves no frame to replay: the sequence has {} frames (0 … {}) "
                         "and the frames after the range's last are replayed; end the range before frame {}",
                         m_initRange.x(), m_initRange.y(), n, n - 1, n - 1);
    // Each range sets the live gating up, which finds no period on fewer frames than the offline gating needs: the
    // setup would fail only after the whole offline gating has run. The frames counted are those left after the cut.
    for (auto const& [name, range] : {std::pair{"initRange", m_initRange}, std::pair{"evalRange", m_evalRange}})
    {
      if (std::string_view(name) == "evalRange" && range.x() == range.y())
        continue;
      int const first = std::clamp(range.x(), 0, n - 1), last = std::clamp(range.y(), 0, n - 1);
      int const frames = last - first + 1;
      if (frames < ImageBasedGatingAlgorithm::kLeastFrames)
        return fmt::format("{} is {} {}{}: it holds {} frame{}, and the live gating needs at least {} to set up (in "
                           "practice three motion cycles)",
                           name, range.x(), range.y(),
                           first == range.x() && last == range.y()
                               ? ""
                               : fmt::format(", cut to the sequence's frames {} … {}", first, last),
                           frames, frames == 1 ? "" : "s", ImageBasedGatingAlgorithm::kLeastFrames);
    }
    return {};
  }

  void LiveImageBasedGatingTestAlgorithm::compute()
  {
    m_estimatedPhases.clear();
    m_referencePhases.clear();
    setStatus(InvalidInput);
    if (std::string const refusal = inputRefusal(); !refusal.empty())
    {
      Log::write(Log::Error, "", "The live gating test cannot run: {}", refusal);
      return;
    }
    int const n = m_input->size();
    auto const cut = [n](char const* name, Eigen::Vector2i const& range)
    {
      Eigen::Vector2i const inside(std::clamp(range.x(), 0, n - 1), std::clamp(range.y(), 0, n - 1));
      if (inside != range)
        Log::write(Log::Warning, "", "{} {} {} reaches outside the sequence's frames 0 … {}: frames {} … {} are taken",
                   name, range.x(), range.y(), n - 1, inside.x(), inside.y());
      return inside;
    };
    Eigen::Vector2i const initRange = cut("initRange", m_initRange);
    // Equal ends are the default's "no range": nothing to cut.
    Eigen::Vector2i const evalRange = m_evalRange.y() > m_evalRange.x() ? cut("evalRange", m_evalRange) : m_evalRange;

    Properties settings;
    settings.setParam("cyclesPerMinRange", m_cyclesPerMinRange);
    settings.setParam("createDebugData", true);

    double offlinePeriod = std::numeric_limits<double>::quiet_NaN();
    {
      std::unique_ptr<SharedImageSet> whole = m_input->clone();
      ImageBasedGatingAlgorithm reference(whole.get());
      reference.configure(&settings);
      reference.compute();
      if (reference.status() != Success)
      {
        // The offline gating has logged why; without its phases there is nothing to compare the replay with.
        Log::write(Log::Error, "", "The live gating test stops: the offline gating of the whole sequence failed");
        setStatus(reference.status());
        return;
      }
      m_output = reference.takeOutput();
      // The phases from the offline gating's cycle starts (its stored phases less its phase offset): the live
      // gating counts its phases from its cycle starts too, so both files share one origin.
      if (GatingMetadata const* metadata = whole->components().get<GatingMetadata>())
      {
        offlinePeriod = metadata->period;
        for (int i = 0; i < n; ++i)
          m_referencePhases.push_back(metadata->isPhaseKnown(i) ? metadata->phase(i)
                                                                : std::numeric_limits<double>::quiet_NaN());
      }
    }

    LiveImageBasedGating live;
    live.configure(&settings);
    SharedImageSet initialization;
    fillWithFrames(initialization, *m_input, initRange);
    GatingMetadata& metadata = initialization.components().getOrCreate<GatingMetadata>();
    if (live.initialize(initialization, &metadata).empty())
    {
      Log::write(Log::Error, "", "The live gating test stops: the live gating found no phases on frames {} … {}",
                 initRange.x(), initRange.y());
      m_output = OwningDataList();
      setStatus(Error);
      return;
    }
    auto bands = std::make_unique<SharedImageSet>();
    bands->setName("live bands");
    if (auto band = live.simBand())
      bands->add(std::move(band));
    m_estimatedPhases = metadata.phases;

    initialization.clear();
    if (evalRange.y() > evalRange.x())
    {
      fillWithFrames(initialization, *m_input, evalRange);
      initialization.components().erase<GatingMetadata>();
      // The updates would go on from a half-done setup: the run fails instead.
      if (live.initialize(initialization, &initialization.components().getOrCreate<GatingMetadata>()).empty())
      {
        Log::write(Log::Error, "",
                   "The live gating test stops: the live gating found no phases on evalRange frames {} … {}",
                   evalRange.x(), evalRange.y());
        m_output = OwningDataList();
        m_estimatedPhases.clear();
        setStatus(Error);
        return;
      }
    }

    Timer timer;
    double milliseconds = 0.0;
    int updates = 0;
    std::string unphased;
    int unphasedCount = 0;
    for (int g = initRange.y() + 1; g < n; ++g, ++updates)
    {
      timer.reset();
      double const phase = live.update(m_input->getShared(g), m_input->timestamp(g));
      milliseconds += timer.getPassedMsAndReset();
      m_estimatedPhases.push_back(phase);
      if (!std::isfinite(phase))
        unphased += fmt::format("{}{}", unphasedCount++ > 0 ? ", " : "", g);
      if (auto band = live.simBand())
        bands->add(std::move(band));
    }
    Log::write(Log::Info, "", "Average processing time: {}", updates > 0 ? milliseconds / updates : 0.0);
    if (int const alone = live.phasedByEstimateAlone(); alone > 0)
      Log::write(Log::Info, "",
                 "{} of the {} replayed frames took the phase one estimated period back without a similarity maximum "
                 "there to follow the period by",
                 alone, updates);
    if (unphasedCount > 0)
      Log::write(Log::Warning, "", "The live gating gave no phase to {} of the {} replayed frames (frames {})",
                 unphasedCount, updates, unphased);

    m_output.add(std::move(bands));
    m_output.add(toTensor(m_referencePhases, "ref phase"));
    m_output.add(toTensor(m_estimatedPhases, "estimated phase"));
    Mismatch const mismatch = cycleLengthMismatch(m_estimatedPhases, m_referencePhases);
    Log::write(Log::Info, "", "Periods mismatch total {}, absolute {}", mismatch.total, mismatch.absolute);
    // Both gatings start their cycles at a turn of the motion, but not always at the same one (the largest
    // displacement or the rest): the two files are then compared with the offset between them. Offsets that spread
    // tell of phases that drift apart instead. Either gating may be the one off the motion (the offline one too reads
    // cycles of uneven length on a period of no whole number of frames): the warnings tell where they disagree and
    // blame neither.
    PhaseAgreement const agreement =
        phaseAgreement(m_estimatedPhases, initRange.x(), m_referencePhases, initRange.y() + 1);
    bool const compared = std::isfinite(agreement.offset); // some replayed frame has both phases
    if (compared && agreement.steadiness < 0.95)
      Log::write(Log::Warning, "",
                 "The live phases of the replayed frames (estimated_phase.txt) and the offline phases (ref_phase.txt) "
                 "do not keep one offset, they drift apart: the two gatings disagree on the period (live estimate "
                 "{:.3g} frames, offline {:.3g} frames) or on where the cycles start; which of them follows the "
                 "motion, the two files do not tell",
                 live.currentPeriodEstimate(), offlinePeriod);
    else if (compared && std::min(agreement.offset, 1.0 - agreement.offset) > 0.05)
      Log::write(Log::Warning, "",
                 "The live phases of the replayed frames lie {:.2f} of a cycle after the offline phases "
                 "(ref_phase.txt): the two gatings start their cycles at different phases of the motion (each at a "
                 "turn of it, not always the same one)",
                 agreement.offset);
    setStatus(Success);
  }

  LiveImageBasedGatingTestAlgorithm::PhaseAgreement
  LiveImageBasedGatingTestAlgorithm::phaseAgreement(std::vector<double> const& estimated, int firstEstimated,
                                                    std::vector<double> const& reference, int from)
  {
    double x = 0.0, y = 0.0;
    int count = 0;
    for (int frame = std::max({from, firstEstimated, 0});
         frame < static_cast<int>(reference.size()) && frame - firstEstimated < static_cast<int>(estimated.size());
         ++frame)
    {
      double const e = estimated[static_cast<std::size_t>(frame - firstEstimated)];
      double const r = reference[static_cast<std::size_t>(frame)];
      if (std::isfinite(e) && std::isfinite(r))
      {
        double const angle = 2.0 * std::numbers::pi * (e - r);
        x += std::cos(angle), y += std::sin(angle), ++count;
      }
    }
    if (count == 0)
      return {std::numeric_limits<double>::quiet_NaN(), 0.0};
    double const turns = std::atan2(y, x) / (2.0 * std::numbers::pi);
    return {turns < 0.0 ? turns + 1.0 : turns, std::hypot(x, y) / count};
  }
} // namespace Tarvonix
