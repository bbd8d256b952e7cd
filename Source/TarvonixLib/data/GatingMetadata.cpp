// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/GatingMetadata.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <cmath>
#include <limits>

namespace Tarvonix
{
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
    if (static_cast<std::size_t>(frame) >= phases.size())
      phases.resize(static_cast<std::size_t>(frame) + 1, std::numeric_limits<double>::quiet_NaN());
    phases[static_cast<std::size_t>(frame)] = value;
  }

  void GatingMetadata::clear()
  {
    *this = GatingMetadata();
  }

  void GatingMetadata::configuration(Properties& properties) const
  {
    properties.setParam("phaseOffset", phaseOffset);
    properties.setParam("period", period);
    properties.setParam("bandWidth", bandWidth);
    properties.setParam("shiftCorrected", shiftCorrected);
    properties.setParam("phases", phases);
    properties.setParam("similaritySignal", similaritySignal);
    properties.setParam("normalizedSignal", normalizedSignal);
    properties.setParam("cycleStarts", cycleStarts);
  }

  void GatingMetadata::configure(Properties const& properties)
  {
    properties.param("phaseOffset", phaseOffset);
    properties.param("period", period);
    properties.param("bandWidth", bandWidth);
    properties.param("shiftCorrected", shiftCorrected);
    properties.param("phases", phases);
    properties.param("similaritySignal", similaritySignal);
    properties.param("normalizedSignal", normalizedSignal);
    properties.param("cycleStarts", cycleStarts);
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
