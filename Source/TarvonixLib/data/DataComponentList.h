// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixLibExport.h"

#include "TarvonixLib/data/DataComponentBase.h"

#include <memory>
#include <typeinfo>
#include <vector>

namespace Tarvonix
{
  /// The components of one data object, in the order they were added. Copying the list clones every component.
  ///
  /// Typed look-ups compare the exact dynamic type: a component of a class derived from T is not a T here, so
  /// that a specialised component never stands in for the plain one that an algorithm writes and reads back.
  class TARVONIX_LIB_EXPORT DataComponentList
  {
  public:
    DataComponentList() = default;
    DataComponentList(DataComponentList const& other);
    DataComponentList& operator=(DataComponentList const& other);
    DataComponentList(DataComponentList&&) noexcept = default;
    DataComponentList& operator=(DataComponentList&&) noexcept = default;
    ~DataComponentList();

    /// Appends a component and returns it; a null component is ignored and gives null.
    DataComponentBase* add(std::unique_ptr<DataComponentBase> component);

    /// The first component of exactly type T, or null.
    template <typename T>
    T* get() const
    {
      for (auto const& c : m_components)
        if (typeid(*c) == typeid(T))
          return static_cast<T*>(c.get());
      return nullptr;
    }

    /// The first component of exactly type T, or a default-constructed one appended to the list. Repeated calls
    /// give the same component, so a second run of an algorithm overwrites what the first one wrote.
    template <typename T>
    T& getOrCreate()
    {
      if (T* existing = get<T>())
        return *existing;
      return static_cast<T&>(*add(std::make_unique<T>()));
    }

    /// Removes the first non-persistent component of exactly type T; returns whether one was removed.
    template <typename T>
    bool erase()
    {
      return eraseFirst(typeid(T));
    }

    /// Removes this very component, persistent or not; returns whether it was in the list.
    bool remove(DataComponentBase const* component);
    void clear() { m_components.clear(); }

    int size() const { return static_cast<int>(m_components.size()); }
    bool empty() const { return m_components.empty(); }
    DataComponentBase* at(int index) const;

  private:
    bool eraseFirst(std::type_info const& type);

    std::vector<std::unique_ptr<DataComponentBase>> m_components;
  };
} // namespace Tarvonix
