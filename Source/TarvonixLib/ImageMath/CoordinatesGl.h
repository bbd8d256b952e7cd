// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprInterface.h"

namespace Tarvonix::ImageMath::internal
{
  /// GPU face of coordinate operands: a GLSL function named in the naming pass, `<name>At(p)`, that gives the
  /// coordinates of voxel p by the node's type (see `CoordinatesImpl::value`), from the uniforms `<name>Matrix`,
  /// `<name>Size`, `<name>Spacing`, `<name>Factors` and `<name>Row`. The name and the flag byte are copied with
  /// the node.
  class TARVONIX_LIB_EXPORT CoordinatesGl : public GlExprInterface
  {
  public:
    ~CoordinatesGl() override;

    std::string evalString(bool tag) const override;
    void tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const override;
    void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                  std::string const& prefix) const override;
    void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                   std::string const& prefix) const override;
    bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override;
    std::vector<GlExprInterface*> children() override { return {}; }
    std::vector<GlExprInterface const*> children() const override { return {}; }

    std::string const& glName() const { return m_glName; }
    unsigned char flags() const { return m_flags; }

  protected:
    CoordinatesGl() = default;
    CoordinatesGl(CoordinatesGl const&) = default;

  private:
    mutable std::string m_glName = "uninitialized";
    mutable std::string m_namedPrefix;
    mutable unsigned char m_flags = 0;
  };
} // namespace Tarvonix::ImageMath::internal
