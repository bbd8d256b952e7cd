// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/GlObject.h"

#include "TarvonixGL/Interactive.h"

namespace Tarvonix
{
  // Gives the drawable and interactive base classes their out-of-line destructors and a default,
  // empty bounding box.
  GlObject::~GlObject() = default;

  Eigen::AlignedBox3d GlObject::bounds() const
  {
    return {};
  }

  Manipulator::~Manipulator() = default;

  InteractiveObject::~InteractiveObject() = default;
} // namespace Tarvonix
