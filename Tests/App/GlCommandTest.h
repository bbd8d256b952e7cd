// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "Support/RequiredParts.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace Tarvonix::Testing
{
  /// Fixture of command runs whose algorithm needs the GL context: without one the context is reported as a missing
  /// part (a failure under CI=true, a skip elsewhere), and each test gets a temporary folder for its files. `Base` is
  /// `::testing::Test` or a `::testing::TestWithParam`; a fixture that extends `SetUp` calls this one first and
  /// returns when the test `IsSkipped() || HasFatalFailure()`.
  template <class Base = ::testing::Test>
  class GlCommandTest : public Base
  {
  protected:
    explicit GlCommandTest(std::string_view folderPrefix)
      : m_folder(folderPrefix)
    {
    }

    void SetUp() override
    {
      if (!GL::ContextManager::get().isAvailable())
        return reportMissingPart(GL::ContextManager::get().unavailableReason());
      ASSERT_TRUE(m_folder.isValid());
    }

    /// The path of a file in the test's folder.
    std::string path(std::string const& name) const { return m_folder.directory().string() + "/" + name; }

  private:
    Filesystem::TemporaryDirectory m_folder;
  };
} // namespace Tarvonix::Testing
