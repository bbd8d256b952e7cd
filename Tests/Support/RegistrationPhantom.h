// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <type_traits>
#include <vector>

namespace Tarvonix::Testing
{
  /// A smooth, asymmetric volume for registration tests, examples and benchmarks: a body ellipsoid holding four
  /// inner structures of different brightness, with edges blurred over a few millimetres so that similarity changes
  /// smoothly with the pose. Values lie in [0, 1]; positions are world millimetres, the body centred at the origin
  /// and scaled to a field of view.
  class RegistrationPhantom
  {
  public:
    /// `fieldOfViewMm`: the box the body must fit into (with a margin); `edgeMm`: the width of the blurred edges.
    explicit RegistrationPhantom(Eigen::Vector3d const& fieldOfViewMm, double edgeMm = 2.5)
      : m_edgeMm(edgeMm)
    {
      Eigen::Vector3d const f = fieldOfViewMm;
      auto const at = [&](double x, double y, double z) { return Eigen::Vector3d(x * f.x(), y * f.y(), z * f.z()); };
      m_parts = {
          {at(0.0, 0.0, 0.0), at(0.36, 0.31, 0.34), 0.35},       {at(0.14, 0.08, -0.06), at(0.10, 0.07, 0.13), 0.40},
          {at(-0.13, 0.06, 0.12), at(0.07, 0.07, 0.07), -0.20},  {at(0.04, -0.17, 0.08), at(0.15, 0.05, 0.05), 0.30},
          {at(-0.10, -0.05, -0.15), at(0.05, 0.11, 0.06), 0.55},
      };
    }

    /// The phantom on a smoothly textured ground: three plane waves of different directions and wavelengths (a fifth
    /// to a third of the field of view) add between 0 and `contrast` to every value, inside the body and around it,
    /// as soft tissue would. Without them the body's interior and its surroundings are flat, and a deformation there
    /// changes no image value; with them nearly every voxel has an intensity gradient, so that a dense registration
    /// can observe the whole field. The tests' warps stay well below half a wavelength.
    static RegistrationPhantom textured(Eigen::Vector3d const& fieldOfViewMm, double contrast = 0.1)
    {
      RegistrationPhantom phantom(fieldOfViewMm);
      phantom.m_textureContrast = contrast;
      auto const wave = [&](Eigen::Vector3d const& direction, double wavelengthFraction, double phase)
      {
        Eigen::Vector3d const unit = direction.normalized();
        // The wavelength is a fraction of the field of view measured along the wave's direction.
        double const wavelengthMm = wavelengthFraction * unit.cwiseAbs().dot(fieldOfViewMm);
        return Wave{(2.0 * std::numbers::pi / wavelengthMm) * unit, phase};
      };
      phantom.m_waves = {wave({1.0, 0.35, -0.2}, 0.30, 0.3), wave({-0.25, 1.0, 0.4}, 0.26, 1.7),
                         wave({0.3, -0.45, 1.0}, 0.22, -0.8)};
      return phantom;
    }

    /// The value at a world position.
    double operator()(Eigen::Vector3d const& world) const
    {
      double value = 0.0;
      for (Part const& part : m_parts)
      {
        // Normalised ellipsoidal radius, turned into millimetres near the surface through the mean radius.
        double const rho = ((world - part.centre).array() / part.radii.array()).matrix().norm();
        double const distanceMm = (rho - 1.0) * part.radii.mean();
        value += part.intensity * 0.5 * (1.0 - std::tanh(distanceMm / m_edgeMm));
      }
      for (Wave const& wave : m_waves)
      {
        double const wave01 = 0.5 * (1.0 + std::sin(wave.vector.dot(world) + wave.phase));
        value += m_textureContrast / static_cast<double>(m_waves.size()) * wave01;
      }
      return std::clamp(value, 0.0, 1.0);
    }

    /// Whether a world position lies inside the body ellipsoid (its blurred edge counted halfway).
    bool bodyContains(Eigen::Vector3d const& world) const
    {
      Part const& body = m_parts.front();
      return ((world - body.centre).array() / body.radii.array()).matrix().norm() <= 1.0;
    }

    /// A CPU image of element type T on a grid of `size` voxels of `spacingMm`, showing the phantom as seen by an
    /// image whose world → image matrix is `worldToImage`, with values scaled by `scale`. The returned image keeps
    /// the identity as its own matrix: the pose it was sampled under is for the caller to give or to hide.
    template <class T>
    std::unique_ptr<SharedImage> sample(Eigen::Vector3i const& size, Eigen::Vector3d const& spacingMm,
                                        Eigen::Matrix4d const& worldToImage, double scale) const
    {
      auto image = TypedImage<T>::create(size.x(), size.y(), size.z(), 1);
      image->setSpacing(spacingMm, true);
      Eigen::Matrix4d const pixelToWorld = worldToImage.inverse() * image->descriptor().pixelToImageMatrix();
      T* values = image->pointer();
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            Eigen::Vector3d const world = (pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
            double const v = scale * (*this)(world);
            *values++ = static_cast<T>(std::is_integral_v<T> ? std::round(v) : v);
          }
      return std::make_unique<SharedImage>(std::move(image));
    }

    /// A CPU image of element type T on a grid of `size` voxels of `spacingMm` (identity matrix) whose voxel at
    /// image position p shows the phantom at `imageToPhantom(p)`, with values scaled by `scale`: a warp T given as
    /// that function makes a moving image that a deformation d registers onto the plain phantom where
    /// T(p + d(p)) = p.
    template <class T, class Map>
    std::unique_ptr<SharedImage> sampleThrough(Eigen::Vector3i const& size, Eigen::Vector3d const& spacingMm,
                                               Map const& imageToPhantom, double scale) const
    {
      auto image = TypedImage<T>::create(size.x(), size.y(), size.z(), 1);
      image->setSpacing(spacingMm, true);
      Eigen::Matrix4d const pixelToImage = image->descriptor().pixelToImageMatrix();
      T* values = image->pointer();
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            Eigen::Vector3d const position = (pixelToImage * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
            double const v = scale * (*this)(imageToPhantom(position));
            *values++ = static_cast<T>(std::is_integral_v<T> ? std::round(v) : v);
          }
      return std::make_unique<SharedImage>(std::move(image));
    }

  private:
    struct Part
    {
      Eigen::Vector3d centre;
      Eigen::Vector3d radii;
      double intensity;
    };

    struct Wave
    {
      Eigen::Vector3d vector; ///< radians per millimetre
      double phase;
    };

    double m_edgeMm;
    std::vector<Part> m_parts;
    double m_textureContrast = 0.0;
    std::vector<Wave> m_waves;
  };
} // namespace Tarvonix::Testing
