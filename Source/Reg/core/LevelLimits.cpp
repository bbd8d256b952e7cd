// SPDX-License-Identifier: Apache-2.0
#include "Reg/core/LevelLimits.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace Tarvonix
{
  void LevelLimits::record(int level, std::string limit)
  {
    // Erasing on empty text keeps every stored text non-empty, so a level that stopped at its
    // limit and later converges drops out of the description.
    if (limit.empty())
      m_limits.erase(level);
    else
      m_limits[level] = std::move(limit);
  }

  std::string LevelLimits::describe(int levels) const
  {
    if (levels <= 1)
    {
      auto const finest = m_limits.find(1);
      return finest == m_limits.end() ? std::string() : finest->second;
    }
    // The levels that stopped alike are named together, in the order of their first level.
    std::vector<std::pair<std::string, std::vector<int>>> groups;
    // The map runs in ascending level order, so each group's numbers are already sorted and its
    // front is its lowest level.
    for (auto const& [level, limit] : m_limits)
    {
      if (level < 1 || level > levels)
        continue;
      // A linear search by text keeps groups in order of first appearance; a map keyed by text
      // would sort them alphabetically.
      auto group = groups.begin();
      while (group != groups.end() && group->first != limit)
        ++group;
      if (group == groups.end())
        groups.push_back({limit, {level}});
      else
        group->second.push_back(level);
    }
    std::string text;
    for (auto const& [limit, numbers] : groups)
    {
      std::string names = std::to_string(numbers.front());
      // Levels 1, 2 and 4 become "1, 2 and 4".
      for (std::size_t i = 1; i < numbers.size(); ++i)
        names += (i + 1 == numbers.size() ? " and " : ", ") + std::to_string(numbers[i]);
      text += fmt::format("{}level{} {} of {} {}", text.empty() ? "" : "; ", numbers.size() == 1 ? "" : "s", names,
                          levels, limit);
    }
    // The suffix is added once, after all groups.
    return text.empty() ? text : text + " (a limit per level)";
  }
} // namespace Tarvonix
