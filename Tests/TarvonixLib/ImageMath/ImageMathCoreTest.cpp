// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/ImageMath/GlExprInterface.h"
#include "TarvonixLib/ImageMath/GpuOfferObserver.h"
#include "TarvonixLib/ImageMath/ImageMathTypes.h"
#include "TarvonixLib/ImageMath/ThreadDispatch.h"
#include "TarvonixLib/image/MemImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <typeindex>
#include <unordered_set>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::internal;

// Tests the building blocks of image expressions: merging descriptors, choosing a device, hashing
// keys, running tasks on a thread pool and offering work to the GPU. The thread tests hold tasks
// back with promises, so that a failure is certain to occur while others are still pending. The
// observer tests rely on scopes that install an observer and put the earlier one back when they
// end.
TEST(CombineImageDescriptors, KeepsTheFirstGridThatIsNotASingleVoxel)
{
  ImageDescriptor image(PixelType::Short, 6, 5, 4, 2);
  image.shift = 3.0;
  image.scale = 0.5;
  image.setSpacing(Eigen::Vector3d(0.5, 0.75, 2.0), true);
  // A single voxel stands for a constant: it adds its channels but not its grid.
  ImageDescriptor const constant(PixelType::Double, 1, 1, 1, 3);
  ImageDescriptor const other(PixelType::Float, 2, 2, 2, 1);

  // With the flag false the result takes the larger channel count, 3 of 2 and 3. Without a
  // requested type it is Short, like the image.
  ImageDescriptor const imageFirst = combineImageDescriptors({image, constant}, false, std::nullopt);
  // The requested type wins over those of both inputs, and the grid is found although the constant
  // comes first.
  ImageDescriptor const constantFirst = combineImageDescriptors({constant, image}, false, PixelType::Int);
  for (ImageDescriptor const& d : {imageFirst, constantFirst})
  {
    EXPECT_EQ(d.size(), Eigen::Vector3i(6, 5, 4));
    EXPECT_EQ(d.spacing, Eigen::Vector3d(0.5, 0.75, 2.0));
    EXPECT_TRUE(d.isMetric);
    EXPECT_EQ(d.shift, 3.0);
    EXPECT_EQ(d.scale, 0.5);
    EXPECT_EQ(d.channels, 3);
  }
  EXPECT_EQ(imageFirst.pixelType, PixelType::Short);
  EXPECT_EQ(constantFirst.pixelType, PixelType::Int);

  // Two real grids of different size are not rejected here; the first one decides.
  EXPECT_EQ(combineImageDescriptors({other, image}, false, std::nullopt).size(), Eigen::Vector3i(2, 2, 2));
  EXPECT_EQ(combineImageDescriptors({constant, constant}, false, std::nullopt).size(), Eigen::Vector3i(1, 1, 1));
  // With the flag true the channels are added: 2 + 3 = 5.
  EXPECT_EQ(combineImageDescriptors({image, constant}, true, std::nullopt).channels, 5);
  EXPECT_EQ(combineImageDescriptors({}, false, std::nullopt), ImageDescriptor());
}

TEST(LeafDeviceStrategy, OnlyIntegersOfThirtyTwoBitsDoublesAndWideImagesAreCpuOnly)
{
  for (PixelType const type : kAllPixelTypes)
  {
    bool const cpuType = type == PixelType::Int || type == PixelType::UnsignedInt || type == PixelType::Double;
    EXPECT_EQ(leafDeviceStrategy(ImageDescriptor(type, 2, 2, 2, 4)),
              cpuType ? DeviceStrategy::CpuOnly : DeviceStrategy::GpuIfDestinationOnGpu)
        << pixelTypeName(type);
    // A fifth channel forces the CPU whatever the pixel type.
    EXPECT_EQ(leafDeviceStrategy(ImageDescriptor(type, 2, 2, 2, 5)), DeviceStrategy::CpuOnly);
  }
}

TEST(TaggingIndex, KeysAreEqualWithEqualIndicesAndTypes)
{
  TaggingIndex const plain{7, std::nullopt};
  TaggingIndex const typed{7, std::type_index(typeid(int))};
  TaggingIndex const otherType{7, std::type_index(typeid(double))};
  EXPECT_EQ(plain, (TaggingIndex{7, std::nullopt}));
  EXPECT_FALSE(plain == typed);
  EXPECT_FALSE(typed == otherType);
  // A key without a type hashes exactly like its bare index.
  EXPECT_EQ(std::hash<TaggingIndex>{}(plain), std::hash<std::uint64_t>{}(7));
  // Three of the keys share index 7 and differ only in the type, so the set must compare types as
  // well as hashes.
  std::unordered_set<TaggingIndex> keys{plain, typed, otherType, TaggingIndex{8, std::nullopt}};
  EXPECT_EQ(keys.size(), 4u);
}

TEST(DispatchThread, CreatesOnePoolOnFirstUseAndRethrowsTheFirstFailureAfterAllTasksFinished)
{
  std::atomic<int> finished{0};
  // Starts empty; the first dispatch has to create the pool through this reference.
  std::unique_ptr<Threading::ThreadPool> pool;
  // The tasks after the failing one hold until released, so the failure is there while they still run. Declared
  // after the pool: should the test end early, the broken promise lets them go before the pool waits for them.
  std::promise<void> release;
  std::shared_future<void> const released = release.get_future().share();
  dispatchThread(
      [&]
      {
        // Counted before the throw, so the failing task is part of the total of 9.
        ++finished;
        throw std::runtime_error("first task failed");
      },
      pool);
  ASSERT_TRUE(pool);
  Threading::ThreadPool const* const created = pool.get();
  for (int i = 0; i < 8; ++i)
    dispatchThread(
        [&finished, released]
        {
          released.wait();
          ++finished;
        },
        pool);
  EXPECT_EQ(pool.get(), created);
  // Starts as true, so the false checked below can only come from the call.
  bool allDone = true;
  // The blocked tasks outlast the 10 ms, so the wait reports false and keeps the stored failure
  // for later.
  EXPECT_NO_THROW(allDone = pool->waitUntilFinished(std::chrono::milliseconds(10))) << "the failure waits for the rest";
  EXPECT_FALSE(allDone);
  release.set_value();
  // Zero has to mean waiting without a limit: the count below is complete only if all tasks ended
  // before the rethrow.
  EXPECT_THROW(pool->waitUntilFinished(std::chrono::milliseconds(0)), std::runtime_error);
  EXPECT_EQ(finished.load(), 9);
}

TEST(ReduceThreadPool, FillsOneColumnPerTaskAndFitsResultsToTheRows)
{
  // The filler -1 shows which columns were left alone.
  Eigen::MatrixXd sums = Eigen::MatrixXd::Constant(2, 4, -1.0);
  std::vector<std::function<Eigen::VectorXd()>> const tasks = {
      [] { return Eigen::Vector2d(1.0, 2.0).eval(); },
      [] { return Eigen::Vector3d(3.0, 4.0, 5.0).eval(); },
      [] { return Eigen::VectorXd::Constant(1, 6.0); },
  };
  // Task i writes the column at position i of the list. Column 0 gets 1, 2; column 3 gets 3, 4 and
  // drops the 5; column 1 gets 6 padded with 0; column 2 keeps -1.
  reduceThreadPool(sums, {0, 3, 1}, tasks);
  Eigen::MatrixXd expected(2, 4);
  expected << 1.0, 6.0, -1.0, 3.0, //
      2.0, 0.0, -1.0, 4.0;
  EXPECT_EQ(sums, expected);

  // The other tasks end only after the failing one (queued first) has started: the failure comes while they run.
  std::atomic<int> finished{0};
  std::promise<void> failureStarts;
  std::shared_future<void> const failureStarted = failureStarts.get_future().share();
  std::vector<std::function<Eigen::VectorXd()>> failing(5,
                                                        [&finished, failureStarted]() -> Eigen::VectorXd
                                                        {
                                                          // The time limit turns a failing task that never
                                                          // starts into a test failure instead of a hang.
                                                          EXPECT_EQ(failureStarted.wait_for(std::chrono::minutes(1)),
                                                                    std::future_status::ready);
                                                          ++finished;
                                                          return Eigen::VectorXd::Zero(2);
                                                        });
  // Must stay the first task: on a pool with a single thread, the others would wait for one queued
  // behind them.
  failing[0] = [&failureStarts]() -> Eigen::VectorXd
  {
    failureStarts.set_value();
    throw std::runtime_error("no sums");
  };
  Eigen::MatrixXd more = Eigen::MatrixXd::Zero(2, 5);
  EXPECT_THROW(reduceThreadPool(more, {0, 1, 2, 3, 4}, failing), std::runtime_error);
  // All four remaining tasks must have ended before the exception reaches the caller, since they
  // work on data the caller owns.
  EXPECT_EQ(finished.load(), 4);
  // Column 5 lies outside the valid 0 to 4. The task itself would not block, as its signal has
  // already been given.
  EXPECT_THROW(reduceThreadPool(more, {5}, {failing[1]}), std::out_of_range);
}

namespace
{
  // Counts the offers it sees and answers each with the fixed claim, which reportGpuOffer passes
  // back to its caller.
  class CountingObserver : public GpuOfferObserver
  {
  public:
    explicit CountingObserver(bool claim)
      : m_claim(claim)
    {
    }
    bool offered(GpuOffer const&) override
    {
      ++count;
      return m_claim;
    }
    std::atomic<int> count{0};

  private:
    bool m_claim;
  };
} // namespace

TEST(GpuOfferObserver, ScopesNestAndRestoreTheObserverBefore)
{
  GpuOffer const offer;
  // Without an observer installed, nobody claims the offer.
  EXPECT_FALSE(reportGpuOffer(offer));
  CountingObserver outer(false), inner(true);
  {
    ScopedGpuOfferObserver const installOuter(outer);
    EXPECT_FALSE(reportGpuOffer(offer));
    {
      ScopedGpuOfferObserver const installInner(inner);
      // Only the innermost observer is asked; the outer one does not see this offer.
      EXPECT_TRUE(reportGpuOffer(offer));
    }
    EXPECT_FALSE(reportGpuOffer(offer));
  }
  EXPECT_FALSE(reportGpuOffer(offer));
  // One offer before the inner scope and one after it.
  EXPECT_EQ(outer.count.load(), 2);
  EXPECT_EQ(inner.count.load(), 1);
}

TEST(HalfFloatImages, CanBeMadeAndRecognisedOutsideTheLibrary)
{
  auto const made = std::make_unique<TypedImage<Eigen::half>>(2, 2, 1, 1);
  made->fill(Eigen::half(1.5f));
  // This image is created inside the library, the one above in the test, so the casts below work
  // only if both sides agree on the type's runtime information.
  std::unique_ptr<MemImage> const created = MemImage::create(ImageDescriptor(PixelType::HalfFloat, 2, 2, 1, 1));
  EXPECT_NE(dynamic_cast<TypedImage<Eigen::half>*>(created.get()), nullptr);
  MemImage const* const asMem = made.get();
  EXPECT_EQ(dynamic_cast<TypedImage<Eigen::half> const*>(asMem), made.get());
  // 1.5 is exact in half precision, so the comparison needs no tolerance.
  EXPECT_EQ(asMem->valueDouble(1, 1, 0), 1.5);
}
