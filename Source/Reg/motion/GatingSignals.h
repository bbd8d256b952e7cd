// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include <memory>
#include <string>
#include <vector>

namespace Tarvonix
{
  template <int N>
  class Tensor;

  /// Functions on the one-dimensional signals of the image-based gating: one value per frame (or per row of the
  /// live similarity band). Index lists hold positions in a signal.

  /// Moving average: value i is the mean of the values i − radius … i + radius that exist. A negative radius gives
  /// NaN everywhere, radius 0 a copy.
  TARVONIX_REG_EXPORT std::vector<double> smooth(std::vector<double> const& signal, int radius);

  /// Positions of the maxima of `signal`: every position of `smoothed` that is strictly greater than its
  /// neighbours within `radius` (every position for radius 0) climbs on `signal` to its local maximum, first right
  /// then left; consecutive repeats are dropped.
  TARVONIX_REG_EXPORT std::vector<int> findMaxima(std::vector<double> const& signal,
                                                  std::vector<double> const& smoothed, int radius);
  /// The mirror image of `findMaxima`.
  TARVONIX_REG_EXPORT std::vector<int> findMinima(std::vector<double> const& signal,
                                                  std::vector<double> const& smoothed, int radius);

  /// Levels the signal between consecutive minima of the list (each snapped to its local minimum), scales every
  /// segment's interior so that its maximum lies one above its start, keeps later segments continuous, puts the
  /// first minimum at 0 and divides by the largest value between the first and the last list entry. The list must
  /// hold positions of the signal; an empty list gives the signal unchanged.
  TARVONIX_REG_EXPORT std::vector<double> detrendAndNormalize(std::vector<double> const& signal,
                                                              std::vector<int> const& minima);

  /// The shift s in −⌊N/2⌋ … ⌊N/2⌋ that pairs a[k] with b[k − s] at the highest mean product (NaN products left
  /// out; ties keep the lower shift). `ratio` receives the best mean over the mean at shift 0 and `shifted`, when
  /// given, b shifted by the best shift (0 where nothing is shifted in). Signals of different length give 0 and
  /// change neither output.
  TARVONIX_REG_EXPORT int sequenceShift(std::vector<double> const& a, std::vector<double> const& b, double& ratio,
                                        std::vector<double>* shifted);

  /// The positions 2 … N − 3 whose value is strictly below the two values on either side (NaN never is and
  /// blocks its neighbours).
  TARVONIX_REG_EXPORT std::vector<int> findStrictMinima(std::vector<double> const& signal);

  /// Places from `list` that stand out from both neighbouring places: inner entries whose signal value is above
  /// 0.35 times that of the entry before and of the entry after (strictly); empty for fewer than three entries.
  TARVONIX_REG_EXPORT std::vector<int> keepStandoutMaxima(std::vector<double> const& signal,
                                                          std::vector<int> const& list);

  /// The band width that the dominant motion rate suggests: the strongest spectrum bin whose rate (per minute) lies
  /// in `ratesPerMinute` = (lowest, highest), taken back to the earlier strongest bin when it looks like its harmonic;
  /// at most one cycle and 3.9 seconds of frames (250 without a positive frame time), at least 5. `found` tells
  /// whether a bin above 0 was found.
  struct BandWidthEstimate
  {
    int width = 0;
    bool found = false;
  };
  TARVONIX_REG_EXPORT BandWidthEstimate bandWidthFromSpectrum(std::vector<double> const& magnitudes,
                                                              std::vector<double> const& ratesPerMinute,
                                                              double lowestRate, double highestRate, int frames,
                                                              double durationSeconds);

  /// The values as a named vector of numbers (the name only when not empty), for debug output.
  TARVONIX_REG_EXPORT std::unique_ptr<Tensor<1>> toTensor(std::vector<double> const& values, std::string const& name);
  /// A vector of `n` zeros with 1 at every listed position (all within 0 … n − 1), named `name`.
  TARVONIX_REG_EXPORT std::unique_ptr<Tensor<1>> indicesToDeltaPeaks(std::vector<int> const& indices,
                                                                     std::string const& name, int n);
} // namespace Tarvonix
