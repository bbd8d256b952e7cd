// SPDX-License-Identifier: Apache-2.0
#pragma once

// A breathing sequence made of real anatomy: a slice (by default axial) of the T1 brain template at 2 mm pixels,
// moved frame by frame by a breathing curve, with a known phase and known turning points. The gating tests write it
// to a data file and gate it through `tarvonix`.
#include "Support/BrainSlicePair.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace Tarvonix::Testing
{
  /// Frames of the brain slice moved by d = amplitude · cos⁴(π · (φ − 0.3)) mm along `motionDirection` (by default
  /// d along the first axis and 0.3 · d along the second: d/2 and 0.15 · d pixels), φ the phase within the frame's
  /// cycle (rising linearly over the cycle): inhaling from φ = 0 to a short peak at 0.3, back at rest at about 0.6,
  /// resting for the remainder. The pulse has strong harmonics, so that the similarity of frames also repeats at
  /// fractions of a cycle. A hysteresis moves the way out apart from the way back along `hysteresisDirection`, and
  /// the amplitude may drift linearly over the sequence. 8-bit frames of the T1 values (0 to 171), each pixel the mean
  /// of the 2 × 2 template samples it covers (Catmull–Rom at the moved positions), with Gaussian noise and timestamps
  /// at a fixed frame rate.
  struct BrainBreathingSequence
  {
    /// The phase of each cycle at which the slice turns at its largest displacement.
    static constexpr double kPeakPhase = 0.3;
    /// The phase at which it turns back at rest (no displacement).
    static constexpr double kTroughPhase = 0.8;
    static constexpr double kPixelMm = 2.0;

    double amplitudeMm = 7.0;     ///< the peak displacement d at the first frame
    double lastAmplitudeMm = 0.0; ///< at the last frame, drifting linearly from `amplitudeMm`; 0: no drift
    double hysteresisMm = 0.0;    ///< added along `hysteresisDirection`: hysteresis · sin(2π · (φ − 0.3))
    /// The hysteresis only while the slice moves, none at rest: times cos²(π · (φ − 0.3)).
    bool hysteresisWhileMoving = false;
    Eigen::Vector2d motionDirection{1.0, 0.3};     ///< mm along the axes per mm of d
    Eigen::Vector2d hysteresisDirection{0.0, 1.0}; ///< mm along the axes per mm of hysteresis
    double frameRateHz = 8.0;
    double noise = 0.0; ///< standard deviation, in grey values
    unsigned int seed = 7;
    BrainPlane plane = BrainPlane::Axial;
    int slice = kBrainSlice; ///< of the template, along `plane`

    struct Sequence
    {
      std::unique_ptr<SharedImageSet> set;
      std::vector<double> phases;   ///< the true phase of every frame
      std::vector<double> peaks;    ///< the frames (fractional) where each cycle turns at its peak
      std::vector<double> troughs;  ///< where each cycle turns at rest (φ = 0.8, no displacement)
      std::vector<int> cycleStarts; ///< the frames where each cycle starts (φ = 0)
      std::string error;            ///< why there is no sequence (the template could not be read)
    };

    /// One cycle per entry of `cycleFrames` (its length in frames).
    Sequence make(BrainVolumes const& volumes, std::vector<int> const& cycleFrames) const
    {
      Sequence result;
      if (result.error = BrainPairDetail::volumesError(volumes); !result.error.empty())
        return result;
      std::unique_ptr<TypedImage<float>> const source = BrainPairDetail::floatSlice(*volumes.t1, plane, slice);
      if (!source)
      {
        result.error = std::string("the ") + kBrainPlaneNames[static_cast<std::size_t>(plane)] + " slice " +
                       std::to_string(slice) + " lies outside the brain template";
        return result;
      }
      int frames = 0;
      for (int length : cycleFrames)
        frames += length;
      result.set = std::make_unique<SharedImageSet>();
      std::mt19937 generator(seed);
      std::normal_distribution<double> noiseValue(0.0, noise > 0.0 ? noise : 1.0);
      int frame = 0;
      for (int length : cycleFrames)
      {
        result.cycleStarts.push_back(frame);
        result.peaks.push_back(frame + kPeakPhase * length);
        result.troughs.push_back(frame + kTroughPhase * length);
        for (int k = 0; k < length; ++k, ++frame)
        {
          double const phase = static_cast<double>(k) / length;
          double const amplitude =
              lastAmplitudeMm > 0.0 && frames > 1
                  ? amplitudeMm + (lastAmplitudeMm - amplitudeMm) * frame / static_cast<double>(frames - 1)
                  : amplitudeMm;
          double const c = std::cos(std::numbers::pi * (phase - kPeakPhase));
          double const d = amplitude * std::pow(c, 4.0);
          double const h = hysteresisMm * std::sin(2.0 * std::numbers::pi * (phase - kPeakPhase)) *
                           (hysteresisWhileMoving ? c * c : 1.0);
          Eigen::Vector2d const shiftMm = d * motionDirection + h * hysteresisDirection;
          result.phases.push_back(phase);
          result.set->add(moved(*source, shiftMm, generator, noiseValue));
          result.set->setTimestamp(frame / frameRateHz, frame);
        }
      }
      return result;
    }

  private:
    template <class Generator, class Distribution>
    std::shared_ptr<SharedImage> moved(TypedImage<float> const& source, Eigen::Vector2d const& shiftMm,
                                       Generator& generator, Distribution& noiseValue) const
    {
      int const width = source.width() / 2, height = source.height() / 2;
      auto image = TypedImage<unsigned char>::create(width, height, 1, 1);
      image->setSpacing(Eigen::Vector3d(kPixelMm, kPixelMm, 1.0), true);
      unsigned char* values = image->pointer();
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
          // The 2 × 2 template pixels this pixel covers, seen through the shift (1 mm template pixels).
          double sum = 0.0;
          for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
              sum += BrainPairDetail::cubicSample(
                  source, Eigen::Vector3d(2 * x + i - shiftMm.x(), 2 * y + j - shiftMm.y(), 0.0));
          double const value = 0.25 * sum + (noise > 0.0 ? noiseValue(generator) : 0.0);
          *values++ = static_cast<unsigned char>(std::clamp(std::lround(value), 0L, 255L));
        }
      return std::make_shared<SharedImage>(std::move(image));
    }
  };
} // namespace Tarvonix::Testing
