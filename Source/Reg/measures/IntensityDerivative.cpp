// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/IntensityDerivative.h"

#include <algorithm>
#include <cmath>

namespace Tarvonix
{
  namespace
  {
    /// Σ h log h over counts, skipping empty ones.
    double sumHLogH(double h)
    {
      // `std::log(0)` is minus infinity and 0 times that is not a number, which would spread
      // through every sum it enters; 0 is also the limit of h log h as h falls to 0.
      return h > 0.0 ? h * std::log(h) : 0.0;
    }
  } // namespace

  double SsdIntensityDerivative::finish(Accumulator const& total)
  {
    if (total.count == 0)
    {
      m_coefficient = 0.0;
      return 0.0;
    }
    // Two pairs with N = 255 and squares = 100 give scale = 130050 and V = 1 − 100 / 130050. The
    // coefficient is positive because −(f − m)² has the slope 2 (f − m) in m.
    double const scale = static_cast<double>(total.count) * m_normalisation * m_normalisation;
    m_coefficient = 2.0 / scale;
    return 1.0 - total.squares / scale;
  }

  double NccIntensityDerivative::finish(Accumulator const& total)
  {
    // Cleared before the early returns, so that `derivative` gives 0 after them, whatever means an
    // earlier call left behind.
    m_fixedWeight = 0.0;
    m_movingWeight = 0.0;
    if (total.count == 0)
      return 0.0;
    double const c = static_cast<double>(total.count);
    // Sums of squared deviations, not divided by c, which would cancel in the quotient: f = 1, 2,
    // 3 gives 14 − 36 / 3 = 2.
    double const vf = total.ff - total.f * total.f / c;
    double const vm = total.mm - total.m * total.m / c;
    // Rounding can take the difference for a constant image slightly below 0, where the root or
    // the quotients below would not be finite.
    if (vf <= 0.0 || vm <= 0.0)
      return 0.0;
    m_meanF = total.f / c;
    m_meanM = total.m / c;
    double const root = std::sqrt(vf * vm);
    double const ncc = (total.fm - total.f * total.m / c) / root;
    // With the absolute value on, a negative correlation is reported (and differentiated) with its sign turned.
    double const sign = m_absolute && ncc < 0.0 ? -1.0 : 1.0;
    m_fixedWeight = sign / root;
    m_movingWeight = -sign * ncc / vm;
    return sign * ncc;
  }

  namespace
  {
    /// bins / (max − min), 0 for an empty range.
    double inverseWidth(int bins, double min, double max)
    {
      // The comparison also fails for a bound that is not a number, which gives 0 as well.
      return max > min ? bins / (max - min) : 0.0;
    }
  } // namespace

  // The bin counts are raised to at least 1 first; the binning, the inverse widths and the table
  // size all read the raised members, so these must stay declared ahead of them.
  MutualInformationIntensityDerivative::MutualInformationIntensityDerivative(int fixedBins, double fixedMin,
                                                                             double fixedMax, int movingBins,
                                                                             double movingMin, double movingMax,
                                                                             bool smoothFixed)
    : m_fixedBins(std::max(1, fixedBins))
    , m_movingBins(std::max(1, movingBins))
    , m_smoothFixed(smoothFixed)
    , m_fixedBinning(fixedMin, fixedMax, m_fixedBins)
    , m_fixedMin(fixedMin)
    , m_fixedInverseWidth(inverseWidth(m_fixedBins, fixedMin, fixedMax))
    , m_movingMin(movingMin)
    , m_movingInverseWidth(inverseWidth(m_movingBins, movingMin, movingMax))
  {
    m_logRatio.assign(static_cast<std::size_t>(m_fixedBins) * static_cast<std::size_t>(m_movingBins), 0.0);
  }

  MutualInformationIntensityDerivative::Accumulator MutualInformationIntensityDerivative::accumulator() const
  {
    Accumulator a;
    a.joint.assign(static_cast<std::size_t>(m_fixedBins) * static_cast<std::size_t>(m_movingBins), 0.0);
    return a;
  }

  void MutualInformationIntensityDerivative::clear(Accumulator& a)
  {
    // Zeroes the cells but keeps the histogram's size, since `add` writes into it without a check.
    std::fill(a.joint.begin(), a.joint.end(), 0.0);
    a.count = 0;
  }

  void MutualInformationIntensityDerivative::merge(Accumulator& into, Accumulator const& a)
  {
    for (std::size_t i = 0; i < into.joint.size() && i < a.joint.size(); ++i)
      into.joint[i] += a.joint[i];
    into.count += a.count;
  }

  // One pair wholly in cell (0, 0) and one in (1, 1) make every h log h term 0, so V = log 2 ≈
  // 0.693.
  double MutualInformationIntensityDerivative::finish(Accumulator const& total)
  {
    std::fill(m_logRatio.begin(), m_logRatio.end(), 0.0);
    m_derivativeScale = 0.0;
    if (total.count == 0)
      return 0.0;
    auto const fixedBins = static_cast<std::size_t>(m_fixedBins);
    auto const movingBins = static_cast<std::size_t>(m_movingBins);
    std::vector<double>& movingMarginal = m_movingMarginal;
    movingMarginal.assign(movingBins, 0.0);
    double joint = 0.0;
    double fixedEntropyTerm = 0.0;
    for (std::size_t b = 0; b < fixedBins; ++b)
    {
      double const* const row = total.joint.data() + b * movingBins;
      double fixedMarginal = 0.0;
      for (std::size_t k = 0; k < movingBins; ++k)
      {
        fixedMarginal += row[k];
        movingMarginal[k] += row[k];
        joint += sumHLogH(row[k]);
      }
      fixedEntropyTerm += sumHLogH(fixedMarginal);
    }
    double movingEntropyTerm = 0.0;
    for (double const h : movingMarginal)
      movingEntropyTerm += sumHLogH(h);
    // Needs a second pass, as the moving marginals are complete only once all rows are summed.
    for (std::size_t b = 0; b < fixedBins; ++b)
    {
      double const* const row = total.joint.data() + b * movingBins;
      double* const ratio = m_logRatio.data() + b * movingBins;
      // Empty cells keep the 0 from the fill; a filled one has a positive marginal to divide by.
      for (std::size_t k = 0; k < movingBins; ++k)
        if (row[k] > 0.0)
          ratio[k] = std::log(row[k] / movingMarginal[k]);
    }
    double const n = static_cast<double>(total.count);
    m_derivativeScale = m_movingInverseWidth / n;
    // Σ p log(p / (p_f p_m)) with p = h / n, expanded into the sums of h log h.
    return (joint - fixedEntropyTerm - movingEntropyTerm) / n + std::log(n);
  }
} // namespace Tarvonix
