// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGLExport.h"

#include <functional>
#include <memory>
#include <type_traits>
#include <typeindex>

namespace Tarvonix::GL
{
  /// Base of objects kept once per GL context (shared reductions, scratch framebuffers, ...).
  ///
  /// The registry lives in the `ContextManager`: an object is created on the first lookup with a
  /// context current and destroyed, with that context current, when the manager goes away or
  /// `ContextManager::releaseInstancesOfCurrentContext()` is called.
  class TARVONIX_GL_EXPORT InstanceManagerBase
  {
  public:
    virtual ~InstanceManagerBase();

    /// The object of type T belonging to the calling thread's current GL context, default-
    /// constructed on first use. Null when no context is current. T derives from
    /// `InstanceManagerBase` (usually through `InstanceManager<T>`).
    template <typename T>
    static T* lookup()
    {
      static_assert(std::is_base_of_v<InstanceManagerBase, T>, "T must derive from InstanceManagerBase");
      return static_cast<T*>(
          lookup(typeid(T), [] { return std::unique_ptr<InstanceManagerBase>(std::make_unique<T>()); }));
    }

    /// Untyped form: the object registered under `type` for the current context, made by
    /// `create` when missing.
    static InstanceManagerBase* lookup(std::type_index type,
                                       std::function<std::unique_ptr<InstanceManagerBase>()> const& create);

  protected:
    InstanceManagerBase() = default;
    InstanceManagerBase(InstanceManagerBase const&) = default;
    InstanceManagerBase& operator=(InstanceManagerBase const&) = default;
  };

  /// Mix-in for a class T that wants one shared instance per GL context:
  /// `class MinReduction : public Reduction, public GL::InstanceManager<MinReduction>`, then
  /// `MinReduction::instance()` (or `InstanceManagerBase::lookup<MinReduction>()`).
  template <typename T>
  class InstanceManager : public InstanceManagerBase
  {
  public:
    /// The instance of the current context; null without one.
    static T* instance() { return InstanceManagerBase::lookup<T>(); }
  };
} // namespace Tarvonix::GL
