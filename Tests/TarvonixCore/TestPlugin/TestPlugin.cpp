// SPDX-License-Identifier: Apache-2.0
// Plugin library loaded by PluginManagerTest. Built once as a working plugin and once per defect
// the host must refuse; each build has its own id so that the announcements can be told apart.
#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginAutoRegistrationGuard.h"
#include "TarvonixCore/PluginBase.h"
#include "TarvonixCore/Resource.h"

#include <memory>
#include <string>

namespace
{
#if defined(TARVONIX_TEST_PLUGIN_OLD_HOST)
  constexpr char const* Id = "Tarvonix.Test.OldHost";
  constexpr char const* Descriptor = "__TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=3.9.0|buildflags=|pluginversion=";
#elif defined(TARVONIX_TEST_PLUGIN_NO_FACTORY)
  constexpr char const* Id = "Tarvonix.Test.NoFactory";
  constexpr char const* Descriptor = TARVONIX_PLUGIN_DESCRIPTOR;
#elif defined(TARVONIX_TEST_PLUGIN_FAILING_INIT)
  constexpr char const* Id = "Tarvonix.Test.FailingInit";
  constexpr char const* Descriptor = TARVONIX_PLUGIN_DESCRIPTOR;
#else
  constexpr char const* Id = "Tarvonix.Test";
  constexpr char const* Descriptor = TARVONIX_PLUGIN_DESCRIPTOR;
#endif

  class TestPlugin final : public Tarvonix::PluginBase
  {
  public:
    static char const* id() { return Id; }

    ~TestPlugin() override
    {
      // Tells the test whether the host destroyed us while our library was still loaded: the
      // library's guard is withdrawn only when the library is unloaded.
      if (!Tarvonix::Log::isEnabled(Tarvonix::Log::Debug, "Test.Plugin"))
        return;
      bool const loaded = Tarvonix::PluginAutoRegistrationGuard::isAnnounced(Id);
      Tarvonix::Log::log(Tarvonix::Log::Debug, "Test.Plugin",
                         std::string(Id) + (loaded ? " destroyed while loaded" : " destroyed after unloading"));
    }

    std::string author() const override { return "Tarvonix test suite"; }
    std::string description() const override { return "Plugin that exercises the plugin manager"; }

    int init() override
    {
#if defined(TARVONIX_TEST_PLUGIN_FAILING_INIT)
      return 3;
#else
      m_repository = std::make_unique<Tarvonix::Resource::MemoryRepository>("TarvonixTest",
                                                                            Tarvonix::Resource::MemoryRepository::Texts{
                                                                                { "Hello.txt",
                                                                                  "Hello from the test plugin" }});
      Tarvonix::Resource::addRepository(m_repository.get());
      return 0;
#endif
    }

  private:
    std::unique_ptr<Tarvonix::Resource::MemoryRepository> m_repository;
  };

  Tarvonix::PluginAutoRegistrationGuard s_guard(&TestPlugin::id);
} // namespace

TARVONIX_PLUGIN_EXPORT char const* const tarvonixPluginDescriptor = Descriptor;

TARVONIX_PLUGIN_EXPORT char const* tarvonixPluginId()
{
  return TestPlugin::id();
}

#if !defined(TARVONIX_TEST_PLUGIN_NO_FACTORY)
TARVONIX_PLUGIN_EXPORT Tarvonix::PluginBase* tarvonixCreatePlugin()
{
  return new TestPlugin;
}
#endif
