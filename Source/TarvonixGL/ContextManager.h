// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include "TarvonixCore/NotCopyable.h"

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace Tarvonix::GL
{
  class InstanceManagerBase;

  /// The process's OpenGL contexts: a headless OpenGL (4.5 core, else 4.3, else 3.3 core) context
  /// created through EGL, shared with helper contexts that let other threads run GL code.
  ///
  /// The EGL display is tried on Mesa's surfaceless platform first, then on each EGL device.
  /// When neither gives a context the manager is unavailable: `isAvailable()` is false,
  /// `unavailableReason()` says why, and nothing that needs a context runs; nothing crashes.
  ///
  /// Threads: a GL context can be current on one thread at a time. The *main* context belongs to
  /// the thread that calls `makeCurrent()` (normally the GUI thread); GL objects are created
  /// there. `runWithOpenGL` gives any other thread a helper context of the same share group, so
  /// textures, buffers, samplers and programs are visible to both. Container objects
  /// (framebuffers, vertex arrays) are never shared between contexts.
  ///
  /// All members are thread-safe. The EGL display stays open for the life of the process.
  class TARVONIX_GL_EXPORT ContextManager : private Utils::NotCopyable
  {
  public:
    /// EGL platforms a manager may try, in the order given.
    enum class Platform
    {
      Surfaceless, ///< Mesa's surfaceless platform (no window system, no device file needed)
      Device,      ///< an EGL device (a GPU or the software renderer) found by enumeration
    };

    /// The manager of the process, created on first use with both platforms.
    static ContextManager& get();

    /// A separate manager trying only the given platforms; for tests of the unavailable case.
    /// Use `get()` everywhere else.
    explicit ContextManager(std::vector<Platform> platforms);
    ~ContextManager();

    /// Whether a main context exists.
    bool isAvailable() const;
    /// Why no context could be created; empty when one exists.
    std::string unavailableReason() const;
    /// "renderer, GL version" of the main context, for logs; empty when unavailable.
    std::string description() const;
    /// The main context's GL_RENDERER ("llvmpipe (LLVM 15.0.6, 256 bits)" on Mesa's software renderer); empty when
    /// unavailable.
    std::string renderer() const;

    /// Makes the main context current on the calling thread, which from then on owns it.
    /// Returns false (and logs) when unavailable or when another thread has it current.
    bool makeCurrent();
    /// Releases whatever context of this manager is current on the calling thread; the main
    /// context then belongs to no thread until the next `makeCurrent()`.
    void doneCurrent();
    /// Whether the calling thread has any GL context current (of this manager or not).
    static bool hasCurrentContext();
    /// Identifies the context current on the calling thread; null when there is none.
    static void const* currentContextKey();

    /// Runs `function` with a GL context current:
    /// - when the calling thread already has one, directly;
    /// - on the thread that owns the main context, after making it current;
    /// - on any other thread with a helper context shared with the main one, which is
    ///   released again afterwards (after `glFinish`, so the main context sees the results).
    /// With `asynchronous` the function is queued to the manager's GL worker thread and the call
    /// returns at once; an exception it throws is logged there.
    /// Synchronous calls propagate the function's exceptions. Returns false, without running the
    /// function, when no context can be had.
    bool runWithOpenGL(std::function<void()> function, bool asynchronous = false);

    /// Whether OpenGL 4.3 features (compute shaders, image load/store, `glMemoryBarrier`) exist
    /// on the main context and are not switched off by `setForceNoGL43`.
    bool hasGL43() const;
    /// Makes `hasGL43()` report false whatever the hardware offers, as on an older driver; for
    /// tests of the fallback paths. Affects code that asks afterwards.
    void setForceNoGL43(bool force);
    /// Whether the main context offers the named extension (e.g.
    /// "GL_ARB_shader_viewport_layer_array").
    bool hasExtension(std::string const& name) const;

    /// The per-context registry behind `InstanceManagerBase::lookup`: the object of this type
    /// for the calling thread's current context, made by `create` when missing. Null without a
    /// current context. Objects of the manager's contexts are destroyed with their context current.
    InstanceManagerBase* instanceFor(std::type_index type,
                                     std::function<std::unique_ptr<InstanceManagerBase>()> const& create);
    /// Destroys the objects registered for the current context (it stays current).
    void releaseInstancesOfCurrentContext();

  private:
    ContextManager();

    struct Impl;
    std::unique_ptr<Impl> m_impl;
  };
} // namespace Tarvonix::GL
