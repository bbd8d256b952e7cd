// SPDX-License-Identifier: Apache-2.0
#include "Reg/measures/SimilarityMeasureRegistry.h"

#include "TarvonixCore/Log.h"

#include <algorithm>
#include <limits>

namespace Tarvonix
{
  // Keeps the measures in a map sorted by mode, then device, and answers lookups only with entries
  // that are available on this machine. A read goes through Slot::isAvailable, which may run the
  // entry's callback the first time and reuses the stored answer afterwards. The sorted order lets
  // the walks over one mode start at its lower bound and stop at the first key of another mode.
  bool SimilarityMeasureRegistry::Slot::isAvailable() const
  {
    // Without a callback the initial true stands. If the callback throws, call_once leaves the
    // flag unset, so the next read asks again.
    if (entry.available)
      std::call_once(decided, [this] { available = entry.available(); });
    return available;
  }

  bool SimilarityMeasureRegistry::add(int mode, Device device, Entry entry)
  {
    auto const key = std::make_pair(mode, static_cast<int>(device));
    // Availability is asked only where it decides a conflict, so that filling the registry asks nothing.
    auto const taken = m_entries.find(key);
    if (taken != m_entries.end() && taken->second.isAvailable())
    {
      Log::write(Log::Error, "",
                 "There is already a SimilarityMeasure registered for this combination of Mode and Device!");
      return false;
    }
    for (auto const& [other, existing] : m_entries)
    {
      // Devices of the same mode may share a name, so only other modes clash. isAvailable comes
      // last so that the callback runs only on a real clash.
      if (other.first != mode &&
          (existing.entry.acronym == entry.acronym || existing.entry.name == entry.name) && existing.isAvailable())
      {
        Log::write(Log::Error, "", "There is already a SimilarityMeasure registered with this name/acronym");
        return false;
      }
    }
    // An occupant still here is unavailable, so no lookup has handed out a pointer to it. It must
    // be erased first, because try_emplace leaves an existing key untouched.
    if (taken != m_entries.end())
      m_entries.erase(taken);
    m_entries.try_emplace(key, std::move(entry));
    return true;
  }

  SimilarityMeasureRegistry::Entry const* SimilarityMeasureRegistry::find(int mode, Device device) const
  {
    auto const it = m_entries.find(std::make_pair(mode, static_cast<int>(device)));
    return it == m_entries.end() || !it->second.isAvailable() ? nullptr : &it->second.entry;
  }

  SimilarityMeasureRegistry::Entry const* SimilarityMeasureRegistry::firstOf(int mode) const
  {
    // The smallest int sorts before every device value, so for mode 9 the walk starts at (9, 0) if
    // present, else at (9, 1). An unregistered mode lands on a later key or the end and stops at
    // once.
    for (auto it = m_entries.lower_bound(std::make_pair(mode, std::numeric_limits<int>::min()));
         it != m_entries.end() && it->first.first == mode; ++it)
      if (it->second.isAvailable())
        return &it->second.entry;
    return nullptr;
  }

  std::vector<int> SimilarityMeasureRegistry::modes() const
  {
    std::vector<int> result;
    for (auto const& [key, slot] : m_entries)
    {
      // Equal modes are neighbours in the map, so comparing with the last result is enough to drop
      // duplicates: keys (2, 0), (2, 1), (9, 0) give 2, 9.
      if ((result.empty() || result.back() != key.first) && firstOf(key.first))
        result.push_back(key.first);
    }
    return result;
  }

  std::vector<Device> SimilarityMeasureRegistry::devices(int mode) const
  {
    std::vector<Device> result;
    for (auto it = m_entries.lower_bound(std::make_pair(mode, std::numeric_limits<int>::min()));
         it != m_entries.end() && it->first.first == mode; ++it)
      if (it->second.isAvailable())
        result.push_back(static_cast<Device>(it->first.second));
    return result;
  }

  std::string SimilarityMeasureRegistry::name(int mode) const
  {
    Entry const* const first = firstOf(mode);
    return first ? first->name : std::string();
  }

  std::string SimilarityMeasureRegistry::acronym(int mode) const
  {
    Entry const* const first = firstOf(mode);
    return first ? first->acronym : std::string();
  }

  std::size_t SimilarityMeasureRegistry::size() const
  {
    // Counting asks every entry whose availability is still undecided, so it can incur the costs
    // that add avoids.
    return static_cast<std::size_t>(
        std::count_if(m_entries.begin(), m_entries.end(), [](auto const& item) { return item.second.isAvailable(); }));
  }
} // namespace Tarvonix
