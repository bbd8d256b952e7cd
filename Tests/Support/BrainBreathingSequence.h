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
  namespace BrainBreathingDetail
  {
    /// A frame of 2 mm pixels of `source` (1 mm pixels) seen through a shift of `shiftMm`: each pixel the mean of
    /// the 2 × 2 source pixels it covers (Catmull–Rom at the moved positions) times `scale`, plus `noise()`, rounded
    /// and clamped to 8 bits.
    template <class Noise>
    std::shared_ptr<SharedImage> movedSlice(TypedImage<float> const& source, Eigen::Vector2d const& shiftMm,
                                            double scale, Noise&& noise)
    {
      int const width = source.width() / 2, height = source.height() / 2;
      auto image = TypedImage<unsigned char>::create(width, height, 1, 1);
      image->setSpacing(Eigen::Vector3d(2.0, 2.0, 1.0), true);
      unsigned char* values = image->pointer();
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
          double sum = 0.0;
          for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
              sum += BrainPairDetail::cubicSample(
                  source, Eigen::Vector3d(2 * x + i - shiftMm.x(), 2 * y + j - shiftMm.y(), 0.0));
          double const value = 0.25 * sum * scale + noise();
          *values++ = static_cast<unsigned char>(std::clamp(std::lround(value), 0L, 255L));
        }
      return std::make_shared<SharedImage>(std::move(image));
    }
  } // namespace BrainBreathingDetail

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
      return BrainBreathingDetail::movedSlice(source, shiftMm, 1.0,
                                              [&] { return noise > 0.0 ? noiseValue(generator) : 0.0; });
    }
  };
  /// A breathing sequence of a brain slice moved by a raised cosine, with the cycle's start phase, a rest at the end
  /// of each cycle, cycles that shorten from some frame on, and an amplitude that drifts: the sequences a sweep of the
  /// gating draws at random. The slice (by default the template's axial plane z = 80; coronal y = 118) is stored
  /// with its rows upside down (the top row the template's last), at 2 mm pixels (each the mean of 2 × 2 template
  /// pixels), scaled so that its largest value is `peakValue`. The position within the cycle advances by 1 / L a
  /// frame (u = start phase at frame 0); while u < 1 − pause the slice moves by d = amplitude · (1 − cos 2πw) / 2
  /// down the rows and h = hysteresis · sin 2πw along them, w = u / (1 − pause); it rests at d = h = 0 for the rest
  /// of the cycle. Gaussian noise, 8-bit frames, timestamps at a fixed frame rate.
  struct BrainRaisedCosineBreathing
  {
    BrainPlane plane = BrainPlane::Axial;
    int slice = 80;            ///< of the template, along `plane`
    double cycleFrames = 14.0; ///< L, frames a cycle
    int frames = 60;
    double frameRateHz = 8.0;
    double startPhase = 0.0;      ///< u of frame 0
    double pause = 0.0;           ///< the share of each cycle at rest, at its end
    double amplitudeMm = 8.0;     ///< the largest d at the first frame
    double lastAmplitudeMm = 0.0; ///< the amplitude (of d and h) at the last frame, drifting linearly; 0: no drift
    double hysteresisMm = 0.0;
    int shortenAfter = -1; ///< frames after this one advance by 1 / (L · (1 − shortening)); −1: never
    double shortening = 0.2;
    double noise = 0.0; ///< standard deviation, in grey values
    double peakValue = 200.0;
    unsigned int seed = 1;

    struct Sequence
    {
      std::unique_ptr<SharedImageSet> set;
      std::vector<double> positions; ///< u of every frame, in [0, 1)
      /// The frames (fractional) where the slice turns at its largest displacement (w = 0.5), including the last
      /// turn before frame 0 and the first after the last frame.
      std::vector<double> peaks;
      std::string error; ///< why there is no sequence
    };

    /// The cycle length in frames at frame `frame`.
    double cycleAt(int frame) const
    {
      return shortenAfter >= 0 && frame > shortenAfter ? cycleFrames * (1.0 - shortening) : cycleFrames;
    }

    Sequence make(BrainVolumes const& volumes) const
    {
      Sequence result;
      if (result.error = BrainPairDetail::volumesError(volumes); !result.error.empty())
        return result;
      std::unique_ptr<TypedImage<float>> const source =
          upsideDown(BrainPairDetail::floatSlice(*volumes.t1, plane, slice));
      if (!source)
      {
        result.error = std::string("the ") + kBrainPlaneNames[static_cast<std::size_t>(plane)] + " slice " +
                       std::to_string(slice) + " lies outside the brain template";
        return result;
      }
      double const scale = peakValue / largestBlockMean(*source);
      // The position unwrapped: whole cycles plus u.
      std::vector<double> unwrapped;
      double position = startPhase - std::floor(startPhase);
      for (int i = 0; i < frames; ++i)
      {
        if (i > 0)
          position += 1.0 / cycleAt(i);
        unwrapped.push_back(position);
      }
      result.peaks = turns(unwrapped);

      result.set = std::make_unique<SharedImageSet>();
      std::mt19937 generator(seed);
      std::normal_distribution<double> noiseValue(0.0, noise > 0.0 ? noise : 1.0);
      auto const draw = [&] { return noise > 0.0 ? noiseValue(generator) : 0.0; };
      for (int i = 0; i < frames; ++i)
      {
        double const u = unwrapped[static_cast<std::size_t>(i)] - std::floor(unwrapped[static_cast<std::size_t>(i)]);
        double const amplitude = lastAmplitudeMm > 0.0 && frames > 1
                                     ? amplitudeMm + (lastAmplitudeMm - amplitudeMm) * i / (frames - 1.0)
                                     : amplitudeMm;
        double const share = amplitudeMm > 0.0 ? amplitude / amplitudeMm : 0.0;
        double d = 0.0, h = 0.0;
        if (u < 1.0 - pause)
        {
          double const w = 2.0 * std::numbers::pi * u / (1.0 - pause);
          d = 0.5 * amplitude * (1.0 - std::cos(w));
          h = share * hysteresisMm * std::sin(w);
        }
        result.positions.push_back(u);
        result.set->add(BrainBreathingDetail::movedSlice(*source, Eigen::Vector2d(h, d), scale, draw));
        result.set->setTimestamp(i / frameRateHz, i);
      }
      return result;
    }

  private:
    static std::unique_ptr<TypedImage<float>> upsideDown(std::unique_ptr<TypedImage<float>> image)
    {
      if (!image)
        return image;
      int const width = image->width(), height = image->height();
      float* values = image->pointer();
      for (int y = 0; y < height / 2; ++y)
        std::swap_ranges(values + static_cast<long>(y) * width, values + static_cast<long>(y + 1) * width,
                         values + static_cast<long>(height - 1 - y) * width);
      return image;
    }

    /// The largest mean of the 2 × 2 blocks the frames' pixels cover, unmoved.
    static double largestBlockMean(TypedImage<float> const& source)
    {
      double largest = 0.0;
      for (int y = 0; y + 1 < source.height(); y += 2)
        for (int x = 0; x + 1 < source.width(); x += 2)
          largest = std::max(largest, 0.25 * (source.value(x, y) + source.value(x + 1, y) + source.value(x, y + 1) +
                                              source.value(x + 1, y + 1)));
      return largest > 0.0 ? largest : 1.0;
    }

    /// The frames where the unwrapped position reaches a whole number plus the peak's (1 − pause) / 2.
    std::vector<double> turns(std::vector<double> const& unwrapped) const
    {
      std::vector<double> peaks;
      if (unwrapped.empty())
        return peaks;
      double const peak = 0.5 * (1.0 - pause);
      int const n = static_cast<int>(unwrapped.size());
      double const first = unwrapped.front(), last = unwrapped.back();
      for (double k = std::floor(first - peak); k + peak <= last + 1.0; k += 1.0)
      {
        double const target = k + peak;
        if (target < first)
          peaks.push_back((target - first) * cycleAt(0));
        else if (target >= last)
          peaks.push_back(n - 1 + (target - last) * cycleAt(n));
        else
          for (int i = 0; i + 1 < n; ++i)
            if (target >= unwrapped[static_cast<std::size_t>(i)] && target < unwrapped[static_cast<std::size_t>(i + 1)])
              peaks.push_back(
                  i + (target - unwrapped[static_cast<std::size_t>(i)]) /
                          (unwrapped[static_cast<std::size_t>(i + 1)] - unwrapped[static_cast<std::size_t>(i)]));
      }
      return peaks;
    }
  };
} // namespace Tarvonix::Testing
