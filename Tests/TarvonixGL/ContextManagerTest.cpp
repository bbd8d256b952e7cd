// SPDX-License-Identifier: Apache-2.0
#include "GLTestFixture.h"

#include "TarvonixGL/Texture.h"

using namespace Tarvonix;
using namespace Tarvonix::GL;

class ContextManagerTest : public Testing::GLTest
{
};

TEST_F(ContextManagerTest, TheMainContextIsCurrentAfterMakeCurrent)
{
  EXPECT_TRUE(ContextManager::hasCurrentContext());
  EXPECT_FALSE(ContextManager::get().description().empty());
}
