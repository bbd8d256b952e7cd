// SPDX-License-Identifier: Apache-2.0
#include "Support/RequiredParts.h"

#include "TarvonixLib/cl/ClEnvironment.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

using namespace Tarvonix;

// Looks up the default environment without the fixture and reports a failure, with its reason, as
// a missing part.
TEST(RequiredParts, AnOpenCLDeviceExistsUnlessTheRunIsNotContinuousIntegration)
{
  try
  {
    ClEnvironment::defaultEnvironment();
  }
  catch (std::exception const& e)
  {
    Testing::reportMissingPart(std::string("no OpenCL device: ") + e.what());
  }
}
