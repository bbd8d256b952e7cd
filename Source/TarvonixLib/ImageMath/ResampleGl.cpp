// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ResampleGl.h"

#include "TarvonixLib/ImageMath/ResampleBase.h"

namespace Tarvonix::ImageMath::internal
{
  ResampleGl::~ResampleGl() = default;

  ResampleBase const& ResampleGl::node() const
  {
    return dynamic_cast<ResampleBase const&>(*this);
  }

  ResampleBase& ResampleGl::node()
  {
    return dynamic_cast<ResampleBase&>(*this);
  }

  std::string ResampleGl::evalString(bool tag) const
  {
    return childText(tag, 0);
  }

  std::vector<GlExprInterface*> ResampleGl::children()
  {
    return {&node().operand()};
  }

  std::vector<GlExprInterface const*> ResampleGl::children() const
  {
    return {&node().operand()};
  }

  void ResampleGl::init()
  {
    m_initialised = true;
  }
} // namespace Tarvonix::ImageMath::internal
