// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLib/data/Deformation.h"

namespace Tarvonix
{
  /// A constant displacement: the smallest deformation with state, for tests of ownership and copying.
  class TestDeformation final : public Deformation
  {
  public:
    explicit TestDeformation(Eigen::Vector3d t = Eigen::Vector3d::Zero())
      : translation(t)
    {
    }

    std::unique_ptr<Deformation> clone() const override { return std::make_unique<TestDeformation>(*this); }
    std::string id() const override { return "TestDeformation"; }
    bool isIdentity() const override { return translation.isZero(0.0); }
    void setIdentity() override
    {
      translation.setZero();
      notifyChanged(1);
    }
    Eigen::Vector3d displacement(Eigen::Vector3d const&) const override { return translation; }

    TestDeformation(TestDeformation const&) = default;

    Eigen::Vector3d translation;
  };
} // namespace Tarvonix
