// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/CpuFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Tarvonix;

// Checks a Fourier transform of real signals that returns the half spectrum, from the mean up to
// the highest frequency, with a matching list of frequencies if asked for. Generated sinusoids and
// very short signals have spectra known in advance, so positions and magnitudes can be compared
// directly. The results are not divided by the signal length, and the optional sample spacing
// decides the unit of the frequencies.
TEST(CpuFFT, ASinusoidOfKCyclesFallsIntoBinK)
{
  // Even and odd lengths, and not just powers of two. The largest k, 24, stays below half of the
  // shortest length, 32, so each sinusoid has a bin of its own.
  for (int n : {64, 65, 159})
    for (int k : {1, 5, 24})
    {
      SCOPED_TRACE(::testing::Message() << n << " values, " << k << " cycles");
      std::vector<double> signal(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i)
        signal[static_cast<std::size_t>(i)] = 3.0 + std::cos(2.0 * std::numbers::pi * k * i / n + 0.4);
      std::vector<std::complex<double>> spectrum;
      std::vector<double> frequencies;
      // A spacing of 0 selects frequencies in cycles per signal length, so bin k must read exactly
      // k.
      double const zero = 0.0;
      ASSERT_TRUE(CpuFFT::toFrequencyDomain(signal, spectrum, &frequencies, &zero));
      ASSERT_EQ(spectrum.size(), static_cast<std::size_t>(n / 2 + 1)) << "the half spectrum";
      ASSERT_EQ(frequencies.size(), spectrum.size());
      // The search leaves out bin 0, since the offset of 3 makes it 3n, far above the n / 2 of the
      // sinusoid.
      std::size_t strongest = 1;
      for (std::size_t b = 1; b < spectrum.size(); ++b)
        if (std::abs(spectrum[b]) > std::abs(spectrum[strongest]))
          strongest = b;
      EXPECT_EQ(strongest, static_cast<std::size_t>(k));
      // A cosine of amplitude 1 splits evenly between a positive and a negative frequency, and the
      // half spectrum shows the positive one: n / 2. The phase 0.4 changes the angle of the bin,
      // not its magnitude.
      EXPECT_NEAR(std::abs(spectrum[static_cast<std::size_t>(k)]), n / 2.0, 1e-9);
      EXPECT_NEAR(std::abs(spectrum[0]), 3.0 * n, 1e-9);
      EXPECT_EQ(frequencies[static_cast<std::size_t>(k)], k) << "cycles per signal length";
    }
}

TEST(CpuFFT, FrequenciesFollowASampleSpacingAndEmptySignalsFail)
{
  std::vector<double> const signal = {1, 0, -1, 0};
  std::vector<std::complex<double>> spectrum;
  std::vector<double> frequencies;
  double const spacing = 0.5;
  ASSERT_TRUE(CpuFFT::toFrequencyDomain(signal, spectrum, &frequencies, &spacing));
  EXPECT_EQ(frequencies, (std::vector<double>{0.0, 0.5, 1.0})) << "k / (4 · 0.5) cycles per unit";
  // Both vectors still hold the results of the call above. A failed call has to clear them, or a
  // caller could take old values for new ones.
  EXPECT_FALSE(CpuFFT::toFrequencyDomain(std::vector<double>{}, spectrum, &frequencies));
  EXPECT_TRUE(spectrum.empty());
  EXPECT_TRUE(frequencies.empty());
}

TEST(CpuFFT, ASignalOfOneOrTwoValuesHasItsMeanAndItsStepAsSpectrum)
{
  struct Case
  {
    std::vector<double> signal;
    std::vector<std::complex<double>> spectrum;
  };
  // Bin 0 is the plain sum and bin 1 the difference: 0.75 + 0.25 = 1 and 0.75 - 0.25 = 0.5. One
  // value gives 1 / 2 + 1 = 1 bin in integer division, two values give 2. These numbers are exact
  // in binary, so the comparison needs no tolerance.
  Case const cases[] = {{{0.75}, {0.75}}, {{0.75, 0.25}, {1.0, 0.5}}};
  for (Case const& c : cases)
  {
    SCOPED_TRACE(::testing::Message() << c.signal.size() << " values");
    std::vector<std::complex<double>> spectrum;
    std::vector<double> frequencies;
    ASSERT_TRUE(CpuFFT::toFrequencyDomain(c.signal, spectrum, &frequencies));
    EXPECT_EQ(spectrum, c.spectrum);
    ASSERT_EQ(frequencies.size(), spectrum.size());
    EXPECT_EQ(frequencies.front(), 0.0);
  }
}
