// SPDX-License-Identifier: Apache-2.0
#include "../GlTestSupport.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlSmoothingFilter.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace Tarvonix;

namespace GlSmoothingFilterTestFile
{
  namespace
  {
    using GlSmoothingFilterTest = Testing::LibGLTest;

    /// Separable convolution on the CPU with the border voxels repeated, the filter's definition.
    TypedImage<float> convolveOnCpu(TypedImage<float> const& image, std::vector<float> const& weights, bool is3D)
    {
      TypedImage<float> result = image;
      // Assumes an odd number of weights. Five weights give radius 2, so k runs from -2 to 2 and
      // reads indices 0 to 4; an even count would index one past the end.
      int const radius = static_cast<int>(weights.size() / 2);
      Eigen::Vector3i const size = image.descriptor().size();
      // A 2-D image skips the z pass, as the filter does for a single slice.
      for (int axis = 0; axis < (is3D ? 3 : 2); ++axis)
      {
        // Each pass reads from a copy of the previous result. Writing into the image being read
        // would mix voxels already filtered along this axis into the sums of their neighbours.
        TypedImage<float> const source = result;
        for (int z = 0; z < size.z(); ++z)
          for (int y = 0; y < size.y(); ++y)
            for (int x = 0; x < size.x(); ++x)
              for (int c = 0; c < image.channels(); ++c)
              {
                double sum = 0.0;
                for (int k = -radius; k <= radius; ++k)
                {
                  Eigen::Vector3i p(x, y, z);
                  // Offsets beyond the border land on the border voxel. At x = 0 with radius 2, k
                  // = -2, -1 and 0 all read x = 0, so the border value carries three of the five
                  // weights.
                  p[axis] = std::clamp(p[axis] + k, 0, size[axis] - 1);
                  sum += weights[static_cast<std::size_t>(k + radius)] * source.value(p.x(), p.y(), p.z(), c);
                }
                // The sum runs in double and is rounded to float once per voxel and pass, which
                // keeps the reference closer than the tolerances used below.
                result.setValue(static_cast<float>(sum), x, y, z, c);
              }
      }
      return result;
    }

    std::unique_ptr<TypedImage<float>> download(GlImage const& image)
    {
      auto mem = image.toMemImage();
      // The result is null when the downloaded image does not hold floats.
      return std::unique_ptr<TypedImage<float>>(dynamic_cast<TypedImage<float>*>(mem.release()));
    }
  } // namespace

  TEST(GlSmoothingFilterWeights, AreANormalisedGaussianWhoseDefaultDeviationIsAQuarterOfTheSpan)
  {
    struct Case
    {
      int size;
      double sigma;
      int expectedSize;
      double expectedSigma;
    };
    // A deviation of -1 asks for the default, (size - 1) / 4: size 5 gives 1 and size 9 gives 2.
    // An even size grows to the next odd one (4 to 5), size 0 becomes a single weight with
    // deviation 0, and 1000 is capped at 255.
    for (Case const& c : {Case{5, -1.0, 5, 1.0}, Case{9, -1.0, 9, 2.0}, Case{4, -1.0, 5, 1.0}, Case{7, 1.5, 7, 1.5},
                          Case{0, -1.0, 1, 0.0}, Case{1000, 3.0, 255, 3.0}})
    {
      SCOPED_TRACE(testing::Message() << "size " << c.size << ", sigma " << c.sigma);
      GlSmoothingFilter filter;
      filter.setKernelSize(c.size, c.sigma);
      EXPECT_EQ(filter.kernelSize(), c.expectedSize);
      EXPECT_DOUBLE_EQ(filter.sigmaVoxels(), c.expectedSigma);
      std::vector<float> const& w = filter.kernel(0);
      ASSERT_EQ(static_cast<int>(w.size()), c.expectedSize);
      EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 1e-6);
      int const r = c.expectedSize / 2;
      // The deviation condition keeps the division by its square out of the single-weight case,
      // where it is 0.
      for (int k = 1; k <= r && c.expectedSigma > 0.0; ++k)
      {
        // Symmetric, and in the ratio of a Gaussian to the centre.
        EXPECT_FLOAT_EQ(w[r + k], w[r - k]);
        EXPECT_NEAR(w[r + k] / w[r], std::exp(-0.5 * k * k / (c.expectedSigma * c.expectedSigma)), 1e-6);
      }
      // One call to setKernelSize sets the same weights for all three axes.
      EXPECT_EQ(filter.kernel(1), w);
      EXPECT_EQ(filter.kernel(2), w);
    }
  }

  TEST_F(GlSmoothingFilterTest, ADeltaBecomesTheNormalisedGaussianIn2DAnd3D)
  {
    for (bool const is3D : {false, true})
    {
      SCOPED_TRACE(is3D ? "3-D" : "2-D");
      // With 15 voxels the delta sits at index 7, and a kernel of radius 3 reaches only from 4 to
      // 10. No border is touched, so the result is the pure product of weights.
      int const n = 15;
      int const slices = is3D ? n : 1;
      TypedImage<float> delta(n, n, slices, 1);
      delta.fill(0.0f);
      int const m = n / 2;
      delta.setValue(1.0f, m, m, is3D ? m : 0);
      GlImage image(delta);
      GlSmoothingFilter filter;
      filter.setKernelSize(7, 1.2);
      GlImage output(delta.descriptor());
      ASSERT_TRUE(filter.compute(image, output));
      auto const result = download(output);
      ASSERT_TRUE(result);
      double total = 0.0;
      double const s2 = 1.2 * 1.2;
      std::vector<float> const& w = filter.kernel(0);
      for (int z = 0; z < slices; ++z)
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x)
          {
            double const v = result->value(x, y, z);
            total += v;
            int const dx = x - m, dy = y - m, dz = is3D ? z - m : 0;
            bool const inside = std::abs(dx) <= 3 && std::abs(dy) <= 3 && std::abs(dz) <= 3;
            // Filtering a delta axis by axis yields the product of the axis weights. Offsets -3 to
            // 3 map to indices 0 to 6, and the inside test must come first because larger offsets
            // would leave the array. In 2-D the z factor is 1, as no z pass runs.
            double const expected = inside ? w[dx + 3] * w[dy + 3] * (is3D ? w[dz + 3] : 1.0f) : 0.0;
            ASSERT_NEAR(v, expected, 1e-7) << x << " " << y << " " << z;
            // Inside the support the centre column is non-zero, so the ratio is defined. For dx =
            // 1 it is exp(-0.5 / 1.44), about 0.707.
            if (inside && dx != 0)
            {
              // The ratio to the centre column is the Gaussian's.
              EXPECT_NEAR(v / result->value(m, y, z), std::exp(-0.5 * dx * dx / s2), 1e-5);
            }
          }
      // Weights that sum to 1 preserve the total of the image as long as nothing reaches the
      // border.
      EXPECT_NEAR(total, 1.0, 1e-5);
    }
  }

  TEST_F(GlSmoothingFilterTest, KeepsAConstantFieldOfEveryChannelCountUpToTheBorder)
  {
    for (int const channels : {1, 2, 3, 4})
    {
      for (bool const is3D : {false, true})
      {
        SCOPED_TRACE(testing::Message() << channels << " channels, " << (is3D ? "3-D" : "2-D"));
        TypedImage<float> constant(9, 6, is3D ? 5 : 1, channels);
        // Each channel gets its own constant, 1.5, -0.75, -3 and -5.25, so a mix-up between
        // channels changes the result.
        for (int c = 0; c < channels; ++c)
          for (int z = 0; z < constant.descriptor().slices; ++z)
            for (int y = 0; y < 6; ++y)
              for (int x = 0; x < 9; ++x)
                constant.setValue(1.5f - 2.25f * c, x, y, z, c);
        GlImage image(constant);
        GlSmoothingFilter filter;
        // A kernel wider than the image reaches far past every border.
        filter.setKernelSize(21, -1.0);
        // With a single argument the filter writes back into its input. A constant survives only
        // if samples outside the image repeat the border; reading zeros there would pull the
        // values towards 0.
        ASSERT_TRUE(filter.compute(image));
        auto const result = download(image);
        ASSERT_TRUE(result);
        for (std::size_t i = 0; i < constant.descriptor().numberOfElements(); ++i)
          ASSERT_NEAR(result->pointer()[i], constant.pointer()[i], 1e-5) << i;
      }
    }
  }

  TEST_F(GlSmoothingFilterTest, EqualsTheCpuConvolutionWithRepeatedBordersAndConvertsScales)
  {
    for (bool const is3D : {false, true})
    {
      SCOPED_TRACE(is3D ? "3-D" : "2-D");
      // The extents differ from each other, so swapped axes would not go unnoticed.
      ImageDescriptor d(PixelType::Float, 12, 7, is3D ? 6 : 1, 2);
      auto random = Testing::randomPixels(d, 7, false);
      auto const& input = dynamic_cast<TypedImage<float> const&>(*random);
      GlImage image(input);
      GlSmoothingFilter filter;
      filter.setKernelSize(5, -1.0);
      // The reference uses the filter's own weights, so this test compares only the convolution
      // and its borders; the weights have their own test above.
      TypedImage<float> const expected = convolveOnCpu(input, filter.kernel(0), is3D);

      GlImage output(d);
      ASSERT_TRUE(filter.compute(image, output));
      auto const result = download(output);
      ASSERT_TRUE(result);
      for (std::size_t i = 0; i < d.numberOfElements(); ++i)
        ASSERT_NEAR(result->pointer()[i], expected.pointer()[i], 1e-3) << i;

      // An output whose stored values are shifted and scaled receives the same original values.
      ImageDescriptor scaled = d;
      scaled.shift = 10.0;
      scaled.scale = 0.5;
      GlImage scaledOutput(scaled);
      ASSERT_TRUE(filter.compute(image, scaledOutput));
      auto const stored = download(scaledOutput);
      // Stored values are (original + shift) * scale. With shift 10 and scale 0.5 an original 4 is
      // stored as 7, and 7 / 0.5 - 10 gives 4 again.
      for (std::size_t i = 0; i < d.numberOfElements(); ++i)
        ASSERT_NEAR(scaled.storedToOriginal(stored->pointer()[i]), expected.pointer()[i], 1e-3) << i;
    }
  }

  TEST_F(GlSmoothingFilterTest, FiltersInPlaceWithAKernelOnOneAxisOnly)
  {
    TypedImage<float> ramp(8, 8, 1, 1);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ramp.setValue(static_cast<float>(x * x + 10 * y), x, y);
    GlImage image(ramp);
    GlSeparableConvolutionFilter filter;
    // Only axis 0 gets a kernel; the other axes have none and must pass through unchanged.
    ASSERT_TRUE(filter.setKernel(0, {0.25f, 0.5f, 0.25f}));
    ASSERT_TRUE(filter.compute(image));
    auto const result = download(image);
    // The outer columns are left out because the repeated border breaks the formula: at x = 0 the
    // filter adds 0.25, not 0.5.
    for (int y = 0; y < 8; ++y)
      for (int x = 1; x < 7; ++x)
        // The second difference of x² is 2, and y is untouched.
        EXPECT_NEAR(result->value(x, y), x * x + 0.5 + 10 * y, 1e-4);
  }

  TEST_F(GlSmoothingFilterTest, RefusesBadKernelsAndMismatchingImages)
  {
    GlSeparableConvolutionFilter filter;
    // Two weights have no centre voxel, and axis 3 does not exist, as axes run from 0 to 2.
    EXPECT_FALSE(filter.setKernel(0, {0.5f, 0.5f}));
    EXPECT_FALSE(filter.setKernel(3, {1.0f}));
    GlImage a(ImageDescriptor(PixelType::Float, 4, 4, 1, 1));
    GlImage b(ImageDescriptor(PixelType::Float, 4, 5, 1, 1));
    GlImage c(ImageDescriptor(PixelType::Float, 4, 4, 1, 2));
    // The input and output must agree in size and in channel count: b differs in height, c in
    // channels.
    EXPECT_FALSE(filter.compute(a, b));
    EXPECT_FALSE(filter.compute(a, c));
  }
} // namespace GlSmoothingFilterTestFile
