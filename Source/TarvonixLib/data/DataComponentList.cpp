// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/DataComponentList.h"

#include <algorithm>

namespace Tarvonix
{
  // Owns the components of a data object in insertion order. Copies are deep, made through clone,
  // and the pointers that add and at hand out stay owned by the list. Removal by type goes through
  // eraseFirst and spares persistent components, while remove takes a component by its address.
  DataComponentList::DataComponentList(DataComponentList const& other)
  {
    m_components.reserve(other.m_components.size());
    for (auto const& c : other.m_components)
      m_components.push_back(c->clone());
  }

  DataComponentList& DataComponentList::operator=(DataComponentList const& other)
  {
    if (this != &other)
    {
      // Cloning into a local first leaves the old components in place if a clone throws.
      DataComponentList copy(other);
      m_components = std::move(copy.m_components);
    }
    return *this;
  }

  DataComponentList::~DataComponentList() = default;

  DataComponentBase* DataComponentList::add(std::unique_ptr<DataComponentBase> component)
  {
    if (!component)
      return nullptr;
    m_components.push_back(std::move(component));
    // The component lives on the heap, so this pointer stays valid when the vector grows.
    return m_components.back().get();
  }

  bool DataComponentList::remove(DataComponentBase const* component)
  {
    auto const it = std::find_if(m_components.begin(), m_components.end(),
                                 [component](auto const& c) { return c.get() == component; });
    if (it == m_components.end())
      return false;
    m_components.erase(it);
    return true;
  }

  DataComponentBase* DataComponentList::at(int index) const
  {
    if (index < 0 || index >= size())
      return nullptr;
    return m_components[static_cast<std::size_t>(index)].get();
  }

  bool DataComponentList::eraseFirst(std::type_info const& type)
  {
    // A persistent match is passed over, not a stop: with a persistent T before a plain T, the
    // second is erased.
    auto const it = std::find_if(m_components.begin(), m_components.end(),
                                 [&type](auto const& c) { return typeid(*c) == type && !c->isPersistent(); });
    if (it == m_components.end())
      return false;
    m_components.erase(it);
    return true;
  }
} // namespace Tarvonix
