// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprComposite.h"

namespace Tarvonix::ImageMath::internal
{
  class CombineChannelsBase;

  /// GPU face of channel combinations: a vector constructor over the operands' texts.
  class TARVONIX_LIB_EXPORT CombineChannelsGl : public GlExprComposite
  {
  public:
    ~CombineChannelsGl() override;

    std::string evalString(bool tag) const override;
    std::vector<GlExprInterface*> children() override;
    std::vector<GlExprInterface const*> children() const override;

  protected:
    CombineChannelsGl() = default;
    CombineChannelsGl(CombineChannelsGl const&) = default;

  private:
    CombineChannelsBase const& node() const;
    CombineChannelsBase& node();
  };
} // namespace Tarvonix::ImageMath::internal
