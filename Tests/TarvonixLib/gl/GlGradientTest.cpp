// SPDX-License-Identifier: Apache-2.0
#include "../GlTestSupport.h"

#include "TarvonixLib/gl/GlGradient.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace GlGradientTestFile
{
  namespace
  {
    using GlGradientTest = Testing::LibGLTest;

    /// The output's values: a float texture read back.
    std::unique_ptr<MemImage> download(GlImage const& image)
    {
      return image.toMemImage();
    }
  } // namespace

  // On a linear ramp central and one-sided differences both equal the slope, so a single expected
  // value holds for every voxel, borders included. The result must be in original intensity per
  // millimetre, with spacing, shift and scale all accounted for.
  TEST_F(GlGradientTest, TheGradientOfARampIsItsSlopePerMillimetreEverywhere)
  {
    struct Case
    {
      char const* name;
      PixelType type;
      Eigen::Vector3i size;
      int inputChannels;
      int outputChannels;
      double shift;
      double scale;
    };
    // For the short image one voxel step changes the ramp by 1.125, −0.625 and 5, which the scale
    // of 8 turns into 9, −5 and 40. These are whole numbers, so rounding adds no error. With two
    // voxels per axis every voxel is a border one.
    std::vector<Case> const cases = {
        {"3-D float", PixelType::Float, {9, 7, 5}, 1, 3, 0.0, 1.0},
        {"3-D two channels in, four out", PixelType::Float, {6, 5, 4}, 2, 4, 0.0, 1.0},
        {"2-D float, two channels out", PixelType::Float, {11, 6, 1}, 1, 2, 0.0, 1.0},
        {"2-D float, three channels out", PixelType::Float, {11, 6, 1}, 1, 3, 0.0, 1.0},
        {"3-D short with shift and scale (ramp values stored exactly)", PixelType::Short, {8, 6, 3}, 1, 3, 100.0, 8.0},
        {"axes of two voxels", PixelType::Float, {2, 2, 2}, 1, 3, 0.0, 1.0},
    };
    Eigen::Vector3d const slope(0.75, -1.25, 2.0); // original intensity per millimetre
    Eigen::Vector3d const spacing(1.5, 0.5, 2.5);
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      ImageDescriptor d(c.type, c.size.x(), c.size.y(), c.size.z(), c.inputChannels);
      d.setSpacing(spacing, true);
      // Shift and scale have to be in the descriptor before the image is created from it; the same
      // descriptor later converts the ramp to stored values.
      d.shift = c.shift;
      d.scale = c.scale;
      auto image = MemImage::create(d);
      bool const is3D = c.size.z() > 1;
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
            for (int ch = 0; ch < d.channels; ++ch)
            {
              // Channel 0 is the ramp; other channels are noise the gradient must ignore.
              double const value = ch == 0 ? slope.dot(Eigen::Vector3d(x, y, z).cwiseProduct(spacing)) - 3.0
                                           : (x * 7 + y * 13 + z * 5) % 11;
              image->setValueDouble(d.originalToStored(value), x, y, z, ch);
            }
      GlImage input(*image);
      // The output is float whatever the input type, since slopes can be negative and fractional.
      GlImage output(ImageDescriptor(PixelType::Float, d.width, d.height, d.slices, c.outputChannels));
      GlGradient gradient;
      ASSERT_TRUE(gradient.compute(input, output));
      auto const result = download(output);
      ASSERT_TRUE(result);
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
            for (int a = 0; a < c.outputChannels; ++a)
            {
              // Only real axes carry a slope: the third channel of a 2-D image and the fourth of
              // any output must be filled with zero.
              double const expected = a < (is3D ? 3 : 2) ? slope[a] : 0.0;
              // Stops at the first wrong voxel instead of reporting each one.
              ASSERT_NEAR(result->valueDouble(x, y, z, a), expected, 1e-4)
                  << "axis " << a << " at " << x << " " << y << " " << z;
            }
    }
  }

  // A curved profile separates the two difference schemes, which the ramp above cannot do.
  TEST_F(GlGradientTest, TakesCentralDifferencesInsideAndOneSidedOnesAtTheBorder)
  {
    // I = x² along a row of 1 mm voxels: central differences give 2x inside, one-sided ones 1 and 2n − 3 at the ends.
    int const n = 6;
    TypedImage<float> parabola(n, 1, 1, 1);
    for (int x = 0; x < n; ++x)
      parabola.setValue(static_cast<float>(x * x), x, 0);
    // Built after the loop, so that the texture receives the finished values.
    GlImage input(parabola);
    GlImage output(ImageDescriptor(PixelType::Float, n, 1, 1, 2));
    GlGradient gradient;
    ASSERT_TRUE(gradient.compute(input, output));
    auto const result = download(output);
    // The values are 0, 1, 4, 9, 16, 25. Inside, x = 2 gives (9 − 1) / 2 = 4; the ends give 1 − 0
    // = 1 and 25 − 16 = 9.
    std::vector<double> const expected = {1, 2, 4, 6, 8, 9};
    for (int x = 0; x < n; ++x)
    {
      EXPECT_NEAR(result->valueDouble(x, 0, 0, 0), expected[static_cast<std::size_t>(x)], 1e-5) << x;
      EXPECT_EQ(result->valueDouble(x, 0, 0, 1), 0.0) << "a single row has no y gradient";
    }
  }

  // The sizes differ in depth alone, 4 against 3 slices, and compute() must return false. The
  // images stay unfilled because their contents do not matter here.
  TEST_F(GlGradientTest, RefusesOutputsOfAnotherSize)
  {
    GlImage input(ImageDescriptor(PixelType::Float, 4, 4, 4, 1));
    GlImage output(ImageDescriptor(PixelType::Float, 4, 4, 3, 3));
    GlGradient gradient;
    EXPECT_FALSE(gradient.compute(input, output));
  }
} // namespace GlGradientTestFile
