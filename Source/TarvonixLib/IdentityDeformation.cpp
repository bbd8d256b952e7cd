// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/IdentityDeformation.h"

namespace Tarvonix
{
  // Clones the identity deformation with plain new, because std::make_unique cannot call the
  // private copy constructor.
  std::unique_ptr<Deformation> IdentityDeformation::clone() const
  {
    return std::unique_ptr<Deformation>(new IdentityDeformation(*this));
  }
} // namespace Tarvonix
