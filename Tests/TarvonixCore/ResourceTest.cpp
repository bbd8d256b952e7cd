// SPDX-License-Identifier: Apache-2.0
#include "TarvonixCore/Resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using namespace Tarvonix;

namespace
{
  /// Memory repository that records every name it is asked about.
  class RecordingRepository final : public Resource::Repository
  {
  public:
    // Only fills the texts. Registration is left to the test, because the order of registration is
    // part of what is tested.
    RecordingRepository(std::string name, Resource::MemoryRepository::Texts texts)
      : m_texts(std::move(name), std::move(texts))
    {
    }
    // Ends the registration while the members still exist. They are destroyed right after this
    // body, and a lookup that arrived later would use a dead mutex and dead texts.
    ~RecordingRepository() override { Resource::removeRepository(this); }

    std::string name() const override { return m_texts.name(); }
    // Records the name before looking it up, so that failed lookups show in the log as well.
    bool contains(std::string_view const& name) const override
    {
      record(name);
      return m_texts.contains(name);
    }
    std::optional<ByteBuffer> query(std::string_view const& name) const override
    {
      record(name);
      return m_texts.query(name);
    }

    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> asked() const
    {
      std::lock_guard lock(m_mutex);
      return m_asked;
    }
    void clear()
    {
      std::lock_guard lock(m_mutex);
      m_asked.clear();
    }

  private:
    // Const because the const overrides call it, which is why the mutex and the list are mutable.
    // The name is copied into a string, as the view may not outlive the call.
    void record(std::string_view name) const
    {
      std::lock_guard lock(m_mutex);
      m_asked.emplace_back(name);
    }

    Resource::MemoryRepository m_texts;
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_asked;
  };

  // Keeps a missing resource (nullopt) distinct from an empty one (an empty string).
  std::optional<std::string> queryText(std::string_view name)
  {
    auto const bytes = Resource::query(name);
    return bytes ? std::optional<std::string>(bytes->toString()) : std::nullopt;
  }

  // Works on the list of names returned by the call, and compares whole names, case included.
  bool isRegistered(std::string_view name)
  {
    auto const names = Resource::repositories();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
} // namespace

TEST(ResourceTest, ResolvesPrefixedNamesInTheNamedRepositoryAndBareNamesInRegistrationOrder)
{
  RecordingRepository shaders("TestShaders", {{"Blur.frag", "shaders blur"}, {"Only.frag", "shaders only"}});
  // Blur.frag exists in both repositories to show which one wins. Include/Common.glh exists only
  // here and has a slash of its own, so it looks like a prefixed name without being one.
  RecordingRepository kernels("TestKernels",
                              {{"Blur.frag", "kernels blur"}, {"Include/Common.glh", "kernels include"}});
  // The order of these two calls matters: it makes the shaders the first candidate for bare names.
  Resource::addRepository(&shaders);
  Resource::addRepository(&kernels);

  // One request with the text it should give and the exact names each repository is asked for
  // during that single query, in order.
  struct Case
  {
    std::string_view request;
    std::optional<std::string> text;
    std::vector<std::string> askedOfShaders;
    std::vector<std::string> askedOfKernels;
  };
  // A bare name appears twice for the repository that answers, once from contains() and once from
  // query(), and once for a repository that only denies having it. A prefixed name goes straight
  // to query(), so it appears once. For Include/Common.glh the shaders therefore log one entry and
  // the kernels two.
  Case const cases[] = {
      // A prefix sends the bare name to the named repository only, even if an earlier one holds it.
      {"TestKernels/Blur.frag", "kernels blur", {}, {"Blur.frag"}},
      {"TestShaders/Blur.frag", "shaders blur", {"Blur.frag"}, {}},
      // The named repository does not have it: no other repository is tried.
      {"TestKernels/Only.frag", std::nullopt, {}, {"Only.frag"}},
      // Bare names: the first repository in registration order that contains the name answers.
      {"Blur.frag", "shaders blur", {"Blur.frag", "Blur.frag"}, {}},
      {"Only.frag", "shaders only", {"Only.frag", "Only.frag"}, {}},
      // A first component that names no repository is part of the resource name.
      {"Include/Common.glh", "kernels include", {"Include/Common.glh"}, {"Include/Common.glh", "Include/Common.glh"}},
      {"Missing.frag", std::nullopt, {"Missing.frag"}, {"Missing.frag"}},
      {"testkernels/Blur.frag", std::nullopt, {"testkernels/Blur.frag"}, {"testkernels/Blur.frag"}},
  };
  for (auto const& c : cases)
  {
    SCOPED_TRACE(c.request);
    // Both logs start empty for each case, otherwise the entries of earlier requests would be
    // counted too.
    shaders.clear();
    kernels.clear();
    EXPECT_EQ(queryText(c.request), c.text);
    EXPECT_EQ(shaders.asked(), c.askedOfShaders);
    EXPECT_EQ(kernels.asked(), c.askedOfKernels);
    // Comes after the log checks because this lookup is recorded as well. The next round clears
    // what it adds.
    EXPECT_EQ(Resource::contains(c.request), c.text.has_value());
  }
}

TEST(ResourceTest, DestroyingARegisteredRepositoryUnregistersIt)
{
  {
    Resource::MemoryRepository repository("TestShortLived", {{"Gone.txt", "soon gone"}});
    Resource::addRepository(&repository);
    // These two checks prove that the repository was reachable. Without them the expectations
    // after the block would also pass if registration had never worked.
    ASSERT_TRUE(isRegistered("TestShortLived"));
    ASSERT_EQ(queryText("Gone.txt"), "soon gone");
  }
  EXPECT_FALSE(isRegistered("TestShortLived"));
  EXPECT_EQ(queryText("Gone.txt"), std::nullopt);
  // With the repository gone its prefix names nothing, so this lookup must fail just like the bare
  // one.
  EXPECT_EQ(queryText("TestShortLived/Gone.txt"), std::nullopt);
}

TEST(ResourceTest, RegistrationIsIdempotentAndRemovalOfUnknownRepositoriesIsHarmless)
{
  Resource::MemoryRepository repository("TestTwice", {{"Twice.txt", "once"}});
  Resource::MemoryRepository neverAdded("TestNeverAdded", {});
  // Counts are compared with this snapshot instead of fixed numbers, so repositories registered
  // elsewhere in the process do not disturb the test.
  auto const before = Resource::repositories();

  Resource::addRepository(&repository);
  Resource::addRepository(&repository);
  Resource::addRepository(nullptr);
  auto const names = Resource::repositories();
  EXPECT_EQ(std::count(names.begin(), names.end(), "TestTwice"), 1);
  EXPECT_EQ(names.size(), before.size() + 1);

  Resource::removeRepository(&neverAdded);
  Resource::removeRepository(nullptr);
  EXPECT_EQ(Resource::repositories().size(), before.size() + 1);

  // Registered once, so one removal is enough.
  Resource::removeRepository(&repository);
  // Compares the whole list, so the names that were there before must also have kept their order.
  EXPECT_EQ(Resource::repositories(), before);
  EXPECT_EQ(queryText("Twice.txt"), std::nullopt);
}

TEST(ResourceTest, MemoryRepositoryMatchesWholeCaseSensitiveNamesAndReturnsIndependentBuffers)
{
  Resource::MemoryRepository repository("TestMemory", {{"DemonsReg.frag", "void main() {}"}, {"Empty.txt", ""}});
  EXPECT_EQ(repository.name(), "TestMemory");
  EXPECT_TRUE(repository.contains("DemonsReg.frag"));
  EXPECT_FALSE(repository.contains("demonsreg.frag"));
  EXPECT_FALSE(repository.contains("DemonsReg"));
  EXPECT_FALSE(repository.contains("TestMemory/DemonsReg.frag")) << "prefixes are removed by the lookup";
  EXPECT_EQ(repository.query("demonsreg.frag"), std::nullopt);

  // Not const, because its first byte is overwritten below to show that the second buffer does not
  // share its storage.
  auto first = repository.query("DemonsReg.frag");
  auto const second = repository.query("DemonsReg.frag");
  ASSERT_TRUE(first && second);
  (*first)[0] = 'X';
  EXPECT_EQ(second->toString(), "void main() {}");

  auto const empty = repository.query("Empty.txt");
  ASSERT_TRUE(empty.has_value()) << "an empty resource is still a resource";
  EXPECT_TRUE(empty->empty());
}

TEST(ResourceTest, QueriesFromManyThreadsSurviveRepositoriesComingAndGoing)
{
  Resource::MemoryRepository stable("TestStable", {{"Stable.txt", "stable"}});
  Resource::addRepository(&stable);

  // The flag and the counter are declared before the threads, so they are destroyed after them.
  // The readers hold references to both and are joined when the vector goes.
  std::atomic<bool> stop{false};
  std::atomic<int> wrongAnswers{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t)
  {
    readers.emplace_back(
        [&]
        {
          while (!stop)
          {
            // This repository stays registered for the whole test, so a missing answer counts as
            // wrong here.
            if (queryText("TestStable/Stable.txt") != "stable")
              ++wrongAnswers;
            // A missing answer is fine here, since the repository may be absent at that moment.
            // Only a found resource with a different text is wrong.
            auto const transient = queryText("Transient.txt");
            if (transient && *transient != "transient")
              ++wrongAnswers;
          }
        });
  }
  for (int i = 0; i < 2000; ++i)
  {
    // Lives for one round. Its destruction at the end of the round unregisters it while the
    // readers may be in the middle of a lookup.
    Resource::MemoryRepository transient("TestTransient", {{"Transient.txt", "transient"}});
    Resource::addRepository(&transient);
  }
  // Must be set before the threads are cleared. Destroying a jthread joins it, and these loops
  // watch only this flag, so the join would otherwise never return.
  stop = true;
  readers.clear();
  // Read after all readers have been joined, so the count is final.
  EXPECT_EQ(wrongAnswers, 0);
  EXPECT_FALSE(isRegistered("TestTransient"));
}
