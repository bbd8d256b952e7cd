// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprComposite.h"

namespace Tarvonix::ImageMath::internal
{
  class ResampleBase;

  /// GPU face of resampling nodes. It is made before the node's data and told by `init()` when the grids and
  /// lists are complete; a copy is initialised anew by its node.
  class TARVONIX_LIB_EXPORT ResampleGl : public GlExprComposite
  {
  public:
    ~ResampleGl() override;

    std::string evalString(bool tag) const override;
    std::vector<GlExprInterface*> children() override;
    std::vector<GlExprInterface const*> children() const override;

    /// Called by the node once its grids and lists are complete.
    void init();
    bool initialised() const { return m_initialised; }

  protected:
    ResampleGl() = default;
    ResampleGl(ResampleGl const&)
      : GlExprComposite()
    {
    }

  private:
    ResampleBase const& node() const;
    ResampleBase& node();

    bool m_initialised = false;
  };
} // namespace Tarvonix::ImageMath::internal
