// SPDX-License-Identifier: Apache-2.0
#include "Support/RequiredParts.h"

#include "TarvonixGL/ContextManager.h"
#include "TarvonixGL/OpenGL.h"

#include <gtest/gtest.h>

#include <string>

using namespace Tarvonix;

namespace
{
  /// Why the process has no OpenGL 4.5 context; empty when it has one.
  std::string missingOpenGL45()
  {
    auto& contexts = GL::ContextManager::get();
    if (!contexts.isAvailable())
      return contexts.unavailableReason();
    if (!contexts.makeCurrent())
      return "the main context cannot be made current";
    GLint major = 0;
    GLint minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    if (major > 4 || (major == 4 && minor >= 5))
      return {};
    return "the best context offers OpenGL " + std::to_string(major) + "." + std::to_string(minor) + " (" +
           contexts.description() + ")";
  }
} // namespace

TEST(RequiredParts, AnOpenGL45ContextExistsUnlessTheRunIsNotContinuousIntegration)
{
  std::string const missing = missingOpenGL45();
  if (!missing.empty())
    Tarvonix::Testing::reportMissingPart("no OpenGL 4.5 context: " + missing);
}
