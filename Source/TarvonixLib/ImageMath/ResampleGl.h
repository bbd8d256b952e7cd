// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprComposite.h"

namespace Tarvonix::ImageMath::internal
{
  class ResampleBase;

  /// GPU face of resampling nodes. It is made before the node's data and told by `init()` when the grids and
  /// lists are complete; a copy is initialised anew by its node.
  ///
  /// Its text is the operand's text read at `<name>Map(p)` instead of the voxel p: the result voxel mapped onto
  /// the first operand grid by the uniform `<name>Matrix`, rounded half away from zero and clamped to the grid
  /// (`<name>Max`), as on the CPU. Deformations are not applied, as on the CPU.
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

    /// Names the map `<prefix>resample<n>`.
    void nameOwnObjects(TypeCounters& counters, std::string const& prefix) const override;
    /// The uniforms of the map and its function `<name>Map(p)`.
    void appendOwnUniforms(std::string& out) const override;
    void appendOwnVariables(std::string& out) const override;
    /// The map of the first result grid onto the first operand grid, once both are known; true in any case.
    bool setOwnArguments(GL::Program& program, std::string const& prefix) const override;

    bool m_initialised = false;
    mutable GlObjectName m_name;
  };
} // namespace Tarvonix::ImageMath::internal
