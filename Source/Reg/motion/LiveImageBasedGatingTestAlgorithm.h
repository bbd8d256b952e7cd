// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "TarvonixLib/algorithms/Algorithm.h"
#include "TarvonixLib/data/OwningDataList.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tarvonix
{
  class DataList;
  class SharedImageSet;

  /// Replays a recorded 2-D sequence with timestamps through the live gating and compares it with the offline
  /// gating of the whole sequence. The live gating is initialised on the frames "initRange" (first and last,
  /// inclusive; default 0 … 79, four cycles of a breathing sequence at 8 Hz), then, when "evalRange" is a range
  /// (last above first; default none), initialised once more on those frames, and then given every frame after
  /// "initRange" one by one. A range whose first frame lies after its last or that lies wholly outside the sequence,
  /// and an "initRange" that leaves no frame after it to replay, are refused (`inputRefusal`); a range that reaches
  /// before frame 0 or past the last frame is cut to the sequence with a warning naming the frames taken. Both
  /// gatings take "cyclesPerMinRange" (default 20 to 90 cycles a minute), whose rates outside they refuse.
  ///
  /// The output holds the live bands (one per update, after the first from the initialisation), the tensors
  /// "ref phase" (offline phases of all frames) and "estimated phase" (the initialisation's phases followed by one
  /// per replayed frame), after the debug data of the offline gating. The log reports the mean time of an update
  /// and the mismatch of the cycle lengths of both phase lists. The run fails (status not 0, no output) when the
  /// sequence has fewer than two frames, the offline gating fails (its status) or the live gating finds no phases
  /// on "initRange" (Error).
  class TARVONIX_REG_EXPORT LiveImageBasedGatingTestAlgorithm : public Algorithm
  {
  public:
    explicit LiveImageBasedGatingTestAlgorithm(SharedImageSet* input);
    ~LiveImageBasedGatingTestAlgorithm() override;

    /// Exactly one 2-D sequence.
    static bool createCompatible(DataList const& data, Algorithm** out);
    static std::string inputDescription();

    void configure(Properties const* properties) override;
    void configuration(Properties* properties) const override;
    void compute() override;
    OwningDataList takeOutput() override;
    /// A sequence of fewer than two frames, and the ranges refused as said above.
    std::string inputRefusal() const override;

    std::vector<double> const& estimatedPhases() const { return m_estimatedPhases; }
    std::vector<double> const& referencePhases() const { return m_referencePhases; }

    /// The summed and the summed absolute difference of the cycle lengths (distances between phases exactly 0)
    /// of two phase lists, position by position over the shorter list.
    struct Mismatch
    {
      int total = 0;
      int absolute = 0;
    };
    static Mismatch cycleLengthMismatch(std::vector<double> const& estimated, std::vector<double> const& reference);
    /// How the estimated phases (of frames `firstEstimated`, `firstEstimated` + 1, …) lie against the reference
    /// phases (of frames 0, 1, …) on the frames from `from` on where both are known: `offset`, the share of a cycle in
    /// [0, 1) by which they lie after them (their circular mean difference), and `steadiness`, the length of that
    /// mean (1 where every frame lies the same offset after, near 0 where the offsets spread round the cycle). NaN
    /// where no frame has both.
    struct PhaseAgreement
    {
      double offset = 0.0;
      double steadiness = 0.0;
    };
    static PhaseAgreement phaseAgreement(std::vector<double> const& estimated, int firstEstimated,
                                         std::vector<double> const& reference, int from);

  private:
    SharedImageSet* m_input;
    Eigen::Vector2i m_initRange{0, 79};
    Eigen::Vector2i m_evalRange{0, 0};
    Eigen::Vector2d m_cyclesPerMinRange{20.0, 90.0};
    std::vector<double> m_estimatedPhases;
    std::vector<double> m_referencePhases;
    OwningDataList m_output;
  };
} // namespace Tarvonix
