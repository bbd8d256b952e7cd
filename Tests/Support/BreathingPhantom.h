// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "RegistrationPhantom.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <memory>

namespace Tarvonix::Testing
{
  /// The registration phantom with an inner structure that moves through a motion cycle: a bright ball circling
  /// in the body, one turn per cycle, so that every phase looks different, over a still texture. For gated sequence
  /// tests and benchmarks. Values lie in [0, 1]; positions are world millimetres.
  class BreathingPhantom
  {
  public:
    explicit BreathingPhantom(Eigen::Vector3d const& fieldOfViewMm)
      : m_body(fieldOfViewMm)
      , m_circleMm(0.12 * fieldOfViewMm.minCoeff())
      , m_radiusMm(0.1 * fieldOfViewMm.minCoeff())
    {
    }

    /// The value at a world position at a phase of the cycle (in periods).
    double operator()(Eigen::Vector3d const& world, double phase) const
    {
      double const angle = 2.0 * M_PI * phase;
      Eigen::Vector3d const centre(m_circleMm * std::cos(angle), m_circleMm * std::sin(angle),
                                   0.5 * m_circleMm * std::sin(angle));
      double const distanceMm = (world - centre).norm() - m_radiusMm;
      double const ball = 0.5 * (1.0 - std::tanh(distanceMm / 2.5));
      // A still texture gives the pose something to hold on to beside the smooth body.
      double const texture = 0.15 * std::sin(0.25 * world.x() + 0.5 * std::cos(0.07 * world.y())) *
                                 std::cos(0.21 * world.y() - 0.17 * world.z()) +
                             0.1 * std::sin(0.19 * (world.x() + world.z()));
      return std::clamp(0.2 + 0.6 * m_body(world) + 0.4 * ball + texture, 0.0, 1.0);
    }

    /// A sequence of `frames` float volumes of `size` voxels of `spacingMm`: frame k shows the phase
    /// k / frames + `phaseShift` as an image whose world → image matrix is `worldToImage`. The frames keep the
    /// identity as their matrices: the pose they were sampled under is for the caller to give or to hide.
    std::unique_ptr<SharedImageSet> sequence(Eigen::Vector3i const& size, Eigen::Vector3d const& spacingMm, int frames,
                                             Eigen::Matrix4d const& worldToImage, double phaseShift) const
    {
      auto set = std::make_unique<SharedImageSet>();
      for (int k = 0; k < frames; ++k)
      {
        double const phase = static_cast<double>(k) / frames + phaseShift;
        auto image = TypedImage<float>::create(size.x(), size.y(), size.z(), 1);
        image->setSpacing(spacingMm, true);
        Eigen::Matrix4d const pixelToWorld = worldToImage.inverse() * image->descriptor().pixelToImageMatrix();
        float* values = image->pointer();
        for (int z = 0; z < size.z(); ++z)
          for (int y = 0; y < size.y(); ++y)
            for (int x = 0; x < size.x(); ++x)
              *values++ = static_cast<float>(
                  (*this)((pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>(), phase - std::floor(phase)));
        set->add(std::make_shared<SharedImage>(std::move(image)));
      }
      return set;
    }

  private:
    RegistrationPhantom m_body;
    double m_circleMm;
    double m_radiusMm;
  };
} // namespace Tarvonix::Testing
