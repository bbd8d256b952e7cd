// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureRegistry.h"

#include "TarvonixCore/Log.h"

#include <limits>

namespace Tarvonix
{
  bool SimilarityMeasureRegistry::add(int mode, Device device, Entry entry)
  {
    auto const key = std::make_pair(mode, static_cast<int>(device));
    if (m_entries.contains(key))
    {
      Log::write(Log::Error, "",
                 "There is already a SimilarityMeasure registered for this combination of Mode and Device!");
      return false;
    }
    for (auto const& [other, existing] : m_entries)
    {
      if (other.first != mode && (existing.acronym == entry.acronym || existing.name == entry.name))
      {
        Log::write(Log::Error, "", "There is already a SimilarityMeasure registered with this name/acronym");
        return false;
      }
    }
    m_entries.emplace(key, std::move(entry));
    return true;
  }

  SimilarityMeasureRegistry::Entry const* SimilarityMeasureRegistry::find(int mode, Device device) const
  {
    auto const it = m_entries.find(std::make_pair(mode, static_cast<int>(device)));
    return it == m_entries.end() ? nullptr : &it->second;
  }

  std::vector<int> SimilarityMeasureRegistry::modes() const
  {
    std::vector<int> result;
    for (auto const& [key, entry] : m_entries)
    {
      if (result.empty() || result.back() != key.first)
        result.push_back(key.first);
    }
    return result;
  }

  std::vector<Device> SimilarityMeasureRegistry::devices(int mode) const
  {
    std::vector<Device> result;
    for (auto it = m_entries.lower_bound(std::make_pair(mode, std::numeric_limits<int>::min()));
         it != m_entries.end() && it->first.first == mode; ++it)
      result.push_back(static_cast<Device>(it->first.second));
    return result;
  }

  std::string SimilarityMeasureRegistry::name(int mode) const
  {
    auto const it = m_entries.lower_bound(std::make_pair(mode, std::numeric_limits<int>::min()));
    return it != m_entries.end() && it->first.first == mode ? it->second.name : std::string();
  }

  std::string SimilarityMeasureRegistry::acronym(int mode) const
  {
    auto const it = m_entries.lower_bound(std::make_pair(mode, std::numeric_limits<int>::min()));
    return it != m_entries.end() && it->first.first == mode ? it->second.acronym : std::string();
  }
} // namespace Tarvonix
