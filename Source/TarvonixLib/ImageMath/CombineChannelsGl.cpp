// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/CombineChannelsGl.h"

#include "TarvonixLib/ImageMath/CombineChannelsBase.h"

namespace Tarvonix::ImageMath::internal
{
  // Writes a channel combination as one GLSL constructor call whose arguments are the operands'
  // texts, in order. The operands and the channel total come from the CPU face of the same object.
  CombineChannelsGl::~CombineChannelsGl() = default;

  CombineChannelsBase const& CombineChannelsGl::node() const
  {
    return dynamic_cast<CombineChannelsBase const&>(*this);
  }

  CombineChannelsBase& CombineChannelsGl::node()
  {
    return dynamic_cast<CombineChannelsBase&>(*this);
  }

  std::string CombineChannelsGl::evalString(bool tag) const
  {
    int const total = node().totalChannels();
    // GLSL has no one-component vec, so a total of 1 uses float; operands a and b with 3 and 1
    // channels give vec4(a, b).
    std::string text = total == 1 ? "float(" : "vec" + std::to_string(total) + "(";
    std::size_t const n = children().size();
    for (std::size_t i = 0; i < n; ++i)
    {
      if (i > 0)
        text.append(", ");
      // One tagged call names this node's whole subtree, so later operands only read their names.
      text.append(childText(tag && i == 0, i));
    }
    return text.append(")");
  }

  std::vector<GlExprInterface*> CombineChannelsGl::children()
  {
    return node().operands();
  }

  std::vector<GlExprInterface const*> CombineChannelsGl::children() const
  {
    return node().operands();
  }
} // namespace Tarvonix::ImageMath::internal
