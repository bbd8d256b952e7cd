// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Random.h"

#include "TarvonixCore/Log.h"

#include <cmath>
#include <limits>
#include <utility>

namespace Tarvonix::Random
{
  namespace
  {
    // Draws uniform and normal numbers from one Mersenne twister engine held by the Generator.
    // Each draw that reaches the engine advances it, so results depend on the seed and on the
    // order of earlier calls. Invalid arguments and zero-width cases return before the engine is
    // used and leave the sequence where it was.
    constexpr char const* kRandomCategory = "Core.Random";
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  } // namespace

  Generator::Generator(std::uint64_t seed)
    : m_seed(seed)
    , m_engine(seed)
  {
  }

  void Generator::setSeed(std::uint64_t seed)
  {
    m_seed = seed;
    m_engine.seed(seed);
  }

  double Generator::uniformDouble(double a, double b)
  {
    if (!std::isfinite(a) || !std::isfinite(b))
    {
      Log::write(Log::Warning, kRandomCategory, "Uniform distribution over [{}, {}) has no finite bounds", a, b);
      return NaN;
    }
    if (a == b)
      return a;
    if (a > b)
      std::swap(a, b);
    double value = 0.0;
    // For a = -1e308 and b = 1e308 the width overflows to infinity, so the draw covers [-5e307,
    // 5e307) and is doubled.
    if (std::isfinite(b - a))
      value = std::uniform_real_distribution<double>(a, b)(m_engine);
    else // the width overflows: draw on half the scale
      value = 2.0 * std::uniform_real_distribution<double>(a / 2.0, b / 2.0)(m_engine);
    // Rounding may reach the excluded upper bound.
    return value < b ? value : std::nextafter(b, a);
  }

  std::int64_t Generator::uniformInt(std::int64_t a, std::int64_t b)
  {
    if (a > b)
      std::swap(a, b);
    return std::uniform_int_distribution<std::int64_t>(a, b)(m_engine);
  }

  double Generator::normal(double mean, double standardDeviation)
  {
    if (!std::isfinite(standardDeviation) || standardDeviation < 0.0)
    {
      Log::write(Log::Warning, kRandomCategory, "Normal distribution with invalid standard deviation {}",
                 standardDeviation);
      return NaN;
    }
    // The standard distribution requires a positive deviation.
    if (standardDeviation == 0.0)
      return mean;
    // A fresh distribution per call keeps no spare value that could outlast setSeed.
    return std::normal_distribution<double>(mean, standardDeviation)(m_engine);
  }
} // namespace Tarvonix::Random
