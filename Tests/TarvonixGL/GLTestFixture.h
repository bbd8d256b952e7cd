// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Support/RequiredParts.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Resource.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Tarvonix::GL::Testing
{
  /// Leaves the calling thread without a current GL context at the end of its scope when it had none at the start:
  /// tests share one process when run whole, and a context left current would change what later tests see.
  class CurrentContextRestorer
  {
  public:
    CurrentContextRestorer()
      : m_hadContext(ContextManager::hasCurrentContext())
    {
    }
    ~CurrentContextRestorer()
    {
      if (!m_hadContext)
        ContextManager::get().doneCurrent();
    }
    CurrentContextRestorer(CurrentContextRestorer const&) = delete;
    CurrentContextRestorer& operator=(CurrentContextRestorer const&) = delete;

  private:
    bool const m_hadContext;
  };

  /// Makes the process's main GL context current for a test, or reports the context as a missing part with the
  /// reason when none can be had (a failure under CI=true, a skip elsewhere); the context is released again after the
  /// test and its fixture's members. A fixture that extends `SetUp` calls this one first and returns when the test
  /// `IsSkipped() || HasFatalFailure()`.
  class GLTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      auto& contexts = ContextManager::get();
      if (!contexts.isAvailable())
        return Tarvonix::Testing::reportMissingPart(contexts.unavailableReason());
      ASSERT_TRUE(contexts.makeCurrent());
    }

    /// Shader texts for the test, reachable as "GLTest/<name>" or by the bare name while the
    /// test runs.
    void addShaders(Resource::MemoryRepository::Texts texts)
    {
      m_shaders = std::make_unique<Resource::MemoryRepository>("GLTest", std::move(texts));
      Resource::addRepository(m_shaders.get());
    }

  private:
    // Declared first, so that it ends last: the members of derived fixtures free their GL objects before.
    CurrentContextRestorer const m_contextRestorer;
    std::unique_ptr<Resource::MemoryRepository> m_shaders;
  };
} // namespace Tarvonix::GL::Testing
