// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/PluginManager.h"
#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginAutoRegistrationGuard.h"
#include "TarvonixCore/PluginDescriptor.h"
#include "TarvonixCore/Resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <unistd.h>

using namespace Tarvonix;

namespace
{
  constexpr char const* TestPluginId = "Tarvonix.Test";

  /// Unloads whatever a test left loaded, so that every test starts without plugins.
  class PluginManagerTest : public ::testing::Test
  {
  protected:
    // A failed ASSERT in SetUp makes gtest skip the test body, so a test doesn't run on top of
    // plugins left by another.
    void SetUp() override { ASSERT_TRUE(manager().plugins().empty()); }
    void TearDown() override
    {
      // The manager is shared by the whole process and outlives the fixture. Unloading comes
      // before the level is restored, so lines logged by dying plugins are still judged by the
      // level the test chose.
      manager().unloadAll();
      Log::g_globalLevel = m_savedLevel;
    }

    static PluginManager& manager() { return PluginManager::get(); }
    /// Lets the test plugins report their destruction (a debug line) to a capture.
    void enableDebugLines() { Log::g_globalLevel = Log::Debug; }

  private:
    int m_savedLevel = Log::g_globalLevel;
  };

  /// Whether an error line names both the file and the defect.
  bool hasError(Log::CapturingSink const& sink, std::string_view file, std::string_view defect)
  {
    // One named result serves both begin() and end(). Calling records() for each could give
    // iterators into two different containers.
    auto const records = sink.records();
    return std::any_of(records.begin(), records.end(),
                       [&](Log::Record const& r)
                       {
                         // File and defect may stand anywhere in the message and in either order,
                         // so the wording around them can change without breaking the tests.
                         return r.level == Log::Error && r.category == "Core.Plugin" &&
                                r.message.find(file) != std::string::npos &&
                                r.message.find(defect) != std::string::npos;
                       });
  }

  /// Plugin linked into the test program; reports its init and destruction.
  class StaticPlugin final : public PluginBase
  {
  public:
    // Either callback may be empty, as both are checked before they are called. initResult is what
    // init() will return: 0 for success, any other value used here makes the manager refuse the
    // plugin.
    StaticPlugin(int initResult, std::function<void(PluginBase&)> onInit, std::function<void()> onDestroy)
      : m_initResult(initResult)
      , m_onInit(std::move(onInit))
      , m_onDestroy(std::move(onDestroy))
    {
    }
    // The callback runs while the members are still alive. Its event shows when the manager gives
    // up ownership, including for plugins it refused.
    ~StaticPlugin() override
    {
      if (m_onDestroy)
        m_onDestroy();
    }

    std::string author() const override { return "test"; }
    std::string description() const override { return "static"; }
    // The callback comes before the return, so a plugin whose init() fails still leaves an "init"
    // event.
    int init() override
    {
      if (m_onInit)
        m_onInit(*this);
      return m_initResult;
    }

  private:
    int m_initResult;
    std::function<void(PluginBase&)> m_onInit;
    std::function<void()> m_onDestroy;
  };
} // namespace

TEST_F(PluginManagerTest, LoadsAPluginLibraryAndFindsThePluginById)
{
  // The id is announced by a static object inside the library, so it must be unknown until the
  // library is opened.
  EXPECT_FALSE(PluginAutoRegistrationGuard::isAnnounced(TestPluginId));
  EXPECT_EQ(manager().pluginInstance(TestPluginId), nullptr);

  auto* plugin = manager().loadPlugin(TARVONIX_TEST_PLUGIN_PATH);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(manager().pluginInstance(TestPluginId), plugin);
  // The lookup compares the text of the id, so a std::string finds the same object as the literal.
  EXPECT_EQ(manager().pluginInstance(std::string(TestPluginId)), plugin);
  // One letter short of the real id: a prefix must not match.
  EXPECT_EQ(manager().pluginInstance("Tarvonix.Tes"), nullptr);
  EXPECT_EQ(manager().plugins(), std::vector<PluginBase*>{plugin});
  EXPECT_EQ(plugin->id(), TestPluginId);
  EXPECT_EQ(plugin->author(), "Tarvonix test suite");
  EXPECT_EQ(plugin->description(), "Plugin that exercises the plugin manager");

  // The library's static guard announced the id; init() registered the plugin's repository.
  auto const announced = PluginAutoRegistrationGuard::announcedIds();
  EXPECT_NE(std::find(announced.begin(), announced.end(), TestPluginId), announced.end());
  auto const hello = Resource::query("TarvonixTest/Hello.txt");
  // Reading the value of an empty optional is undefined, so the test stops here if the repository
  // wasn't registered.
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->toString(), "Hello from the test plugin");
}

TEST_F(PluginManagerTest, UnloadingDestroysThePluginBeforeItsLibraryIsClosed)
{
  ASSERT_NE(manager().loadPlugin(TARVONIX_TEST_PLUGIN_PATH), nullptr);

  // The plugin reports its destruction at Debug level, so the level has to be lowered before
  // unloadAll() runs. The capture is opened after loading and holds just the lines of the
  // unloading.
  enableDebugLines();
  Log::ScopedCapture capture;
  manager().unloadAll();
  EXPECT_TRUE(capture.sink().contains(Log::Debug, "Test.Plugin", "Tarvonix.Test destroyed while loaded"));
  // The id is withdrawn when the library's static guard is destroyed, which happens as the library
  // is closed. An id still announced means the library is still open.
  EXPECT_FALSE(PluginAutoRegistrationGuard::isAnnounced(TestPluginId)) << "the library was not closed";
  EXPECT_EQ(manager().pluginInstance(TestPluginId), nullptr);
  EXPECT_TRUE(manager().plugins().empty());
  EXPECT_FALSE(Resource::contains("TarvonixTest/Hello.txt")) << "the plugin's repository is still registered";

  // Loading again after unloading works: the library's static state is fresh.
  ASSERT_NE(manager().loadPlugin(TARVONIX_TEST_PLUGIN_PATH), nullptr);
  // The reloaded plugin is left in place, and TearDown unloads it.
  EXPECT_TRUE(PluginAutoRegistrationGuard::isAnnounced(TestPluginId));
}

TEST_F(PluginManagerTest, RefusesASecondPluginWithALoadedId)
{
  auto* first = manager().loadPlugin(TARVONIX_TEST_PLUGIN_PATH);
  ASSERT_NE(first, nullptr);

  // A copy of the library is a distinct library that brings its own guard and plugin object.
  auto const copyDirectory =
      std::filesystem::temp_directory_path() / ("TarvonixPluginTest-" + std::to_string(getpid()));
  // The process id in the folder name keeps test programs running at the same time apart.
  std::filesystem::create_directories(copyDirectory);
  auto const copy = copyDirectory / "libTarvonixTestPluginCopy.so";
  // Opening the same file twice gives the same library again, so a second file is needed to get a
  // second guard and plugin object. Overwriting copes with a copy left by an earlier run.
  std::filesystem::copy_file(TARVONIX_TEST_PLUGIN_PATH, copy, std::filesystem::copy_options::overwrite_existing);

  // The first path opens the library that is already loaded, the second a distinct one with the
  // same plugin id. Both must be refused with the same reason and leave the first plugin as the
  // sole entry.
  for (auto const& path : {std::filesystem::path(TARVONIX_TEST_PLUGIN_PATH), copy})
  {
    SCOPED_TRACE(path.string());
    Log::ScopedCapture capture;
    EXPECT_EQ(manager().loadPlugin(path), nullptr);
    EXPECT_TRUE(hasError(capture.sink(), path.string(), "a plugin with id Tarvonix.Test is already loaded"));
    EXPECT_EQ(manager().plugins(), std::vector<PluginBase*>{first});
    // Announcements are counted: closing the refused copy leaves the id of the loaded one announced.
    EXPECT_TRUE(PluginAutoRegistrationGuard::isAnnounced(TestPluginId));
  }
  // Asking the plugin for its description runs code of the first library, so that library must
  // still be open after both refusals.
  EXPECT_EQ(manager().pluginInstance(TestPluginId)->description(), "Plugin that exercises the plugin manager");
  std::filesystem::remove_all(copyDirectory);
}

TEST_F(PluginManagerTest, RefusesLibrariesThatAreNoUsablePluginWithAnErrorNamingFileAndDefect)
{
  // One library the manager must refuse: the path to load, a part of the expected error line, and
  // the id that must be gone again afterwards.
  struct Case
  {
    char const* path;
    char const* defect;
    char const* id; ///< announced by the library while it is open; empty if it has no guard
  };
  // The rows cover a file that can't be opened, two libraries without a descriptor, a wrong host
  // version, a missing factory function and a failing init(). "libm.so.6" is a bare name, which
  // the system loader looks up on its own search path. The two version numbers in the fourth row
  // differ in their major part, 3 against 4.
  Case const cases[] = {
      {"/nonexistent/libTarvonixMissing.so", "cannot load the library", ""},
      {TARVONIX_TEST_NOT_A_PLUGIN_PATH, "it is not a plugin library, it exports no tarvonixPluginDescriptor", ""},
      {"libm.so.6", "it is not a plugin library, it exports no tarvonixPluginDescriptor", ""},
      {TARVONIX_TEST_PLUGIN_OLD_HOST_PATH,
       "the plugin was built for host version 3.9.0, but this host is version 4.5.0", "Tarvonix.Test.OldHost"},
      {TARVONIX_TEST_PLUGIN_NO_FACTORY_PATH, "it exports no function tarvonixCreatePlugin", "Tarvonix.Test.NoFactory"},
      {TARVONIX_TEST_PLUGIN_FAILING_INIT_PATH, "init() failed with code 3", "Tarvonix.Test.FailingInit"},
  };
  for (auto const& c : cases)
  {
    SCOPED_TRACE(c.path);
    // A fresh capture for each row, so an error of an earlier row can't satisfy the check of this
    // one.
    Log::ScopedCapture capture;
    EXPECT_EQ(manager().loadPlugin(c.path), nullptr);
    EXPECT_TRUE(hasError(capture.sink(), c.path, c.defect));
    EXPECT_TRUE(manager().plugins().empty());
    // The rows with an empty id have no guard whose announcement could be checked.
    if (*c.id)
    {
      EXPECT_EQ(manager().pluginInstance(c.id), nullptr);
      EXPECT_FALSE(PluginAutoRegistrationGuard::isAnnounced(c.id)) << "the refused library was not closed";
    }
  }
}

TEST_F(PluginManagerTest, APluginRefusedAfterCreationIsDestroyedWhileItsLibraryIsLoaded)
{
  // The plugin is created and destroyed inside loadPlugin(), so the debug level and the capture
  // must be in place before the call.
  enableDebugLines();
  Log::ScopedCapture capture;
  EXPECT_EQ(manager().loadPlugin(TARVONIX_TEST_PLUGIN_FAILING_INIT_PATH), nullptr);
  // The line comes from the plugin's own destructor, code that lives in the library. Closing the
  // library before destroying the object would leave that code unmapped.
  EXPECT_TRUE(capture.sink().contains(Log::Debug, "Test.Plugin", "Tarvonix.Test.FailingInit destroyed while loaded"));
}

TEST_F(PluginManagerTest, StaticPluginsAreInitialisedAndUnloadedInReverseOrder)
{
  std::vector<std::string> events;
  // Builds a plugin that writes its init and destruction into events. The name is copied into both
  // callbacks, which outlive this call. " visible" is added if the manager finds the plugin by its
  // id at that moment; the expected list has no such entry, so a plugin can't be found during its
  // own init() or destruction.
  auto const makePlugin = [&](std::string name, int initResult)
  {
    return std::make_unique<StaticPlugin>(
        initResult,
        [&events, name](PluginBase& self)
        {
          // Plugin code runs unlocked: looking up plugins from init() must not deadlock.
          events.push_back("init " + name + (PluginManager::get().pluginInstance(self.id()) ? " visible" : ""));
        },
        [&events, name]
        { events.push_back("destroy " + name + (PluginManager::get().pluginInstance(name) ? " visible" : "")); });
  };

  auto* first = manager().registerStaticPlugin(makePlugin("Static.First", 0), "Static.First");
  // A library plugin between two static ones shows that both kinds share one list in loading
  // order.
  auto* loaded = manager().loadPlugin(TARVONIX_TEST_PLUGIN_PATH);
  auto* second = manager().registerStaticPlugin(makePlugin("Static.Second", 0), "Static.Second");
  ASSERT_TRUE(first && loaded && second);
  EXPECT_EQ(first->id(), "Static.First");
  EXPECT_EQ(manager().plugins(), (std::vector<PluginBase*>{first, loaded, second}));

  {
    Log::ScopedCapture capture;
    // init() runs and returns 5, so this plugin leaves an "init" and a "destroy" event.
    EXPECT_EQ(manager().registerStaticPlugin(makePlugin("Static.Failing", 5), "Static.Failing"), nullptr);
    EXPECT_TRUE(hasError(capture.sink(), "Static.Failing", "init() failed with code 5"));
    // The id is held by the library plugin loaded above. The refused object is destroyed without a
    // call of init(), so it leaves just a "destroy" event.
    EXPECT_EQ(manager().registerStaticPlugin(makePlugin("Static.Duplicate", 0), TestPluginId), nullptr);
    EXPECT_TRUE(hasError(capture.sink(), TestPluginId, "already loaded"));
    // There is no object here, so this refusal shows up as an error line but not in events.
    EXPECT_EQ(manager().registerStaticPlugin(nullptr, "Static.Null"), nullptr);
    EXPECT_EQ(manager().registerStaticPlugin(makePlugin("Static.Unnamed", 0), ""), nullptr);
    auto const records = capture.sink().records();
    // The four are the failed init(), the duplicate id, the null plugin and the empty id.
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](auto const& r) { return r.level == Log::Error; }), 4)
        << "every refusal is reported";
  }

  // Called here rather than left to TearDown, so that the destruction events can be compared. The
  // callbacks also write into the local events, which ends with the test body.
  manager().unloadAll();
  // The refused plugins are destroyed at once, before the unloading. Then Second goes before
  // First. The library plugin between them has no access to events and so leaves no entry.
  std::vector<std::string> const expected = {
      "init Static.First",        "init Static.Second",     "init Static.Failing",   "destroy Static.Failing",
      "destroy Static.Duplicate", "destroy Static.Unnamed", "destroy Static.Second", "destroy Static.First",
  };
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(manager().plugins().empty());
}

// The major number decides: 4, 4.9.1 and this host's own version are accepted, 5.0.0 is not.
// 44.5.0 is refused too, so the number is compared as a whole and not by its first digit.
TEST(PluginDescriptorTest, AcceptsOnlyMarkedDescriptorsForThisHostsMajorVersion)
{
  struct Case
  {
    std::string_view text;
    char const* defect; ///< empty when the descriptor is accepted
  };
  // The marker must stand at the very start, so a leading blank or a marker further back is
  // refused. After it come key=value fields split by '|', where an unknown key such as "future" is
  // passed over, but a field without '=' spoils the descriptor even if its host version fits.
  Case const cases[] = {
      {TARVONIX_PLUGIN_DESCRIPTOR, ""},
      {"__TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=4", ""},
      {"__TARVONIX_PLUGIN_V2_MAGIC_STRING__|pluginversion=2.1|hostversion=4.9.1|future=yes", ""},
      {"", "does not start with the marker"},
      {"hostversion=4.5.0|__TARVONIX_PLUGIN_V2_MAGIC_STRING__", "does not start with the marker"},
      {"__TARVONIX_PLUGIN_V1_MAGIC_STRING__|hostversion=4.5.0", "does not start with the marker"},
      {" __TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0", "does not start with the marker"},
      {"__TARVONIX_PLUGIN_V2_MAGIC_STRING__", "has no hostversion field"},
      {"__TARVONIX_PLUGIN_V2_MAGIC_STRING__|buildflags=|pluginversion=", "has no hostversion field"},
      {"__TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=5.0.0", "built for host version 5.0.0"},
      {"__TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=44.5.0", "built for host version 44.5.0"},
      {"__TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=", "'' is not a version number"},
      {"__TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=v4.5", "'v4.5' is not a version number"},
      {"__TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=4x.5", "'4x.5' is not a version number"},
      {"__TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|debug", "'debug' is not of the form key=value"},
  };
  for (auto const& c : cases)
  {
    SCOPED_TRACE(c.text);
    std::string defect;
    auto const descriptor = PluginDescriptor::parse(c.text, defect);
    // An empty defect marks an accepted row, so a descriptor must come back exactly for those
    // rows.
    EXPECT_EQ(descriptor.has_value(), *c.defect == '\0');
    // Searching for an empty text succeeds at position 0, so this check bears on the refused rows.
    EXPECT_NE(defect.find(c.defect), std::string::npos) << defect;
  }

  std::string defect;
  EXPECT_EQ(PluginDescriptor::parse(TARVONIX_PLUGIN_DESCRIPTOR, defect)->hostVersion, PluginDescriptor::HostVersion)
      << "the descriptor macro for plugins names this host's version";
  // The fields are found by their key, not their position: here buildflags stands before
  // pluginversion, and in a row above pluginversion came before hostversion.
  auto const descriptor = PluginDescriptor::parse(
      "__TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=4.2|buildflags=gpu|pluginversion=1.3", defect);
  ASSERT_TRUE(descriptor.has_value());
  // The version is kept as written, not filled up to three numbers.
  EXPECT_EQ(descriptor->hostVersion, "4.2");
  EXPECT_EQ(descriptor->buildFlags, "gpu");
  EXPECT_EQ(descriptor->pluginVersion, "1.3");
}
