// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

namespace Tarvonix::Testing
{
  /// Smooth textured 2-D scenes for the motion tests, examples and benchmarks: overlapping Gaussian blobs of
  /// different brightness on a slowly varying background, defined everywhere in the plane (no border enters the
  /// view when the scene moves), sampled exactly at any position so that sub-pixel motions are exact.
  class MotionSequencePhantom
  {
  public:
    /// The value at a position in millimetres, in [0, 1].
    double operator()(Eigen::Vector2d const& p) const
    {
      // Waves of 11 to 19 mm in three directions give every neighbourhood structure to follow.
      double value = 0.3 + 0.09 * std::sin(0.55 * p.x() + 0.2 * p.y()) + 0.08 * std::sin(-0.25 * p.x() + 0.45 * p.y()) +
                     0.07 * std::sin(0.33 * p.x() - 0.38 * p.y() + 1.0);
      for (Blob const& b : kBlobs)
      {
        // The blobs repeat every 80 mm, so the texture fills the plane.
        Eigen::Vector2d d = p - b.centre;
        d.x() -= 80.0 * std::round(d.x() / 80.0);
        d.y() -= 80.0 * std::round(d.y() / 80.0);
        value += b.intensity * std::exp(-d.squaredNorm() / (2.0 * b.radius * b.radius));
      }
      return std::clamp(value, 0.0, 1.0);
    }

    /// An unsigned 8-bit frame of `size` × `size` pixels of 1 mm whose pixel at image position y (millimetres,
    /// centred) shows the scene at `imageToScene(y)`.
    std::shared_ptr<SharedImage> frame(int size,
                                       std::function<Eigen::Vector2d(Eigen::Vector2d const&)> const& imageToScene) const
    {
      auto image = TypedImage<unsigned char>::create(size, size, 1, 1);
      image->setSpacing(Eigen::Vector3d::Ones(), true);
      Eigen::Matrix4d const pixelToImage = image->descriptor().pixelToImageMatrix();
      unsigned char* values = image->pointer();
      for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
        {
          Eigen::Vector2d const position = (pixelToImage * Eigen::Vector4d(x, y, 0.0, 1.0)).head<2>();
          *values++ = static_cast<unsigned char>(std::lround(20.0 + 200.0 * (*this)(imageToScene(position))));
        }
      return std::make_shared<SharedImage>(std::move(image));
    }

    /// A sequence whose frame k shows the scene under `sceneOffset(k)` (a shift in millimetres) and a rigid step
    /// applied k times; timestamps every 0.1 s (10 Hz).
    std::unique_ptr<SharedImageSet> sequence(int frames, int size,
                                             std::function<Eigen::Vector2d(int)> const& sceneOffset,
                                             Eigen::Matrix4d const& step = Eigen::Matrix4d::Identity()) const
    {
      auto set = std::make_unique<SharedImageSet>();
      Eigen::Matrix4d inverseStep = step.inverse();
      Eigen::Matrix4d undo = Eigen::Matrix4d::Identity(); // step⁻ᵏ
      for (int k = 0; k < frames; ++k)
      {
        Eigen::Vector2d const offset = sceneOffset(k);
        set->add(frame(size,
                       [&](Eigen::Vector2d const& y)
                       {
                         Eigen::Vector4d const back = undo * Eigen::Vector4d(y.x(), y.y(), 0.0, 1.0);
                         return Eigen::Vector2d(back.x() - offset.x(), back.y() - offset.y());
                       }));
        set->setTimestamp(0.1 * k, k);
        undo = inverseStep * undo;
      }
      return set;
    }

    /// Frames translating by `pixelsPerFrame` along x.
    std::unique_ptr<SharedImageSet> translating(int frames, int size, double pixelsPerFrame) const
    {
      return sequence(frames, size, [=](int k) { return Eigen::Vector2d(pixelsPerFrame * k, 0.0); });
    }

    /// Frames moving by the same rigid step each: frame k is frame k − 1 seen through `step`, so that registering
    /// frame k onto frame k − 1 finds `step` as its world-to-image pose.
    std::unique_ptr<SharedImageSet> rigidSteps(int frames, int size, Eigen::Matrix4d const& step) const
    {
      return sequence(
          frames, size, [](int) { return Eigen::Vector2d::Zero(); }, step);
    }

    /// A motion cycle of `period` frames that is not symmetric in time: a slow rise and a quick fall of a shift of up
    /// to `amplitudeMm`, mostly along x.
    std::unique_ptr<SharedImageSet> periodic(int frames, int size, int period, double amplitudeMm) const
    {
      return sequence(frames, size,
                      [=](int k)
                      {
                        double const phase = 2.0 * std::numbers::pi * k / period;
                        double const rise = std::pow(0.5 * (1.0 - std::cos(phase)), 2.0);
                        return Eigen::Vector2d(amplitudeMm * rise, 0.3 * amplitudeMm * std::sin(phase));
                      });
    }

    /// Normalised cross-correlation of two frames of one grid (the similarity the auto-correlation computes).
    static double ncc(MemImage const& a, MemImage const& b)
    {
      std::size_t const n = a.descriptor().numberOfElements();
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (std::size_t i = 0; i < n; ++i)
      {
        double const x = a.valueDouble(i), y = b.valueDouble(i);
        sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
      }
      double const cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
      return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0.0;
    }

    /// Columns first .. first + width − 1 of the similarity band of `bandSize` rows of a sequence (row r: lag
    /// r + 1), as a float image: one motion cycle of the band, the kernel of the auto-correlation's peak search.
    static std::unique_ptr<TypedImage<float>> bandKernel(SharedImageSet const& sequence, int bandSize, int first,
                                                         int width)
    {
      auto kernel = TypedImage<float>::create(width, bandSize, 1, 1);
      kernel->fill(0.0f);
      for (int x = 0; x < width; ++x)
        for (int r = 0; r < bandSize; ++r)
        {
          int const i = first + x, j = i - r - 1;
          if (j >= 0 && i < sequence.size())
            kernel->setValue(static_cast<float>(ncc(*sequence.mem(i), *sequence.mem(j))), x, r);
        }
      return kernel;
    }

  private:
    struct Blob
    {
      Eigen::Vector2d centre;
      double radius;
      double intensity;
    };
    static inline std::array<Blob, 7> const kBlobs = {{
        {{-20.0, -15.0}, 6.0, 0.35},
        {{12.0, -25.0}, 4.0, -0.25},
        {{25.0, 10.0}, 8.0, 0.3},
        {{-5.0, 20.0}, 5.0, 0.4},
        {{0.0, 0.0}, 3.0, -0.2},
        {{-30.0, 28.0}, 7.0, 0.25},
        {{32.0, -33.0}, 5.0, 0.3},
    }};
  };
} // namespace Tarvonix::Testing
