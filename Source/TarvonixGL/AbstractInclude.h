// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarvonix::GL
{
  /// A named GLSL snippet (a mask, a deformation, ...) that programs can take in with
  /// `Program::addAbstractIncludeDefinition`, together with the uniforms it declares.
  ///
  /// Text: `source()` (by default the resource `includeName()`, looked up through
  /// `Resource::query`), passed through `includeCodeSubstitution()` when that gives a function,
  /// with every `${prefix}` replaced by the prefix the include is emitted under. An include
  /// added to a program directly is emitted under `prefix()`; a `MultiAbstractInclude` emits its
  /// includable under its own prefix, so one snippet can appear several times ("mask1",
  /// "mask2") with distinct identifiers.
  ///
  /// Guard: the emitted text is wrapped in `#ifndef G` / `#define G` / `#endif`, where G is
  /// `defineName()` for the include itself; shaders test `#ifdef G` to know the include is
  /// present. Dependent includes (`dependentIncludes()`) are emitted first, each under its own
  /// guard (`guardName(p)` for the prefix p it gets), so a dependency shared by two includes
  /// appears once. A dependent's prefix is its own `prefix()`, except that when it starts with
  /// the includer's `prefix()` and the includer is emitted under another prefix P, that leading
  /// part is replaced by P (a mask of prefix "mask" with a dependency "maskExpr" emitted as
  /// "mask1" brings the dependency in as "mask1Expr").
  ///
  /// Text generation touches no GL state; an include may be shared by programs of several
  /// contexts. Not thread-safe.
  class TARVONIX_GL_EXPORT AbstractInclude
  {
  public:
    using Substitution = std::function<std::string(std::string const&)>;
    using IncludeList = std::vector<std::shared_ptr<AbstractInclude const>>;

    /// The placeholder replaced by the prefix in an include's text.
    static constexpr std::string_view prefixPlaceholder = "${prefix}";

    /// `includeName`: resource name of the text (may be empty when `source()` is overridden).
    /// `defineName`: the guard macro; derived from the include name when empty ("INCLUDE_" and
    /// the file name without extension, upper case, other characters as '_').
    /// `prefix`: what `${prefix}` stands for when the include is added directly.
    explicit AbstractInclude(std::string includeName, std::string defineName = {}, std::string prefix = {});
    virtual ~AbstractInclude();
    AbstractInclude(AbstractInclude const&) = default;
    AbstractInclude& operator=(AbstractInclude const&) = default;

    std::string const& includeName() const { return m_includeName; }
    /// The guard macro of the include added directly.
    std::string const& defineName() const { return m_defineName; }
    /// The prefix of the include added directly.
    std::string const& prefix() const { return m_prefix; }

    /// The guard macro of the include emitted under `prefix`: `defineName()` for its own
    /// prefix, `defineName() + "_" + prefix` otherwise.
    virtual std::string guardName(std::string const& prefix) const;
    /// A function rewriting the loaded text (e.g. prepending generated defines); none by default.
    virtual Substitution includeCodeSubstitution() const;
    /// Includes whose text this one needs before its own; none by default.
    virtual IncludeList dependentIncludes() const;
    /// Identifies the text the include currently generates under its own prefix (a hash of it),
    /// so that callers can tell when a program using it must be rebuilt. 0 when it has no text.
    virtual std::uint64_t fingerprint() const;
    /// The raw text; by default the resource `includeName()`, none (and logged) when missing.
    virtual std::optional<std::string> source() const;

    /// The complete text under `prefix` as described for the class, without the guard of the
    /// include itself; none when a text is missing.
    std::optional<std::string> generate(std::string const& prefix) const { return generateAt(prefix, 0); }
    /// `generate` at a nesting depth; dependency chains deeper than 16 are cut with an error.
    virtual std::optional<std::string> generateAt(std::string const& prefix, int depth) const;

    /// The guard macro derived from an include name (see the constructor).
    static std::string defineNameFor(std::string_view includeName);

  private:
    std::string m_includeName;
    std::string m_defineName;
    std::string m_prefix;
  };
} // namespace Tarvonix::GL
