// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/Deformation.h"

namespace Tarvonix
{
  /// The deformation that displaces nothing; a placeholder where a deformation object is required.
  class TARVONIX_LIB_EXPORT IdentityDeformation final : public Deformation
  {
  public:
    IdentityDeformation() = default;

    std::unique_ptr<Deformation> clone() const override;
    std::string id() const override { return "IdentityDeformation"; }
    bool isIdentity() const override { return true; }
    void setIdentity() override {}

  private:
    IdentityDeformation(IdentityDeformation const&) = default;
  };
} // namespace Tarvonix
