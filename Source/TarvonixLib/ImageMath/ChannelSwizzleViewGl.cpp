// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ChannelSwizzleViewGl.h"

#include "TarvonixLib/ImageMath/ChannelSwizzleViewBase.h"

namespace Tarvonix::ImageMath::internal
{
  // Writes a channel view as GLSL: the operand's text in parentheses, then one swizzle letter per
  // entry of the index list. Operand and indices come from the CPU face of the same object,
  // reached by a cross-cast.
  ChannelSwizzleViewGl::~ChannelSwizzleViewGl() = default;

  ChannelSwizzleViewBase const& ChannelSwizzleViewGl::node() const
  {
    return dynamic_cast<ChannelSwizzleViewBase const&>(*this);
  }

  ChannelSwizzleViewBase& ChannelSwizzleViewGl::node()
  {
    return dynamic_cast<ChannelSwizzleViewBase&>(*this);
  }

  std::string ChannelSwizzleViewGl::evalString(bool tag) const
  {
    std::string text = "(" + childText(tag, 0) + ").";
    // Indices 2, 0 over the text v give (v).zx; an index above 3 reads x.
    for (std::size_t index : node().channelIndices())
      text.push_back(glslComponent(index));
    return text;
  }

  std::vector<GlExprInterface*> ChannelSwizzleViewGl::children()
  {
    return {&node().operand()};
  }

  std::vector<GlExprInterface const*> ChannelSwizzleViewGl::children() const
  {
    return {&node().operand()};
  }
} // namespace Tarvonix::ImageMath::internal
