// SPDX-License-Identifier: Apache-2.0
#include "Support/RequiredParts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace Tarvonix::Testing
{
  // Turns a missing part into a fatal failure or a skip, reading the CI variable afresh at each
  // report.
  bool isContinuousIntegration()
  {
    // An unset variable gives null, tested before the comparison; only exactly "true" counts, so
    // CI=1 still skips.
    char const* const value = std::getenv("CI");
    return value && std::string_view(value) == "true";
  }

  void reportMissingPart(std::string const& message, std::source_location where)
  {
    if (isContinuousIntegration())
      GTEST_FAIL_AT(where.file_name(), static_cast<int>(where.line()))
          << message << "\n(CI=true: continuous integration must run every test that needs this, not skip it)";
    else
      GTEST_SKIP() << message;
  }
} // namespace Tarvonix::Testing
