// SPDX-License-Identifier: Apache-2.0
#include "../GlTestSupport.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlReduction.h"
#include "TarvonixLib/gl/GlUtils.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

using namespace Tarvonix;
using Tarvonix::Testing::randomPixels;

namespace
{
  /// Unit roundoff of single precision, in which the GPU reads and accumulates.
  constexpr double g_epsilon = 1.0 / (1 << 24);

  /// Exact per-channel statistics of a region, of the values a shader reads (stored values times the normalisation
  /// factor; doubles as the floats the GPU keeps).
  struct Reference
  {
    // One entry per channel. The sum of absolute values feeds the error bounds, because rounding
    // errors grow with the size of the terms even where positive and negative ones cancel.
    std::vector<double> minimum, maximum, sum, absSum;
    // Counts pixels, not elements, and is a double so that it can be used in divisions directly.
    double count = 0;
  };

  // Visits the region from offset up to, but not including, offset + size. The mask is addressed
  // with image coordinates, not relative to the region, and a null mask admits each pixel.
  Reference reference(MemImage const& image, GL::Cuboid const& r, MemImage const* mask = nullptr)
  {
    int const channels = image.channels();
    Reference ref;
    // Infinities give way to the first value seen. If the mask admits no pixel they remain and
    // count stays 0, so callers must not divide by it then.
    ref.minimum.assign(channels, std::numeric_limits<double>::infinity());
    ref.maximum.assign(channels, -std::numeric_limits<double>::infinity());
    ref.sum.assign(channels, 0.0);
    ref.absSum.assign(channels, 0.0);
    double const factor = GlUtils::storageToNormalizedFactor(image.type());
    for (int z = r.offset.z(); z < r.offset.z() + r.size.z(); ++z)
      for (int y = r.offset.y(); y < r.offset.y() + r.size.y(); ++y)
        for (int x = r.offset.x(); x < r.offset.x() + r.size.x(); ++x)
        {
          if (mask && mask->valueDouble(x, y, z) == 0.0)
            continue;
          ref.count += 1.0;
          for (int c = 0; c < channels; ++c)
          {
            double v = image.valueDouble(x, y, z, c);
            if (image.type() == PixelType::Double)
              v = static_cast<float>(v);
            // GL reads the lowest value of a signed normalised type as -1, like the value above it.
            v = factor == 1.0 ? v : std::max(v * factor, -1.0);
            // By now v is what a shader would read. For signed bytes with a factor of 1/127, -128
            // gives about -1.008 and was raised to -1, while a float of -3 has factor 1 and was
            // left alone.
            auto const i = static_cast<std::size_t>(c);
            ref.minimum[i] = std::min(ref.minimum[i], v);
            ref.maximum[i] = std::max(ref.maximum[i], v);
            ref.sum[i] += v;
            ref.absSum[i] += std::abs(v);
          }
        }
    return ref;
  }

  /// Bound for an average of n values accumulated in single precision in any order (n - 1 roundings of partial sums
  /// of at most Σ|x|), plus the rounding of each value to a float when it is read: (n + 1) · ε · Σ|x| / n.
  double averageTolerance(Reference const& ref, std::size_t channel)
  {
    // Needs a count above 0. For 100 values with a mean magnitude of 0.5, this is 101 * 50 / 100
    // units of roundoff, about 3e-6.
    return (ref.count + 1.0) * g_epsilon * ref.absSum[channel] / ref.count;
  }

  /// Minimum and maximum are exact up to the reading of a value as a float (two units in the last place).
  double extremeTolerance(double value)
  {
    // Scales with the value: around 1 it allows about 2.4e-7, and for an extreme of exactly 0 it
    // allows no deviation.
    return 4.0 * g_epsilon * std::abs(value);
  }
} // namespace

class GlReductionTest : public Testing::LibGLTest
{
protected:
  // The context manager outlives the test, so the setting would carry over into later tests.
  // Resetting it here also covers a test that leaves early through a failed assertion.
  void TearDown() override { GL::ContextManager::get().setForceNoGL43(false); }
};

// Compares the three operators with the double-precision reference, on a region that lies inside
// the image, with and without OpenGL 4.3 features.
TEST_F(GlReductionTest, MinimumMaximumAndRegionAverageEqualTheCpuForEveryPixelTypeOnBothPaths)
{
  for (bool const computeShaders : {true, false})
  {
    // Set before the reductions are constructed, so they see the same setting throughout their
    // life.
    GL::ContextManager::get().setForceNoGL43(!computeShaders);
    GlReduction minimum(GlReduction::Minimum);
    GlReduction maximum(GlReduction::Maximum);
    GlReduction average(GlReduction::Average);
    unsigned seed = 100;
    for (PixelType type : kAllPixelTypes)
      for (bool const volume : {false, true})
      {
        // The seed also picks the channel count: 100 gives one channel, 101 two, and so on up to
        // four before it starts over. It has to be read here, before the increment below.
        int const channels = 1 + static_cast<int>(seed % 4);
        SCOPED_TRACE(::testing::Message()
                     << (computeShaders ? "compute shaders, " : "CPU fallback, ") << pixelTypeName(type) << ", "
                     << channels << " channel(s), " << (volume ? "3-D" : "2-D"));
        // The extents are primes apart from the single slice, so the image does not divide evenly
        // into blocks.
        ImageDescriptor const d(type, volume ? 19 : 37, volume ? 13 : 23, volume ? 7 : 1, channels);
        auto const pixels = randomPixels(d, seed++, false);
        GlImage image(*pixels);
        // Leaves a margin so that pixels read from outside the region would count as errors. In
        // 3-D the region spans x 1 to 16 of 0 to 18, y 2 to 10 of 0 to 12 and z 1 to 5 of 0 to 6.
        GL::Cuboid const region({1, 2, volume ? 1 : 0}, {d.width - 3, d.height - 4, volume ? d.slices - 2 : 1});
        Reference const ref = reference(*pixels, region);

        auto const low = minimum.reduceSubregion(image, region);
        auto const high = maximum.reduceSubregion(image, region);
        auto const mean = average.reduceSubregion(image, region);
        // The sizes are asserted because the loop below indexes the three results together.
        ASSERT_EQ(low.size(), static_cast<std::size_t>(channels));
        ASSERT_EQ(high.size(), low.size());
        ASSERT_EQ(mean.size(), low.size());
        for (std::size_t c = 0; c < low.size(); ++c)
        {
          EXPECT_NEAR(low[c], ref.minimum[c], extremeTolerance(ref.minimum[c])) << "channel " << c;
          EXPECT_NEAR(high[c], ref.maximum[c], extremeTolerance(ref.maximum[c])) << "channel " << c;
          EXPECT_NEAR(mean[c], ref.sum[c] / ref.count, averageTolerance(ref, c)) << "channel " << c;
        }
        if (!image.format().isInteger())
          continue;
        // Integer textures are compared as integers: their extremes are exact whatever their size.
        EXPECT_EQ(low[0], ref.minimum[0]);
        EXPECT_EQ(high[0], ref.maximum[0]);
      }
  }
}

// Checks the test method itself: the bound must be tight enough to reject the average of a
// slightly wrong region, or the comparisons in the other tests would mean little.
TEST_F(GlReductionTest, ARegionOffByOneVoxelFailsTheTolerance)
{
  ImageDescriptor const d(PixelType::Float, 19, 13, 7, 1);
  auto const pixels = randomPixels(d, 5, false);
  GlImage image(*pixels);
  // The margins leave room for each shift below: moved by one in z, for example, the region covers
  // slices 2 to 6 of the seven, so the request stays valid and only the average changes.
  GL::Cuboid const region({1, 2, 1}, {16, 9, 5});
  Reference const ref = reference(*pixels, region);
  GlReduction average(GlReduction::Average);

  auto const right = average.reduceSubregion(image, region);
  ASSERT_EQ(right.size(), 1u);
  EXPECT_NEAR(right[0], ref.sum[0] / ref.count, averageTolerance(ref, 0));
  for (Eigen::Vector3i const& shift : {Eigen::Vector3i(1, 0, 0), Eigen::Vector3i(0, -1, 0), Eigen::Vector3i(0, 0, 1)})
  {
    auto const wrong = average.reduceSubregion(image, region.offset + shift, region.size);
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_GT(std::abs(wrong[0] - ref.sum[0] / ref.count), averageTolerance(ref, 0))
        << "shifted by " << shift.transpose();
  }
  // Dropping the last slice leaves 576 of the 720 voxels, which must be noticed as well.
  auto const smaller = average.reduceSubregion(image, region.offset, region.size - Eigen::Vector3i(0, 0, 1));
  ASSERT_EQ(smaller.size(), 1u);
  EXPECT_GT(std::abs(smaller[0] - ref.sum[0] / ref.count), averageTolerance(ref, 0));
}

// Adds up 491520 pixels per channel, where single-precision rounding builds up far more than in
// the small images.
TEST_F(GlReductionTest, SumsOfLargeImagesStayWithinTheFloatAccumulationBound)
{
  // Enough pixels for every work group to go through several elements per thread.
  ImageDescriptor const d(PixelType::Float, 128, 96, 40, 2);
  auto pixels = std::make_unique<TypedImage<float>>(d);
  std::mt19937 random(3);
  // The values are not negative, so the sum and the sum of absolute values agree and the partial
  // sums keep growing.
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  for (std::size_t i = 0; i < d.numberOfElements(); ++i)
    pixels->pointer()[i] = dist(random);
  GlImage image(*pixels);
  Reference const ref = reference(*pixels, GL::Cuboid({0, 0, 0}, d.size()));

  auto const sum = GlReduction(GlReduction::Sum).reduce(image);
  auto const mean = GlReduction(GlReduction::Average).reduce(image);
  ASSERT_EQ(sum.size(), 2u);
  ASSERT_EQ(mean.size(), 2u);
  for (std::size_t c = 0; c < 2; ++c)
  {
    // The bound of the average multiplied by the count. Here (n + 1) times the roundoff is about
    // 0.029, so the sum may be off by about 3 percent at worst.
    EXPECT_NEAR(sum[c], ref.sum[c], (ref.count + 1.0) * g_epsilon * ref.absSum[c]);
    EXPECT_NEAR(mean[c], ref.sum[c] / ref.count, averageTolerance(ref, c));
  }
}

// Uses a mask that admits one voxel in five, together with a region, so both restrictions have to
// hold at once.
TEST_F(GlReductionTest, AMaskRestrictsTheReductionToThePixelsInside)
{
  for (bool const computeShaders : {true, false})
  {
    SCOPED_TRACE(computeShaders ? "compute shaders" : "CPU fallback");
    GL::ContextManager::get().setForceNoGL43(!computeShaders);
    ImageDescriptor const d(PixelType::UnsignedShort, 21, 17, 3, 1);
    auto const pixels = randomPixels(d, 9, false);
    auto maskPixels = TypedImage<unsigned char>::create(d.width, d.height, d.slices);
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
          maskPixels->setValue((x * 7 + y * 3 + z) % 5 == 0 ? 1 : 0, x, y, z);
    GlImage image(*pixels);
    GlImage mask(*maskPixels);
    GL::Cuboid const region({2, 1, 0}, {15, 14, 3});
    Reference const ref = reference(*pixels, region, maskPixels.get());

    auto const mean = GlReduction(GlReduction::Average).reduceSubregion(image, region, &mask);
    auto const high = GlReduction(GlReduction::Maximum).reduceSubregion(image, region, &mask);
    ASSERT_EQ(mean.size(), 1u);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_NEAR(mean[0], ref.sum[0] / ref.count, averageTolerance(ref, 0));
    EXPECT_NEAR(high[0], ref.maximum[0], extremeTolerance(ref.maximum[0]));

    Log::ScopedCapture capture;
    // Clearing the mask comes last, as the reference and the first GPU mask were made from the old
    // values.
    maskPixels->fill(0);
    GlImage empty(*maskPixels);
    // An average over nothing has no value, so the result is an empty vector and not a 0 that
    // could pass for a real mean.
    EXPECT_TRUE(GlReduction(GlReduction::Average).reduce(image, &empty).empty());
    EXPECT_TRUE(capture.sink().containsText("no pixel"));
  }
}

// Each bad request must give an empty result and leave at least one log record.
TEST_F(GlReductionTest, BadRequestsAreReportedAndGiveNothing)
{
  GlImage image(PixelType::Float, 8, 6, 4, 1);
  GlImage otherSize(PixelType::UnsignedByte, 8, 6, 1, 1);
  struct Case
  {
    char const* what;
    // A plain int, so that a number that is no operator can be passed.
    int op;
    GL::Cuboid region;
    GlImage const* mask;
  };
  // The first region ends at x = 4 + 5 = 9 in an image of width 8. The mask in the last case has
  // one slice where the image has four.
  Case const cases[] = {
      {"region beyond the image", GlReduction::Average, GL::Cuboid({4, 0, 0}, {5, 6, 4}), nullptr},
      {"negative offset", GlReduction::Minimum, GL::Cuboid({0, -1, 0}, {2, 2, 2}), nullptr},
      {"unknown operator", 3, GL::Cuboid(), nullptr},
      {"mask of another size", GlReduction::Maximum, GL::Cuboid(), &otherSize},
  };
  for (auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    Log::ScopedCapture capture;
    EXPECT_TRUE(GlReduction(c.op).reduceSubregion(image, c.region, c.mask).empty());
    EXPECT_FALSE(capture.sink().records().empty());
  }
}

// The two shared instances work on what a shader reads, so their results must be converted back
// before they can be compared with the stored range from the CPU.
TEST_F(GlReductionTest, PerContextExtremaGiveTheStoredRangeThroughTheNormalisation)
{
  GlMinReduction* low = GlMinReduction::instance();
  GlMaxReduction* high = GlMaxReduction::instance();
  ASSERT_NE(low, nullptr);
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(GlMinReduction::instance(), low) << "one instance per context";
  EXPECT_EQ(low->reductionOperator(), GlReduction::Minimum);
  EXPECT_EQ(high->reductionOperator(), GlReduction::Maximum);

  for (PixelType type : {PixelType::UnsignedByte, PixelType::Short, PixelType::UnsignedShort, PixelType::Int})
  {
    SCOPED_TRACE(pixelTypeName(type));
    auto const pixels = randomPixels(ImageDescriptor(type, 30, 20, 2, 1), 21, true);
    GlImage image(*pixels);
    auto const [cpuLow, cpuHigh] = pixels->minMax();
    auto const gpuLow = low->reduce(image);
    auto const gpuHigh = high->reduce(image);
    ASSERT_EQ(gpuLow.size(), 1u);
    ASSERT_EQ(gpuHigh.size(), 1u);
    // Rounding removes the float error of the way through the normalisation: a stored byte of 200
    // is read as about 0.7843 and comes back close to, but perhaps not exactly, 200.
    EXPECT_EQ(std::round(GlUtils::normalizedToStorage(image.descriptor(), gpuLow[0])), cpuLow);
    EXPECT_EQ(std::round(GlUtils::normalizedToStorage(image.descriptor(), gpuHigh[0])), cpuHigh);
  }
}

// Both ways are held against the same CPU reference, not against each other, so an error they
// share would still be found.
TEST_F(GlReductionTest, ComputeShadersAndTheReadBackOfSmallRegionsGiveTheSameResults)
{
  // Small regions are read back and reduced on the CPU; a download limit of 0 sends them through the compute shader.
  unsigned seed = 300;
  for (PixelType type : {PixelType::UnsignedByte, PixelType::Short, PixelType::Int, PixelType::Float})
    for (bool const masked : {false, true})
    {
      SCOPED_TRACE(::testing::Message() << pixelTypeName(type) << (masked ? ", masked" : ""));
      ImageDescriptor const d(type, 23, 11, 5, 2);
      auto const pixels = randomPixels(d, seed++, false);
      auto maskPixels = TypedImage<unsigned char>::create(d.width, d.height, d.slices);
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
            maskPixels->setValue((x + 2 * y + z) % 3 == 0 ? 1 : 0, x, y, z);
      GlImage image(*pixels);
      GlImage mask(*maskPixels);
      // A null pointer asks for an unmasked reduction, matching the null mask given to the
      // reference.
      GlImage const* maskImage = masked ? &mask : nullptr;
      GL::Cuboid const region({1, 1, 1}, {20, 9, 3});
      // Computed once outside the loop over the limits, as the expected values do not depend on
      // how the reduction is carried out.
      Reference const ref = reference(*pixels, region, masked ? maskPixels.get() : nullptr);

      // A limit of 0 rules out the read-back. The default limit is meant to admit this region of
      // 540 voxels.
      for (std::uint64_t const limit : {std::uint64_t{0}, GlReduction::defaultDownloadLimit})
      {
        SCOPED_TRACE(limit == 0 ? "compute shader" : "read back");
        // Fresh reductions for each limit, set up before their first use, so nothing is carried
        // over from the other way.
        GlReduction minimum(GlReduction::Minimum);
        GlReduction maximum(GlReduction::Maximum);
        GlReduction average(GlReduction::Average);
        for (GlReduction* reduction : {&minimum, &maximum, &average})
          reduction->setDownloadLimit(limit);
        auto const low = minimum.reduceSubregion(image, region, maskImage);
        auto const high = maximum.reduceSubregion(image, region, maskImage);
        auto const mean = average.reduceSubregion(image, region, maskImage);
        ASSERT_EQ(low.size(), 2u);
        ASSERT_EQ(high.size(), 2u);
        ASSERT_EQ(mean.size(), 2u);
        for (std::size_t c = 0; c < 2; ++c)
        {
          EXPECT_NEAR(low[c], ref.minimum[c], extremeTolerance(ref.minimum[c])) << "channel " << c;
          EXPECT_NEAR(high[c], ref.maximum[c], extremeTolerance(ref.maximum[c])) << "channel " << c;
          EXPECT_NEAR(mean[c], ref.sum[c] / ref.count, averageTolerance(ref, c)) << "channel " << c;
        }
      }
    }
}
