// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/GlExprInterface.h"

#include <string>
#include <string_view>

namespace Tarvonix::ImageMath::internal
{
  /// GPU face of nodes whose naming, uniform and variable definitions and program arguments are the node's own
  /// GLSL objects (none unless a subclass declares some) followed by those of its `children()`, in order. The
  /// node gives its own text.
  class TARVONIX_LIB_EXPORT GlExprComposite : public GlExprInterface
  {
  public:
    ~GlExprComposite() override;

    void tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const override;
    void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                  std::string const& prefix) const override;
    void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                   std::string const& prefix) const override;
    /// True when the node's own objects or any child set something.
    bool setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const override;

  protected:
    GlExprComposite() = default;
    GlExprComposite(GlExprComposite const&) = default;

    /// `children()` text of child `i`, after naming the whole subtree first when `tag` is set.
    std::string childText(bool tag, std::size_t i) const;

    /// The node's own objects, named, declared and set before those of its children; by default it has none.
    virtual void nameOwnObjects(TypeCounters& counters, std::string const& prefix) const;
    virtual void appendOwnUniforms(std::string& out) const;
    virtual void appendOwnVariables(std::string& out) const;
    /// Whether something counts as set.
    virtual bool setOwnArguments(GL::Program& program, std::string const& prefix) const;
  };

  /// The GLSL name of a node's own objects: "uninitialized" until the naming pass gives it
  /// `prefix + stem + n`, n being the number of nodes of its kind named before in that pass.
  class TARVONIX_LIB_EXPORT GlObjectName
  {
  public:
    /// Names the objects with the current value of `counter`, which is then increased.
    void assign(int& counter, std::string const& prefix, std::string_view stem);

    std::string const& name() const { return m_name; }
    /// Name under which the objects are set for `prefix` (see `glArgumentName`).
    std::string argumentName(std::string const& prefix) const;

  private:
    std::string m_name = "uninitialized";
    std::string m_namedPrefix;
  };

  /// GLSL component name of channel `c` ("x", "y", "z", "w"); channels beyond 3 have none on the GPU and give
  /// "x".
  TARVONIX_LIB_EXPORT char glslComponent(std::size_t c);
} // namespace Tarvonix::ImageMath::internal
