// SPDX-License-Identifier: Apache-2.0
// Loads the built plugin library as the host does and checks what it hands over.
#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginBase.h"
#include "TarvonixCore/PluginDescriptor.h"
#include "TarvonixCore/PluginManager.h"
#include "TarvonixCore/Resource.h"
#include "TarvonixLib/algorithms/FactoryRegistry.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

using namespace Tarvonix;

namespace RegPluginTestFile
{
  namespace
  {
    /// The plugin library, opened for the lifetime of the object.
    class PluginLibrary
    {
    public:
      // RTLD_NOW resolves the library's undefined functions while loading, so an unresolved one
      // fails here and not at a later call. RTLD_LOCAL keeps its symbols out of the lookup for
      // other libraries. A failed load leaves the handle null, which isOpen() reports.
      PluginLibrary()
        : m_handle(dlopen(TARVONIX_REG_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL))
      {
      }
      ~PluginLibrary()
      {
        // A failed dlopen leaves no handle, and dlclose must not be given a null one.
        if (m_handle)
          dlclose(m_handle);
      }
      // A copy would close the same handle a second time.
      PluginLibrary(PluginLibrary const&) = delete;
      PluginLibrary& operator=(PluginLibrary const&) = delete;

      bool isOpen() const { return m_handle != nullptr; }
      void* symbol(char const* name) const { return dlsym(m_handle, name); }

      template <typename Function>
      Function function(char const* name) const
      {
        // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
        return reinterpret_cast<Function>(symbol(name));
      }

      /// A new plugin object from the library's creation function; destroy it before the library closes.
      std::unique_ptr<PluginBase> createPlugin() const
      {
        // A missing symbol comes back as a null function pointer, so the caller gets a null plugin
        // to assert on instead of a call through null.
        auto const create = function<CreatePluginFunction>(CreatePluginSymbol);
        return std::unique_ptr<PluginBase>(create ? create() : nullptr);
      }

    private:
      void* m_handle = nullptr;
    };

    long countOf(std::vector<std::string> const& names, std::string const& name)
    {
      return std::count(names.begin(), names.end(), name);
    }

    // A count rather than a yes or no, so that a repository registered twice shows up as 2.
    long registeredRepositories()
    {
      return countOf(Resource::repositories(), "TarvonixReg");
    }

    long regFactories()
    {
      auto const factories = FactoryRegistry::get().algorithmFactories();
      return std::count_if(factories.begin(), factories.end(),
                           [](AlgorithmFactory const* factory) { return factory->name() == "Reg"; });
    }

    // Keeps a failed lookup (nullopt) apart from a resource that exists but is empty, which would
    // be an empty string.
    std::optional<std::string> lookedUp(std::string_view name)
    {
      auto const bytes = Resource::query(name);
      return bytes ? std::optional(bytes->toString()) : std::nullopt;
    }

    // Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string.
    std::string sourceFile(std::string const& name)
    {
      std::ifstream file(std::string(TARVONIX_REG_RESOURCE_DIR) + "/" + name, std::ios::binary);
      return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    struct RegPluginTest : ::testing::Test
    {
      void SetUp() override
      {
        // The registries are shared by the whole process, so the exact counts in the tests hold
        // only if each test starts from zero. A failed assertion here skips the test body.
        ASSERT_TRUE(library.isOpen()) << dlerror();
        ASSERT_EQ(registeredRepositories(), 0);
        ASSERT_EQ(regFactories(), 0);
      }
      // Also when a test stopped half-way, so that the next one starts without the plugin.
      void TearDown() override { PluginManager::get().unloadAll(); }

      // As a fixture member it outlives the locals of the test body and TearDown(), so plugin
      // objects are destroyed while their code is still mapped.
      PluginLibrary library;
    };
  } // namespace

  TEST_F(RegPluginTest, ExportsItsDescriptorIdAndCreationFunction)
  {
    // dlsym returns the address of the exported variable, and that variable is itself a pointer to
    // the text. Hence the extra level of indirection and the dereference below.
    auto const* descriptor = static_cast<char const* const*>(library.symbol(PluginDescriptorSymbol));
    ASSERT_NE(descriptor, nullptr);
    EXPECT_STREQ(*descriptor, "__TARVONIX_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=|pluginversion=");
    std::string defect;
    EXPECT_TRUE(PluginDescriptor::parse(*descriptor, defect)) << defect;

    auto const pluginId = library.function<PluginIdFunction>(PluginIdSymbol);
    ASSERT_NE(pluginId, nullptr);
    EXPECT_STREQ(pluginId(), "Tarvonix.Reg");

    auto const plugin = library.createPlugin();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->description(), "Plugin for rigid and non-rigid registration of images");
    EXPECT_EQ(plugin->description().size(), 53u);
    EXPECT_EQ(plugin->author(), "Tarvonix Registration Team");
  }

  TEST_F(RegPluginTest, InitHandsTheFactoriesToTheHostAndRegistersOneRepository)
  {
    auto plugin = library.createPlugin();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(registeredRepositories(), 0) << "nothing is registered before init()";

    EXPECT_EQ(plugin->init(), 0);
    EXPECT_EQ(regFactories(), 1);
    EXPECT_EQ(registeredRepositories(), 1);
    EXPECT_EQ(lookedUp("TarvonixReg/DemonsReg.frag"), sourceFile("DemonsReg.frag"));
    EXPECT_EQ(lookedUp("FeatureMapsRegistration.cl"), sourceFile("FeatureMapsRegistration.cl"))
        << "requesters may use the bare name";

    // Destroying the plugin is the only clean-up step here; there is no separate counterpart to
    // init().
    plugin.reset();
    EXPECT_EQ(regFactories(), 0) << "the factories' code lives in the library, so they go with the plugin";
    EXPECT_EQ(registeredRepositories(), 0);
    EXPECT_FALSE(lookedUp("TarvonixReg/DemonsReg.frag"));
  }

  TEST_F(RegPluginTest, SecondInitReplacesTheRepositoryAndAddsAnotherPairOfFactories)
  {
    auto plugin = library.createPlugin();
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->init(), 0);
    // Serves as a position mark: whatever is registered later is listed behind it.
    Resource::MemoryRepository note("Other", {{"Note.txt", "registered between the two init() calls"}});
    Resource::addRepository(&note);

    EXPECT_EQ(plugin->init(), 0);
    auto const names = Resource::repositories();
    EXPECT_EQ(countOf(names, "TarvonixReg"), 1);
    auto const other = std::find(names.begin(), names.end(), "Other");
    // The search covers only the names before "Other", and returning its end means nothing was
    // found. With {"Other", "TarvonixReg"} the range is empty and the check passes; with
    // {"TarvonixReg", "Other"} it stops at the first element and fails.
    EXPECT_EQ(std::find(names.begin(), other, "TarvonixReg"), other)
        << "the first repository is unregistered and the new one registered after it";
    // Unlike the repository, factories add up: each init() contributes one named "Reg", so two
    // calls give 2.
    EXPECT_EQ(regFactories(), 2);
    EXPECT_EQ(lookedUp("TarvonixReg/Overlap.frag"), sourceFile("Overlap.frag"));

    // One destruction has to take back the factories of both init() calls, while the foreign
    // repository stays.
    plugin.reset();
    EXPECT_EQ(regFactories(), 0);
    EXPECT_EQ(registeredRepositories(), 0);
    EXPECT_EQ(countOf(Resource::repositories(), "Other"), 1);
  }

  TEST_F(RegPluginTest, PluginDestroyedWithoutInitUnregistersNothing)
  {
    // A repository under the plugin's name and a factory of someone else stand for what must survive.
    Resource::MemoryRepository lookalike("TarvonixReg", {{"DemonsReg.frag", "not the plugin's"}});
    Resource::addRepository(&lookalike);
    // Its address serves as the owner key, and the same address removes the factory at the end of
    // the test.
    int const owner = 0;
    FactoryRegistry::get().addFactories(&owner, std::make_unique<AlgorithmFactory>("Reg"), nullptr);

    library.createPlugin().reset();
    EXPECT_EQ(registeredRepositories(), 1);
    EXPECT_EQ(lookedUp("TarvonixReg/DemonsReg.frag"), "not the plugin's");
    EXPECT_EQ(regFactories(), 1);

    // The plugin does not remove this factory, so without this call the next SetUp() would find
    // one "Reg" factory and fail.
    FactoryRegistry::get().removeFactoriesOf(&owner);
  }

  TEST_F(RegPluginTest, HostPluginManagerLoadsThePlugin)
  {
    // Collects the log of the load, so that a failed load can show its last message in the
    // assertion.
    Log::ScopedCapture capture;
    auto& manager = PluginManager::get();
    PluginBase* plugin = manager.loadPlugin(TARVONIX_REG_PLUGIN_PATH);
    ASSERT_NE(plugin, nullptr) << (capture.sink().records().empty() ? "" : capture.sink().records().back().message);
    EXPECT_EQ(plugin->id(), "Tarvonix.Reg");
    EXPECT_EQ(manager.pluginInstance("Tarvonix.Reg"), plugin);
    EXPECT_EQ(regFactories(), 1);
    EXPECT_EQ(lookedUp("TarvonixReg/TransformImage.frag"), sourceFile("TransformImage.frag"));

    // The fixture still holds its own handle to the same library, and dlopen counts references.
    // The counts therefore drop because the plugin object is destroyed, not because the code is
    // unmapped. The plugin pointer must not be used after this call.
    manager.unloadAll();
    EXPECT_EQ(manager.pluginInstance("Tarvonix.Reg"), nullptr);
    EXPECT_EQ(regFactories(), 0);
    EXPECT_EQ(registeredRepositories(), 0);
  }
} // namespace RegPluginTestFile
