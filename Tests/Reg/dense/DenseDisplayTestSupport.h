// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "../RegTestSupport.h"

#include "TarvonixLib/data/Deformation.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "TarvonixGL/GlSliceView.h"

#include <array>
#include <cstdint>

namespace Tarvonix::Testing
{
  /// The same displacement everywhere.
  class ConstantDeformation final : public Deformation
  {
  public:
    explicit ConstantDeformation(Eigen::Vector3d const& t)
      : m_t(t)
    {
    }
    std::unique_ptr<Deformation> clone() const override { return std::make_unique<ConstantDeformation>(m_t); }
    std::string id() const override { return "ConstantDeformation"; }
    bool isIdentity() const override { return m_t.isZero(); }
    void setIdentity() override { setDisplacement(Eigen::Vector3d::Zero()); }
    /// Changes the displacement and tells listeners, as deformations changed in place do.
    void setDisplacement(Eigen::Vector3d const& t)
    {
      m_t = t;
      notifyChanged(1);
    }
    Eigen::Vector3d displacement(Eigen::Vector3d const&) const override { return m_t; }

  private:
    Eigen::Vector3d m_t;
  };

  /// A float image set of 1 mm voxels at the identity pose.
  inline std::unique_ptr<SharedImageSet> volume(int width, int height, int slices)
  {
    return std::make_unique<SharedImageSet>(
        std::shared_ptr<SharedImage>(makeImage<float>(width, height, slices, [](int, int, int) { return 0.0; })));
  }

  /// The axial slice through the world origin, 1 mm per pixel.
  inline GlSlice axialSlice(double z = 0.0)
  {
    GlSlice slice;
    slice.point = Eigen::Vector3d(0.0, 0.0, z);
    return slice;
  }

  /// Whether the pixel at window position (x, y) of a read-back has been drawn into.
  inline bool lit(GlSliceView const& view, std::vector<std::array<std::uint8_t, 4>> const& pixels, int x, int y)
  {
    if (x < 0 || y < 0 || x >= view.width() || y >= view.height())
      return false;
    auto const& p = pixels[static_cast<std::size_t>(y * view.width() + x)];
    return p[0] || p[1] || p[2] || p[3];
  }
} // namespace Tarvonix::Testing
