// SPDX-License-Identifier: Apache-2.0
#include "GLTestFixture.h"

#include "Support/RequiredParts.h"

#include "TarvonixGL/MemoryInfo.h"
#include "TarvonixGL/Texture.h"

#include "TarvonixCore/Log.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace Tarvonix;
using namespace Tarvonix::GL;

// Checks which thread works on which OpenGL context: the owning thread runs functions on the main
// context, while another thread gets a helper context that sees the same textures and is released
// after the run. The fixture makes the main context current before each test that uses it. What a
// worker finds is stored in locals captured by reference and read after the join, or handed over
// through a promise. The tests that build a manager of their own do without the fixture.
class ContextManagerTest : public GL::Testing::GLTest
{
};

namespace
{
  /// Threads that wait for each other, for a limited time: a manager that kept one of them out until the other
  /// was done would otherwise hang the test instead of failing it.
  class Meeting
  {
  public:
    // The count must equal the number of threads that will arrive. It is never reset, so an object
    // serves for one meeting.
    explicit Meeting(int count)
      : m_missing(count)
    {
    }

    /// Arrives and waits for the others; false when they have not all arrived within `limit`.
    bool arriveAndWait(std::chrono::seconds limit)
    {
      std::unique_lock lock(m_mutex);
      // Counted under the lock. The last thread wakes the others and then passes its own wait at
      // once, because the condition already holds.
      if (--m_missing == 0)
        m_allArrived.notify_all();
      // The condition is checked before waiting and after each wake-up, so neither a notification
      // sent earlier nor a spurious wake-up gives a wrong answer; at the time limit its current
      // value is returned.
      return m_allArrived.wait_for(lock, limit, [this] { return m_missing <= 0; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_allArrived;
    int m_missing;
  };
} // namespace

TEST_F(ContextManagerTest, AWorkerThreadSeesAndChangesTexturesOfTheMainContext)
{
  std::vector<float> const initial = {1.0f, 2.0f, 3.0f, 4.0f};
  Texture shared(2, 2, GL_R32F);
  shared.upload(initial.data());
  Texture written(2, 2, GL_R32F);
  written.clear();
  // Another context sees changes once the changing one has flushed them.
  glFinish();
  auto const mainContext = ContextManager::currentContextKey();

  std::vector<float> seen;
  void const* workerContext = nullptr;
  bool ran = false;
  // Starts as the opposite of what is expected, so the check below cannot pass if the worker never
  // gets to set it.
  bool contextAfterwards = true;
  std::thread worker(
      [&]
      {
        ran = ContextManager::get().runWithOpenGL(
            [&]
            {
              workerContext = ContextManager::currentContextKey();
              seen = shared.downloadAs<float>();
              std::vector<float> const values = {5.0f, 6.0f, 7.0f, 8.0f};
              // The function does not flush after the upload, so the check after the join also
              // shows that the run makes its changes visible to the main context.
              written.upload(values.data());
            });
        // A current context belongs to a thread, so this has to be asked on the worker itself.
        contextAfterwards = ContextManager::hasCurrentContext();
      });
  worker.join();

  EXPECT_TRUE(ran);
  EXPECT_EQ(seen, initial);
  EXPECT_NE(workerContext, nullptr);
  EXPECT_NE(workerContext, mainContext) << "the worker runs on a context of its own";
  EXPECT_FALSE(contextAfterwards) << "the helper context is released after the run";
  EXPECT_EQ(written.downloadAs<float>(), (std::vector<float>{5.0f, 6.0f, 7.0f, 8.0f}));
}

TEST_F(ContextManagerTest, OnTheOwningThreadTheFunctionRunsWithTheMainContext)
{
  auto const mainContext = ContextManager::currentContextKey();
  // Releasing the context and making it current again shows that the thread gets the same main
  // context back, not a new one.
  ContextManager::get().doneCurrent();
  EXPECT_FALSE(ContextManager::hasCurrentContext());
  ASSERT_TRUE(ContextManager::get().makeCurrent());
  void const* inside = nullptr;
  EXPECT_TRUE(ContextManager::get().runWithOpenGL([&] { inside = ContextManager::currentContextKey(); }));
  EXPECT_EQ(inside, mainContext);
}

TEST_F(ContextManagerTest, ConcurrentWorkersGetSeparateContextsAndExceptionsReachTheCaller)
{
  Meeting bothInside(2);
  std::array<void const*, 2> contexts{};
  std::array<bool, 2> met{};
  auto work = [&](std::size_t i)
  {
    // The result is not looked at here: a run that does not happen leaves its context null and its
    // met flag false, which the checks after the joins report.
    ContextManager::get().runWithOpenGL(
        [&, i]
        {
          contexts[i] = ContextManager::currentContextKey();
          // Each run waits until the other is inside too, so both contexts are in use at the same
          // moment. Runs that followed each other could pass through one context in turn and prove
          // nothing.
          met[i] = bothInside.arriveAndWait(std::chrono::minutes(1));
        });
  };
  std::thread a(work, 0);
  std::thread b(work, 1);
  a.join();
  b.join();
  EXPECT_TRUE(met[0] && met[1]) << "the two runs were never inside at the same time";
  EXPECT_NE(contexts[0], nullptr);
  EXPECT_NE(contexts[1], nullptr);
  EXPECT_NE(contexts[0], contexts[1]);

  std::thread thrower(
      []
      {
        // The exception has to be caught on this thread, since one that leaves a thread's function
        // ends the process.
        EXPECT_THROW(ContextManager::get().runWithOpenGL([] { throw std::runtime_error("inside"); }),
                     std::runtime_error);
        EXPECT_FALSE(ContextManager::hasCurrentContext());
        bool again = false;
        // A second run on the same thread shows that the exception left the manager usable.
        EXPECT_TRUE(ContextManager::get().runWithOpenGL([&] { again = ContextManager::hasCurrentContext(); }));
        EXPECT_TRUE(again);
      });
  thrower.join();
}

TEST_F(ContextManagerTest, AnAsynchronousRunHappensOnTheWorkerWithAContext)
{
  std::promise<bool> hadContext;
  auto result = hadContext.get_future();
  EXPECT_TRUE(
      ContextManager::get().runWithOpenGL([&] { hadContext.set_value(ContextManager::hasCurrentContext()); }, true));
  // Waits with a limit before asking for the value: get alone would block for good if the function
  // never ran.
  ASSERT_EQ(result.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_F(ContextManagerTest, TheMainContextCannotBeTakenByASecondThread)
{
  Log::ScopedCapture capture;
  bool taken = true;
  // The fixture has made the main context current on the test's thread, and a context can be
  // current on one thread at a time, so this call has to be refused.
  std::thread other([&] { taken = ContextManager::get().makeCurrent(); });
  other.join();
  EXPECT_FALSE(taken);
  EXPECT_TRUE(capture.sink().containsText("current on another thread"));
}

TEST(ContextManagerPlatformTest, AManagerWithoutADisplaySaysWhyAndRunsNothing)
{
  Log::ScopedCapture capture;
  ContextManager none(std::vector<ContextManager::Platform>{});
  EXPECT_FALSE(none.isAvailable());
  EXPECT_EQ(none.unavailableReason(), "no EGL platform to try");
  EXPECT_FALSE(none.hasGL43());
  bool ran = false;
  EXPECT_FALSE(none.runWithOpenGL([&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(none.makeCurrent());
  EXPECT_TRUE(capture.sink().containsText("no EGL platform to try"));
}

TEST_F(ContextManagerTest, MemoryInfoReportsVideoAndSystemMemory)
{
  auto const info = memoryInfo();
  EXPECT_GT(info.totalVideoKiB, 0);
  EXPECT_GE(info.availableVideoKiB, 0);
  EXPECT_LE(info.availableVideoKiB, info.totalVideoKiB);
  EXPECT_GT(info.systemKiB, 0);
  if (info.estimated)
  {
    // An estimate takes half of the system memory as video memory, in whole KiB.
    EXPECT_EQ(info.totalVideoKiB, info.systemKiB / 2);
  }

  // A new thread has no current context to ask for video memory, so that total is 0, while the
  // system memory is known without one.
  MemoryInfo withoutContext;
  std::thread([&] { withoutContext = memoryInfo(); }).join();
  EXPECT_EQ(withoutContext.totalVideoKiB, 0);
  EXPECT_EQ(withoutContext.systemKiB, info.systemKiB);
}

TEST(ContextManagerPlatformTest, TheDevicePlatformAloneAlsoGivesAContext)
{
  Log::ScopedCapture capture;
  ContextManager devices(std::vector<ContextManager::Platform>{ContextManager::Platform::Device});
  if (!devices.isAvailable())
    return Tarvonix::Testing::reportMissingPart(devices.unavailableReason());
  EXPECT_TRUE(devices.unavailableReason().empty());
  EXPECT_FALSE(devices.description().empty());
  bool ran = false;
  // The new thread starts without a context, so one found inside the function must come from this
  // manager.
  std::thread([&] { EXPECT_TRUE(devices.runWithOpenGL([&] { ran = ContextManager::hasCurrentContext(); })); }).join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ContextManager::hasCurrentContext()) << "building a manager leaves the caller's context as it was";
}
