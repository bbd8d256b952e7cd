// SPDX-License-Identifier: Apache-2.0
#include "Reg/motion/SimilarityBand.h"

#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <random>

using namespace Tarvonix;

namespace
{
  // Checks the similarity band functions against values worked out by hand or by a slow, direct
  // formula. Small images are filled from a list or with repeatable random numbers and handed to
  // the band reversal, the column averaging and the kernel correlation. For the correlation,
  // windowCorrelation sums over one window at a time and serves as the reference, both for a
  // window centred on a column and for one lying before it. Other tests compare two results with
  // each other: horizontal against vertical, one thread against several.
  std::unique_ptr<TypedImage<float>> imageOf(int width, int height, std::vector<float> const& values)
  {
    auto image = TypedImage<float>::create(width, height, 1, 1);
    std::copy(values.begin(), values.end(), image->pointer());
    return image;
  }

  std::unique_ptr<TypedImage<float>> randomImage(int width, int height, unsigned seed)
  {
    // The caller's seed fixes the pixels, so a failing case comes back on the next run; image and
    // kernel get different seeds to keep them unrelated.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(0.05f, 1.0f);
    auto image = TypedImage<float>::create(width, height, 1, 1);
    for (int i = 0; i < width * height; ++i)
      image->pointer()[i] = value(generator);
    return image;
  }

  /// The correlation of the kernel's first `rows` rows with the image columns first … first + k − 1 that exist.
  double windowCorrelation(TypedImage<float> const& image, TypedImage<float> const& kernel, int first, int rows)
  {
    double n = 0, sv = 0, su = 0, svv = 0, suu = 0, suv = 0;
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < kernel.width(); ++i)
      {
        int const x = first + i;
        // Skipping drops the kernel's pixel together with the image's, so both means and spreads
        // cover just the overlap. With a kernel five wide and first = −2, i = 0 and 1 fall out and
        // three columns per row remain.
        if (x < 0 || x >= image.width())
          continue;
        double const v = image.value(x, j), u = kernel.value(i, j);
        n += 1, sv += v, su += u, svv += v * v, suu += u * u, suv += u * v;
      }
    // Covariance over the root of both spreads, all left as sums because the factor n cancels. The
    // overlap must hold some spread on both sides, otherwise this divides by zero.
    return (suv - su * sv / n) / std::sqrt((suu - su * su / n) * (svv - sv * sv / n));
  }

  TEST(SimilarityBand, ForwardBandReadsTheLaterFramesColumn)
  {
    auto const backward = imageOf(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    auto const forward = computeInverseSimilarityBand(backward.get());
    // Column c of row r comes from column c + r + 1 of the same row: (0, 1) reads (2, 1), which
    // holds 7.
    EXPECT_EQ(forward->value(0, 0), backward->value(1, 0));
    EXPECT_EQ(forward->value(0, 1), backward->value(2, 1));
    EXPECT_EQ(forward->value(2, 0), backward->value(3, 0));
    // The source column now lies outside the four columns, which gives 0: (2, 1) would need column
    // 2 + 1 + 1 = 4.
    EXPECT_EQ(forward->value(3, 0), 0.0f);
    EXPECT_EQ(forward->value(2, 1), 0.0f);
    EXPECT_EQ(forward->value(3, 1), 0.0f);
  }

  TEST(SimilarityBand, IntegrationAveragesThePositiveValuesOfEachColumn)
  {
    auto const band = imageOf(3, 3, {0.5f, 0.0f, 0.2f, 0.7f, -1.0f, 0.4f, 0.9f, 0.0f, 0.6f});
    // Asking for 10 rows of a band with 3 averages the rows there are: (0.5 + 0.7 + 0.9) / 3 = 0.7
    // in column 0.
    std::vector<double> const all = integrateSimilarityBand(band.get(), 10, false);
    EXPECT_NEAR(all[0], 0.7, 1e-6);
    EXPECT_TRUE(std::isnan(all[1])) << "only zeros and negative values";
    EXPECT_NEAR(all[2], 0.4, 1e-6);
    // The flag leaves out row 0, so a limit of 2 leaves row 1 alone with its 0.7; with row 0 the
    // mean would be 0.6.
    EXPECT_NEAR(integrateSimilarityBand(band.get(), 2, true)[0], 0.7, 1e-6);
    auto const oneRow = imageOf(3, 1, {1, 1, 1});
    for (auto const& values :
         {integrateSimilarityBand(oneRow.get(), 5, true), integrateSimilarityBand(band.get(), 1, true)})
      for (double v : values)
        EXPECT_TRUE(std::isnan(v));
  }

  TEST(SimilarityBand, CenteredKernelCorrelationUsesTheWindowAroundEachColumn)
  {
    auto const image = randomImage(20, 4, 1);
    auto const kernel = randomImage(5, 4, 2);
    // A row count of 4 correlates three rows, hence the 3 given to the reference below.
    std::vector<double> const values = kernelLNCC(*image, *kernel, 4, true);
    ASSERT_EQ(values.size(), 20u);
    for (int x : {0, 1, 7, 18, 19}) // both ends of the band: the columns outside are skipped
      EXPECT_NEAR(values[static_cast<std::size_t>(x)], windowCorrelation(*image, *kernel, x - 2, 3), 1e-9) << x;
  }

  TEST(SimilarityBand, TrailingKernelCorrelationUsesTheColumnsBeforeEachColumn)
  {
    auto const image = randomImage(20, 4, 3);
    auto const kernel = randomImage(5, 4, 4);
    std::vector<double> const values = kernelLNCC(*image, *kernel, 4, false);
    // The window of x covers columns x − 5 to x − 1. For x = 2 just columns 0 and 1 exist, and an
    // exact 0 is expected instead of a correlation.
    for (int x : {0, 1, 2})
      EXPECT_EQ(values[static_cast<std::size_t>(x)], 0.0) << x;
    // Column 3 is the first with a correlation: its window starts at −2 and keeps columns 0 to 2.
    for (int x : {3, 4, 5, 12, 19})
      EXPECT_NEAR(values[static_cast<std::size_t>(x)], windowCorrelation(*image, *kernel, x - 5, 3), 1e-9) << x;
  }

  TEST(SimilarityBand, KernelCorrelationOfItselfIsOneAndTheVerticalFormTransposes)
  {
    auto const image = randomImage(30, 6, 5);
    auto kernel = TypedImage<float>::create(6, 6, 1, 1);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x)
        kernel->setValue(image->value(10 + x, y), x, y);
    std::vector<double> const along = kernelLNCC(*image, *kernel, 6, true);
    // The kernel was cut from column 10 and its centre lies 6 / 2 = 3 columns further, so the
    // perfect match is at 13.
    EXPECT_NEAR(along[13], 1.0, 1e-9);

    auto transposed = TypedImage<float>::create(6, 30, 1, 1);
    auto kernelTransposed = TypedImage<float>::create(6, 6, 1, 1);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 30; ++x)
        transposed->setValue(image->value(x, y), y, x);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x)
        kernelTransposed->setValue(kernel->value(x, y), y, x);
    for (bool centered : {true, false})
    {
      std::vector<double> const a = kernelLNCC(*image, *kernel, 6, centered);
      std::vector<double> const b = verticalKernelLNCC(*transposed, *kernelTransposed, 6, centered);
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_DOUBLE_EQ(a[i], b[i]) << i;
    }
  }

  TEST(SimilarityBand, KernelCorrelationDoesNotDependOnTheThreadCount)
  {
    auto const image = randomImage(200, 20, 6);
    auto const kernel = randomImage(20, 20, 7);
    int const threads = omp_get_max_threads();
    omp_set_num_threads(1);
    std::vector<double> const serial = kernelLNCC(*image, *kernel, 20, true);
    // Requests at least three threads, so that the comparison still means something where the
    // default is one.
    omp_set_num_threads(std::max(threads, 3));
    std::vector<double> const parallel = kernelLNCC(*image, *kernel, 20, true);
    // The setting outlives this test, so the previous count is put back for whatever runs next.
    omp_set_num_threads(threads);
    // Exact equality, without a tolerance: sums added up in an order that depends on the thread
    // split could differ in their last digits.
    EXPECT_EQ(serial, parallel);
  }

  TEST(SimilarityBand, KernelCorrelationWithoutRowsOrSpreadIsZero)
  {
    auto const image = randomImage(10, 3, 8);
    // A constant kernel has zero variance, so the plain formula would give 0 / 0; the expected
    // result is 0, not NaN.
    auto const flat = imageOf(3, 3, std::vector<float>(9, 0.5f));
    for (double v : kernelLNCC(*image, *flat, 3, true))
      EXPECT_EQ(v, 0.0);
    auto const kernel = randomImage(3, 3, 9);
    for (double v : kernelLNCC(*image, *kernel, 1, true))
      EXPECT_EQ(v, 0.0) << "rows − 1 = 0 lines";
  }
} // namespace
