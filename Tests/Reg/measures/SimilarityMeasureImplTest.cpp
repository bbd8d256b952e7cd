// SPDX-License-Identifier: Apache-2.0
#include "MeasureTestSupport.h"

#include "Reg/measures/SimilarityMeasureImpl.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  /// A measure that supports weights, to see the base's contract without any computation.
  class WeightedProbe final : public SimilarityMeasureImpl
  {
  public:
    using SimilarityMeasureImpl::SimilarityMeasureImpl;
    // Ignores its arguments and leaves the count untouched; the tests use this class only for the
    // state and the defines kept by the base.
    double compute(ImageTransformer const*, unsigned long*) override { return 0.0; }
    // Makes setWeights() accept weight images without logging an error.
    bool supportsWeights() const override { return true; }
  };

  // Values rise along x only. Images from this helper share type and spacing, so a different width
  // is enough to make two of them incompatible.
  std::unique_ptr<SharedImage> image(int width, int height = 4, int slices = 2)
  {
    return makeImage<float>(width, height, slices, [](int x, int, int) { return x; });
  }
} // namespace

// A new image is compared with the one it replaces, so clearing the slot with null first is what
// lets an image of another size in. A refused image leaves the old one in place.
TEST(SimilarityMeasureImpl, AcceptsANullImageAndThenAnyImageWithoutCompatibilityTest)
{
  auto small = image(4);
  auto large = image(9);
  SimilarityMeasureSSD_CPU measure(small.get(), small.get());
  EXPECT_FALSE(measure.setImage1(large.get()));
  EXPECT_EQ(measure.image1(), small.get());
  EXPECT_TRUE(measure.setImage1(nullptr));
  EXPECT_EQ(measure.image1(), nullptr);
  EXPECT_TRUE(measure.setImage1(large.get()));
  EXPECT_EQ(measure.image1(), large.get());
  // Image 1 is already the large image at this point, yet the same image is refused for slot 2:
  // what counts is the small image still held there, not the partner.
  EXPECT_FALSE(measure.setImage2(large.get()));
  EXPECT_EQ(measure.image2(), small.get());
}

TEST(SimilarityMeasureImpl, RefusesImagesOfAnotherTypeOrSpacingLikeTheHostCompatibilityTest)
{
  auto fixed = image(5);
  // Size and spacing equal those of the fixed image, so only the pixel type can cause the refusal.
  // The next image differs in spacing alone, 2 instead of 1 along x.
  auto otherType = makeImage<unsigned char>(5, 4, 2, [](int, int, int) { return 1; });
  auto otherSpacing = makeImage<float>(5, 4, 2, [](int, int, int) { return 1; }, {2.0, 1.0, 1.0});
  auto same = image(5);
  SimilarityMeasureNCC_CPU measure(fixed.get(), fixed.get());
  EXPECT_FALSE(measure.setImage2(otherType.get()));
  EXPECT_FALSE(measure.setImage2(otherSpacing.get()));
  EXPECT_TRUE(measure.setImage2(same.get()));
  EXPECT_EQ(measure.image2(), same.get());
}

TEST(SimilarityMeasureImpl, LogsWeightsOnlyForMeasuresWithoutWeightSupportAndStoresThemAnyway)
{
  auto a = image(3);
  auto w = image(3);
  std::string const message = "Trying to set weights for a similarity measure that does not support weights.";
  // One combination of weights and measure, with whether an error is expected. The pointers are
  // not owned and refer to images that outlive the loop.
  struct Case
  {
    char const* name;
    bool cpu;
    SharedImage const* w1;
    SharedImage const* w2;
    bool logs;
  };
  std::vector<Case> const cases = {
      {"two null weights on a CPU measure", true, nullptr, nullptr, false},
      {"a weight image for image 1 on a CPU measure", true, w.get(), nullptr, true},
      {"a weight image for image 2 on a CPU measure", true, nullptr, w.get(), true},
      {"both weight images on a measure with weight support", false, w.get(), w.get(), false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SimilarityMeasureImpl> measure;
    // The CPU measure stands for those without weight support, the probe for those with it.
    if (c.cpu)
      measure = std::make_unique<SimilarityMeasureSAD_CPU>(a.get(), a.get());
    else
      measure = std::make_unique<WeightedProbe>(a.get(), a.get());
    // Capturing starts after construction, so the records counted below come from setWeights()
    // alone.
    Log::ScopedCapture capture;
    measure->setWeights(c.w1, c.w2);
    EXPECT_EQ(capture.sink().contains(Log::Error, "SimilarityMeasureImpl", message), c.logs);
    // The record count also rules out further messages, for instance a second one for the other
    // weight image.
    EXPECT_EQ(capture.sink().records().size(), c.logs ? 1u : 0u);
    // The weights must be stored even when the error was logged.
    EXPECT_EQ(measure->weights1(), c.w1);
    EXPECT_EQ(measure->weights2(), c.w2);
  }
}

// The patch define depends on the argument and each weight define on its own image. Setting only
// the second weight gives HAS_WEIGHTS2 without HAS_WEIGHTS1, and every define ends with a line
// break so that they can be joined directly.
TEST(SimilarityMeasureImpl, GlDefinesJoinPatchAndWeightDefinesInOrder)
{
  auto a = image(3);
  auto w = image(3);
  WeightedProbe measure(a.get(), a.get());
  EXPECT_EQ(measure.glDefines(false), "");
  EXPECT_EQ(measure.glDefines(true), "#define PATCHBASED\n");
  measure.setWeights(nullptr, w.get());
  EXPECT_EQ(measure.glDefines(false), "#define HAS_WEIGHTS2\n");
  measure.setWeights(w.get(), w.get());
  EXPECT_EQ(measure.glDefines(true), "#define PATCHBASED\n#define HAS_WEIGHTS1\n#define HAS_WEIGHTS2\n");
}

TEST(SimilarityMeasureImpl, ConfigurationWritesBothMaskSwitchesAndConfiguresAnUnchangedMeasureToTheSameState)
{
  auto a = image(3);
  SimilarityMeasureNCC_CPU fresh(a.get(), a.get());
  EXPECT_TRUE(fresh.image1MaskEnabled());
  EXPECT_TRUE(fresh.image2MaskEnabled());
  EXPECT_TRUE(fresh.absolute());

  SimilarityMeasureNCC_CPU changed(a.get(), a.get());
  // One switch of the base and the one of the derived class are changed, while the mask of image 2
  // keeps its default. The transfer below can thus show both changed and unchanged values.
  changed.enableImage1Mask(false);
  changed.setAbsolute(false);
  Properties written;
  changed.configuration(&written);
  EXPECT_EQ(written.keys(), (std::vector<std::string>{"useImg1Mask", "useImg2Mask", "absolute"}));
  // Starts as false so that the check after the call proves it was written. The tree keeps the
  // default next to the value: useImg1Mask is now false, but its default is still true.
  bool defaultValue = false;
  EXPECT_TRUE(written.defaultParam("useImg1Mask", defaultValue));
  EXPECT_TRUE(defaultValue);

  // All three switches were true before this call; afterwards they equal those of the changed
  // measure.
  fresh.configure(&written);
  EXPECT_FALSE(fresh.image1MaskEnabled());
  EXPECT_TRUE(fresh.image2MaskEnabled());
  EXPECT_FALSE(fresh.absolute());

  // A missing key leaves its switch; null trees are ignored.
  Properties partial;
  partial.setParam("useImg2Mask", false);
  fresh.configure(&partial);
  fresh.configure(nullptr);
  EXPECT_FALSE(fresh.image1MaskEnabled());
  EXPECT_FALSE(fresh.image2MaskEnabled());
}

// The derived defaults consist of the two mask keys of the base followed by the measure's own key,
// so a measure without such a parameter must not write it.
TEST(SimilarityMeasureImpl, AbsoluteIsAParameterOfNormalizedCrossCorrelationOnly)
{
  auto a = image(3);
  SimilarityMeasureSSD_CPU ssd(a.get(), a.get());
  Properties written;
  ssd.configuration(&written);
  EXPECT_FALSE(written.hasParam("absolute"));

  Properties defaults;
  SimilarityMeasureNCC_CPU::defaultConfiguration(&defaults);
  EXPECT_EQ(defaults.keys(), (std::vector<std::string>{"useImg1Mask", "useImg2Mask", "absolute"}));
  Properties baseDefaults;
  SimilarityMeasureImpl::defaultConfiguration(&baseDefaults);
  EXPECT_EQ(baseDefaults.keys(), (std::vector<std::string>{"useImg1Mask", "useImg2Mask"}));
}

// Runs all 64 pairings of the eight served types, then each served type against a refused moving
// type, and finally a refused fixed type.
TEST(SimilarityMeasureImpl, TypedDispatchServesEveryPairingOfTheCpuTypesAndRefusesTheOthersByName)
{
  // 32-bit integers and doubles reach the kernels as a float copy.
  std::vector<PixelType> const served = {PixelType::Byte,        PixelType::UnsignedByte, PixelType::Short,
                                         PixelType::UnsignedShort, PixelType::Int,          PixelType::UnsignedInt,
                                         PixelType::Float,         PixelType::Double};
  std::vector<PixelType> const refused = {PixelType::HalfFloat};
  // This lambda hides the function of the same name above, as the pixel type has to vary here.
  auto const image = [](PixelType type)
  {
    auto pixels = MemImage::create(ImageDescriptor(type, 6, 5, 2));
    // Writes the values 0 to 5 into one row. They are exact in every type listed, so all images
    // hold the same content, and the variation along the row gives the correlation a variance to
    // work with.
    for (int x = 0; x < 6; ++x)
      pixels->setValueDouble(x, x, 1, 1);
    return std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(pixels)));
  };
  auto const evaluate = [&](PixelType fixedType, PixelType movingType, std::string const& failure)
  {
    SCOPED_TRACE(std::string(pixelTypeName(fixedType)) + " against " + std::string(pixelTypeName(movingType)));
    auto fixed = image(fixedType);
    auto moving = image(movingType);
    SimilarityMeasureNCC_CPU measure(fixed.get(), moving.get());
    // A recognisable start value: success must replace it by the number of pixels, and a refusal
    // must leave it alone.
    unsigned long count = 12345;
    Log::ScopedCapture capture;
    double const value = measure.compute(nullptr, &count);
    // An empty text means that the pairing is served, so one comparison covers both outcomes.
    EXPECT_EQ(measure.failure(), failure);
    if (failure.empty())
    {
      // Equal content in both images gives a correlation of 1 whatever the two types are, and the
      // count is 6 · 5 · 2 = 60.
      EXPECT_DOUBLE_EQ(value, 1.0);
      EXPECT_EQ(count, 60u);
    }
    else
    {
      EXPECT_TRUE(capture.sink().contains(Log::Error, "", failure));
      EXPECT_EQ(value, 0.0);
      EXPECT_EQ(count, 12345u);
    }
  };
  // The common end of both refusal messages. It lists the served types in a fixed order, so a
  // newly served type has to be added here as well as to the list above.
  std::string const takes = "; it takes int8, uint8, int16, uint16, int32, uint32, float or double";
  for (PixelType f : served)
  {
    for (PixelType m : served)
      evaluate(f, m, "");
    // The message has to name the image at fault. The fixed type is a served one here, so the
    // moving image must be blamed; the last loop swaps the roles.
    for (PixelType m : refused)
      evaluate(f, m, "NCC on the CPU cannot take a moving image of " + std::string(pixelTypeName(m)) + takes);
  }
  for (PixelType f : refused)
    evaluate(f, PixelType::Float, "NCC on the CPU cannot take a fixed image of " + std::string(pixelTypeName(f)) + takes);
}
