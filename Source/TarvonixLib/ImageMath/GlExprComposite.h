// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprInterface.h"

namespace Tarvonix::ImageMath::internal
{
  /// GPU face of nodes that add no uniforms or variables of their own: naming, uniform and variable definitions
  /// and program arguments are those of the node's `children()`, in order. The node gives its own text.
  class TARVONIX_LIB_EXPORT GlExprComposite : public GlExprInterface
  {
  public:
    ~GlExprComposite() override;

    void tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const override;
    void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                  std::string const& prefix) const override;
    void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                   std::string const& prefix) const override;
    /// True when any child set something.
    bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override;

  protected:
    GlExprComposite() = default;
    GlExprComposite(GlExprComposite const&) = default;

    /// `children()` text of child `i`, after naming the whole subtree first when `tag` is set.
    std::string childText(bool tag, std::size_t i) const;
  };

  /// GLSL component name of channel `c` ("x", "y", "z", "w"); channels beyond 3 have none on the GPU and give
  /// "x".
  TARVONIX_LIB_EXPORT char glslComponent(std::size_t c);
} // namespace Tarvonix::ImageMath::internal
