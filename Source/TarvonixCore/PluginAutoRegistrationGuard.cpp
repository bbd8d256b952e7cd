// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/PluginAutoRegistrationGuard.h"

#include <functional>
#include <map>
#include <mutex>

namespace Tarvonix
{
  namespace
  {
    struct Announcements
    {
      std::mutex mutex;
      std::map<std::string, int, std::less<>> counts;
    };

    Announcements& announcements()
    {
      // Never destroyed: guards live in plugin libraries whose static objects may be torn down
      // after ours at process exit.
      static Announcements& instance = *new Announcements;
      return instance;
    }
  } // namespace

  PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(IdFunction idFunction)
  {
    char const* id = idFunction ? idFunction() : nullptr;
    if (!id || *id == '\0')
      return;
    // A copy: the text lives in the plugin library, which may be unmapped before we look again.
    m_id = id;
    auto& a = announcements();
    std::lock_guard lock(a.mutex);
    ++a.counts[m_id];
  }

  PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard()
  {
    if (m_id.empty())
      return;
    auto& a = announcements();
    std::lock_guard lock(a.mutex);
    auto const it = a.counts.find(m_id);
    if (it != a.counts.end() && --it->second == 0)
      a.counts.erase(it);
  }

  std::vector<std::string> PluginAutoRegistrationGuard::announcedIds()
  {
    auto& a = announcements();
    std::lock_guard lock(a.mutex);
    std::vector<std::string> ids;
    ids.reserve(a.counts.size());
    for (auto const& entry : a.counts)
      ids.push_back(entry.first);
    return ids;
  }

  bool PluginAutoRegistrationGuard::isAnnounced(std::string_view id)
  {
    auto& a = announcements();
    std::lock_guard lock(a.mutex);
    return a.counts.find(id) != a.counts.end();
  }
} // namespace Tarvonix
