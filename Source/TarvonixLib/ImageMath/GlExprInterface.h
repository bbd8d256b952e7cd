// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/ImageMath/ImageMathTypes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Tarvonix::GL
{
  class Program;
}

namespace Tarvonix::ImageMath::internal
{
  class ExprInterface;

  /// Key under which an operand is named during one naming pass: operands with equal keys share one GLSL name.
  struct TaggingIndex
  {
    std::uint64_t index = 0;
    std::optional<std::type_index> type;

    /// Equal when the indices are equal and either both have no type or both the same type.
    bool operator==(TaggingIndex const& other) const { return index == other.index && type == other.type; }
  };
} // namespace Tarvonix::ImageMath::internal

template <>
struct std::hash<Tarvonix::ImageMath::internal::TaggingIndex>
{
  std::size_t operator()(Tarvonix::ImageMath::internal::TaggingIndex const& key) const noexcept
  {
    std::size_t const h = std::hash<std::uint64_t>{}(key.index);
    if (!key.type)
      return h;
    return h ^ (std::hash<std::type_index>{}(*key.type) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

namespace Tarvonix::ImageMath::internal
{
  /// GPU face of every image expression node: the GLSL text of the node, the uniforms and variables it needs and
  /// the program arguments that feed them. The GPU evaluation walks a tree only through this interface.
  ///
  /// Naming: a pass over a tree (`tagAndAssignNamesHelper`) gives every operand its GLSL name; `names` maps the
  /// key of every operand named so far to the address of its name string, `counters` holds the next number per
  /// node type. Names, prefixes and owner flags are written by this const pass, so they are mutable state of
  /// otherwise constant nodes.
  class TARVONIX_LIB_EXPORT GlExprInterface
  {
  public:
    using TagMap = std::unordered_map<TaggingIndex, void const*>;
    using TypeCounters = std::unordered_map<std::type_index, int>;

    virtual ~GlExprInterface();

    /// GLSL expression text of the node; with `tag` the whole subtree is named first.
    virtual std::string evalString(bool tag) const = 0;
    virtual void tagAndAssignNames(TagMap& names, TypeCounters& counters, std::string const& prefix) const = 0;
    /// Appends the uniform declarations the node needs.
    virtual void getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                          std::string const& prefix) const = 0;
    /// Appends the variable declarations the node needs.
    virtual void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                           std::string const& prefix) const = 0;
    /// Sets the node's uniforms on `program`; returns whether anything was set.
    virtual bool setArguments(GL::Program& program, std::vector<int> const& indices,
                              std::string const& prefix) const = 0;
    virtual std::vector<GlExprInterface*> children() = 0;
    virtual std::vector<GlExprInterface const*> children() const = 0;
    /// Sets the texture filter of every image operand below; true when any of them changed. Image leaves store it.
    virtual bool setMagFilter(MagFilter filter);
    /// Sets the wrap mode of every image operand below; true when any of them changed. Image leaves store it.
    virtual bool setWrap(Wrap wrap);

    /// The CPU face of the same node.
    ExprInterface const& exprInterface() const;
    ExprInterface& exprInterface();

  protected:
    GlExprInterface() = default;
    GlExprInterface(GlExprInterface const&) = default;
    GlExprInterface& operator=(GlExprInterface const&) = delete;
  };

  /// Names `node` and every node below it in one pass with fresh maps; returns the map of named operands.
  TARVONIX_LIB_EXPORT GlExprInterface::TagMap tagAndAssignNamesHelper(GlExprInterface const& node,
                                                                      std::string const& prefix);
} // namespace Tarvonix::ImageMath::internal
