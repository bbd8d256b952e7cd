// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/AbstractInclude.h"

#include <memory>
#include <string>

namespace Tarvonix::GL
{
  class MultiIncludableBase;
  class Program;

  /// One appearance of an includable's text in programs, under its own prefix (see
  /// `MultiIncludable`). Its guard macro is `MultiIncludableBase::multiIncludeDefine(prefix)`
  /// ("INCLUDE_mask1" for "mask1").
  ///
  /// It refers back to the includable that made it until that one is destroyed; afterwards it
  /// is *detached*: `isValid()` is false, it generates no text and sets no arguments, but it can
  /// still be removed from programs by its define name.
  class TARVONIX_GL_EXPORT MultiAbstractInclude final : public AbstractInclude
  {
  public:
    /// Made by `MultiIncludable::createMultiInclude`; `include` is the includable's text side.
    MultiAbstractInclude(MultiIncludableBase const* includable, AbstractInclude const* include, std::string prefix);
    ~MultiAbstractInclude() override;

    /// Whether the includable still exists.
    bool isValid() const { return m_includable != nullptr; }
    /// The includable's text side; null once detached.
    AbstractInclude const* include() const { return m_include; }

    /// Lets the includable set its uniforms under this include's prefix; returns how many it set
    /// (0 when detached).
    int setIncludeArguments(Program& program) const;

    std::string guardName(std::string const& prefix) const override;
    Substitution includeCodeSubstitution() const override;
    IncludeList dependentIncludes() const override;
    std::optional<std::string> source() const override;
    std::optional<std::string> generateAt(std::string const& prefix, int depth) const override;

  private:
    friend class MultiIncludableBase;
    void detach();

    MultiIncludableBase const* m_includable = nullptr;
    AbstractInclude const* m_include = nullptr;
  };
} // namespace Tarvonix::GL
