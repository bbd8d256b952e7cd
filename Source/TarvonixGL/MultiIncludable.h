// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixGL/AbstractInclude.h"
#include "TarvonixGL/MultiAbstractInclude.h"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Tarvonix::GL
{
  class Program;

  /// The part of an includable that hands out `MultiAbstractInclude`s and detaches them when it
  /// is destroyed. Use it through `MultiIncludable<T>`.
  class TARVONIX_GL_EXPORT MultiIncludableBase
  {
  public:
    /// The guard macro of a multi include with this prefix: "INCLUDE_" + prefix.
    static std::string multiIncludeDefine(std::string const& prefix);

    /// Sets the uniforms of the text emitted under `prefix`; returns how many it set.
    virtual int setIncludeArguments(Program& program, std::string const& prefix) const = 0;

    /// Name given at construction, for messages.
    std::string const& multiIncludeName() const { return m_name; }
    /// Number of multi includes made by this object that are still alive.
    std::size_t liveMultiIncludes() const;

  protected:
    explicit MultiIncludableBase(std::string name = {});
    /// A copy makes its own includes: the list of the original is not copied.
    MultiIncludableBase(MultiIncludableBase const& other);
    MultiIncludableBase& operator=(MultiIncludableBase const& other);
    /// Detaches every multi include still alive.
    virtual ~MultiIncludableBase();

    std::shared_ptr<MultiAbstractInclude> createMultiIncludeOf(AbstractInclude const& include,
                                                               std::string const& prefix);

  private:
    std::string m_name;
    std::vector<std::weak_ptr<MultiAbstractInclude>> m_includes;
  };

  /// Mix-in for an include class T (derived from `AbstractInclude` and `MultiIncludable<T>`)
  /// whose text several programs, or one program several times, take in under different
  /// prefixes, e.g. the masks of a fixed and a moving image as "mask1" and "mask2".
  /// Not thread-safe; use it on the GL thread.
  template <typename T>
  class MultiIncludable : public MultiIncludableBase
  {
  public:
    /// A new include of this object's text under `prefix`, remembered (weakly) so that it can
    /// be detached when this object dies.
    std::shared_ptr<MultiAbstractInclude> createMultiInclude(std::string const& prefix)
    {
      static_assert(std::is_base_of_v<AbstractInclude, T>, "T must derive from AbstractInclude");
      return createMultiIncludeOf(static_cast<T const&>(*this), prefix);
    }

  protected:
    using MultiIncludableBase::MultiIncludableBase;
  };
} // namespace Tarvonix::GL
