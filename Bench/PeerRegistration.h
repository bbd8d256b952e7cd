// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Tarvonix
{
  class SharedImageSet;
}

namespace Tarvonix::Benchmarks
{
  /// The same pair through a widely used open-source B-spline registration, elastix (Debian package "elastix"), for
  /// the deformable benchmarks to compare with: a rigid stage on the input pair, then a B-spline stage on the rigid
  /// stage's result, each a child process with fixed arguments (no shell) and a parameter file written here, timed
  /// from start to exit. Both stages compare intensities by normalised cross-correlation over a three-level pyramid
  /// with stochastic gradient descent, elastix's usual recipe.
  class PeerRegistration
  {
  public:
    struct Stage
    {
      double seconds = 0.0;
      /// The input moving image resampled once through the stage's whole transform onto the fixed grid, trilinearly
      /// with 0 outside (as the benchmarks sample our results), one value per fixed voxel.
      std::vector<float> result;
      /// The same through cubic B-splines (the B-spline stage only; empty for the rigid one).
      std::vector<float> sharpResult;
    };

    struct Outcome
    {
      /// Empty when both stages ran.
      std::string error;
      /// The tool is not installed (the error says so).
      bool unavailable = false;
      Stage rigid;
      Stage bspline;
    };

    /// Runs both stages on the frames of `fixed` and `moving` with a final control-point spacing of `gridSpacingMm`,
    /// on at most `threads` threads.
    static Outcome run(SharedImageSet const& fixed, SharedImageSet const& moving, double gridSpacingMm, int threads);

    /// The program that is run.
    static constexpr char const* kProgram = "elastix";
    /// Its tool that applies a transform found (same package), for the measurement.
    static constexpr char const* kResampler = "transformix";
  };
} // namespace Tarvonix::Benchmarks
