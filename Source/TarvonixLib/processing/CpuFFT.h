// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <unsupported/Eigen/FFT>

#include <complex>
#include <cstddef>
#include <vector>

namespace Tarvonix::CpuFFT
{
  /// The discrete Fourier transform of a real signal of N values, as its half spectrum: bins 0 … ⌊N/2⌋, bin k the
  /// component of k cycles per signal length (the other half mirrors it for a real signal, and mirrored bins would
  /// pose as high frequencies). `frequencies`, when given, receives the frequency of every bin: k cycles per signal
  /// length, or k / (N · spacing) cycles per unit when `sampleSpacing` points to a positive sample spacing; the
  /// spacing itself is not changed. False, with both vectors empty, for an empty signal; a signal of one value is its
  /// own spectrum (bin 0).
  template <typename T>
  bool toFrequencyDomain(std::vector<T> const& signal, std::vector<std::complex<T>>& spectrum,
                         std::vector<T>* frequencies = nullptr, T const* sampleSpacing = nullptr)
  {
    spectrum.clear();
    if (frequencies)
      frequencies->clear();
    if (signal.empty())
      return false;
    if (signal.size() == 1)
      spectrum.assign(1, std::complex<T>(signal.front(), T(0))); // Eigen's real transform reads past one value
    else
    {
      Eigen::FFT<T> fft;
      fft.SetFlag(Eigen::FFT<T>::HalfSpectrum);
      fft.fwd(spectrum, signal);
      spectrum.resize(signal.size() / 2 + 1);
    }
    if (frequencies)
    {
      T const length = sampleSpacing && *sampleSpacing > T(0) ? static_cast<T>(signal.size()) * *sampleSpacing : T(1);
      frequencies->resize(spectrum.size());
      for (std::size_t k = 0; k < spectrum.size(); ++k)
        (*frequencies)[k] = static_cast<T>(k) / length;
    }
    return true;
  }
} // namespace Tarvonix::CpuFFT
