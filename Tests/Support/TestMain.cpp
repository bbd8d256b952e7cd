// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // Tests assert on the lines they expect; everything else stays quiet unless it is an error.
  Tarvonix::Log::g_globalLevel = Tarvonix::Log::Warning;
  return RUN_ALL_TESTS();
}
