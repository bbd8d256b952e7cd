// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/motion/ImageBasedGatingAlgorithm.h"

#include <memory>
#include <vector>

namespace Tarvonix
{
  class GatingMetadata;
  class SharedImage;
  class SharedImageSet;
  class SimilarityMeasureWrapper;

  /// Gives each new frame of a running 2-D acquisition its motion phase as it arrives. `initialize` runs the
  /// offline gating on a sweep with timestamps; from then on every `update` adds one row to the similarity band
  /// (the new frame against the band width of frames before it), finds where one cycle back the recent rows
  /// repeat, and returns the phase that the frame one period earlier had, keeping a running period estimate.
  ///
  /// The live band is the backward band turned on its side: width w (the band width), one row per frame of the
  /// initialisation sweep, the newest frame in the last row; pixel (j, r) holds the similarity of the frame of
  /// row r with the frame j + 1 frames earlier. `compute` does nothing. All calls need the current GL context.
  class TARVONIX_REG_EXPORT LiveImageBasedGating : public ImageBasedGatingAlgorithm
  {
  public:
    LiveImageBasedGating();
    ~LiveImageBasedGating() override;

    void compute() override {}

    /// The phases of the sweep's frames; empty when the sweep has no timestamps, gives no band or no usable
    /// period or cycle start. `metadata`, when given, receives the result; its non-zero `phaseOffset` and `period`
    /// are taken over as the first cycle start and the base period.
    std::vector<double> initialize(SharedImageSet const& sweep, GatingMetadata* metadata);
    /// The phase of the new frame; NaN when none can be determined (also before a successful `initialize`).
    double update(std::shared_ptr<SharedImage const> frame, double timestamp);

    /// A copy of the live band; null before a successful `initialize`.
    std::unique_ptr<TypedImage<float>> simBand() const;
    double currentPeriodEstimate() const { return m_periodEstimate; }
    double currentRatePerMinEstimate() const { return m_rateEstimate; }
    /// The frames since the last `initialize` whose phase the period estimate alone gave: the band showed no
    /// similarity maxima to step back a cycle along.
    int phasedByEstimateAlone() const { return m_phasedByEstimateAlone; }

    /// Where the phase of a new frame is read in the phase history: `places` are the sorted rows of the similarity
    /// maxima with the new frame's row at position `self`; `estimate` the period estimate. The position one
    /// rounded period back (one further when the rounding added more than 0.4 and that phase repeats the last
    /// one); the period estimate moves towards the maximum nearest to that position when it lies within a fifth of
    /// a period. `index` is −1 when the position lies outside the history.
    struct PhaseChoice
    {
      int index = -1;
      double periodEstimate = 0.0;
    };
    static PhaseChoice choosePhase(std::vector<int> const& places, int self, std::vector<double> const& history,
                                   double estimate);

  private:
    /// Fills the band's last row with the new frame's similarity to the frames before it.
    void fillNewestRow();

    std::unique_ptr<SharedImageSet> m_sweep;
    double m_periodEstimate = 0.0;
    double m_rateEstimate = 0.0;
    int m_phasedByEstimateAlone = 0;
    std::unique_ptr<TypedImage<float>> m_band;
    std::vector<double> m_phaseHistory;
    std::unique_ptr<SimilarityMeasureWrapper> m_measure;
  };
} // namespace Tarvonix
