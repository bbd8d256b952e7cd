// SPDX-License-Identifier: Apache-2.0
// A benchmark that cannot run on this machine (no OpenGL context, no OpenCL device) is skipped, not failed: the unit
// tests skip the same way there. Google Benchmark knows only errors, so such a skip is an error whose message starts
// with a marker that the programs' main (BenchMain.cpp) tells apart from real errors.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

namespace Tarvonix::Bench
{
  inline constexpr std::string_view kUnavailableMarker = "unavailable here: ";

  /// Ends the run as skipped because this machine lacks what it needs (`reason`, e.g. "no OpenGL context").
  inline void skipUnavailable(benchmark::State& state, std::string_view reason)
  {
    state.SkipWithError((std::string(kUnavailableMarker) + std::string(reason)).c_str());
  }

  /// Whether an error message is one of `skipUnavailable`'s.
  inline bool isUnavailable(std::string_view message)
  {
    return message.starts_with(kUnavailableMarker);
  }
} // namespace Tarvonix::Bench
