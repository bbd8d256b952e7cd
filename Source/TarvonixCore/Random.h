// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixCoreExport.h"

#include <cstdint>
#include <random>

namespace Tarvonix::Random
{
  /// Pseudo-random numbers from a 64-bit Mersenne twister with a settable seed.
  ///
  /// Equal seeds give equal sequences in every run of the same build, so results that use random
  /// sampling are reproducible. Across standard libraries only the raw engine output is guaranteed to
  /// agree; the distributions may map it differently. Not synchronised: use one generator per thread.
  class TARVONIX_CORE_EXPORT Generator
  {
  public:
    static constexpr std::uint64_t DefaultSeed = 42;

    explicit Generator(std::uint64_t seed = DefaultSeed);

    /// Restarts the sequence from `seed`.
    void setSeed(std::uint64_t seed);
    std::uint64_t seed() const { return m_seed; }

    /// Uniform in [a, b); a when a == b. The bounds may come in either order. A non-finite bound gives
    /// NaN and a warning.
    double uniformDouble(double a, double b);
    /// Uniform in [a, b], both included; the bounds may come in either order.
    std::int64_t uniformInt(std::int64_t a, std::int64_t b);
    /// Normally distributed; `mean` when the standard deviation is 0. A negative or non-finite standard
    /// deviation gives NaN and a warning.
    double normal(double mean, double standardDeviation);

    /// The engine, for standard algorithms such as std::shuffle.
    std::mt19937_64& engine() { return m_engine; }

  private:
    std::uint64_t m_seed;
    std::mt19937_64 m_engine;
  };
} // namespace Tarvonix::Random
