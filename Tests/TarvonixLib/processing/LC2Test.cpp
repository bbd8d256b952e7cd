// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/LC2.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

using namespace Tarvonix;

namespace LC2TestFile
{
  namespace
  {
    /// Plain sums of one patch: regressors m (k per pixel) and target u.
    struct Patch
    {
      double n = 0;
      std::vector<double> m;
      double u = 0;
      // Products of the regressors as a full k x k matrix, row by row, with both triangles filled:
      // for two regressors, mm[1] and mm[2] both hold the sum of m0 * m1.
      std::vector<double> mm;
      std::vector<double> mu;
      double uu = 0;

      explicit Patch(int k)
        : m(static_cast<std::size_t>(k))
        , mm(static_cast<std::size_t>(k * k))
        , mu(static_cast<std::size_t>(k))
      {
      }

      void add(std::vector<double> const& regressors, double target)
      {
        auto const k = regressors.size();
        n += 1;
        u += target;
        uu += target * target;
        for (std::size_t i = 0; i < k; ++i)
        {
          m[i] += regressors[i];
          mu[i] += regressors[i] * target;
          for (std::size_t j = 0; j < k; ++j)
            mm[i * k + j] += regressors[i] * regressors[j];
        }
      }

      // Hands the raw sums to the function under test, which gives no value, rather than some
      // number, for a patch that cannot be judged, such as one with a constant target.
      std::optional<LC2::PatchValue> value() const { return LC2::patchValue(n, m, u, mm, mu, uu); }
    };

    /// A combined image (regressors, then the target) from a function of the pixel.
    std::unique_ptr<TypedImage<float>> combined(Eigen::Vector3i const& size,
                                                std::function<std::array<double, 3>(int, int, int)> const& value)
    {
      auto image = TypedImage<float>::create(size.x(), size.y(), size.z(), 3);
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            auto const v = value(x, y, z);
            for (int c = 0; c < 3; ++c)
              image->setValue(static_cast<float>(v[static_cast<std::size_t>(c)]), x, y, z, c);
          }
      return image;
    }
  } // namespace

  TEST(LC2, APatchExplainedByItsRegressorsGivesOneWeightedByTheTargetsDeviation)
  {
    Patch patch(2);
    std::mt19937 random(1);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    std::vector<double> targets;
    for (int i = 0; i < 25; ++i)
    {
      double const a = value(random);
      double const b = value(random);
      // The target is an exact linear combination plus an offset. The offset of 0.5 must not lower
      // the result, so the statistic has to work on deviations from the means.
      targets.push_back(0.5 + 2.0 * a - 0.7 * b);
      patch.add({a, b}, targets.back());
    }
    auto const v = patch.value();
    ASSERT_TRUE(v);
    EXPECT_NEAR(v->lc2, 1.0, 1e-12);
    double mean = 0.0;
    for (double t : targets)
      mean += t / 25.0;
    // Divided by 25 and not by 24: the weight is the deviation of the patch itself, not an
    // estimate for a larger population.
    double variance = 0.0;
    for (double t : targets)
      variance += (t - mean) * (t - mean) / 25.0;
    EXPECT_NEAR(v->weight, std::sqrt(variance), 1e-12);
  }

  TEST(LC2, PatchStatisticLeavesOutConstantAndCollinearRegressorsAndConstantTargets)
  {
    struct Case
    {
      char const* name;
      std::function<std::vector<double>(double, double)> regressors;
      std::function<double(double, double)> target;
      double expected; // lc2, or negative for no value
    };
    // No value (-1 here) differs from 0.0: a constant target gives nothing to explain and is left
    // out, while a varying target that constant regressors cannot explain counts as a value of
    // zero. With 7.0 beside a, or 2a + 1 beside a, one regressor adds nothing and the full system
    // of equations would be singular; the other one alone has to explain the target fully.
    std::vector<Case> const cases = {
        {"a constant target counts for nothing",
         [](double a, double b) {
           return std::vector{a, b};
         },
         [](double, double) { return 3.0; }, -1.0},
        {"a constant regressor is left out",
         [](double a, double) {
           return std::vector{7.0, a};
         },
         [](double a, double) { return 1.0 - a; }, 1.0},
        {"a regressor that repeats the first is left out",
         [](double a, double) {
           return std::vector{a, 2.0 * a + 1.0};
         },
         [](double a, double) { return a; }, 1.0},
        {"a target unrelated to constant regressors explains nothing",
         [](double, double) {
           return std::vector{1.0, 2.0};
         },
         [](double a, double) { return a; }, 0.0},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      Patch patch(2);
      for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
        {
          double const a = 0.1 * i + 0.03 * j * j;
          double const b = 0.2 * j;
          patch.add(c.regressors(a, b), c.target(a, b));
        }
      auto const v = patch.value();
      if (c.expected < 0)
      {
        EXPECT_FALSE(v);
        continue;
      }
      ASSERT_TRUE(v);
      EXPECT_TRUE(std::isfinite(v->lc2));
      EXPECT_NEAR(v->lc2, c.expected, 1e-9);
    }
    // With n = 0 the means would be 0 / 0.
    EXPECT_FALSE(
        LC2::patchValue(0.0, std::vector<double>{0.0}, 0.0, std::vector<double>{0.0}, std::vector<double>{0.0}, 0.0))
        << "an empty patch";
  }

  TEST(LC2, ComputeWeighsThePatchesAndFillsTheLocalValues)
  {
    // The target follows the first regressor on the left and neither on the right.
    std::mt19937 random(2);
    std::uniform_real_distribution<double> noise(0.0, 1.0);
    // The noise is drawn only from x = 10 on. `combined` visits the pixels in a fixed order, so
    // the seed determines the whole image.
    auto image = combined({20, 16, 1},
                          [&](int x, int y, int)
                          {
                            double const a = std::sin(0.7 * x) + 0.1 * y;
                            double const b = std::cos(0.4 * y);
                            return std::array<double, 3>{a, b, x < 10 ? 2.0 * a : noise(random)};
                          });
    // Channel 0 takes each pixel's value and channel 1 its weight.
    auto local = TypedImage<float>::create(20, 16, 1, 2);
    double const value = LC2::compute(2, image.get(), nullptr, local.get());
    // The result is the sum of value * weight over the sum of weights. Pixels that were not
    // evaluated have weight zero and drop out of both.
    double weighted = 0.0;
    double weights = 0.0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 20; ++x)
      {
        weighted += double(local->value(x, y, 0, 0)) * local->value(x, y, 0, 1);
        weights += local->value(x, y, 0, 1);
      }
    EXPECT_NEAR(value, weighted / weights, 1e-6);
    // With radius 2 the patch of (3, 8) spans x = 1 to 5, where the target is twice the first
    // regressor throughout. The patch of (17, 8) spans 15 to 19, which is all noise.
    EXPECT_NEAR(local->value(3, 8, 0, 0), 1.0, 1e-5);
    EXPECT_LT(local->value(17, 8, 0, 0), 0.9);
    // Border pixels are evaluated while more than half of their clipped patch lies inside: a corner sees 9 of 25.
    EXPECT_EQ(local->value(0, 0, 0, 1), 0.0f);
    EXPECT_NE(local->value(0, 8, 0, 1), 0.0f) << "15 of 25";

    // A mask keeps pixels out: only the left half is left.
    auto mask = TypedImage<unsigned char>::create(20, 16, 1, 1);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 8; ++x)
        mask->setValue(1, x, y);
    // Centres stop at x = 7 and their patches reach x = 9 at most, still left of the noise.
    EXPECT_NEAR(LC2::compute(2, image.get(), mask.get()), 1.0, 1e-5);
  }

  TEST(LC2, ComputeGivesZeroWhenNothingCanBeEvaluated)
  {
    auto one = TypedImage<float>::create(8, 8, 1, 1);
    auto image = combined({8, 8, 2},
                          [](int x, int y, int z) {
                            return std::array<double, 3>{double(x), double(y), double(x + z)};
                          });
    auto wrongMask = TypedImage<unsigned char>::create(8, 7, 2, 1);
    EXPECT_EQ(LC2::compute(2, nullptr), 0.0);
    EXPECT_EQ(LC2::compute(2, one.get()), 0.0) << "no regressor";
    Log::ScopedCapture capture;
    EXPECT_EQ(LC2::compute(2, image.get(), wrongMask.get()), 0.0);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "LC2", "The mask and the local values need the image's size"));
    // A radius of 20 makes even a flat window 41 x 41 = 1681 pixels large, while the whole image
    // has 128, so no patch is half filled.
    EXPECT_EQ(LC2::compute(20, image.get()), 0.0) << "a patch far larger than the image";
  }

  TEST(LC2, ANonFiniteValueInAnyChannelLeavesOutItsPixelAsTheMaskDoesAndSpoilsNoWindowSum)
  {
    // The running window sums of a row would carry a NaN into every later patch of the row, and of the volume's
    // later slices; a pixel with one must count as a pixel outside the mask, whatever channel holds it.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> noise(0.0, 0.2);
    Eigen::Vector3i const size(14, 12, 6);
    auto const make = [&]
    {
      // Reseeding makes each call return the same pixels, so the images differ only in the one
      // value set afterwards.
      random.seed(5);
      return combined(size,
                      [&](int x, int y, int z)
                      {
                        double const a = std::sin(0.6 * x + 0.2 * z) + 0.1 * y;
                        double const b = std::cos(0.5 * y);
                        return std::array<double, 3>{a, b, a - 0.5 * b + noise(random)};
                      });
    };
    Eigen::Vector3i const spoilt(4, 5, 2);
    auto mask = TypedImage<unsigned char>::create(size.x(), size.y(), size.z(), 1);
    mask->fill(static_cast<unsigned char>(1));
    mask->setValue(0, spoilt.x(), spoilt.y(), spoilt.z());
    auto clean = make();
    auto const local = [&](TypedImage<float> const& image, MemImage const* m)
    {
      auto values = TypedImage<float>::create(size.x(), size.y(), size.z(), 2);
      double const value = LC2::compute(2, &image, m, values.get());
      return std::pair{value, std::move(values)};
    };
    // The reference comes from the finite image with a mask that leaves out just the pixel spoilt
    // in the loop below.
    auto const [expected, expectedLocal] = local(*clean, mask.get());
    // Without a real value the comparisons below could agree on zero and prove nothing.
    ASSERT_GT(expected, 0.5);
    double const inf = std::numeric_limits<double>::infinity();
    for (int channel = 0; channel < 3; ++channel)
      for (double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf})
      {
        SCOPED_TRACE(::testing::Message() << bad << " in channel " << channel);
        auto spoiltImage = make();
        spoiltImage->setValue(static_cast<float>(bad), spoilt.x(), spoilt.y(), spoilt.z(), channel);
        auto const [value, values] = local(*spoiltImage, nullptr);
        EXPECT_DOUBLE_EQ(value, expected);
        // Patch by patch too: the last pixel of the volume, whose windows were summed after the spoilt one.
        Eigen::Vector3i const last = size - Eigen::Vector3i::Ones();
        for (int c = 0; c < 2; ++c)
        {
          EXPECT_FLOAT_EQ(values->value(last.x(), last.y(), last.z(), c),
                          expectedLocal->value(last.x(), last.y(), last.z(), c));
          EXPECT_EQ(values->value(spoilt.x(), spoilt.y(), spoilt.z(), c), 0.0f) << "the spoilt pixel is no centre";
        }
      }
  }

  TEST(LC2, CombinedImagePutsTheMultiChannelImageFirstWhicheverArgumentItIs)
  {
    auto multi = TypedImage<float>::create(4, 3, 2, 2);
    auto single = TypedImage<unsigned char>::create(4, 3, 2, 1);
    multi->setValue(1.5f, 1, 2, 1, 0);
    multi->setValue(2.5f, 1, 2, 1, 1);
    single->setValue(200, 1, 2, 1);
    multi->setSpacing({0.5, 0.6, 0.7}, true);
    // The two channels of `multi` come first as regressors and `single` last as the target. The
    // byte 200 arrives as 200.0, not scaled to the range 0 to 1, and the spacing is that of
    // `multi`.
    auto a = LC2::createLC2Aux(*multi, *single);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->channels(), 3);
    EXPECT_EQ(a->value(1, 2, 1, 0), 1.5f);
    EXPECT_EQ(a->value(1, 2, 1, 1), 2.5f);
    EXPECT_EQ(a->value(1, 2, 1, 2), 200.0f);
    EXPECT_TRUE(a->spacing().isApprox(Eigen::Vector3d(0.5, 0.6, 0.7)));

    auto singleFloat = TypedImage<float>::create(4, 3, 2, 1);
    singleFloat->setValue(9.0f, 1, 2, 1);
    // Now the single-channel image is the first argument and still ends up as the last channel;
    // the channel counts decide, not the order.
    auto b = LC2::createLC2Aux(*singleFloat, *multi);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->value(1, 2, 1, 0), 1.5f);
    EXPECT_EQ(b->value(1, 2, 1, 2), 9.0f);

    Log::ScopedCapture capture;
    EXPECT_FALSE(LC2::createLC2Aux(*singleFloat, *single));
    EXPECT_TRUE(capture.sink().contains(Log::Warning, "LC2", "LC2 needs one image with more than one channel"));
    auto other = TypedImage<unsigned char>::create(4, 3, 1, 1);
    EXPECT_FALSE(LC2::createLC2Aux(*multi, *other)) << "another size";
  }

  namespace
  {
    /// A volume case: regressor count, patch radius and the mask's pixel type (none without).
    struct VolumeCase
    {
      char const* name;
      int regressors;
      int patchSize;
      std::optional<PixelType> maskType;
    };

    /// A combined volume with `regressors` smooth regressors and a noisy target that follows them in part of the
    /// volume; a few targets are not finite. Its slice count exceeds what the computation filters at once, and its
    /// row length is a multiple of no block size.
    std::unique_ptr<TypedImage<float>> volume(int regressors, Eigen::Vector3i const& size = {23, 19, 41})
    {
      auto image = TypedImage<float>::create(size.x(), size.y(), size.z(), regressors + 1);
      std::mt19937 random(7);
      std::uniform_real_distribution<double> noise(0.0, 1.0);
      for (int z = 0; z < image->slices(); ++z)
        for (int y = 0; y < image->height(); ++y)
          for (int x = 0; x < image->width(); ++x)
          {
            double target = 0.0;
            for (int c = 0; c < regressors; ++c)
            {
              // A little noise in each regressor keeps them from being exact combinations of one
              // another, so the patch equations stay solvable.
              double const m = std::sin(0.3 * x + 0.2 * c * y) + 0.1 * z + 0.05 * noise(random);
              image->setValue(static_cast<float>(m), x, y, z, c);
              target += (c + 1) * m;
            }
            if (x + y > 20)
              target = noise(random);
            // About one target in 211 is not a number, for example at (0, 0, 0), where the sum is
            // 0. The regressors there stay finite, so the reference computation only needs to look
            // at the target.
            if ((x * 31 + y * 17 + z * 7) % 211 == 0)
              target = std::numeric_limits<double>::quiet_NaN();
            image->setValue(static_cast<float>(target), x, y, z, regressors);
          }
      return image;
    }

    std::unique_ptr<MemImage> volumeMask(PixelType type, Image const& image)
    {
      std::unique_ptr<MemImage> mask;
      if (type == PixelType::UnsignedByte)
        mask = TypedImage<unsigned char>::create(image.width(), image.height(), image.slices(), 1);
      else
        mask = TypedImage<float>::create(image.width(), image.height(), image.slices(), 1);
      // Leaves out the pixels whose sum is a multiple of 5, about one in five, so windows lose
      // pixels inside the volume too: (0, 0, 0) is out, while (1, 0, 0) gives 7 % 5 = 2 and is in.
      for (int z = 0; z < image.slices(); ++z)
        for (int y = 0; y < image.height(); ++y)
          for (int x = 0; x < image.width(); ++x)
            mask->setValueDouble((x * 7 + y * 3 + z) % 5 != 0 ? 1.0 : 0.0, x, y, z, 0);
      return mask;
    }

    class LC2Volumes : public ::testing::TestWithParam<VolumeCase>
    {
    };

    // The first entries become part of the test names, for which GoogleTest does not accept
    // spaces.
    std::vector<VolumeCase> volumeCases()
    {
      return {{"OneRegressor", 1, 2, std::nullopt},
              {"TwoRegressors", 2, 2, std::nullopt},
              {"TwoRegressorsByteMask", 2, 2, PixelType::UnsignedByte},
              {"TwoRegressorsFloatMaskRadiusOne", 2, 1, PixelType::Float},
              {"ThreeRegressorsByteMask", 3, 3, PixelType::UnsignedByte}};
    }
  } // namespace

  TEST_P(LC2Volumes, ComputeMatchesPatchByPatchSumsOfTheVolume)
  {
    VolumeCase const& c = GetParam();
    auto const image = volume(c.regressors);
    std::unique_ptr<MemImage> const mask = c.maskType ? volumeMask(*c.maskType, *image) : nullptr;
    // A pixel takes part inside the mask where all its channels are finite (here only targets are not).
    auto const takesPart = [&](int x, int y, int z)
    { return (!mask || mask->valueDouble(x, y, z, 0) != 0.0) && std::isfinite(image->value(x, y, z, c.regressors)); };
    int const p = c.patchSize;
    // Integer division: 5 * 5 * 5 = 125 gives 62 for radius 2, and 27 gives 13 for radius 1. With
    // the strict comparison below a patch needs at least 63 or 14 pixels. The full cube is the
    // measure even where the window is clipped at the border.
    double const needed = static_cast<double>((2 * p + 1) * (2 * p + 1) * (2 * p + 1) / 2);
    double weighted = 0.0;
    double weights = 0.0;
    // Pixels without a value are not written, so the comparison below also requires the
    // computation to leave them as they are in a new image.
    auto expectedLocal = TypedImage<float>::create(image->width(), image->height(), image->slices(), 2);
    for (int z = 0; z < image->slices(); ++z)
      for (int y = 0; y < image->height(); ++y)
        for (int x = 0; x < image->width(); ++x)
        {
          if (!takesPart(x, y, z))
            continue;
          Patch patch(c.regressors);
          // The window is clipped to the volume on each axis; pixels beyond it are not replaced
          // but lower `patch.n`.
          for (int dz = std::max(0, z - p); dz <= std::min(image->slices() - 1, z + p); ++dz)
            for (int dy = std::max(0, y - p); dy <= std::min(image->height() - 1, y + p); ++dy)
              for (int dx = std::max(0, x - p); dx <= std::min(image->width() - 1, x + p); ++dx)
              {
                double const u = image->value(dx, dy, dz, c.regressors);
                if (!takesPart(dx, dy, dz))
                  continue;
                std::vector<double> m;
                for (int r = 0; r < c.regressors; ++r)
                  m.push_back(image->value(dx, dy, dz, r));
                patch.add(m, u);
              }
          if (!(patch.n > needed))
            continue;
          if (auto const value = patch.value())
          {
            weighted += value->lc2 * value->weight;
            weights += value->weight;
            expectedLocal->setValue(static_cast<float>(value->lc2), x, y, z, 0);
            expectedLocal->setValue(static_cast<float>(value->weight), x, y, z, 1);
          }
        }
    // The division below needs a weight above zero, and without one there would be nothing to
    // compare.
    ASSERT_GT(weights, 0.0);

    auto local = TypedImage<float>::create(image->width(), image->height(), image->slices(), 2);
    double const value = LC2::compute(p, image.get(), mask.get(), local.get());
    // The computation sums patches as differences of running sums: only rounding separates it from direct sums.
    EXPECT_NEAR(value, weighted / weights, 1e-9);
    // The tolerance is 1e-5, absolute up to a magnitude of 1 and relative above it. Counting gives
    // one message instead of up to 35834.
    int mismatches = 0;
    for (int z = 0; z < image->slices(); ++z)
      for (int y = 0; y < image->height(); ++y)
        for (int x = 0; x < image->width(); ++x)
          for (int channel = 0; channel < 2; ++channel)
            if (std::abs(local->value(x, y, z, channel) - expectedLocal->value(x, y, z, channel)) >
                1e-5f * std::max(1.0f, std::abs(expectedLocal->value(x, y, z, channel))))
              ++mismatches;
    EXPECT_EQ(mismatches, 0);
  }

  TEST_P(LC2Volumes, ValuesAreTheSameBitsForAnyThreadCountAndReusedWorkspace)
  {
    VolumeCase const& c = GetParam();
    // Large enough for three threads and more: 510720 pixels, each forming six window sums or more, a sum a seventh
    // of a light element.
    auto const image = volume(c.regressors, {84, 80, 76});
    std::unique_ptr<MemImage> const mask = c.maskType ? volumeMask(*c.maskType, *image) : nullptr;
    auto const reference = TypedImage<float>::create(image->width(), image->height(), image->slices(), 2);
    // The thread count outlives this test, so the old one is kept and put back at the end. The
    // loop checks with EXPECT and not ASSERT, because a mismatch must not skip the line that
    // restores it.
    int const before = omp_get_max_threads();
    omp_set_num_threads(1);
    // The reference runs on one thread and without a workspace handed in.
    double const expected = LC2::compute(c.patchSize, image.get(), mask.get(), reference.get());
    // A workspace sized first for a larger volume, then reused.
    LC2::Workspace workspace;
    auto const larger = volume(c.regressors + 1, {90, 84, 80});
    // The larger size, the extra regressor and the wider patch leave buffers that are too big and
    // hold old numbers. The calls below have to use just the part they need and must not read what
    // is left over.
    LC2::compute(c.patchSize + 1, larger.get(), nullptr, nullptr, &workspace);
    // At least three threads are asked for, even on a machine that offers fewer.
    for (int threads : {1, 2, std::max(3, before)})
    {
      omp_set_num_threads(threads);
      auto const local = TypedImage<float>::create(image->width(), image->height(), image->slices(), 2);
      double const value = LC2::compute(c.patchSize, image.get(), mask.get(), local.get(), &workspace);
      // Without an image for the local values the result has to be the same; the optional output
      // may not influence the sum.
      double const again = LC2::compute(c.patchSize, image.get(), mask.get(), nullptr, &workspace);
      EXPECT_EQ(value, expected) << threads << " threads";
      EXPECT_EQ(again, expected) << threads << " threads, workspace reused";
      // Bits are compared, without a tolerance. Floating-point sums depend on the order of their
      // terms, so a summation that is split differently for another number of threads would show
      // here. The factor 2 covers both channels.
      EXPECT_EQ(
          std::memcmp(local->pointer(), reference->pointer(),
                      sizeof(float) * static_cast<std::size_t>(image->width()) * image->height() * image->slices() * 2),
          0)
          << threads << " threads";
    }
    omp_set_num_threads(before);
  }

  INSTANTIATE_TEST_SUITE_P(MasksAndRegressorCounts, LC2Volumes, ::testing::ValuesIn(volumeCases()),
                           [](::testing::TestParamInfo<VolumeCase> const& info) { return info.param.name; });
} // namespace LC2TestFile
