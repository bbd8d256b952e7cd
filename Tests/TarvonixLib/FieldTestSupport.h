// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"

#include <Eigen/Geometry>

#include <functional>
#include <memory>

namespace Tarvonix::Testing
{
  /// A deformation whose displacement is a function of the world point, to fill dense fields in tests.
  class FunctionDeformation final : public Deformation
  {
  public:
    using Function = std::function<Eigen::Vector3d(Eigen::Vector3d const&)>;
    explicit FunctionDeformation(Function f)
      : m_f(std::move(f))
    {
    }
    std::unique_ptr<Deformation> clone() const override { return std::make_unique<FunctionDeformation>(m_f); }
    std::string id() const override { return "FunctionDeformation"; }
    bool isIdentity() const override { return false; }
    void setIdentity() override
    {
      m_f = [](Eigen::Vector3d const&) { return Eigen::Vector3d::Zero(); };
    }
    Eigen::Vector3d displacement(Eigen::Vector3d const& world) const override { return m_f(world); }

  private:
    Function m_f;
  };

  /// A pose rotated about an oblique axis and shifted, so that image axes and world axes differ.
  inline Eigen::Matrix4d obliquePose(double angleRad = 0.4)
  {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 3>(0, 0) = Eigen::AngleAxisd(angleRad, Eigen::Vector3d(1, -2, 3).normalized()).toRotationMatrix();
    m.block<3, 1>(0, 3) = Eigen::Vector3d(3, -5, 8);
    return m;
  }

  /// A dense float field of `channels` channels on a grid of `size` and `spacing` at `worldToImage`, holding f at its
  /// voxel centres.
  inline std::unique_ptr<GlDenseDeformation> denseFieldOf(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing,
                                                          Eigen::Matrix4d const& worldToImage,
                                                          FunctionDeformation::Function f, int channels = 3)
  {
    ImageDescriptor d(PixelType::Float, size.x(), size.y(), size.z(), channels);
    d.setSpacing(spacing, true);
    auto field = std::make_unique<GlDenseDeformation>(d, worldToImage);
    field->copyFrom(FunctionDeformation(std::move(f)));
    return field;
  }

  /// A smooth field of amplitude `amplitudeMm` that varies over about `wavelengthMm`.
  inline FunctionDeformation::Function smoothField(double amplitudeMm, double wavelengthMm, Eigen::Vector3d centre,
                                                   bool planar = false)
  {
    return [=](Eigen::Vector3d const& w)
    {
      Eigen::Vector3d const q = (w - centre) * (2.0 * 3.14159265358979 / wavelengthMm);
      Eigen::Vector3d v(std::sin(q.y() + 0.3) * std::cos(0.5 * q.z()), std::cos(q.x() - 0.2 * q.z()),
                        std::sin(0.7 * q.x() + q.y()));
      if (planar)
        v.z() = 0.0;
      return Eigen::Vector3d(amplitudeMm * v);
    };
  }
} // namespace Tarvonix::Testing
