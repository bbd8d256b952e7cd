// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixGL/ContextManager.h"

#include <cmath>
#include <functional>
#include <memory>
#include <thread>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace ImageAssignmentTestFile
{
  namespace
  {
    using ImageAssignment = SpiedTest;

    // Each coordinate has its own weight, so most mix-ups of axes change the value. With one
    // channel the values are whole and integer pixel types hold them exactly; ramp(2, 1, 0, 0) = 2
    // + 2 = 4 is the value several tests below look for.
    double ramp(int x, int y, int z, int c)
    {
      return x + 2.0 * y + 3.0 * z + 0.25 * c;
    }

    /// Gives `image` a device copy as current as its CPU copy, so that marking the CPU copy modified shows.
    void attachDeviceCopy(SharedImage& image)
    {
      // The device copy is a clone, so a later write to the CPU pixels can't reach it. The image
      // must already have a CPU copy, and its pixels should be filled before this call. A failing
      // ASSERT here returns from this helper only, not from the calling test.
      image.setDeviceImage(std::make_shared<FakeDeviceImage>(image.mem()->clone()));
      ASSERT_TRUE(image.isGlCurrent());
    }
  } // namespace

  TEST_F(ImageAssignment, OffersTheWholeExpressionToTheGpuFirstWhateverThePixelType)
  {
    for (PixelType const type : {PixelType::Float, PixelType::Int, PixelType::UnsignedInt, PixelType::Double})
    {
      // The leaf starts from zeros, so the declined offer must end in 0 + 1 = 1 after the CPU
      // evaluation.
      SharedImage img(ImageDescriptor(type, 3, 2, 1, 1));
      Array<SharedImage> leaf(img);
      // Drops what was recorded before, so that the counts below belong to the one assignment that
      // follows.
      spy.clear();
      leaf = leaf + 1.0;
      auto const offers = spy.recordsFor(&img);
      // ASSERT rather than EXPECT, because offers[0] is read next and must exist.
      ASSERT_EQ(offers.size(), 1u) << pixelTypeName(type);
      // The total over all images is also one: the expression goes out as a single offer and not
      // in pieces or for some temporary image.
      EXPECT_EQ(spy.records().size(), 1u);
      EXPECT_EQ(offers[0].kind, internal::GpuOffer::Kind::Assignment);
      // The offer has to be made on the assigning thread, since a GL context is current per
      // thread. The next check compares with the state of this thread, so the test holds with or
      // without a context.
      EXPECT_EQ(offers[0].thread, std::this_thread::get_id());
      EXPECT_EQ(offers[0].hasGlContext, GL::ContextManager::hasCurrentContext());
      EXPECT_EQ(stored(img, 2, 1), 1.0);
    }
  }

  TEST_F(ImageAssignment, AnAcceptedOfferLeavesTheCpuCopyUntouchedAndUnmarked)
  {
    // Claims the work without doing any. If the CPU evaluated as well, the pixel would become 8
    // instead of staying 4, and marking the CPU copy modified would make the device copy stale.
    spy.claim = [](internal::GpuOffer const&) { return true; };
    auto const img = makeShared<float>(3, 2, 1, 1, ramp);
    attachDeviceCopy(*img);
    Array<SharedImage> leaf(*img);
    leaf = leaf * 2.0;
    EXPECT_EQ(stored(*img, 2, 1), ramp(2, 1, 0, 0));
    EXPECT_TRUE(img->isGlCurrent());
  }

  TEST_F(ImageAssignment, ADeclinedOfferIsEvaluatedOnTheCpuAndMarksTheCpuCopy)
  {
    auto const img = makeShared<float>(3, 2, 1, 1, ramp);
    attachDeviceCopy(*img);
    // A value the ramp can't produce, so the check below also fails if the spy is never asked.
    double valueWhenOffered = -1.0;
    spy.claim = [&](internal::GpuOffer const&)
    {
      // Reads the pixel at the moment of the offer. It must still be 4 here and 8 after the
      // assignment, which proves the order: offer first, CPU write second.
      valueWhenOffered = img->mem()->valueDouble(2, 1, 0);
      return false;
    };
    Array<SharedImage> leaf(*img);
    leaf = leaf * 2.0;
    EXPECT_EQ(valueWhenOffered, ramp(2, 1, 0, 0)); // the GPU was asked before the CPU wrote anything
    EXPECT_EQ(stored(*img, 2, 1), 2.0 * ramp(2, 1, 0, 0));
    // The CPU wrote the newest values, so the device copy must now count as stale while the CPU
    // copy is current.
    EXPECT_FALSE(img->isGlCurrent());
    EXPECT_TRUE(img->isMemCurrent());
  }

  TEST_F(ImageAssignment, AnImageWithOnlyADeviceCopyIsDownloadedAndWritten)
  {
    // Built from a device image alone, so there is no CPU copy until the assignment needs one. The
    // old pixels must really arrive: 4 + 10 = 14, where a blank CPU copy would give 10.
    SharedImage img(std::make_shared<FakeDeviceImage>(makeTyped<short>(3, 2, 1, 1, ramp)));
    ASSERT_FALSE(img.hasMem());
    Array<SharedImage> leaf(img);
    leaf = leaf + 10;
    ASSERT_TRUE(img.hasMem());
    EXPECT_EQ(stored(img, 2, 1), ramp(2, 1, 0, 0) + 10);
    EXPECT_FALSE(img.isGlCurrent());
  }

  TEST_F(ImageAssignment, AnImageThatCannotBeDownloadedIsWrittenIntoANewCpuCopy)
  {
    // The capture must exist before the assignment, or the message would go by unseen.
    Log::ScopedCapture capture;
    // The false makes this fake device image fail its download, unlike the one in the test above.
    // The right-hand side is a constant, so the result doesn't depend on the pixels that can't be
    // fetched.
    SharedImage img(std::make_shared<FakeDeviceImage>(makeTyped<short>(3, 2, 1, 1, ramp), false));
    // The braces matter: with parentheses around a lone name, the statement would declare a new
    // variable called img instead of assigning to a temporary leaf.
    Array<SharedImage>{img} = Scalar<double>(7.0);
    ASSERT_TRUE(img.hasMem());
    EXPECT_EQ(stored(img, 0, 0), 7.0);
    EXPECT_EQ(stored(img, 2, 1), 7.0);
    EXPECT_TRUE(capture.sink().containsText("evaluated into a new zero-filled CPU copy"));
  }

  TEST_F(ImageAssignment, AnImageWithoutPixelsIsLeftAloneWithAWarning)
  {
    Log::ScopedCapture capture;
    // With a null image there is not even a size from which a CPU copy could be made, so the
    // assignment has to warn and return without throwing or creating pixels.
    SharedImage img(std::shared_ptr<Image>(nullptr));
    Array<SharedImage> leaf(img);
    EXPECT_NO_THROW(leaf = Scalar<double>(1.0));
    EXPECT_FALSE(img.hasMem());
    EXPECT_TRUE(capture.sink().contains(Log::Warning, "Reg.ImageMath",
                                        "Cannot evaluate an expression into an image without pixels"));
  }

  TEST_F(ImageAssignment, EveryPixelTypeIsEvaluatedInItsOwnElementTypeAndHalfFloatsAsFloat)
  {
    for (PixelType const type : kAllPixelTypes)
    {
      SCOPED_TRACE(pixelTypeName(type));
      SharedImage img(ImageDescriptor(type, 3, 2, 2, 1));
      // The fill goes directly to the CPU pixels and comes before attachDeviceCopy, so that the
      // clone holds the same values.
      MemImage& pixels = *img.mem();
      for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
          for (int x = 0; x < 3; ++x)
            pixels.setValueDouble(2 + x + 3 * y + 6 * z, x, y, z);
      attachDeviceCopy(img);
      Array<SharedImage> leaf(img);
      // The inputs run from 2 to 13 and the results from 1 to 23. They are whole, small and
      // positive, so each pixel type can hold them without rounding or wrapping and one exact
      // expectation serves for the whole list.
      leaf = 2.0 * leaf + (-3);
      for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
          for (int x = 0; x < 3; ++x)
            EXPECT_EQ(stored(img, x, y, z), 2.0 * (2 + x + 3 * y + 6 * z) - 3.0);
      EXPECT_FALSE(img.isGlCurrent());
    }
  }

  TEST_F(ImageAssignment, AConstantIsStoredAsTheDestinationsElementTypeInEveryPixel)
  {
    auto const img = makeShared<unsigned char>(4, 3, 2, 2, ramp);
    // The mapping must come before the rounding: (1.7 + 1) * 2 = 5.4 is stored as 5. Rounding the
    // constant to 2 first would give (2 + 1) * 2 = 6, and cutting it to 1 would give 4.
    img->mem()->setShiftAndScale(1.0, 2.0);
    Array<SharedImage>{* img} = Scalar<double>(1.7);
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
          for (int c = 0; c < 2; ++c)
            ASSERT_EQ(stored(*img, x, y, z, c), 5.0); // (1.7 + 1) * 2 = 5.4
  }

  TEST_F(ImageAssignment, ADeclaredFloatDestinationMultipliesByTheFloatCastOfAByteImage)
  {
    auto const weights = makeShared<float>(2, 1, 1, 1, [](int x, int, int, int) { return 0.5 + x; });
    auto const mask = makeShared<unsigned char>(2, 1, 1, 1, [](int, int, int, int) { return 1.0; });
    // With scale 3 the stored byte 1 reads as 1 / 3, a value that float and double round
    // differently, which makes the place of the cast visible.
    mask->mem()->setShiftAndScale(0.0, 3.0);
    auto weight = makeArray<float>(*weights);
    weight = weight * castTo<float>(makeArray<unsigned char>(*mask));
    // The byte contributes one third rounded to float, not the double one third.
    EXPECT_EQ(typedCopy<float>(*weights).value(0, 0), static_cast<float>(0.5 * static_cast<double>(1.0f / 3.0f)));
    // The product 1.5 * float(1 / 3) lies so close to one half that it rounds to exactly 0.5f. The
    // last check of this test builds on that.
    EXPECT_EQ(typedCopy<float>(*weights).value(1, 0), static_cast<float>(1.5 * static_cast<double>(1.0f / 3.0f)));

    // With true the byte is read as its stored value 1, not as one third, so this product leaves
    // the weights as they were.
    weight = weight * castTo<float>(makeArray<unsigned char>(*mask, true));
    EXPECT_EQ(typedCopy<float>(*weights).value(1, 0), static_cast<float>(1.5 * static_cast<double>(1.0f / 3.0f)));
    // Reads and writes the same image through separate leaves: 0.5 * 0.5 = 0.25.
    weight = makeArray<float>(*weights) * makeArray<float>(*weights);
    EXPECT_EQ(typedCopy<float>(*weights).value(1, 0),
              static_cast<float>(std::pow(static_cast<double>(static_cast<float>(0.5)), 2.0)));
  }

  TEST_F(ImageAssignment, OperandsThatCannotBeReadAreRefusedBeforeAnythingIsWritten)
  {
    // Each case gets its destination as an argument, so that it can run on a fresh image and no
    // case sees what another one did.
    struct Case
    {
      char const* what;
      std::function<void(SharedImage&)> assign;
    };
    // The operands differ from the 4 x 3 x 2 float destination with 3 channels in one respect
    // each: shorts in element type, smaller in its number of slices, and halves in being half
    // float where float is declared.
    auto const shorts = makeShared<short>(4, 3, 2, 3, ramp);
    auto const smaller = makeShared<float>(4, 3, 1, 3, ramp);
    auto const halves = std::make_shared<SharedImage>(ImageDescriptor(PixelType::HalfFloat, 4, 3, 2, 3));
    Case const cases[] = {
        {"an operand of another element type",
         [&](SharedImage& d) { Array<SharedImage>{d} = Array<SharedImage>(d) + Array<SharedImage>(*shorts); }},
        {"an operand of another size",
         [&](SharedImage& d) { Array<SharedImage>{d} = Array<SharedImage>(d) * Array<SharedImage>(*smaller); }},
        {"too few per-channel values",
         [&](SharedImage& d) { Array<SharedImage>{d} = Array<SharedImage>(d) / Eigen::VectorXd::Ones(2); }},
        {"a declared element type the CPU copy does not have",
         [&](SharedImage& d) { Array<SharedImage>{d} = makeArray<float>(*halves) * 2.0; }},
        {"a declared destination type the CPU copy does not have",
         [&](SharedImage&) { makeArray<float>(*halves) = Scalar<double>(1.0); }},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.what);
      auto const destination = makeShared<float>(4, 3, 2, 3, ramp);
      // Attached so that a premature mark on the CPU copy would show, even if no pixel had changed
      // yet.
      attachDeviceCopy(*destination);
      EXPECT_THROW(c.assign(*destination), ExpressionError);
      // Checks the last element, 3 + 4 + 3 + 0.5 = 10.5. Together with the next line it shows that
      // the operands are checked before the destination is written or marked.
      EXPECT_EQ(stored(*destination, 3, 2, 1, 2), ramp(3, 2, 1, 2));
      EXPECT_TRUE(destination->isGlCurrent());
    }
  }

  TEST_F(ImageAssignment, InPlaceEvaluationEqualsEvaluationIntoANewImage)
  {
    // The tag's value is unused; only its type matters, and it selects the element type T.
    auto check = [](auto tag, int slices)
    {
      using T = decltype(tag);
      SCOPED_TRACE(slices);
      auto value = [](int x, int y, int z, int c) { return (7 * x + 3 * y + 5 * z + c) % 11; };
      auto other = [](int x, int y, int z, int c) { return (2 * x + 9 * y + z + 3 * c) % 7; };
      auto const a = makeShared<T>(5, 4, slices, 2, value);
      auto const b = makeShared<T>(5, 4, slices, 2, other);
      auto const separate = makeShared<T>(5, 4, slices, 2, [](int, int, int, int) { return 0.0; });
      Array<SharedImage> leafA(*a);
      Array<SharedImage> const leafB(*b);

      // The separate result has to be computed first, because the next statement overwrites leafA,
      // which is an input of both. The same order holds for the minimum below.
      Array<SharedImage>{* separate} = leafA + 0.5 * leafB;
      leafA += 0.5 * leafB;
      for (int z = 0; z < slices; ++z)
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 2; ++c)
              ASSERT_EQ(stored(*a, x, y, z, c), stored(*separate, x, y, z, c));

      // The destination as the right operand of a running minimum.
      Array<SharedImage>{* separate} = min(leafB, leafA);
      // The destination is also an operand, so each element has to be read before it is
      // overwritten.
      leafA = min(leafB, leafA);
      for (int z = 0; z < slices; ++z)
        ASSERT_EQ(stored(*a, 4, 3, z, 1), stored(*separate, 4, 3, z, 1));
    };
    // Slice counts up to eight and above it, so that a result depending on how many slices are
    // evaluated would show.
    for (int const slices : {1, 8, 9, 12})
    {
      check(0.0f, slices);
      check(static_cast<unsigned char>(0), slices);
    }
  }

  TEST_F(ImageAssignment, EightAndNineSlicesGiveIdenticalElements)
  {
    // The value doesn't depend on the number of slices, so the first eight slices of both images
    // start out equal and must stay equal.
    auto value = [](int x, int y, int z, int c) { return 0.25 * x - 1.5 * y + 0.125 * z + c; };
    auto const eight = makeShared<double>(6, 5, 8, 2, value);
    auto const nine = makeShared<double>(6, 5, 9, 2, value);
    auto const bound = makeShared<double>(6, 5, 8, 2, [](int, int, int, int) { return 0.3; });
    auto const boundNine = makeShared<double>(6, 5, 9, 2, [](int, int, int, int) { return 0.3; });
    Array<SharedImage> a8(*eight), a9(*nine);
    // The bound 0.3 lies inside [0.001, 1000], so min and max pass it through and the result is
    // exp(-value / 0.3). It is compared exactly with std::exp, without a tolerance.
    a8 = exp(-a8 / min(max(Array<SharedImage>(*bound), 0.001), 1000.0));
    a9 = exp(-a9 / min(max(Array<SharedImage>(*boundNine), 0.001), 1000.0));
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
          for (int c = 0; c < 2; ++c)
          {
            double const expected = std::exp(-value(x, y, z, c) / 0.3);
            ASSERT_EQ(stored(*eight, x, y, z, c), expected);
            ASSERT_EQ(stored(*nine, x, y, z, c), expected);
          }
    // The ninth slice has no partner in the smaller image, so one of its elements is checked
    // directly.
    EXPECT_EQ(stored(*nine, 5, 4, 8, 1), std::exp(-value(5, 4, 8, 1) / 0.3));
  }

  TEST_F(ImageAssignment, MultiChannelImagesAreFilledChannelInterleaved)
  {
    // The source holds its own index, 0 to 35, and the offsets are thousands. Each result
    // therefore tells both which element was read and which channel's offset was added.
    TypedImage<double> source(3, 2, 2, 3);
    TypedImage<double> result(3, 2, 2, 3);
    for (std::size_t i = 0; i < 3 * 2 * 2 * 3; ++i)
      source.pointer()[i] = static_cast<double>(i);
    Array<TypedImage<double>, double>{result} =
        Array<TypedImage<double>, double>(source) + ChannelWiseScalar<double, 3>(Eigen::Vector3d(1000, 2000, 3000));
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
          for (int c = 0; c < 3; ++c)
          {
            // Channels vary fastest, then x, y and z. For x = 1, y = 1, z = 1, c = 2 the index is
            // 18 + 12 + 2 = 32, and the result there is 32 + 3000 = 3032.
            std::size_t const index = static_cast<std::size_t>(z * 3 * 2 * 3 + (y * 3 + x) * 3 + c);
            EXPECT_EQ(result.pointer()[index], static_cast<double>(index) + 1000.0 * (c + 1));
          }
  }

  TEST_F(ImageAssignment, ImagesWithoutSlicesAreLeftUntouched)
  {
    // With zero slices there is no element to write, so the only thing left to check is that the
    // assignment completes and returns its leaf.
    TypedImage<float> empty(4, 4, 0, 1);
    Array<TypedImage<float>, float> leaf(empty);
    EXPECT_EQ(&(leaf = Scalar<double>(1.0)), &leaf);
  }

  TEST_F(ImageAssignment, AssignmentsReturnTheLeafTheyWereCalledOn)
  {
    auto const img = makeShared<float>(2, 2, 1, 1, ramp);
    Array<SharedImage> leaf(*img);
    EXPECT_EQ(&(leaf = Scalar<double>(2.0)), &leaf);
    EXPECT_EQ(&(leaf += Scalar<double>(2.0)), &leaf);
    EXPECT_EQ(stored(*img, 1, 1), 4.0);
    SharedImageSet images;
    // The set shares the image rather than copying it, which is why the value assigned through the
    // set's leaf can be read back from img.
    images.add(img);
    Array<SharedImageSet> setLeaf(images);
    EXPECT_EQ(&(setLeaf = Scalar<double>(3.0)), &setLeaf);
    EXPECT_EQ(stored(*img, 1, 1), 3.0);
  }
} // namespace ImageAssignmentTestFile
