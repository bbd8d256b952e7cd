// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprComposite.h"

namespace Tarvonix::ImageMath::internal
{
  class ChannelSwizzleViewBase;

  /// GPU face of channel views and broadcasts: the operand's text with a component swizzle, component j being
  /// the operand's component `channelIndices()[j]`.
  class TARVONIX_LIB_EXPORT ChannelSwizzleViewGl : public GlExprComposite
  {
  public:
    ~ChannelSwizzleViewGl() override;

    std::string evalString(bool tag) const override;
    std::vector<GlExprInterface*> children() override;
    std::vector<GlExprInterface const*> children() const override;

  protected:
    ChannelSwizzleViewGl() = default;
    ChannelSwizzleViewGl(ChannelSwizzleViewGl const&) = default;

  private:
    ChannelSwizzleViewBase const& node() const;
    ChannelSwizzleViewBase& node();
  };
} // namespace Tarvonix::ImageMath::internal
