// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/MultiAbstractInclude.h"

#include "TarvonixGL/MultiIncludable.h"

#include <algorithm>

namespace Tarvonix::GL
{
  // Gives an includable's text one object per prefix and cuts the link when the includable dies.
  // `createMultiIncludeOf` makes an include that points back to its maker and forwards text and
  // uniform requests to it. The maker keeps only weak pointers, so holders of the returned shared
  // pointer decide how long the include lives. The maker's destructor detaches survivors, whose
  // forwards then return empty results. Both back pointers are set or both are null.
  MultiAbstractInclude::MultiAbstractInclude(MultiIncludableBase const* includable, AbstractInclude const* include,
                                             std::string prefix)
    : AbstractInclude(include ? include->includeName() : std::string(), MultiIncludableBase::multiIncludeDefine(prefix),
                      prefix)
    , m_includable(include ? includable : nullptr)
    , m_include(includable ? include : nullptr)
  {
  }

  MultiAbstractInclude::~MultiAbstractInclude() = default;

  void MultiAbstractInclude::detach()
  {
    m_includable = nullptr;
    m_include = nullptr;
  }

  int MultiAbstractInclude::setIncludeArguments(Program& program) const
  {
    // Passes this include's own prefix, so one includable can set uniforms separately for each of
    // its appearances.
    return m_includable ? m_includable->setIncludeArguments(program, prefix()) : 0;
  }

  std::string MultiAbstractInclude::guardName(std::string const& prefix) const
  {
    return MultiIncludableBase::multiIncludeDefine(prefix);
  }

  AbstractInclude::Substitution MultiAbstractInclude::includeCodeSubstitution() const
  {
    return m_include ? m_include->includeCodeSubstitution() : Substitution();
  }

  AbstractInclude::IncludeList MultiAbstractInclude::dependentIncludes() const
  {
    return m_include ? m_include->dependentIncludes() : IncludeList();
  }

  std::optional<std::string> MultiAbstractInclude::source() const
  {
    return m_include ? m_include->source() : std::nullopt;
  }

  std::optional<std::string> MultiAbstractInclude::generateAt(std::string const& prefix, int depth) const
  {
    return m_include ? m_include->generateAt(prefix, depth) : std::nullopt;
  }

  std::string MultiIncludableBase::multiIncludeDefine(std::string const& prefix)
  {
    return "INCLUDE_" + prefix;
  }

  MultiIncludableBase::MultiIncludableBase(std::string name)
    : m_name(std::move(name))
  {
  }

  // `m_includes` starts empty because the existing includes point to `other`; sharing them would
  // let this copy's destructor detach them.
  MultiIncludableBase::MultiIncludableBase(MultiIncludableBase const& other)
    : m_name(other.m_name)
  {
  }

  MultiIncludableBase& MultiIncludableBase::operator=(MultiIncludableBase const& other)
  {
    // `m_includes` stays as it is: its entries still point to this object, which must detach them.
    m_name = other.m_name;
    return *this;
  }

  MultiIncludableBase::~MultiIncludableBase()
  {
    for (auto const& weak : m_includes)
    {
      // Locking keeps the include alive during `detach`; expired entries give null and are
      // skipped.
      if (auto include = weak.lock())
        include->detach();
    }
  }

  std::size_t MultiIncludableBase::liveMultiIncludes() const
  {
    return static_cast<std::size_t>(
        std::count_if(m_includes.begin(), m_includes.end(), [](auto const& weak) { return !weak.expired(); }));
  }

  std::shared_ptr<MultiAbstractInclude> MultiIncludableBase::createMultiIncludeOf(AbstractInclude const& include,
                                                                                  std::string const& prefix)
  {
    // Drops dead entries first, so repeated creation does not grow the list without bound.
    std::erase_if(m_includes, [](auto const& weak) { return weak.expired(); });
    auto created = std::make_shared<MultiAbstractInclude>(this, &include, prefix);
    m_includes.push_back(created);
    return created;
  }
} // namespace Tarvonix::GL
