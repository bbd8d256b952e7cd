// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/PluginManager.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/PluginDescriptor.h"

#include <dlfcn.h>

#include <algorithm>
#include <exception>

namespace Tarvonix
{
  namespace
  {
    constexpr std::string_view kPluginCategory = "Core.Plugin";

    /// An open shared library; closed when destroyed.
    class SharedLibrary
    {
    public:
      // Holds no library, as for built-in plugins; unique_ptr skips its deleter for null, so
      // nothing is closed.
      SharedLibrary() = default;
      // RTLD_NOW makes an unresolved symbol fail here instead of at a later call. RTLD_LOCAL keeps
      // the library's symbols from resolving references in libraries loaded later, as every plugin
      // exports the same entry point names.
      explicit SharedLibrary(std::string const& file)
        : m_handle(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL))
      {
      }

      bool isOpen() const { return m_handle != nullptr; }

      // Needs an open library; loadPlugin checks isOpen() before its first lookup.
      void* symbol(char const* name) const { return dlsym(m_handle.get(), name); }

      template <typename Function>
      Function function(char const* name) const
      {
        // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
        return reinterpret_cast<Function>(symbol(name));
      }

    private:
      struct Closer
      {
        void operator()(void* handle) const { dlclose(handle); }
      };
      std::unique_ptr<void, Closer> m_handle;
    };

    std::string lastLoaderError()
    {
      // dlerror clears the message it returns, so it is read once, straight after the failure.
      char const* error = dlerror();
      return error ? error : "unknown error";
    }
  } // namespace

  // The library is declared first so that it is closed only after the plugin object is gone.
  struct PluginManager::Loaded
  {
    SharedLibrary library;
    std::unique_ptr<PluginBase> plugin;
  };

  PluginManager::PluginManager() = default;
  PluginManager::~PluginManager() = default;

  PluginManager& PluginManager::get()
  {
    // Never destroyed, see the class comment.
    static PluginManager& instance = *new PluginManager;
    return instance;
  }

  PluginBase* PluginManager::loadPlugin(std::filesystem::path const& path)
  {
    auto const file = path.string();
    auto const refuse = [&file](std::string_view defect) -> PluginBase*
    {
      Log::write(Log::Error, kPluginCategory, "Refusing plugin {}: {}", file, defect);
      return nullptr;
    };

    // Owns the library from here on, so each early return below also closes it.
    Loaded loaded{SharedLibrary(file), nullptr};
    if (!loaded.library.isOpen())
      return refuse(fmt::format("cannot load the library: {}", lastLoaderError()));

    // The exported symbol is itself a pointer variable and dlsym yields its address, hence the two
    // levels of indirection.
    auto const* descriptorText = static_cast<char const* const*>(loaded.library.symbol(PluginDescriptorSymbol));
    if (!descriptorText || !*descriptorText)
      return refuse(fmt::format("it is not a plugin library, it exports no {}", PluginDescriptorSymbol));
    std::string defect;
    // Only acceptance matters here, the parsed fields are dropped. The check comes before the
    // first call of an exported function, so a plugin for another major version is never asked for
    // its id or object.
    if (!PluginDescriptor::parse(*descriptorText, defect))
      return refuse(defect);

    auto const pluginId = loaded.library.function<PluginIdFunction>(PluginIdSymbol);
    auto const createPlugin = loaded.library.function<CreatePluginFunction>(CreatePluginSymbol);
    if (!pluginId)
      return refuse(fmt::format("it exports no function {}", PluginIdSymbol));
    if (!createPlugin)
      return refuse(fmt::format("it exports no function {}", CreatePluginSymbol));

    char const* idText = pluginId();
    if (!idText || *idText == '\0')
      return refuse(fmt::format("{} returned no id", PluginIdSymbol));
    std::string const id = idText;
    // Refuses a duplicate before its object is created; adopt() checks again because built-in
    // plugins do not pass through here.
    if (isLoaded(id))
      return refuse(fmt::format("a plugin with id {} is already loaded", id));

    // `loaded` lives outside the try block, so the library that may hold the exception's code
    // stays open until the handler is done with it.
    try
    {
      loaded.plugin.reset(createPlugin());
    }
    catch (std::exception const& e)
    {
      return refuse(fmt::format("{} threw: {}", CreatePluginSymbol, e.what()));
    }
    catch (...)
    {
      return refuse(fmt::format("{} threw", CreatePluginSymbol));
    }
    if (!loaded.plugin)
      return refuse(fmt::format("{} returned no plugin", CreatePluginSymbol));
    // Set before adopt(), which finds duplicates and words its messages by plugin.id(); init() can
    // read it too.
    loaded.plugin->m_id = id;
    return adopt(std::move(loaded), file);
  }

  PluginBase* PluginManager::registerStaticPlugin(std::unique_ptr<PluginBase> plugin, std::string id)
  {
    if (!plugin || id.empty())
    {
      Log::write(Log::Error, kPluginCategory, "Refusing built-in plugin '{}': {}", id,
                 plugin ? "it has no id" : "there is no plugin object");
      return nullptr;
    }
    plugin->m_id = std::move(id);
    return adopt(Loaded{SharedLibrary(), std::move(plugin)}, "(built in)");
  }

  // Last step for library and built-in plugins alike. It takes ownership by value, so a refusal
  // destroys the plugin and then closes its library.
  PluginBase* PluginManager::adopt(Loaded loaded, std::string const& origin)
  {
    auto& plugin = *loaded.plugin;
    auto const refuse = [&](std::string_view defect) -> PluginBase*
    {
      Log::write(Log::Error, kPluginCategory, "Refusing plugin {} from {}: {}", plugin.id(), origin, defect);
      return nullptr;
    };

    if (isLoaded(plugin.id()))
      return refuse("a plugin with this id is already loaded");

    int result = 0;
    try
    {
      // Runs without m_mutex held, so init() may look up other plugins. The plugin itself is not
      // in the list yet.
      result = plugin.init();
    }
    catch (std::exception const& e)
    {
      return refuse(fmt::format("init() threw: {}", e.what()));
    }
    catch (...)
    {
      return refuse("init() threw");
    }
    if (result != 0)
      return refuse(fmt::format("init() failed with code {}", result));

    {
      // Check and insertion share one lock, so two threads cannot both add the same id.
      std::lock_guard lock(m_mutex);
      // Checked again: another thread may have loaded the same id while init() ran unlocked.
      if (std::none_of(m_plugins.begin(), m_plugins.end(),
                       [&](Loaded const& l) { return l.plugin->id() == plugin.id(); }))
      {
        // Moves only the owning pointer; the object stays where it is, so the reference `plugin`
        // remains valid below.
        m_plugins.push_back(std::move(loaded));
        Log::write(Log::Info, kPluginCategory, "Loaded plugin {} from {}", plugin.id(), origin);
        return &plugin;
      }
    }
    // Reached with the lock released, so the refused plugin's destructor may also look up others.
    return refuse("a plugin with this id was loaded meanwhile");
  }

  // The lock covers only the search. The returned pointer does not own the plugin and is valid
  // until unloadAll() destroys it.
  PluginBase* PluginManager::pluginInstance(std::string_view id) const
  {
    std::lock_guard lock(m_mutex);
    auto const it =
        std::find_if(m_plugins.begin(), m_plugins.end(), [id](Loaded const& l) { return l.plugin->id() == id; });
    return it == m_plugins.end() ? nullptr : it->plugin.get();
  }

  bool PluginManager::isLoaded(std::string_view id) const
  {
    return pluginInstance(id) != nullptr;
  }

  // A snapshot in the order of loading; plugins added later do not appear in it.
  std::vector<PluginBase*> PluginManager::plugins() const
  {
    std::lock_guard lock(m_mutex);
    std::vector<PluginBase*> result;
    result.reserve(m_plugins.size());
    for (auto const& l : m_plugins)
      result.push_back(l.plugin.get());
    return result;
  }

  // Unloads in reverse order, so A, B, C go as C, B, A and a plugin can still use those loaded
  // before it. The list is looked at afresh each round, so a plugin added meanwhile is unloaded
  // too.
  void PluginManager::unloadAll()
  {
    while (true)
    {
      Loaded last;
      {
        std::lock_guard lock(m_mutex);
        if (m_plugins.empty())
          return;
        last = std::move(m_plugins.back());
        m_plugins.pop_back();
      }
      // A copy, since the message below is written after the plugin and its own string are gone.
      // The library closes when `last` leaves scope.
      auto const id = last.plugin->id();
      // Unlocked: the destructor may look up other plugins.
      last.plugin.reset();
      Log::write(Log::Debug, kPluginCategory, "Unloaded plugin {}", id);
    }
  }
} // namespace Tarvonix
