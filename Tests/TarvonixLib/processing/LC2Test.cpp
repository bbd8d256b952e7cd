// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/processing/LC2.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace Tarvonix;

namespace
{
  /// Plain sums of one patch: regressors m (k per pixel) and target u.
  struct Patch
  {
    double n = 0;
    std::vector<double> m;
    double u = 0;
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
    targets.push_back(0.5 + 2.0 * a - 0.7 * b);
    patch.add({a, b}, targets.back());
  }
  auto const v = patch.value();
  ASSERT_TRUE(v);
  EXPECT_NEAR(v->lc2, 1.0, 1e-12);
  double mean = 0.0;
  for (double t : targets)
    mean += t / 25.0;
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
  EXPECT_FALSE(
      LC2::patchValue(0.0, std::vector<double>{0.0}, 0.0, std::vector<double>{0.0}, std::vector<double>{0.0}, 0.0))
      << "an empty patch";
}

TEST(LC2, ComputeWeighsThePatchesAndFillsTheLocalValues)
{
  // The target follows the first regressor on the left and neither on the right.
  std::mt19937 random(2);
  std::uniform_real_distribution<double> noise(0.0, 1.0);
  auto image = combined({20, 16, 1},
                        [&](int x, int y, int)
                        {
                          double const a = std::sin(0.7 * x) + 0.1 * y;
                          double const b = std::cos(0.4 * y);
                          return std::array<double, 3>{a, b, x < 10 ? 2.0 * a : noise(random)};
                        });
  auto local = TypedImage<float>::create(20, 16, 1, 2);
  double const value = LC2::compute(2, image.get(), nullptr, local.get());
  double weighted = 0.0;
  double weights = 0.0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 20; ++x)
    {
      weighted += double(local->value(x, y, 0, 0)) * local->value(x, y, 0, 1);
      weights += local->value(x, y, 0, 1);
    }
  EXPECT_NEAR(value, weighted / weights, 1e-6);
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
  EXPECT_EQ(LC2::compute(20, image.get()), 0.0) << "a patch far larger than the image";
}

TEST(LC2, CombinedImagePutsTheMultiChannelImageFirstWhicheverArgumentItIs)
{
  auto multi = TypedImage<float>::create(4, 3, 2, 2);
  auto single = TypedImage<unsigned char>::create(4, 3, 2, 1);
  multi->setValue(1.5f, 1, 2, 1, 0);
  multi->setValue(2.5f, 1, 2, 1, 1);
  single->setValue(200, 1, 2, 1);
  multi->setSpacing({0.5, 0.6, 0.7}, true);
  auto a = LC2::createLC2Aux(*multi, *single);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->channels(), 3);
  EXPECT_EQ(a->value(1, 2, 1, 0), 1.5f);
  EXPECT_EQ(a->value(1, 2, 1, 1), 2.5f);
  EXPECT_EQ(a->value(1, 2, 1, 2), 200.0f);
  EXPECT_TRUE(a->spacing().isApprox(Eigen::Vector3d(0.5, 0.6, 0.7)));

  auto singleFloat = TypedImage<float>::create(4, 3, 2, 1);
  singleFloat->setValue(9.0f, 1, 2, 1);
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
