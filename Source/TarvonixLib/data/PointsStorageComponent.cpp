// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/PointsStorageComponent.h"

#include <algorithm>

namespace Tarvonix
{
  std::vector<std::string> PointsStorageComponent::names() const
  {
    std::vector<std::string> result;
    result.reserve(m_lists.size());
    for (auto const& [name, list] : m_lists)
      result.push_back(name);
    return result;
  }

  bool PointsStorageComponent::has(std::string const& name) const
  {
    return points(name) != nullptr;
  }

  PointsStorageComponent::Points const* PointsStorageComponent::points(std::string const& name) const
  {
    for (auto const& [n, list] : m_lists)
      if (n == name)
        return &list;
    return nullptr;
  }

  PointsStorageComponent::Points& PointsStorageComponent::getOrCreate(std::string const& name)
  {
    for (auto& [n, list] : m_lists)
      if (n == name)
        return list;
    m_lists.emplace_back(name, Points{});
    return m_lists.back().second;
  }

  void PointsStorageComponent::setPoints(std::string const& name, Points points)
  {
    getOrCreate(name) = std::move(points);
  }

  bool PointsStorageComponent::remove(std::string const& name)
  {
    auto const it =
        std::find_if(m_lists.begin(), m_lists.end(), [&](auto const& entry) { return entry.first == name; });
    if (it == m_lists.end())
      return false;
    m_lists.erase(it);
    return true;
  }
} // namespace Tarvonix
