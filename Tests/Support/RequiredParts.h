// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <source_location>
#include <string>

namespace Tarvonix::Testing
{
  /// Whether the tests run in continuous integration (CI=true in the environment). There the OpenGL context and the
  /// OpenCL device are required: without them every GL and OpenCL test would skip and the run would still pass.
  bool isContinuousIntegration();

  /// Reports a part the current test needs and the machine lacks: in continuous integration the test fails with
  /// `message` at the caller's line, elsewhere it is skipped with it.
  void reportMissingPart(std::string const& message, std::source_location where = std::source_location::current());
} // namespace Tarvonix::Testing
