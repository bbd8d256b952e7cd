// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace Tarvonix::Testing
{
  /// A 2-D sequence of a breathing organ, as free-hand ultrasound sees the liver: 8-bit frames of a smooth organ
  /// with inner vessels over a soft background, moved along y by an asymmetric breathing curve
  /// amplitude · cos⁴(π · (phase − 0.3)) (inhaling from phase 0 to a short peak at 0.3, a long rest at exhale) and a
  /// little along x on a loop (hysteresis), with a little noise and timestamps at a fixed frame rate. Every cycle may
  /// have its own length; the phase rises linearly over a cycle. For the gating tests, examples and benchmarks.
  class BreathingSequencePhantom
  {
  public:
    struct Sequence
    {
      std::unique_ptr<SharedImageSet> set;
      std::vector<double> phases;   ///< true phase of every frame, in [0, 1)
      std::vector<int> cycleStarts; ///< frames where a cycle starts (phase 0)
      std::vector<double> peaks;    ///< where the organ turns at its peak in each cycle (phase kPeakPhase), in frames
    };

    /// A cycle starts where the organ leaves its rest: inhaling, it reaches the peak at this phase, is back at rest
    /// at about twice it and rests for the remainder.
    static constexpr double kPeakPhase = 0.3;

    int size = 64;             ///< frame width and height in pixels of 1 mm
    double amplitudeMm = 8.0;  ///< largest displacement along y
    double hysteresisMm = 2.0; ///< largest displacement along x, half a cycle apart between up and down
    double frameRateHz = 8.0;  ///< frames per second
    double noise = 3.0;        ///< standard deviation of the added noise, in grey values
    unsigned int seed = 1234;  ///< of the noise

    /// One cycle per entry of `cycleFrames` (frames per cycle).
    Sequence sequence(std::vector<int> const& cycleFrames) const
    {
      Sequence result;
      result.set = std::make_unique<SharedImageSet>();
      std::mt19937 generator(seed);
      std::normal_distribution<double> noiseValue(0.0, noise);
      int frame = 0;
      for (int length : cycleFrames)
      {
        result.cycleStarts.push_back(frame);
        result.peaks.push_back(frame + kPeakPhase * length);
        for (int k = 0; k < length; ++k, ++frame)
        {
          double const phase = static_cast<double>(k) / length;
          // The organ comes down on another path than it went up (hysteresis), so that no two phases look alike.
          double const sincePeak = phase - kPeakPhase;
          Eigen::Vector2d const shift(hysteresisMm * std::sin(2.0 * std::numbers::pi * sincePeak),
                                      amplitudeMm * std::pow(std::cos(std::numbers::pi * sincePeak), 4.0));
          result.phases.push_back(phase);
          result.set->add(image(shift, generator, noiseValue));
          result.set->setTimestamp(frame / frameRateHz, frame);
        }
      }
      return result;
    }

    /// `cycles` cycles of `period` frames each.
    Sequence regular(int cycles, int period) const { return sequence(std::vector<int>(cycles, period)); }

    /// Eight cycles whose lengths vary by up to ±10 % around 20 frames, without drifting far from the mean.
    Sequence varying() const { return sequence({20, 22, 18, 21, 19, 22, 18, 20}); }

    /// The organ's value at a position in millimetres (centred image coordinates), in [0, 1].
    static double organ(Eigen::Vector2d const& p)
    {
      // A soft ellipse with a brighter rim, three vessels and a gentle gradient inside, on a darker speckled-free
      // background: smooth, but with structure at every height so that every shift shows.
      double const r = std::hypot(p.x() / 22.0, p.y() / 16.0);
      double const inside = 0.5 * (1.0 - std::tanh((r - 1.0) * 8.0));
      double value = 0.15 + 0.02 * p.y() / 10.0 + inside * (0.45 + 0.1 * std::sin(0.3 * p.x() + 0.2 * p.y()));
      struct Vessel
      {
        double x, y, radius;
      };
      for (Vessel const v : {Vessel{-8.0, -4.0, 3.0}, Vessel{7.0, 5.0, 2.5}, Vessel{2.0, -9.0, 2.0}})
      {
        double const d2 = (p - Eigen::Vector2d(v.x, v.y)).squaredNorm();
        value -= 0.3 * inside * std::exp(-d2 / (2.0 * v.radius * v.radius));
      }
      return std::clamp(value, 0.0, 1.0);
    }

  private:
    template <class Generator, class Distribution>
    std::shared_ptr<SharedImage> image(Eigen::Vector2d const& shiftMm, Generator& generator,
                                       Distribution& noiseValue) const
    {
      auto image = TypedImage<unsigned char>::create(size, size, 1, 1);
      image->setSpacing(Eigen::Vector3d::Ones(), true);
      unsigned char* values = image->pointer();
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
          Eigen::Vector2d const position = Eigen::Vector2d(x - 0.5 * (size - 1), y - 0.5 * (size - 1)) - shiftMm;
          double const value = 20.0 + 200.0 * organ(position) + noiseValue(generator);
          *values++ = static_cast<unsigned char>(std::clamp(std::lround(value), 0L, 255L));
        }
      return std::make_shared<SharedImage>(std::move(image));
    }
  };
} // namespace Tarvonix::Testing
