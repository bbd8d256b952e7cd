// SPDX-License-Identifier: Apache-2.0
// The measures keep what they read of an image's pixels (its range, its noise, a smoothed or float copy) while the
// image stays the same, by its address and revision. An image set anew where the one before stood (the same address,
// the same revision) is read again: every measure then scores it as a measure made for it does.
#include "MeasureTestSupport.h"

#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasurePixelWise_GL.h"
#include "Reg/measures/SimilarityMeasureSSIM_CPU.h"
#include "Reg/measures/SimilarityMeasureSSIM_GL.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace KeptImageDataTestFile
{
  namespace
  {
    using KeptImageData = RegGLTest;

    struct Case
    {
      char const* name;
      std::function<std::unique_ptr<SimilarityMeasureImpl>(SharedImage*, SharedImage*)> make;
    };

    template <typename Measure>
    Case caseOf(char const* name)
    {
      return {name, [](SharedImage* a, SharedImage* b) { return std::make_unique<Measure>(a, b); }};
    }
  } // namespace

  TEST_F(KeptImageData, AnImageSetInThePlaceOfTheOneBeforeIsReadAfresh)
  {
    // The image before: one bright pixel (1e6) beside a pattern under 1, so its range is a million times the new
    // one's; the new image: that pattern with noise of 2 % (read smoothed by NGF, the old one is not).
    auto const imageOf = [](std::function<double(int, int)> const& value)
    {
      std::shared_ptr<MemImage> image = MemImage::create(ImageDescriptor(PixelType::Float, 40, 36, 1, 1));
      for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 40; ++x)
          image->setValueDouble(value(x, y), x, y, 0);
      return std::shared_ptr<Image>(std::move(image));
    };
    auto a = makeImage<float>(40, 36, 1, [](int x, int y, int) { return 1.0 + smoothPattern(x, y, 0); });
    std::mt19937_64 draws(20261218);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<double> noisy(40 * 36);
    for (double& n : noisy)
      n = noise(draws);
    auto const pattern = [&noisy](int x, int y) { return 1.0 + smoothPattern(y, x, 2) + noisy[y * 40 + x]; };
    Case const cases[] = {
        caseOf<SimilarityMeasureLNCC_CPU>("LNCC on the CPU"),
        caseOf<SimilarityMeasureSSIM_CPU>("SSIM on the CPU"),
        caseOf<SimilarityMeasureSSIM_GL>("SSIM on the GPU"),
        caseOf<SimilarityMeasureMI_CPU>("MI on the CPU"),
        caseOf<SimilarityMeasureNGF_GL>("NGF on the GPU"),
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::optional<SharedImage> b(std::in_place,
                                   imageOf([&](int x, int y) { return x + y == 0 ? 1e6 : pattern(x, y); }));
      std::unique_ptr<SimilarityMeasureImpl> const measure = c.make(a.get(), &*b);
      measure->compute(nullptr);
      SharedImage const* const before = &*b;
      b.emplace(imageOf(pattern));
      ASSERT_EQ(&*b, before);
      ASSERT_EQ(b->revision(), before->revision());
      measure->setImage2(&*b);
      double const expected = c.make(a.get(), &*b)->compute(nullptr);
      EXPECT_NE(expected, 0.0);
      EXPECT_EQ(measure->compute(nullptr), expected);
    }
  }
} // namespace KeptImageDataTestFile
