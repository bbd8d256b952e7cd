// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Reg/frame/Repository_TarvonixReg.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/OpenGL.h"

#include "TarvonixCore/Resource.h"

#include <memory>
#include <string>

namespace Tarvonix::Benchmarks
{
  /// The GL context made current with the plugin's shaders registered for one benchmark, or a reason to skip it
  /// (`ready()` false). The shaders are unregistered again when the session ends.
  class GpuSession
  {
  public:
    GpuSession()
    {
      auto& contexts = GL::ContextManager::get();
      if (!contexts.isAvailable() || !contexts.makeCurrent())
        return;
      m_repository = std::make_unique<Repository_TarvonixReg>();
      Resource::addRepository(m_repository.get());
      m_ready = true;
    }
    ~GpuSession()
    {
      if (m_repository)
        Resource::removeRepository(m_repository.get());
    }
    GpuSession(GpuSession const&) = delete;
    GpuSession& operator=(GpuSession const&) = delete;

    bool ready() const { return m_ready; }

    /// The renderer the numbers are for ("GL renderer: …"), as a benchmark label.
    static std::string renderer()
    {
      auto const* text = reinterpret_cast<char const*>(glGetString(GL_RENDERER));
      return text ? std::string("GL renderer: ") + text : std::string("GL renderer unknown");
    }

  private:
    std::unique_ptr<Repository_TarvonixReg> m_repository;
    bool m_ready = false;
  };
} // namespace Tarvonix::Benchmarks
