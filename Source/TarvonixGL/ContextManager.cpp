// SPDX-License-Identifier: Apache-2.0
#include "TarvonixGL/ContextManager.h"

#include "TarvonixGL/InstanceManager.h"
#include "TarvonixGL/OpenGL.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/ThreadPool.h"

// Keep window-system headers out: the manager never talks to X11 or Wayland.
#define EGL_NO_X11 1
// The EGL headers test these macros while being included, so both must stay above them.
#define MESA_EGL_NO_X11_HEADERS 1
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace Tarvonix::GL
{
  namespace
  {
    // Creates a windowless OpenGL core context through EGL and lends it, or helpers sharing its
    // objects, to threads that run GL code. The constructor walks the platforms through
    // tryPlatform and tryDisplay until a main context exists; afterwards the display field tells
    // whether the manager is usable. One thread at a time claims the main context with
    // makeCurrent, while runWithOpenGL uses the current context, the main one or a pooled helper.
    // Objects tied to a context live in a registry filled by instanceFor. Separate mutexes guard
    // ownership and helpers, the registry, and the async worker.
    constexpr std::string_view g_contextManagerCategory = "GL.Context";

    // Compares whole space-separated words, since a substring search would also accept a longer
    // extension name that begins with the wanted one. In "AB A" the word "A" fails against "AB"
    // and matches after three characters are dropped. A null list, as a failed EGL query returns,
    // counts as empty.
    bool hasWord(char const* list, std::string_view word)
    {
      if (!list)
        return false;
      std::string_view rest(list);
      while (!rest.empty())
      {
        auto const end = rest.find(' ');
        if (rest.substr(0, end) == word)
          return true;
        if (end == std::string_view::npos)
          break;
        rest.remove_prefix(end + 1);
      }
      return false;
    }

    // eglGetError also clears the stored error, so call this once, straight after the failing call
    // and before another EGL call replaces the code.
    std::string eglErrorText()
    {
      return fmt::format("EGL error 0x{:04x}", static_cast<unsigned>(eglGetError()));
    }

    /// A context together with the surface it is made current with (none when surfaceless
    /// contexts are supported).
    struct Context
    {
      EGLContext context = EGL_NO_CONTEXT;
      EGLSurface surface = EGL_NO_SURFACE;
    };

    /// The EGL state current on the calling thread, restored on destruction.
    class SavedCurrent
    {
    public:
      SavedCurrent()
        : m_api(eglQueryAPI())
        , m_display(eglGetCurrentDisplay())
        , m_context(eglGetCurrentContext())
        , m_draw(eglGetCurrentSurface(EGL_DRAW))
        , m_read(eglGetCurrentSurface(EGL_READ))
      {
      }
      ~SavedCurrent()
      {
        // The API binding comes back first because EGL answers questions about the current context
        // for the bound API.
        eglBindAPI(m_api);
        // If nothing was current before, the saved display is EGL_NO_DISPLAY and cannot be used to
        // release anything; the context current now is released through its own display instead.
        if (m_context != EGL_NO_CONTEXT)
          eglMakeCurrent(m_display, m_draw, m_read, m_context);
        else if (auto const display = eglGetCurrentDisplay(); display != EGL_NO_DISPLAY)
          eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      // A copy would restore the same state a second time, at a moment when it may no longer fit.
      SavedCurrent(SavedCurrent const&) = delete;
      SavedCurrent& operator=(SavedCurrent const&) = delete;

    private:
      EGLenum m_api;
      EGLDisplay m_display;
      EGLContext m_context;
      EGLSurface m_draw;
      EGLSurface m_read;
    };
  } // namespace

  struct ContextManager::Impl
  {
    // Taken for owner and both helper lists while threads claim or borrow contexts.
    mutable std::mutex mutex;
    EGLDisplay display = EGL_NO_DISPLAY;
    // Stays null when contexts need neither a configuration nor a surface.
    EGLConfig config = nullptr;
    bool needsSurface = false; ///< no surfaceless contexts: each context gets a 1x1 pbuffer
    // Keeps the version that succeeded for the main context, so helpers are created with the same
    // version and profile.
    std::vector<EGLint> contextAttributes;
    Context main;
    // The thread that claimed the main context with makeCurrent; empty before that and after
    // doneCurrent.
    std::optional<std::thread::id> owner;
    std::vector<Context> helpers;     ///< every helper context ever created
    std::vector<Context> idleHelpers; ///< helpers current on no thread

    std::string reason;
    std::string renderer;
    std::string description;
    int major = 0;
    int minor = 0;
    std::set<std::string, std::less<>> extensions;
    // Atomic because hasGL43 reads it without a lock.
    std::atomic<bool> forceNoGL43{false};

    std::mutex instancesMutex;
    // Outer key is the context handle, inner key the object's type. The lock is not held while
    // objects are created or while a context's objects are destroyed, as their code may come back
    // to this registry.
    std::map<void const*, std::map<std::type_index, std::unique_ptr<InstanceManagerBase>>> instances;

    std::mutex asyncMutex;
    std::unique_ptr<Threading::ThreadPool> asyncWorker;

    bool tryPlatform(Platform platform, std::string& failure);
    bool tryDisplay(EGLDisplay candidate, std::string& failure);
    std::optional<Context> createContext(EGLContext shareWith, std::string& failure) const;
    // The bound API is per-thread state that starts as OpenGL ES, so it is set on whichever thread
    // is about to use the context.
    bool makeCurrent(Context const& c) const
    {
      eglBindAPI(EGL_OPENGL_API);
      return eglMakeCurrent(display, c.surface, c.surface, c.context) == EGL_TRUE;
    }
    void destroy(Context const& c) const
    {
      eglDestroyContext(display, c.context);
      if (c.surface != EGL_NO_SURFACE)
        eglDestroySurface(display, c.surface);
    }
    void readContextInfo();
    void destroyInstancesOf(Context const& c);
  };

  bool ContextManager::Impl::tryPlatform(Platform platform, std::string& failure)
  {
    // Without a display this asks for client extensions, which describe EGL itself. The result is
    // null where EGL does not support that query, and hasWord then reports the extensions as
    // absent.
    auto const* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto const getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    // Both tests are needed: eglGetProcAddress may return a pointer even for a function the
    // implementation does not support.
    if (!getPlatformDisplay || !hasWord(clientExtensions, "EGL_EXT_platform_base"))
    {
      failure = "EGL has no platform displays (EGL_EXT_platform_base)";
      return false;
    }

    if (platform == Platform::Surfaceless)
    {
      if (!hasWord(clientExtensions, "EGL_MESA_platform_surfaceless"))
      {
        failure = "surfaceless platform not offered";
        return false;
      }
      return tryDisplay(getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr), failure);
    }

    auto const queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    if (!queryDevices || !hasWord(clientExtensions, "EGL_EXT_platform_device"))
    {
      failure = "device platform not offered";
      return false;
    }
    // The array bounds the query, so at most 16 devices are considered.
    std::vector<EGLDeviceEXT> devices(16);
    EGLint count = 0;
    if (!queryDevices(static_cast<EGLint>(devices.size()), devices.data(), &count) || count <= 0)
    {
      failure = "no EGL device found";
      return false;
    }
    // The first device that yields a context wins. Otherwise the reasons are joined in device
    // order, such as "device 0: ...; device 1: ...".
    for (EGLint i = 0; i < count; ++i)
    {
      std::string deviceFailure;
      if (tryDisplay(getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[static_cast<std::size_t>(i)], nullptr),
                     deviceFailure))
        return true;
      failure += fmt::format("{}device {}: {}", failure.empty() ? "" : "; ", i, deviceFailure);
    }
    return false;
  }

  // On success display, config, contextAttributes and main all belong to the candidate. On failure
  // display is EGL_NO_DISPLAY again, which lets the next candidate be tried and makes isAvailable
  // return false if none follows.
  bool ContextManager::Impl::tryDisplay(EGLDisplay candidate, std::string& failure)
  {
    if (candidate == EGL_NO_DISPLAY)
    {
      failure = "no display: " + eglErrorText();
      return false;
    }
    EGLint eglMajor = 0;
    EGLint eglMinor = 0;
    if (!eglInitialize(candidate, &eglMajor, &eglMinor))
    {
      failure = "eglInitialize failed: " + eglErrorText();
      return false;
    }
    // Set before success is certain because createContext works on this member; the failure paths
    // below reset it.
    display = candidate;
    auto const* extensions = eglQueryString(display, EGL_EXTENSIONS);
    bool const configless =
        hasWord(extensions, "EGL_KHR_no_config_context") || hasWord(extensions, "EGL_MESA_configless_context");
    needsSurface = !hasWord(extensions, "EGL_KHR_surfaceless_context");
    config = nullptr;
    // A pbuffer needs a configuration even where contexts can do without one, so either condition
    // leads to the search.
    if (!configless || needsSurface)
    {
      EGLint const wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
      EGLint found = 0;
      if (!eglChooseConfig(display, wanted, &config, 1, &found) || found < 1)
      {
        failure = "no EGL configuration renders OpenGL";
        eglTerminate(display);
        display = EGL_NO_DISPLAY;
        return false;
      }
    }

    // The newest core profile first; 3.3 still runs everything but compute and image load/store.
    for (auto const& [major_, minor_] : {std::pair{4, 5}, std::pair{4, 3}, std::pair{3, 3}})
    {
      contextAttributes = {EGL_CONTEXT_MAJOR_VERSION,
                           major_,
                           EGL_CONTEXT_MINOR_VERSION,
                           minor_,
                           EGL_CONTEXT_OPENGL_PROFILE_MASK,
                           EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                           EGL_NONE};
      // Each refused version overwrites the failure text. If 4.5 is refused and 4.3 works, the
      // text is cleared; if all three are refused, the reason for 3.3 is what remains.
      if (auto created = createContext(EGL_NO_CONTEXT, failure))
      {
        main = *created;
        failure.clear();
        return true;
      }
    }
    eglTerminate(display);
    display = EGL_NO_DISPLAY;
    return false;
  }

  // Returns a complete pair or nothing: when the surface cannot be made, the context just created
  // is destroyed again. A shareWith other than EGL_NO_CONTEXT makes the new context share objects
  // such as textures and buffers with it.
  std::optional<Context> ContextManager::Impl::createContext(EGLContext shareWith, std::string& failure) const
  {
    eglBindAPI(EGL_OPENGL_API);
    Context c;
    c.context = eglCreateContext(display, config, shareWith, contextAttributes.data());
    if (c.context == EGL_NO_CONTEXT)
    {
      failure = "eglCreateContext failed: " + eglErrorText();
      return std::nullopt;
    }
    if (needsSurface)
    {
      EGLint const size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
      c.surface = eglCreatePbufferSurface(display, config, size);
      if (c.surface == EGL_NO_SURFACE)
      {
        failure = "eglCreatePbufferSurface failed: " + eglErrorText();
        eglDestroyContext(display, c.context);
        return std::nullopt;
      }
    }
    return c;
  }

  void ContextManager::Impl::readContextInfo()
  {
    // The manager may be built while the calling thread already has a context of its own; this
    // puts it back once the main context has been read.
    SavedCurrent saved;
    if (!makeCurrent(main))
      return;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    // Core profiles no longer return the extensions as one string, so the names are fetched by
    // index.
    for (GLint i = 0; i < count; ++i)
    {
      if (auto const* name = glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)))
        extensions.emplace(reinterpret_cast<char const*>(name));
    }
    auto const* rendererName = glGetString(GL_RENDERER);
    auto const* version = glGetString(GL_VERSION);
    renderer = rendererName ? reinterpret_cast<char const*>(rendererName) : "";
    description = fmt::format("{}, OpenGL {}", rendererName ? renderer : "?",
                              version ? reinterpret_cast<char const*>(version) : "?");
  }

  // Destroys the registered objects of one context while that context is current, then gives the
  // thread its previous context back.
  void ContextManager::Impl::destroyInstancesOf(Context const& c)
  {
    std::map<std::type_index, std::unique_ptr<InstanceManagerBase>> objects;
    {
      std::lock_guard lock(instancesMutex);
      auto it = instances.find(c.context);
      if (it == instances.end())
        return;
      // Moved out under the lock and destroyed after it is released, so a destructor that looks up
      // another instance does not deadlock.
      objects = std::move(it->second);
      instances.erase(it);
    }
    SavedCurrent saved;
    if (makeCurrent(c))
    {
      // The explicit clear matters: locals die in reverse order, so `saved` would switch the
      // context back before `objects` deleted its GL resources.
      objects.clear();
      return;
    }
    // The context is current on another thread: deleting its objects here would hit whatever
    // context this thread has. Leaking them is the lesser evil at shutdown.
    for (auto& entry : objects)
      static_cast<void>(entry.second.release());
  }

  ContextManager& ContextManager::get()
  {
    // Built on the first call, which C++ makes safe for concurrent callers, and destroyed at
    // program exit.
    static ContextManager instance;
    return instance;
  }

  ContextManager::ContextManager()
    : ContextManager(std::vector<Platform>{Platform::Surfaceless, Platform::Device})
  {
  }

  ContextManager::ContextManager(std::vector<Platform> platforms)
    : m_impl(std::make_unique<Impl>())
  {
    std::string reasons;
    for (auto const platform : platforms)
    {
      std::string failure;
      if (m_impl->tryPlatform(platform, failure))
      {
        reasons.clear();
        break;
      }
      reasons += fmt::format("{}{}: {}", reasons.empty() ? "" : "; ",
                             platform == Platform::Surfaceless ? "surfaceless" : "device", failure);
    }
    // Also covers an empty platform list, for which the loop above does not run.
    if (m_impl->display == EGL_NO_DISPLAY)
    {
      m_impl->reason = platforms.empty() ? "no EGL platform to try" : "no OpenGL context: " + reasons;
      Log::write(Log::Warning, g_contextManagerCategory, "{}", m_impl->reason);
      return;
    }
    m_impl->readContextInfo();
    Log::write(Log::Debug, g_contextManagerCategory, "OpenGL context: {}", m_impl->description);
  }

  ContextManager::~ContextManager()
  {
    {
      // The worker goes first because its tasks run on the contexts that are destroyed further
      // down.
      std::lock_guard lock(m_impl->asyncMutex);
      m_impl->asyncWorker.reset();
    }
    if (m_impl->display == EGL_NO_DISPLAY)
      return;
    // Registered objects are destroyed while their contexts still exist, hence before any call to
    // destroy.
    for (auto const& helper : m_impl->helpers)
      m_impl->destroyInstancesOf(helper);
    m_impl->destroyInstancesOf(m_impl->main);
    {
      // Objects registered for contexts of other managers or of the host are not ours to delete.
      std::lock_guard lock(m_impl->instancesMutex);
      for (auto& [key, objects] : m_impl->instances)
        for (auto& entry : objects)
          static_cast<void>(entry.second.release());
    }
    // A context that is still current is only marked for deletion by EGL, so one of ours is
    // released from this thread first. A foreign context stays current.
    if (auto const current = eglGetCurrentContext();
        current == m_impl->main.context || std::any_of(m_impl->helpers.begin(), m_impl->helpers.end(),
                                                       [current](Context const& c) { return c.context == current; }))
      eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    for (auto const& helper : m_impl->helpers)
      m_impl->destroy(helper);
    m_impl->destroy(m_impl->main);
    // The display itself stays initialised: terminating it while the driver's own exit handlers
    // still run has crashed drivers, and the process ends anyway.
  }

  bool ContextManager::isAvailable() const
  {
    return m_impl->display != EGL_NO_DISPLAY;
  }

  std::string ContextManager::unavailableReason() const
  {
    return m_impl->reason;
  }

  std::string ContextManager::description() const
  {
    return m_impl->description;
  }

  std::string ContextManager::renderer() const
  {
    return m_impl->renderer;
  }

  // Binds the main context to the calling thread until doneCurrent. Repeated calls on the same
  // thread succeed; another thread is refused while the claim stands.
  bool ContextManager::makeCurrent()
  {
    if (!isAvailable())
    {
      Log::write(Log::Error, g_contextManagerCategory, "No OpenGL context can be made current: {}", m_impl->reason);
      return false;
    }
    auto const self = std::this_thread::get_id();
    {
      std::lock_guard lock(m_impl->mutex);
      if (m_impl->owner && *m_impl->owner != self)
      {
        Log::write(Log::Error, g_contextManagerCategory, "The main OpenGL context is current on another thread");
        return false;
      }
      // The claim is recorded before EGL is called, so a second thread is turned away even while
      // the switch is under way. A failed switch withdraws it.
      m_impl->owner = self;
    }
    // Skips a needless switch, which would flush the pending GL commands.
    if (eglGetCurrentContext() == m_impl->main.context)
      return true;
    if (!m_impl->makeCurrent(m_impl->main))
    {
      Log::write(Log::Error, g_contextManagerCategory, "Making the main OpenGL context current failed: {}",
                 eglErrorText());
      std::lock_guard lock(m_impl->mutex);
      m_impl->owner.reset();
      return false;
    }
    return true;
  }

  void ContextManager::doneCurrent()
  {
    // A helper or foreign context that is current on this thread is left alone, and so is the
    // claim on the main one.
    if (!isAvailable() || eglGetCurrentContext() != m_impl->main.context)
      return;
    // Released before the claim is cleared; in the opposite order another thread could claim the
    // context while it is still current here, and EGL would refuse it.
    eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    std::lock_guard lock(m_impl->mutex);
    m_impl->owner.reset();
  }

  bool ContextManager::hasCurrentContext()
  {
    return eglGetCurrentContext() != EGL_NO_CONTEXT;
  }

  // The key is the context handle itself, so it identifies a context only while that context
  // exists.
  void const* ContextManager::currentContextKey()
  {
    auto const current = eglGetCurrentContext();
    return current == EGL_NO_CONTEXT ? nullptr : current;
  }

  // Runs the function on the first route that fits: the context already current, the main context
  // if this thread has claimed it, or a helper sharing its objects. An asynchronous call takes the
  // same routes on the worker thread. There, true means only that the task was queued.
  bool ContextManager::runWithOpenGL(std::function<void()> function, bool asynchronous)
  {
    if (!isAvailable())
    {
      Log::write(Log::Warning, g_contextManagerCategory, "Cannot run OpenGL code: {}", m_impl->reason);
      return false;
    }
    if (asynchronous)
    {
      std::lock_guard lock(m_impl->asyncMutex);
      if (!m_impl->asyncWorker)
        m_impl->asyncWorker = std::make_unique<Threading::ThreadPool>(1);
      m_impl->asyncWorker->submit(
          [this, f = std::move(function)]() mutable
          {
            // Nobody waits for the task's outcome, so exceptions are logged here instead of
            // leaving the task.
            try
            {
              runWithOpenGL(std::move(f), false);
            }
            catch (std::exception const& e)
            {
              Log::write(Log::Error, g_contextManagerCategory, "Asynchronous OpenGL task failed: {}", e.what());
            }
            catch (...)
            {
              Log::write(Log::Error, g_contextManagerCategory, "Asynchronous OpenGL task failed");
            }
          });
      return true;
    }

    // Nested calls end here and stay in the same context, so they borrow no second helper. The
    // context may also be one this manager did not create.
    if (hasCurrentContext())
    {
      function();
      return true;
    }

    bool isOwner = false;
    {
      std::lock_guard lock(m_impl->mutex);
      isOwner = m_impl->owner && *m_impl->owner == std::this_thread::get_id();
    }
    // The claim can outlast the binding, for instance when other code on this thread released the
    // context directly. The main context is then bound again and stays current afterwards.
    if (isOwner)
    {
      if (!m_impl->makeCurrent(m_impl->main))
      {
        Log::write(Log::Error, g_contextManagerCategory, "Making the main OpenGL context current failed: {}",
                   eglErrorText());
        return false;
      }
      function();
      return true;
    }

    Context helper;
    {
      std::lock_guard lock(m_impl->mutex);
      // A new helper is created only when none is idle, so their number follows the largest number
      // of simultaneous borrowers. Returned helpers are kept for reuse until the manager is
      // destroyed.
      if (!m_impl->idleHelpers.empty())
      {
        helper = m_impl->idleHelpers.back();
        m_impl->idleHelpers.pop_back();
      }
      else
      {
        std::string failure;
        auto created = m_impl->createContext(m_impl->main.context, failure);
        if (!created)
        {
          Log::write(Log::Error, g_contextManagerCategory, "Creating a shared OpenGL context failed: {}", failure);
          return false;
        }
        helper = *created;
        m_impl->helpers.push_back(helper);
      }
    }
    auto release = [this, &helper]
    {
      // False when making the helper current failed; there is then nothing to finish or unbind,
      // and the helper just returns to the pool.
      if (eglGetCurrentContext() == helper.context)
      {
        // Waits for the GPU, so that shared objects written by the function are complete when
        // another context uses them.
        glFinish();
        eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      std::lock_guard lock(m_impl->mutex);
      // Comes after the unbinding: a context can be current on one thread only, and the next
      // borrower may take it at once.
      m_impl->idleHelpers.push_back(helper);
    };
    if (!m_impl->makeCurrent(helper))
    {
      Log::write(Log::Error, g_contextManagerCategory, "Making a shared OpenGL context current failed: {}",
                 eglErrorText());
      release();
      return false;
    }
    try
    {
      function();
    }
    catch (...)
    {
      // The helper returns to the pool before the exception goes on to the caller, otherwise it
      // would stay current here and be lost for reuse.
      release();
      throw;
    }
    release();
    return true;
  }

  // True from version 4.3 on: 4.5 passes, 3.3 does not. Without a context the version stays 0.0,
  // which gives false.
  bool ContextManager::hasGL43() const
  {
    return !m_impl->forceNoGL43.load() && (m_impl->major > 4 || (m_impl->major == 4 && m_impl->minor >= 3));
  }

  void ContextManager::setForceNoGL43(bool force)
  {
    m_impl->forceNoGL43.store(force);
  }

  bool ContextManager::hasExtension(std::string const& name) const
  {
    // The names were read once from the main context at construction; the set is empty when there
    // is none.
    return m_impl->extensions.contains(name);
  }

  // Returns the object of this type for the current context, creating it on first use. The
  // registry keeps ownership, so the pointer is valid until the context's objects are released.
  // Without a current context the result is null and nothing is created.
  InstanceManagerBase* ContextManager::instanceFor(std::type_index type,
                                                   std::function<std::unique_ptr<InstanceManagerBase>()> const& create)
  {
    auto const key = currentContextKey();
    if (!key)
      return nullptr;
    {
      std::lock_guard lock(m_impl->instancesMutex);
      auto& objects = m_impl->instances[key];
      if (auto it = objects.find(type); it != objects.end())
        return it->second.get();
    }
    // Created outside the lock: a constructor may look up other instances. Only this thread uses
    // the current context, so nobody else can register one for it meanwhile.
    auto created = create();
    std::lock_guard lock(m_impl->instancesMutex);
    // Looked up afresh because `create` may have registered the same type itself. The earlier
    // object then stays, so pointers already handed out remain valid, and the new one is
    // discarded.
    auto& slot = m_impl->instances[key][type];
    if (!slot)
      slot = std::move(created);
    return slot.get();
  }

  // Must be called while the context is still current, before its owner destroys it, since the
  // objects delete their GL resources here.
  void ContextManager::releaseInstancesOfCurrentContext()
  {
    auto const key = currentContextKey();
    if (!key)
      return;
    // Declared outside the locked block, so the objects die at the end of the function with the
    // mutex already free.
    std::map<std::type_index, std::unique_ptr<InstanceManagerBase>> objects;
    {
      std::lock_guard lock(m_impl->instancesMutex);
      auto it = m_impl->instances.find(key);
      if (it == m_impl->instances.end())
        return;
      objects = std::move(it->second);
      m_impl->instances.erase(it);
    }
  }
} // namespace Tarvonix::GL
