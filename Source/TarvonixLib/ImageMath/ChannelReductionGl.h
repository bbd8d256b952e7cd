// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprComposite.h"

namespace Tarvonix::ImageMath::internal
{
  class ChannelReductionBase;

  /// GPU face of per-voxel channel sums: the operator's text folded over the operand's components. The name and
  /// the flag are copied with the node.
  class TARVONIX_LIB_EXPORT ChannelReductionGl : public GlExprComposite
  {
  public:
    ~ChannelReductionGl() override;

    std::string evalString(bool tag) const override;
    std::vector<GlExprInterface*> children() override;
    std::vector<GlExprInterface const*> children() const override;

    std::string const& glName() const { return m_glName; }
    bool flag() const { return m_flag; }

  protected:
    ChannelReductionGl() = default;
    ChannelReductionGl(ChannelReductionGl const&) = default;

  private:
    ChannelReductionBase const& node() const;
    ChannelReductionBase& node();

    std::string m_glName = "uninitialized";
    bool m_flag = false;
  };
} // namespace Tarvonix::ImageMath::internal
