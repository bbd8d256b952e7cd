// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixRegExport.h"

#include "Reg/measures/HistogramBinning.h"
#include "Reg/measures/ParzenWindow.h"

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace Tarvonix
{
  /// The pixel-wise CPU measures as functions of the moved intensities, for passes that differentiate a
  /// registration's cost: a pass feeds every pixel pair (f fixed, m moving as sampled) that enters the measure into
  /// an accumulator, `finish` turns the merged accumulator into the value V, and `derivative(f, m)` is then
  /// ∂V/∂m of one of those pairs, the same pairs again.
  ///
  /// Every kind offers the same members (the passes are templates over them):
  /// - `Accumulator`, `add(Accumulator&, f, m)`, `merge(Accumulator& into, Accumulator const&)`,
  ///   `clear(Accumulator&)`, `accumulator()` (a cleared one);
  /// - `finish(Accumulator const& total)`: the value, and the coefficients of `derivative`;
  /// - `derivative(f, m)`: valid after `finish`;
  /// - `kSmallAccumulator`: whether an accumulator is a handful of sums, so that a pass may keep one per row of
  ///   pixels and add them in row order (a value that does not depend on the number of threads);
  /// - `kValuesInUnits`: whether f and m are the values in the images' units (`IntensityUnits`), as SSD and NCC
  ///   compare them, rather than stored values, which MI bins over their own range.

  /// Sum of squared differences as the CPU measure gives it: V = 1 − Σ(f − m)² / (c N²), c pairs, N the range of
  /// the fixed image's element type (255, 65535, or 1 for float); ∂V/∂m = 2 (f − m) / (c N²).
  class TARVONIX_REG_EXPORT SsdIntensityDerivative
  {
  public:
    static constexpr bool kSmallAccumulator = true;
    static constexpr bool kValuesInUnits = true;

    struct Accumulator
    {
      double squares = 0.0;
      std::uint64_t count = 0;
    };

    explicit SsdIntensityDerivative(double normalisation)
      : m_normalisation(normalisation)
    {
    }

    Accumulator accumulator() const { return {}; }
    static void clear(Accumulator& a) { a = {}; }
    static void add(Accumulator& a, double f, double m)
    {
      double const d = f - m;
      a.squares += d * d;
      ++a.count;
    }
    static void merge(Accumulator& into, Accumulator const& a)
    {
      into.squares += a.squares;
      into.count += a.count;
    }
    /// 0 when no pair entered.
    double finish(Accumulator const& total);
    double derivative(double f, double m) const { return m_coefficient * (f - m); }

  private:
    double m_normalisation;
    double m_coefficient = 0.0;
  };

  /// Normalised cross-correlation as the CPU measure gives it: V = (Σfm − ΣfΣm/c) / √(vf·vm) with
  /// vf = Σf² − (Σf)²/c, vm = Σm² − (Σm)²/c, its absolute value while "absolute" is on, 0 when an image is constant
  /// over the pairs. ∂V/∂m_i = (f_i − mean f) / √(vf·vm) − V (m_i − mean m) / vm (negated where the absolute value
  /// turned the sign; 0 for a constant image).
  class TARVONIX_REG_EXPORT NccIntensityDerivative
  {
  public:
    static constexpr bool kSmallAccumulator = true;
    static constexpr bool kValuesInUnits = true;

    struct Accumulator
    {
      double f = 0.0;
      double m = 0.0;
      double ff = 0.0;
      double mm = 0.0;
      double fm = 0.0;
      std::uint64_t count = 0;
    };

    explicit NccIntensityDerivative(bool absolute)
      : m_absolute(absolute)
    {
    }

    Accumulator accumulator() const { return {}; }
    static void clear(Accumulator& a) { a = {}; }
    static void add(Accumulator& a, double f, double m)
    {
      a.f += f;
      a.m += m;
      a.ff += f * f;
      a.mm += m * m;
      a.fm += f * m;
      ++a.count;
    }
    static void merge(Accumulator& into, Accumulator const& a)
    {
      into.f += a.f;
      into.m += a.m;
      into.ff += a.ff;
      into.mm += a.mm;
      into.fm += a.fm;
      into.count += a.count;
    }
    double finish(Accumulator const& total);
    double derivative(double f, double m) const
    {
      return m_fixedWeight * (f - m_meanF) + m_movingWeight * (m - m_meanM);
    }

  private:
    bool m_absolute;
    double m_meanF = 0.0;
    double m_meanM = 0.0;
    double m_fixedWeight = 0.0;
    double m_movingWeight = 0.0;
  };

  /// Mutual information with a differentiable joint histogram, as the CPU measure builds it: equal bins over each
  /// image's range, the moving value spread over four neighbouring bins by the cubic B-spline Parzen window
  /// (`ParzenWindow`, bins beyond either end folded onto the end bins), so that the histogram, and with it the
  /// value, change smoothly with m. The fixed value is spread by the same window while `smoothFixed` is on (the
  /// measure's smooth histogram), else it falls into its one bin (`HistogramBinning`). Hard moving bins would make
  /// the value a step function of the deformation, with a zero derivative almost everywhere.
  ///
  /// V = Σ p log(p / (p_f p_m)) over the joint probabilities p (natural logarithm, as the measure). With h the joint
  /// weights and h_m the moving marginal, ∂V/∂m = (1/c) Σ_j w_j Σ_k log(h(j, k) / h_m(k)) ∂w_k/∂m over the fixed
  /// window's bins j and the moving window's bins k: the fixed marginal does not move, since the weights of a pair
  /// always sum to 1. Moving values outside the range are clamped to its ends (a derivative of 0 there).
  ///
  /// The accumulator is a whole joint histogram, so passes keep one per thread: the value may then differ in the
  /// last bits with the number of threads.
  class TARVONIX_REG_EXPORT MutualInformationIntensityDerivative
  {
  public:
    static constexpr bool kSmallAccumulator = false;
    static constexpr bool kValuesInUnits = false;

    /// Joint weights, index fixed bin · moving bins + moving bin, and the number of pairs.
    struct Accumulator
    {
      std::vector<double> joint;
      std::uint64_t count = 0;
    };

    /// Bins and ranges (minimum, maximum) of the fixed and the moving image.
    MutualInformationIntensityDerivative(int fixedBins, double fixedMin, double fixedMax, int movingBins,
                                         double movingMin, double movingMax, bool smoothFixed = true);

    Accumulator accumulator() const;
    static void clear(Accumulator& a);
    void add(Accumulator& a, double f, double m) const
    {
      ParzenWindow const fixedWindow = this->fixedWindow(f);
      ParzenWindow const w = movingWindow(m);
      for (int j = 0; j < 4; ++j)
      {
        double const fixedWeight = fixedWindow.weights[j];
        if (fixedWeight == 0.0)
          continue;
        double* const row = a.joint.data() + static_cast<std::size_t>(fixedWindow.bin(j, m_fixedBins)) * m_movingBins;
        for (int k = 0; k < 4; ++k)
          row[w.bin(k, m_movingBins)] += fixedWeight * w.weights[k];
      }
      ++a.count;
    }
    static void merge(Accumulator& into, Accumulator const& a);
    double finish(Accumulator const& total);
    double derivative(double f, double m) const
    {
      ParzenWindow const fixedWindow = this->fixedWindow(f);
      ParzenWindow const w = movingWindow(m);
      double sum = 0.0;
      for (int j = 0; j < 4; ++j)
      {
        double const fixedWeight = fixedWindow.weights[j];
        if (fixedWeight == 0.0)
          continue;
        double const* const row =
            m_logRatio.data() + static_cast<std::size_t>(fixedWindow.bin(j, m_fixedBins)) * m_movingBins;
        double rowSum = 0.0;
        for (int k = 0; k < 4; ++k)
          rowSum += row[w.bin(k, m_movingBins)] * w.slopes[k];
        sum += fixedWeight * rowSum;
      }
      return sum * m_derivativeScale;
    }

    int fixedBins() const { return m_fixedBins; }
    int movingBins() const { return m_movingBins; }

  private:
    /// The fixed value's window: the Parzen window, or all its weight in its hard bin.
    ParzenWindow fixedWindow(double f) const
    {
      if (m_smoothFixed)
        return parzenWindowOf(f, m_fixedMin, m_fixedInverseWidth, m_fixedBins);
      ParzenWindow hard;
      hard.first = m_fixedBinning(f);
      return hard;
    }
    ParzenWindow movingWindow(double m) const
    {
      return parzenWindowOf(m, m_movingMin, m_movingInverseWidth, m_movingBins);
    }

    int m_fixedBins;
    int m_movingBins;
    bool m_smoothFixed;
    HistogramBinning m_fixedBinning;
    double m_fixedMin;
    double m_fixedInverseWidth;
    double m_movingMin;
    double m_movingInverseWidth;
    // ∂V/∂m = m_derivativeScale Σ w_j Σ log ratio · slope; set by finish.
    std::vector<double> m_logRatio;
    double m_derivativeScale = 0.0;
    std::vector<double> m_movingMarginal; ///< working storage of finish
  };

  /// One of the differentiable measures.
  using IntensityDerivative =
      std::variant<SsdIntensityDerivative, NccIntensityDerivative, MutualInformationIntensityDerivative>;
} // namespace Tarvonix
