// SPDX-License-Identifier: Apache-2.0
#include "PatchMeasureTestSupport.h"

#include "Reg/measures/LC2Preprocessing.h"
#include "Reg/measures/SimilarityMeasureLC2_GPU.h"

#include "TarvonixLib/data/DataList.h"
#include "TarvonixLib/data/OwningDataList.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/gl/GlUtils.h"

#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace LC2PreprocessingTestFile
{
  namespace
  {
    using LC2PreprocessingGl = RegGLTest;

    // Looked up in the captured log by the output type test, so it has to stay in step with the
    // text that `outputPixelType` logs.
    constexpr char const* g_halfFloatMessage =
        "Using half-precision output for LC2 pre-processing due to large image size.";

    /// Channel 0 and 1 of the filter at every pixel, evaluated plainly in double precision: `value(x, y, z)` is the
    /// intensity the shader works on, (a, b, c) the smoothing weights across the other axes.
    struct Reference
    {
      // One entry per pixel with x running fastest, then y, then z. `largestDifference` walks the
      // output in the same order with a single running index.
      std::vector<double> intensity;
      std::vector<double> gradient;
    };

    // For each axis, takes the difference of the two neighbours along it, smoothed by the weights
    // across the remaining axes, and divides by the norm. The gradient is the root of the summed
    // squares of these derivatives, the intensity the plain value at the pixel.
    Reference referenceFilter(Eigen::Vector3i const& size, std::function<double(int, int, int)> const& value,
                              Eigen::Vector3d const& weighting)
    {
      // Repeats the border pixel for positions outside the image: x = -1 reads x = 0. At the
      // border the difference therefore spans one pixel instead of two but is still divided by the
      // full norm.
      auto at = [&](Eigen::Vector3i p)
      {
        p = p.cwiseMax(Eigen::Vector3i::Zero()).cwiseMin(size - Eigen::Vector3i::Ones());
        return value(p.x(), p.y(), p.z());
      };
      bool const volume = size.z() > 1;
      int const axes = volume ? 3 : 2;
      double const sum = weighting.sum();
      // The factor 2 is the distance between the two neighbours, the rest the sum of the smoothing
      // weights. With (1, 2, 1) this gives 2 · 4 = 8 in an image and 2 · 16 = 32 in a volume, so a
      // ramp rising by s per pixel has a derivative of s away from the border.
      double const norm = 2.0 * (volume ? sum * sum : sum);
      Reference r;
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
          {
            Eigen::Vector3i const p(x, y, z);
            double squared = 0.0;
            for (int axis = 0; axis < axes; ++axis)
            {
              // The two other axes, the second one only in volumes.
              int const a1 = (axis + 1) % axes;
              // In a volume, axis 1 pairs with 2 and 0. In an image a1 is the other in-plane axis,
              // and a2 is computed but not applied, since k stays 0 there.
              int const a2 = (axis + 2) % 3;
              double d = 0.0;
              for (int k = volume ? -1 : 0; k <= (volume ? 1 : 0); ++k)
                for (int j = -1; j <= 1; ++j)
                {
                  Eigen::Vector3i offset = Eigen::Vector3i::Zero();
                  offset[a1] = j;
                  if (volume)
                    offset[a2] = k;
                  Eigen::Vector3i step = Eigen::Vector3i::Zero();
                  step[axis] = 1;
                  // The offsets run from -1 to 1 and the weights from 0 to 2, hence the + 1. An
                  // image adds up three weighted differences per axis, a volume nine.
                  double const w = weighting[j + 1] * (volume ? weighting[k + 1] : 1.0);
                  d += w * (at(p + offset + step) - at(p + offset - step));
                }
              squared += (d / norm) * (d / norm);
            }
            r.intensity.push_back(at(p));
            r.gradient.push_back(std::sqrt(squared));
          }
      return r;
    }

    /// The largest difference of channel 0 and of channel 1 of an output image from a reference.
    std::pair<double, double> largestDifference(SharedImage& output, Reference const& reference)
    {
      MemImage const& m = *output.mem();
      double intensity = 0.0;
      double gradient = 0.0;
      // Advances together with x, so the output must have the size the reference was computed for;
      // a larger output would read past the end of the vectors.
      std::size_t i = 0;
      for (int z = 0; z < m.slices(); ++z)
        for (int y = 0; y < m.height(); ++y)
          for (int x = 0; x < m.width(); ++x, ++i)
          {
            intensity = std::max(intensity, std::abs(m.valueDouble(x, y, z, 0) - reference.intensity[i]));
            gradient = std::max(gradient, std::abs(m.valueDouble(x, y, z, 1) - reference.gradient[i]));
          }
      return {intensity, gradient};
    }

    /// Single-precision sums of nine differences of values up to about 1 stay within a few 1e-7; 2e-5 leaves room for
    /// the sqrt and still sits a hundred times below what a wrong smoothing, a missing half or a wrong axis changes.
    constexpr double g_tolerance = 2e-5;

    struct FilterCase
    {
      // Becomes the suffix of the generated test's name, so it has to be unique and made of
      // letters, digits or underscores.
      std::string name;
      Eigen::Vector3i size;
      PixelType type;
    };

    class LC2PreprocessingAgainstCpu : public RegGLTest, public ::testing::WithParamInterface<FilterCase>
    {
    };

    /// The stored values of a test image: the smooth pattern, in [0, 255] for bytes.
    double storedValue(PixelType type, int x, int y, int z)
    {
      // Rounded so that a byte image can hold exactly the numbers the reference is computed from.
      // Being off by a single level would already be 1/255 ≈ 0.004, nearly 200 times the
      // tolerance.
      return type == PixelType::UnsignedByte ? std::round(255.0 * smoothPattern(x, y, z)) : smoothPattern(x, y, z);
    }

    std::unique_ptr<SharedImage> testImage(FilterCase const& c)
    {
      auto f = [&](int x, int y, int z) { return storedValue(c.type, x, y, z); };
      return c.type == PixelType::UnsignedByte ? makeImage<unsigned char>(c.size.x(), c.size.y(), c.size.z(), f)
                                               : makeImage<float>(c.size.x(), c.size.y(), c.size.z(), f);
    }
  } // namespace

  TEST_P(LC2PreprocessingAgainstCpu, MatchesTheSobelGradientOfTheNormalisedIntensityAndNotAWrongVariant)
  {
    FilterCase const& c = GetParam();
    auto frame = std::shared_ptr<SharedImage>(testImage(c));
    SharedImageSet input(frame);
    // The filter gets a pointer to the set, which is declared first and therefore outlives it.
    LC2Preprocessing filter(&input);
    filter.compute();
    ASSERT_EQ(filter.status(), 0);
    std::unique_ptr<SharedImageSet> output = filter.output();
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->size(), 1);

    // What shaders read from the input texture: bytes mapped onto [0, 1], floats as stored.
    double const f = GlUtils::storageToNormalizedFactor(c.type);
    // The reference is computed from the formula of the test image rather than read back from the
    // frame, so an error in storing or uploading the pixels shows up too.
    auto normalised = [&](int x, int y, int z) { return f * storedValue(c.type, x, y, z); };
    auto const [intensity, gradient] =
        largestDifference(*output->get(0), referenceFilter(c.size, normalised, {1.0, 2.0, 1.0}));
    EXPECT_LT(intensity, g_tolerance);
    EXPECT_LT(gradient, g_tolerance);

    // A box smoothing in place of (1, 2, 1) is caught by the same tolerance.
    auto const [sameIntensity, wrongGradient] =
        largestDifference(*output->get(0), referenceFilter(c.size, normalised, {1.0, 1.0, 1.0}));
    // The smoothing weights don't enter channel 0, so the intensity still has to match. The
    // gradient has to miss by more than 50 · 2e-5 = 1e-3, which shows that the tolerance can tell
    // the two kernels apart.
    EXPECT_LT(sameIntensity, g_tolerance);
    EXPECT_GT(wrongGradient, 50 * g_tolerance);
  }

  // The sides of each case differ from one another, so swapped axes can't go unnoticed, and both
  // pixel types run through the 2-D and the volume variant.
  INSTANTIATE_TEST_SUITE_P(ImagesAndVolumes, LC2PreprocessingAgainstCpu,
                           ::testing::Values(FilterCase{"FloatImage", {23, 17, 1}, PixelType::Float},
                                             FilterCase{"ByteImage", {19, 21, 1}, PixelType::UnsignedByte},
                                             FilterCase{"FloatVolume", {13, 11, 9}, PixelType::Float},
                                             FilterCase{"ByteVolume", {12, 10, 7}, PixelType::UnsignedByte}),
                           [](auto const& info) { return info.param.name; });

  TEST_F(LC2PreprocessingGl, ModeZeroWorksInOriginalUnitsAndAHalfFloatTargetKeepsHalfPrecision)
  {
    // A 16-bit image whose descriptor maps stored values to original ones: original = stored / scale - shift.
    Eigen::Vector3i const size(15, 12, 1);
    // Whole numbers from 0 to 30000 for a pattern in [0, 1], which fit 16 bits without loss.
    auto stored = [](int x, int y, int z) { return std::round(30000.0 * smoothPattern(x, y, z)); };
    auto image = makeImage<unsigned short>(size.x(), size.y(), size.z(), stored);
    // With shift 1000 and scale 20, stored 0 becomes -1000 and stored 30000 becomes 30000 / 20 -
    // 1000 = 500.
    image->mem()->setShiftAndScale(1000.0, 20.0);
    // Pixels and descriptor were changed through the copy in main memory; this has to be announced
    // before `gl()` is asked for the texture below.
    image->setDirtyMem();
    ImageDescriptor const& d = image->descriptor();
    auto original = [&](int x, int y, int z) { return d.storedToOriginal(stored(x, y, z)); };
    // The texture delivers normalised values, so the shader needs the way from those to original
    // units, not the descriptor's own shift and scale, which start from stored values.
    auto const [shift, scale] = GlUtils::shiftScaleOrignalToNormalized(d);

    // Runs the shader without `LC2Preprocessing` around it, which lets the test set the mode, the
    // unit conversion and the type of the target itself.
    GL::ImageProgram program("TarvonixReg/GradientMagnitude.frag");
    ASSERT_TRUE(program.isValid());
    for (PixelType type : {PixelType::Float, PixelType::HalfFloat})
    {
      SCOPED_TRACE(std::string(pixelTypeName(type)));
      // Two channels, for intensity and gradient magnitude, and no initial pixels, as the program
      // fills the texture.
      auto target = std::make_shared<GlImage>(type, size.x(), size.y(), size.z(), 2, 0, nullptr);
      program.enable();
      program.setArgument("tex", &image->gl()->texture());
      program.setArgument("mode", 0);
      program.setArgument("intensityShift", shift);
      program.setArgument("intensityScale", scale);
      program.setArgument("weighting", Eigen::Vector3d(1.0, 2.0, 1.0));
      ASSERT_TRUE(program.compute(target->texture()));
      program.disable();
      program.unbindImages(true);
      // Wraps the rendered texture so that `largestDifference` can read it through `mem()` like
      // the output of the filter.
      SharedImage result{std::shared_ptr<Image>(target)};

      Reference const reference = referenceFilter(size, original, {1.0, 2.0, 1.0});
      auto const [intensity, gradient] = largestDifference(result, reference);
      // Originals lie in [-1000, 500]: float keeps them to about 1e-4 through the texture and the unit conversion,
      // half rounds them by at most 0.25 (half its step of 0.5 below 1024); a shader left in normalised units, or
      // one that forgot the shift, is off by hundreds.
      double const tolerance = type == PixelType::Float ? 1e-3 : 0.5;
      EXPECT_LT(intensity, tolerance);
      EXPECT_LT(gradient, tolerance);
    }
  }

  TEST(LC2PreprocessingOutputType, SwitchesToHalfFloatWhenTwelveBytesPerElementExceedTwoToTheThirty)
  {
    struct Case
    {
      ImageDescriptor source;
      PixelType expected;
    };
    // 12 · 512 · 512 · 341 = 1 072 693 248 ≤ 2^30; 342 slices give 1 075 838 976; two channels of half the slices too.
    for (Case const& c : {Case{ImageDescriptor(PixelType::Short, 512, 512, 341, 1), PixelType::Float},
                          Case{ImageDescriptor(PixelType::Short, 512, 512, 342, 1), PixelType::HalfFloat},
                          Case{ImageDescriptor(PixelType::Float, 512, 512, 171, 2), PixelType::HalfFloat},
                          Case{ImageDescriptor(PixelType::UnsignedByte, 64, 64, 1, 1), PixelType::Float},
                          // Far past 32 bits: the product must not wrap round to a small number.
                          Case{ImageDescriptor(PixelType::Float, 65536, 65536, 1, 1), PixelType::HalfFloat}})
    {
      SCOPED_TRACE(c.source.slices);
      // A new capture for each case, so a warning logged for an earlier descriptor can't satisfy a
      // later one.
      Log::ScopedCapture capture;
      // In the last case the element count 65536 · 65536 is 2^32, which is 0 in 32 bits. A wrapped
      // product would look tiny and choose Float.
      EXPECT_EQ(LC2Preprocessing::outputPixelType(c.source), c.expected);
      // Checks both directions: the warning has to appear with half precision and stay away with
      // full precision.
      EXPECT_EQ(capture.sink().contains(Log::Warning, "", g_halfFloatMessage), c.expected == PixelType::HalfFloat);
    }
  }

  TEST_F(LC2PreprocessingGl, BuildsTheTwoDimensionalOrTheVolumeVariantByTheFocusedFrame)
  {
    SharedImageSet image(std::shared_ptr<SharedImage>(makeImage<float>(8, 6, 1, smoothPattern)));
    LC2Preprocessing flat(&image);
    // `compute()` is not called in this test: the program exists once the constructor has run,
    // with its variant already chosen from the input.
    ASSERT_NE(flat.program(), nullptr);
    EXPECT_FALSE(flat.program()->is3D());
    EXPECT_EQ(flat.program()->defines(), "");

    SharedImageSet volume(std::shared_ptr<SharedImage>(makeImage<float>(8, 6, 4, smoothPattern)));
    LC2Preprocessing deep(&volume);
    ASSERT_NE(deep.program(), nullptr);
    EXPECT_TRUE(deep.program()->is3D());
    EXPECT_EQ(deep.program()->defines(), "#define IS_VOLUME\n");
  }

  TEST_F(LC2PreprocessingGl, OutputFramesShareMaskAndDeformationAndKeepPoseAndSpacing)
  {
    SharedImageSet input;
    for (int i = 0; i < 2; ++i)
    {
      // The frames differ in intensity and in slice spacing, so an output that took either from
      // the wrong frame would fail below. The largest stored value, 2000, fits 16 bits.
      auto frame = std::shared_ptr<SharedImage>(makeImage<unsigned short>(
          10, 9, 5, [i](int x, int y, int z) { return (i + 1) * std::round(1000.0 * smoothPattern(x, y, z)); },
          Eigen::Vector3d(0.5, 0.75, 2.0 + i)));
      input.add(frame);
    }
    input.setMatrix(poseMatrix(20.0, {3.0, -2.0, 1.0}), 0, false);
    input.setMatrix(poseMatrix(-10.0, {1.0, 4.0, 0.0}), 1, false);
    // Mask and deformation are set on frame 1 alone, so sharing them with frame 0 by mistake would
    // be noticed as well.
    input.setMask(std::make_shared<IntensityMask>(PixelType::UnsignedShort, 0.0), 1);
    input.setDeformation(std::make_shared<WavyDeformation>(), 1);
    // Keeps the spacing of frame 0 but marks it as not metric; the output has to carry that flag
    // over along with the numbers.
    input.get(0)->mem()->setSpacing(Eigen::Vector3d(0.5, 0.75, 2.0), false);

    LC2Preprocessing filter(&input);
    filter.compute();
    ASSERT_EQ(filter.status(), 0);
    std::unique_ptr<SharedImageSet> output = filter.output();
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->size(), 2);
    for (int i = 0; i < 2; ++i)
    {
      SCOPED_TRACE(i);
      SharedImage const& in = *input.get(i);
      SharedImage const& out = *output->get(i);
      // Comes before the first call of `mem()` on the output, so it sees the state in which the
      // filter left the frames.
      ASSERT_TRUE(out.hasGl());
      EXPECT_TRUE(out.isGlCurrent());
      ImageDescriptor const& d = out.descriptor();
      EXPECT_EQ(d.size(), in.descriptor().size());
      EXPECT_EQ(d.channels, 2);
      // A volume of 10 · 9 · 5 pixels is far below the limit at which the output turns to half
      // precision.
      EXPECT_EQ(d.pixelType, PixelType::Float);
      EXPECT_EQ(d.spacing, in.descriptor().spacing);
      EXPECT_EQ(d.isMetric, in.descriptor().isMetric);
      EXPECT_EQ(output->matrix(i), input.matrix(i));
      EXPECT_EQ(output->sharedMask(i), input.sharedMask(i));
      EXPECT_EQ(output->sharedDeformation(i), input.sharedDeformation(i));
    }
    EXPECT_FALSE(output->get(0)->descriptor().isMetric);
    // Two null pointers would also compare equal in the loop above, so this makes sure that there
    // was something to share.
    EXPECT_NE(output->mask(1), nullptr);
    EXPECT_NE(output->deformation(1), nullptr);
    // Each frame is filtered from its own pixels: the second frame's intensities are twice the first's.
    MemImage const& first = *output->get(0)->mem();
    MemImage const& second = *output->get(1)->mem();
    // The factor i + 1 is applied after rounding, which makes the stored values of frame 1 exactly
    // twice those of frame 0. The gradient magnitude scales with the intensity, so channel 1
    // doubles too.
    EXPECT_NEAR(second.valueDouble(4, 4, 2, 0), 2.0 * first.valueDouble(4, 4, 2, 0), 1e-6);
    EXPECT_NEAR(second.valueDouble(4, 4, 2, 1), 2.0 * first.valueDouble(4, 4, 2, 1), 1e-6);
  }

  TEST_F(LC2PreprocessingGl, OutputIsHandedOverOnceAndASecondComputeReplacesIt)
  {
    SharedImageSet input(std::shared_ptr<SharedImage>(makeImage<float>(8, 7, 1, smoothPattern)));
    LC2Preprocessing filter(&input);
    filter.compute();
    ASSERT_EQ(filter.status(), 0);
    std::unique_ptr<SharedImageSet> first = filter.output();
    EXPECT_NE(first, nullptr);
    // The first call moved the set out, and `takeOutput()` draws on the same result, so it comes
    // back empty as well.
    EXPECT_EQ(filter.output(), nullptr);
    EXPECT_TRUE(filter.takeOutput().empty());

    filter.compute();
    ASSERT_EQ(filter.status(), 0);
    OwningDataList taken = filter.takeOutput();
    ASSERT_EQ(taken.size(), 1);
    std::unique_ptr<SharedImageSet> second = taken.extractFirstImage();
    ASSERT_NE(second, nullptr);
    // `first` is still alive here, so a new set can't happen to get its address; equal pointers
    // would mean that the old set was handed out again.
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(second->size(), 1);
    // The other way round as well: after `takeOutput()` nothing is left for `output()`.
    EXPECT_EQ(filter.output(), nullptr);
  }

  TEST_F(LC2PreprocessingGl, AFailingFrameDiscardsTheOutputWithTheReason)
  {
    // Each case puts a bad frame behind a good one, so a failure has to drop the whole output,
    // including what the first frame may have produced.
    struct Case
    {
      std::string name;
      std::shared_ptr<SharedImage> second;
      // Compared with the logged error; frames are counted from 0, so "frame 1" is the second one.
      std::string message;
    };
    std::vector<Case> cases;
    {
      Log::ScopedCapture quiet; // the frame without pixels is reported when it is made
      cases.push_back({"NoPixels", std::make_shared<SharedImage>(std::shared_ptr<Image>()),
                       "LC2Preprocessing failed (frame 1 has no pixels)"});
    }
    cases.push_back({"IntegerTexture", std::shared_ptr<SharedImage>(makeImage<int>(9, 8, 1, smoothPattern)),
                     "LC2Preprocessing failed (Unsupported pixel type)"});
    cases.push_back({"VolumeAfterImage", std::shared_ptr<SharedImage>(makeImage<float>(9, 8, 3, smoothPattern)),
                     "LC2Preprocessing failed (frame 1 is a volume but the first frame is 2-D)"});
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      SharedImageSet input(std::shared_ptr<SharedImage>(makeImage<float>(9, 8, 1, smoothPattern)));
      input.add(c.second);
      // The focused frame decides whether the 2-D or the volume variant is built. Keeping it on
      // the good 2-D frame makes the volume case fail in `compute()` for the mismatch.
      input.setFocus(0);
      LC2Preprocessing filter(&input);
      // Shows that the constructor succeeded, so the status below stems from the frames and not
      // from a missing program.
      ASSERT_NE(filter.program(), nullptr);
      Log::ScopedCapture capture;
      filter.compute();
      EXPECT_EQ(filter.status(), 1);
      EXPECT_EQ(filter.output(), nullptr);
      EXPECT_TRUE(capture.sink().contains(Log::Error, "", c.message));
    }
  }

  TEST_F(LC2PreprocessingGl, WithoutAFrameToBuildForThereIsNoProgramAndComputeFails)
  {
    SharedImageSet empty;
    // The cast gives both entries the same pointer type, which the initialiser list needs to be
    // deduced.
    for (SharedImageSet* input : {&empty, static_cast<SharedImageSet*>(nullptr)})
    {
      // Opened before the filter is made, because this error is logged by the constructor and not
      // by `compute()`.
      Log::ScopedCapture capture;
      LC2Preprocessing filter(input);
      EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Failed to create shader program"));
      EXPECT_EQ(filter.program(), nullptr);
      filter.compute();
      EXPECT_EQ(filter.status(), 1);
      EXPECT_EQ(filter.output(), nullptr);
    }
  }

  TEST(LC2PreprocessingCompatibility, RefusesAnythingButOneSetOfOneImageThatIsNoVolumeSequence)
  {
    // One slice makes an image and three make a volume, so the same helper serves the sets that
    // are refused and the one that is accepted.
    auto frame = [](int slices) { return std::shared_ptr<SharedImage>(makeImage<float>(4, 4, slices, smoothPattern)); };
    SharedImageSet twoImages(frame(1));
    twoImages.add(frame(1));
    SharedImageSet volumeSequence(frame(3));
    volumeSequence.add(frame(3));
    SharedImageSet one(frame(1));
    SharedImageSet other(frame(1));
    SharedImageSet empty;
    for (DataList const& data :
         {DataList{&twoImages}, DataList{&volumeSequence}, DataList{&one, &other}, DataList{&empty}, DataList{}})
    {
      // Starts as null and has to stay so: a refusal must not leave an object behind that the
      // caller would have to delete.
      Algorithm* created = nullptr;
      EXPECT_FALSE(LC2Preprocessing::createCompatible(data, &created));
      EXPECT_EQ(created, nullptr);
    }
    // Without a place for the result the call just answers whether the data fits, which works here
    // without the GL fixture.
    EXPECT_TRUE(LC2Preprocessing::createCompatible(DataList{&one}, nullptr));
  }

  TEST_F(LC2PreprocessingGl, CreateCompatibleMakesAnAlgorithmForOneImageOrVolume)
  {
    for (int slices : {1, 5})
    {
      SharedImageSet set(std::shared_ptr<SharedImage>(makeImage<float>(6, 5, slices, smoothPattern)));
      Algorithm* created = nullptr;
      ASSERT_TRUE(LC2Preprocessing::createCompatible(DataList{&set}, &created));
      // The caller owns the object it receives. Wrapping it at once frees it even if an assertion
      // below leaves the test early.
      std::unique_ptr<Algorithm> algorithm(created);
      ASSERT_NE(dynamic_cast<LC2Preprocessing*>(algorithm.get()), nullptr);
      algorithm->compute();
      EXPECT_EQ(algorithm->status(), 0);
      OwningDataList output = algorithm->takeOutput();
      ASSERT_EQ(output.size(), 1);
    }
  }

  TEST_F(LC2PreprocessingGl, AnImageMadeOfIntensityAndGradientMagnitudeGivesAnLc2OfOne)
  {
    for (int slices : {1, 6})
    {
      SCOPED_TRACE(slices);
      SharedImageSet input(std::shared_ptr<SharedImage>(makeImage<float>(20, 18, slices, smoothPattern)));
      LC2Preprocessing filter(&input);
      filter.compute();
      ASSERT_EQ(filter.status(), 0);
      std::unique_ptr<SharedImageSet> output = filter.output();
      ASSERT_NE(output, nullptr);
      SharedImage& multi = *output->get(0);
      // An ultrasound-like image that mixes the two channels linearly: LC2 regresses it exactly.
      MemImage const& m = *multi.mem();
      // LC2 fits the first image in each patch by a constant and the two channels of the second.
      // This image is such a combination everywhere, so nothing remains unexplained and the
      // measure is 1. As it is built from the output itself, the test covers how the two classes
      // fit together, not whether the gradient is right.
      auto us = makeImage<float>(20, 18, slices,
                                 [&](int x, int y, int z)
                                 { return 0.1 + 0.4 * m.valueDouble(x, y, z, 0) + 2.0 * m.valueDouble(x, y, z, 1); });
      SimilarityMeasureLC2_GPU lc2(us.get(), &multi);
      EXPECT_NEAR(lc2.compute(nullptr), 1.0, 1e-3);
    }
  }
} // namespace LC2PreprocessingTestFile
