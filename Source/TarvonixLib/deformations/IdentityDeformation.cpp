// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/deformations/IdentityDeformation.h"

namespace Tarvonix
{
  // Supplies the shader function that returns zero for each position, under the prefixed name
  // other deformations use, and clones through the private copy constructor, which
  // std::make_unique cannot reach.
  IdentityDeformation::IdentityDeformation()
    : Deformation("IdentityDeformation")
  {
  }

  std::unique_ptr<Deformation> IdentityDeformation::clone() const
  {
    return std::unique_ptr<Deformation>(new IdentityDeformation(*this));
  }

  std::optional<std::string> IdentityDeformation::source() const
  {
    return "vec3 ${prefix}Displacement(vec3 worldPos)\n{\n  return vec3(0.0);\n}\n";
  }
} // namespace Tarvonix
