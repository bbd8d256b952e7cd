// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/data/PointsStorageComponent.h"

#include "TarvonixCore/Properties.h"

#include <algorithm>

namespace Tarvonix
{
  // Keeps named point lists in a vector of pairs and searches it linearly, which preserves
  // creation order; getOrCreate appends only after a failed search, so names stay unique. Saving
  // and loading mirror each other: configuration writes one block per list through
  // getConfiguration, and configure clears the lists and feeds each block to configureList.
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
    // The returned pointer refers into m_lists, so creating or removing a list can invalidate it.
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
    // Growing the vector may relocate the other lists, so references from earlier calls must not
    // be kept across this one.
    m_lists.emplace_back(name, Points{});
    return m_lists.back().second;
  }

  void PointsStorageComponent::setPoints(std::string const& name, Points points)
  {
    getOrCreate(name) = std::move(points);
  }

  void PointsStorageComponent::configuration(Properties& tree) const
  {
    for (auto const& [name, list] : m_lists)
      tree.addSubProperties(name, getConfiguration(name));
  }

  void PointsStorageComponent::configure(Properties const& tree)
  {
    m_lists.clear();
    for (Properties const* block : tree.subProperties())
      configureList(block->name(), *block);
  }

  Properties PointsStorageComponent::getConfiguration(std::string const& name) const
  {
    Properties block(name);
    // A missing list yields the same block without points as an empty list does.
    if (Points const* list = points(name))
      for (Eigen::Vector3d const& point : *list)
        block.addSubProperties("Point")->setParam("position", point);
    return block;
  }

  void PointsStorageComponent::configureList(std::string const& name, Properties const& block)
  {
    Points list;
    for (Properties const* point : block.subPropertiesAll("Point"))
    {
      // Uninitialised until param fills it, so it is used only when the read succeeds.
      Eigen::Vector3d position;
      if (point->param("position", position))
        list.push_back(position);
    }
    // Replaces the whole list; when two blocks share a name, the later one wins but keeps the
    // earlier one's place.
    setPoints(name, std::move(list));
  }

  std::shared_ptr<PointsOnImage> PointsStorageComponent::pointsOnImage(SharedImageSet* image,
                                                                       std::string const& name) const
  {
    Points const* list = points(name);
    // The points are copied, so edits to the returned object do not reach the stored list.
    return list ? std::make_shared<PointsOnImage>(image, *list) : nullptr;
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
