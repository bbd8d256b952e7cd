// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/ChannelReductionGl.h"

#include "TarvonixLib/ImageMath/ChannelReductionBase.h"

namespace Tarvonix::ImageMath::internal
{
  // Folds the operand's components into one GLSL value with the node's operator, reaching both
  // through the node's ChannelReductionBase face.
  ChannelReductionGl::~ChannelReductionGl() = default;

  ChannelReductionBase const& ChannelReductionGl::node() const
  {
    return dynamic_cast<ChannelReductionBase const&>(*this);
  }

  ChannelReductionBase& ChannelReductionGl::node()
  {
    return dynamic_cast<ChannelReductionBase&>(*this);
  }

  std::string ChannelReductionGl::evalString(bool tag) const
  {
    // Parenthesised so that a component selection applies to the whole operand text.
    std::string const operand = "(" + childText(tag, 0) + ")";
    int const n = node().reducedChannels();
    // A single channel is already a scalar, with nothing to combine.
    if (n <= 1)
      return operand;
    std::string text = operand + "." + glslComponent(0);
    // Folds from the left: three channels give op(op(c0, c1), c2), with the operand's full text
    // repeated for each component.
    for (int c = 1; c < n; ++c)
      text = node().op().evalString(text, operand + "." + glslComponent(static_cast<std::size_t>(c)));
    return text;
  }

  std::vector<GlExprInterface*> ChannelReductionGl::children()
  {
    return {&node().operand()};
  }

  std::vector<GlExprInterface const*> ChannelReductionGl::children() const
  {
    return {&node().operand()};
  }
} // namespace Tarvonix::ImageMath::internal
