// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include <memory>
#include <string>

namespace Tarvonix
{
  class Properties;

  /// Base of the extra information a data object carries (its sources, label names, gating phases, ...).
  /// Components are copied with their data object, so each must be able to clone itself.
  class TARVONIX_LIB_EXPORT DataComponentBase
  {
  public:
    virtual ~DataComponentBase();

    /// A copy of the same dynamic type.
    virtual std::unique_ptr<DataComponentBase> clone() const = 0;
    /// Persistent components describe the data itself and survive `DataComponentList::erase`.
    virtual bool isPersistent() const { return false; }

    /// Components that describe themselves as a parameter tree are kept in data files: they answer a non-empty id
    /// (the name under which `DataComponentFactory` creates them), write their state with `configuration` and read
    /// it back with `configure`. The others answer an empty id and stay in memory only.
    virtual std::string id() const { return {}; }
    virtual void configuration(Properties& /*properties*/) const {}
    virtual void configure(Properties const& /*properties*/) {}

  protected:
    DataComponentBase() = default;
    DataComponentBase(DataComponentBase const&) = default;
    DataComponentBase& operator=(DataComponentBase const&) = default;
  };

  /// Implements `clone` for a component class by its copy constructor:
  ///   class MyComponent : public DataComponent<MyComponent> { ... };
  /// A class derived from a component must override `clone` again, or its copies lose the derived part.
  template <typename Derived>
  class TARVONIX_LIB_EXPORT DataComponent : public DataComponentBase
  {
  public:
    std::unique_ptr<DataComponentBase> clone() const override
    {
      return std::make_unique<Derived>(static_cast<Derived const&>(*this));
    }
  };
} // namespace Tarvonix
