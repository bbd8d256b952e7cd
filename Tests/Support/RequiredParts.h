// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <source_location>
#include <string>

namespace Tarvonix::Testing
{
  /// Whether the tests run in continuous integration (CI=true in the environment). There what a test needs of the
  /// machine (the OpenGL context, the OpenCL device, a second user) is required: without it every such test would
  /// skip and the run would still pass.
  bool isContinuousIntegration();

  /// Reports a part the current test needs and the machine lacks (the OpenGL context or one of its features, the
  /// OpenCL device, data such as the brain template, a second user): in continuous integration the test fails with
  /// `message` at the caller's line, elsewhere it is skipped with it. Either way the test cannot go on: the caller
  /// returns right after (`return reportMissingPart(…)`), and a fixture's `SetUp` that reports it keeps the test body
  /// from running (the failure is fatal, as a skip is).
  void reportMissingPart(std::string const& message, std::source_location where = std::source_location::current());
} // namespace Tarvonix::Testing
