// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../TarvonixGL/GLTestFixture.h"

#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Resource.h"

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <memory>

namespace Tarvonix::Testing
{
  /// A test with the main GL context current and the plugin's shader sources served, or the context reported missing.
  class RegGLTest : public GL::Testing::GLTest
  {
  protected:
    void SetUp() override
    {
      GL::Testing::GLTest::SetUp();
      if (IsSkipped() || HasFatalFailure())
        return;
      m_repository = std::make_unique<Repository_TarvonixReg>();
      Resource::addRepository(m_repository.get());
    }
    void TearDown() override { m_repository.reset(); }

  private:
    std::unique_ptr<Repository_TarvonixReg> m_repository;
  };

  /// A CPU image of element type T whose stored value at (x, y, z) is `value(x, y, z)`.
  template <class T>
  std::unique_ptr<SharedImage> makeImage(int width, int height, int slices,
                                         std::function<double(int, int, int)> const& value,
                                         Eigen::Vector3d const& spacing = Eigen::Vector3d::Ones())
  {
    // Through the type-erased interface, which serves every pixel type the library stores.
    std::shared_ptr<MemImage> image =
        MemImage::create(ImageDescriptor(Utils::PixelTypeOf<T>::value, width, height, slices, 1));
    image->setSpacing(spacing, true);
    for (int z = 0; z < slices; ++z)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          image->setValueDouble(static_cast<double>(static_cast<T>(value(x, y, z))), x, y, z);
    return std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(image)));
  }

  /// A smooth, non-constant pattern in [0, 1] with structure along every axis.
  inline double smoothPattern(int x, int y, int z)
  {
    return 0.5 + 0.25 * std::sin(0.7 * x + 0.3 * z) + 0.2 * std::cos(0.45 * y - 0.2 * x) + 0.05 * std::sin(0.9 * z);
  }

  /// A world → image matrix that rotates by `degrees` about z and moves the image by `shift` (millimetres).
  inline Eigen::Matrix4d poseMatrix(double degrees, Eigen::Vector3d const& shift)
  {
    Eigen::Affine3d toWorld =
        Eigen::Translation3d(shift) * Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitZ());
    return toWorld.matrix().inverse();
  }

  /// A deformation that varies from point to point (a smooth field), for the deformation paths.
  class WavyDeformation final : public Deformation
  {
  public:
    explicit WavyDeformation(double amplitude = 0.8)
      : m_amplitude(amplitude)
    {
    }
    std::unique_ptr<Deformation> clone() const override { return std::make_unique<WavyDeformation>(m_amplitude); }
    std::string id() const override { return "WavyDeformation"; }
    bool isIdentity() const override { return m_amplitude == 0.0; }
    void setIdentity() override { m_amplitude = 0.0; }
    Eigen::Vector3d displacement(Eigen::Vector3d const& w) const override
    {
      return m_amplitude * Eigen::Vector3d(std::sin(0.5 * w.y()), 0.5 * std::cos(0.3 * w.x()), 0.25 * std::sin(w.x()));
    }

  private:
    double m_amplitude;
  };
} // namespace Tarvonix::Testing
