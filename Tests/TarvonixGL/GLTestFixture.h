// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Resource.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Tarvonix::GL::Testing
{
  /// Makes the process's main GL context current for a test, or skips the test with the reason
  /// when none can be had.
  class GLTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      auto& contexts = ContextManager::get();
      if (!contexts.isAvailable())
        GTEST_SKIP() << contexts.unavailableReason();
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
    std::unique_ptr<Resource::MemoryRepository> m_shaders;
  };
} // namespace Tarvonix::GL::Testing
