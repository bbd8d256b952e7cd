// SPDX-License-Identifier: Apache-2.0
#include "GLTestFixture.h"

#include "TarvonixGL/InstanceManager.h"

#include <thread>

using namespace Tarvonix;
using namespace Tarvonix::GL;

namespace
{
  int g_alive = 0;

  /// A per-context object that counts its living instances and remembers its context.
  class PerContext : public InstanceManager<PerContext>
  {
  public:
    PerContext()
      : m_context(ContextManager::currentContextKey())
    {
      ++g_alive;
    }
    ~PerContext() override { --g_alive; }
    PerContext(PerContext const&) = delete;
    PerContext& operator=(PerContext const&) = delete;

    void const* m_context;
  };
} // namespace

class InstanceManagerTest : public GL::Testing::GLTest
{
};

TEST_F(InstanceManagerTest, EachContextHasItsOwnSharedInstance)
{
  auto* first = PerContext::instance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(InstanceManagerBase::lookup<PerContext>(), first);
  EXPECT_EQ(first->m_context, ContextManager::currentContextKey());

  PerContext* onWorker = nullptr;
  PerContext* withoutContext = first;
  std::thread(
      [&]
      {
        withoutContext = PerContext::instance();
        ContextManager::get().runWithOpenGL([&] { onWorker = PerContext::instance(); });
      })
      .join();
  EXPECT_EQ(withoutContext, nullptr);
  ASSERT_NE(onWorker, nullptr);
  EXPECT_NE(onWorker, first);
  EXPECT_NE(onWorker->m_context, first->m_context);
}

TEST_F(InstanceManagerTest, ReleasingTheCurrentContextsInstancesDestroysThem)
{
  PerContext::instance();
  auto const alive = g_alive;
  ContextManager::get().releaseInstancesOfCurrentContext();
  EXPECT_EQ(g_alive, alive - 1);
  EXPECT_NE(PerContext::instance(), nullptr);
  EXPECT_EQ(g_alive, alive);
}
