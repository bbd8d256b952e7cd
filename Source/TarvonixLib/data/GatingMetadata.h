// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixCore/Configurable.h"
#include "TarvonixLib/data/DataComponentBase.h"

#include <string>
#include <vector>

namespace Tarvonix
{
  /// The motion phase (for instance the breathing phase) of every frame of a sequence, as image-based gating
  /// estimates it. The gating writes the public members directly; readers use `hasPhase` and `phase`.
  ///
  /// It is a Configurable whose configuration holds every member, and it is kept in data files under the id
  /// "GatingMetadata", so that phases estimated once travel with the sequence.
  class TARVONIX_LIB_EXPORT GatingMetadata : public DataComponent<GatingMetadata>, public Configurable
  {
  public:
    GatingMetadata() = default;
    GatingMetadata(GatingMetadata const&) = default;
    GatingMetadata& operator=(GatingMetadata const&) = default;
    GatingMetadata(GatingMetadata&&) = default;
    GatingMetadata& operator=(GatingMetadata&&) = default;
    ~GatingMetadata() override = default;

    /// Position of the first cycle start, in periods: a later start puts every frame earlier in its cycle, so
    /// `phase` moves the stored phases back by it. Registrations shift a sequence in time by changing it.
    double phaseOffset = 0.0;
    double period = 0.0;                  ///< mean motion period, in frames
    int bandWidth = 0;                    ///< width of the similarity band the estimate used
    bool shiftCorrected = false;          ///< whether the cycle starts were moved onto the signal minima
    std::vector<double> phases;           ///< one phase in [0, 1) per frame, NaN for a frame without phase
    std::vector<double> similaritySignal; ///< per frame
    std::vector<double> normalizedSignal; ///< per frame
    std::vector<double> cycleStarts;      ///< per frame: 1 at a cycle start, 0 elsewhere

    /// Whether the phases were estimated for a sequence of `frameCount` frames: a consumer checks this against
    /// its set before pairing frames by phase.
    bool hasPhase(int frameCount) const;
    /// Whether frame `frame` has a phase.
    bool isPhaseKnown(int frame) const;
    /// The phase of a frame in [0, 1): its stored phase minus `phaseOffset`, wrapped into [0, 1); -1 for a frame
    /// without phase (unknown, NaN or out of range).
    double phase(int frame) const;
    /// Sets the phase of a frame, growing `phases` with NaN as needed; a negative frame is reported and ignored.
    void setPhase(int frame, double value);
    /// Forgets everything: back to the state of a new component.
    void clear();

    std::string id() const override { return "GatingMetadata"; }
    /// Every member under its own name ("phaseOffset", "period", "bandWidth", "shiftCorrected", "phases",
    /// "similaritySignal", "normalizedSignal", "cycleStarts"), NaN phases included.
    void configuration(Properties& properties) const override;
    /// Reads the keys of `configuration`; a missing key leaves its member unchanged.
    void configure(Properties const& properties) override;
    /// The same through the Configurable interface; nothing for null.
    void configuration(Properties* properties) const override;
    void configure(Properties const* properties) override;
  };
} // namespace Tarvonix
