// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/Deformation.h"

namespace Tarvonix
{
  /// The deformation that displaces nothing; a placeholder where a deformation object is required. Its include
  /// returns a zero displacement; it has no configuration.
  class TARVONIX_LIB_EXPORT IdentityDeformation final : public Deformation
  {
  public:
    IdentityDeformation();

    std::unique_ptr<Deformation> clone() const override;
    std::string id() const override { return "IdentityDeformation"; }
    bool isIdentity() const override { return true; }
    void setIdentity() override {}
    std::optional<std::string> source() const override;

  private:
    IdentityDeformation(IdentityDeformation const&) = default;
  };
} // namespace Tarvonix
