// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprComposite.h"

namespace Tarvonix::ImageMath::internal
{
  /// GPU face of coordinate operands: a GLSL function named in the naming pass, `<name>At(p)`, that gives the
  /// coordinates of voxel p by the node's type (see `CoordinatesImpl::value`), from the uniforms `<name>Matrix`,
  /// `<name>Size`, `<name>Spacing`, `<name>Factors` and `<name>Row`. The name and the flag byte are copied with
  /// the node.
  class TARVONIX_LIB_EXPORT CoordinatesGl : public GlExprComposite
  {
  public:
    ~CoordinatesGl() override;

    std::string const& glName() const { return m_name.name(); }
    unsigned char flags() const { return m_flags; }

    std::string evalString(bool tag) const override;
    /// None: a coordinate operand is a leaf.
    std::vector<GlExprInterface*> children() override { return {}; }
    std::vector<GlExprInterface const*> children() const override { return {}; }

  protected:
    CoordinatesGl() = default;
    CoordinatesGl(CoordinatesGl const&) = default;

  private:
    /// Names the function `<prefix>coordinates<n>` and sets the flag byte.
    void nameOwnObjects(TypeCounters& counters, std::string const& prefix) const override;
    void appendOwnUniforms(std::string& out) const override;
    /// The function, written out for the node's type (a dot product with `<name>Row` for a linear form).
    void appendOwnVariables(std::string& out) const override;
    /// All five uniforms, from the node's first grid, matrix and linear form; true.
    bool setOwnArguments(GL::Program& program, std::string const& prefix) const override;

    mutable GlObjectName m_name;
    mutable unsigned char m_flags = 0;
  };
} // namespace Tarvonix::ImageMath::internal
