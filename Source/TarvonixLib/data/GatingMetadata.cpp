// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/GatingMetadata.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <cmath>
#include <limits>

namespace Tarvonix
{
  // Keeps one motion phase per frame and turns it into a position within the cycle on reading. The
  // vector holds values as they were stored, with NaN for unknown frames; phaseOffset is applied
  // only in phase, so changing it shifts the whole sequence without rewriting the vector. hasPhase
  // compares lengths alone, so a sequence with NaN entries still passes and readers must handle
  // the -1 of phase. Saving and loading both run through forEachMember.
  bool GatingMetadata::hasPhase(int frameCount) const
  {
    return frameCount > 0 && phases.size() == static_cast<std::size_t>(frameCount);
  }

  bool GatingMetadata::isPhaseKnown(int frame) const
  {
    return frame >= 0 && static_cast<std::size_t>(frame) < phases.size() &&
           std::isfinite(phases[static_cast<std::size_t>(frame)]);
  }

  double GatingMetadata::phase(int frame) const
  {
    if (!isPhaseKnown(frame))
      return -1.0;
    double const shifted = phases[static_cast<std::size_t>(frame)] - phaseOffset;
    // Subtracting the floor also wraps negative values: phase 0.1 with offset 0.25 gives -0.15,
    // and -0.15 - (-1) = 0.85.
    double const wrapped = shifted - std::floor(shifted);
    // A tiny negative value wraps to 1 in floating point; the cycle restarts there.
    return wrapped < 1.0 ? wrapped : 0.0;
  }

  void GatingMetadata::setPhase(int frame, double value)
  {
    if (frame < 0)
    {
      Log::write(Log::Warning, "GatingMetadata", "Cannot set the phase of frame {}", frame);
      return;
    }
    // With two phases stored, setting frame 4 makes five entries, and frames 2 and 3 stay unknown.
    if (static_cast<std::size_t>(frame) >= phases.size())
      phases.resize(static_cast<std::size_t>(frame) + 1, std::numeric_limits<double>::quiet_NaN());
    phases[static_cast<std::size_t>(frame)] = value;
  }

  void GatingMetadata::clear()
  {
    *this = GatingMetadata();
  }

  namespace
  {
    /// Calls `f(key, member)` for every member in declaration order, so that writing and reading share one list.
    template <class Metadata, class F>
    void forEachMember(Metadata& m, F&& f)
    {
      // Saved data is read back by these keys, so a renamed key no longer finds older values, and
      // a member left out here is neither saved nor restored.
      f("phaseOffset", m.phaseOffset);
      f("period", m.period);
      f("bandWidth", m.bandWidth);
      f("shiftCorrected", m.shiftCorrected);
      f("phases", m.phases);
      f("similaritySignal", m.similaritySignal);
      f("normalizedSignal", m.normalizedSignal);
      f("cycleStarts", m.cycleStarts);
    }
  } // namespace

  void GatingMetadata::configuration(Properties& properties) const
  {
    forEachMember(*this, [&](char const* key, auto const& value) { properties.setParam(key, value); });
  }

  void GatingMetadata::configure(Properties const& properties)
  {
    forEachMember(*this, [&](char const* key, auto& value) { properties.param(key, value); });
  }

  void GatingMetadata::configuration(Properties* properties) const
  {
    if (properties)
      configuration(*properties);
  }

  void GatingMetadata::configure(Properties const* properties)
  {
    if (properties)
      configure(*properties);
  }
} // namespace Tarvonix
