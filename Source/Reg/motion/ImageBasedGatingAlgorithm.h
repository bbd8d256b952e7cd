// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/motion/FrameMatching.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include <Eigen/Core>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace Tarvonix
{
  class DataList;
  class GatingMetadata;
  class Image;
  class SharedImageSet;
  template <typename T>
  class TypedImage;

  /// Finds the motion phase (typically the breathing phase) of every frame of a 2-D sequence from the similarity
  /// of the frames alone: the similarity band (every frame against the frames up to the band width before it),
  /// the frames one cycle earlier and later that match each frame, the mean period, the cycle starts and one
  /// phase in [0, 1) per frame. The result is the input set's `GatingMetadata`.
  ///
  /// Parameters (plain members, without attributes): "simBandWidth" (rows of the band; below 1 estimated from
  /// the dominant frequency of the frame-to-frame similarity; overwritten with the width used),
  /// "correctSmoothingShift", "createDebugData", "skipNeighbourFrames", "optimizeCandidateGrid",
  /// "minimaMatchingDistance", "minimalPhases" (similarity maxima per cycle; below 1 estimated, and multiplied where
  /// the period proves a part of the cycle, for the run only: the parameter keeps the value set), "useForwardImage",
  /// "cyclesPerMinRange" (motion rates the estimate considers, per minute).
  ///
  /// Status 2 while a run has not completed (data `inputRefusal` refuses, no band, no usable period or cycle start;
  /// the metadata then stays as it was), 0 after a completed run. With "createDebugData" the intermediate images and
  /// signals are collected in the order the steps run and handed over by `takeOutput`.
  class TARVONIX_REG_EXPORT ImageBasedGatingAlgorithm : public Algorithm
  {
  public:
    /// The fewest frames the frame matching can find a period in: it looks for three similarity maxima, each the
    /// highest within 3 frames and 3 frames inside either end. In practice the gating needs three motion cycles.
    static constexpr int kLeastFrames = 15;

    /// `input` is not owned and may be null (the live gating sets its own).
    explicit ImageBasedGatingAlgorithm(SharedImageSet* input);
    ~ImageBasedGatingAlgorithm() override;

    /// Exactly one data item, a 2-D sequence.
    static bool createCompatible(DataList const& data, Algorithm** out);
    /// The 2-D sequence when `data` is exactly one (the input the gating algorithms take), else null.
    static SharedImageSet* singleSequence(DataList const& data);
    static std::string inputDescription();

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;
    void compute() override;
    /// The debug list; empty afterwards.
    OwningDataList takeOutput() override;
    /// After a completed run: the mean period, the frames where cycles start and each frame's phase (as `phase`
    /// gives it, NaN without one).
    ResultValues resultValues() const override;
    /// After a successful run: what phase 0 means.
    std::string resultSummary() const override;
    /// Fewer than `kLeastFrames` frames; frames of different sizes; a band width to estimate ("simBandWidth" below
    /// 1) without timestamps that increase from the first frame to the last, which the estimate needs.
    std::string inputRefusal() const override;

    /// The band of the input set as an image set of one float image (width n, height "simBandWidth"), computed by
    /// the image-set auto-correlation; null when it gives none.
    std::unique_ptr<SharedImageSet> computeBackwardsSimilarity();
    /// Sets "simBandWidth" from the dominant frequency of the frame-to-frame similarity (at most about one cycle
    /// and 3.9 seconds of frames, at least 5).
    void estimateSimilarityBandWidth();
    /// One previous and one next matching frame per frame; `forward` may be null.
    FrameMatches findMatchingFrames(TypedImage<float>* backward, TypedImage<float>* forward);
    /// Votes of every frame for the frames `phasesPerCycle` similarity maxima before and after it along the band.
    void findMatchingFrameCandidates(TypedImage<float> const& band, int kernelSize, int radius, FrameVotes& votes,
                                     bool centered, int phasesPerCycle) const;
    /// Makes the mean period of `matches` (of the bands given) the motion's own: while frames a multiple of it
    /// apart are clearly more alike than frames one period apart (`checkPeriod`), a cycle holds that many more
    /// similarity maxima than `phasesPerCycle` said, and the frames are matched again with them; where frames half
    /// of it apart are as alike, it holds half as many (the smaller period wins). Then the period profile of the
    /// whole sequence (`PeriodProfile`) has the last word: where its period differs from the matching's by more
    /// than a tenth, or the matching found none, the frames are matched again one profile period apart
    /// (`matchFramesAtPeriod`). False, with an error, when the profile shows no period while the matching paired
    /// frames, or, where the profile shows none either, when the period stays a part of the cycle or frames a
    /// fraction of it apart are more alike (the period of the sequence is ambiguous).
    bool matchFundamentalPeriod(TypedImage<float>* backward, TypedImage<float>* forward, FrameMatches& matches);
    /// False, with the reason logged, when the rate of a mean period (from the timestamps) lies outside
    /// "cyclesPerMinRange"; true without timestamps.
    bool acceptRate(double meanPeriod) const;
    /// Sets `phasesPerCycle` to the number of similarity maxima per cycle (1 … 3; 0 when none shows).
    void findNumberOfMinimalPhases(TypedImage<float>* band, int rows);
    /// Places the cycle starts on the minima of both integrated bands and writes `phaseOffset`,
    /// `similaritySignal`, `normalizedSignal` and `cycleStarts` (`period` must be set). False, with a warning and
    /// the metadata as it was, when no cycle start or no finite signal at one can be found.
    bool findJointSimilarityMinima(TypedImage<float> const& backward, TypedImage<float> const& forward,
                                   GatingMetadata& metadata);

    /// The width to compute the band again with when a band of `width` rows covers less than 60 % of the mean
    /// period (in frames): at least the mean period, within 1 … frames − 1; 0 when the band is wide enough.
    static int widerBandWidth(double meanPeriod, int width, int frames);

    int simBandWidth() const { return m_simBandWidth; }
    void setSimBandWidth(int width) { m_simBandWidth = width; }
    int minimalPhases() const { return m_minimalPhases; }
    void setMinimalPhases(int phases) { m_minimalPhases = phases; }
    /// The similarity maxima per cycle the frames were last matched with: "minimalPhases", or its estimate, times
    /// the multiple that gave the motion's own period. A run starts again from "minimalPhases".
    int phasesPerCycle() const { return m_phasesPerCycle; }

  protected:
    SharedImageSet* input() const { return m_input; }
    void setInput(SharedImageSet* input) { m_input = input; }
    bool createDebugData() const { return m_createDebugData; }
    OwningDataList& debugData() { return m_debugData; }
    /// Starts a run's matching from the "minimalPhases" set.
    void resetPhasesPerCycle() { m_phasesPerCycle = m_minimalPhases; }
    /// Logs the refusal of a mean period below one frame; true when the period is usable.
    static bool acceptPeriod(double meanPeriod);

    /// The band of one width and the frames matched on it.
    struct BandPass
    {
      std::unique_ptr<SharedImageSet> bandSet;
      TypedImage<float>* backward = nullptr;      ///< the band, in `bandSet`
      std::unique_ptr<TypedImage<float>> forward; ///< null unless asked for
      FrameMatches matches;
    };
    /// Computes the band and matches the frames on it, with the band widened (at most twice, with a warning) while it
    /// covers less than 60 % of the mean period found; false, with the reason logged, when the band or the matching
    /// fails. "simBandWidth" ends at the width used.
    bool matchOnWideEnoughBand(BandPass& pass, bool withForward);

  private:
    /// The band of the current width and its matches; false when the band or the matching fails.
    bool runBandPass(BandPass& pass, bool withForward);
    /// The matching's period after the rematches `checkPeriod` asks for: whether it stands, and the warning (when
    /// it stands) or the error (when not) to tell, unless the period profile overrules it.
    struct MatchedPeriod
    {
      bool matched = false;
      std::string message;
    };
    MatchedPeriod settleMatchedPeriod(TypedImage<float>* backward, TypedImage<float>* forward, FrameMatches& matches,
                                      std::function<double(int, int)> const& similarity, int n);
    void addDebugSet(std::shared_ptr<Image> image, std::string const& name);

    int m_simBandWidth = 0;
    bool m_correctSmoothingShift = true;
    bool m_createDebugData = false;
    bool m_skipNeighbourFrames = false;
    bool m_optimizeCandidateGrid = true;
    int m_minimaMatchingDistance = 5;
    int m_minimalPhases = 0;
    int m_phasesPerCycle = 0;
    bool m_useForwardImage = true;
    Eigen::Vector2d m_cyclesPerMinRange{20.0, 120.0};
    SharedImageSet* m_input;
    OwningDataList m_debugData;
    /// Frame pairs (frame, lag) beyond the band measured during one run's band passes, whose frames stay the same;
    /// emptied where a run's matching starts (`matchOnWideEnoughBand`).
    std::map<std::pair<int, int>, double> m_measuredPairs;
    /// The warnings of the latest band pass about its period, told once the band is wide enough: a narrower pass's
    /// are overtaken by the wider one's.
    std::vector<std::string> m_periodWarnings;
  };
} // namespace Tarvonix
