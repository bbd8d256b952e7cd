// SPDX-License-Identifier: Apache-2.0
#include "../GlTestSupport.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Tarvonix;
using Tarvonix::Testing::LibGLTest;
using Tarvonix::Testing::randomPixels;

namespace
{
  /// What a value of `type` is after a trip through its default texture format: doubles keep float precision.
  double expectedAfterTrip(PixelType type, double value)
  {
    // Going to float and back reproduces the rounding of a 32-bit channel, so the round trip can
    // be compared exactly: a double 0.1 is expected back as about 0.1000000015, while 0.5 stays
    // 0.5.
    return type == PixelType::Double ? static_cast<double>(static_cast<float>(value)) : value;
  }

  // Compares stored elements by flat index, channels included, with exact equality. A fatal
  // failure in here returns from this helper only, so the calling test carries on after it.
  void expectSameElements(MemImage const& actual, MemImage const& original)
  {
    // The loop takes its bound from the original, so a shorter image has to be stopped here before
    // it is indexed past its end.
    ASSERT_EQ(actual.descriptor().numberOfElements(), original.descriptor().numberOfElements());
    // Stops after five reported elements, so that a completely wrong image does not flood the log.
    int mismatches = 0;
    for (std::size_t i = 0; i < original.descriptor().numberOfElements() && mismatches < 5; ++i)
    {
      double const expected = expectedAfterTrip(original.type(), original.valueDouble(i));
      if (actual.valueDouble(i) != expected)
      {
        ++mismatches;
        ADD_FAILURE() << "element " << i << ": " << actual.valueDouble(i) << " instead of " << expected;
      }
    }
  }
} // namespace

class GlImageTest : public LibGLTest
{
};

// Each pixel type runs through eight layouts: one to four channels, each with one and with three
// slices. With a width of 5, a row of 8-bit RGB takes 15 bytes, which is no multiple of 4, so
// wrong row padding would shift the later rows.
TEST_F(GlImageTest, EveryPixelTypeAndChannelCountSurvivesTheTripThroughTheGpuIn2DAnd3D)
{
  unsigned seed = 1;
  for (PixelType type : kAllPixelTypes)
    for (int channels = 1; channels <= 4; ++channels)
      for (int slices : {1, 3})
      {
        SCOPED_TRACE(::testing::Message()
                     << pixelTypeName(type) << ", " << channels << " channel(s), " << slices << " slice(s)");
        // An odd width makes rows of 8-bit RGB data unaligned.
        ImageDescriptor d(type, 5, 4, slices, channels);
        // The spacing differs on each axis, and shift differs from scale, so swapped or dropped
        // values show up in the descriptor comparisons below.
        d.setSpacing({0.5, 0.75, 2.0}, true);
        d.shift = 3.0;
        d.scale = 2.0;
        auto const original = randomPixels(d, seed++, false);

        // The shared image gets a clone, which leaves the original as an independent reference for
        // the final comparison.
        SharedImage source(std::shared_ptr<Image>(original->clone()));
        GlImage const* gpu = source.gl();
        ASSERT_NE(gpu, nullptr);
        ASSERT_TRUE(gpu->isValid());
        EXPECT_EQ(gpu->isLayered(), slices > 1) << "one slice makes a 2-D texture, several a 3-D one";
        EXPECT_EQ(gpu->internalFormat(), GlImage::defaultInternalFormat(type, channels));
        EXPECT_TRUE(gpu->descriptor().isApprox(d));

        // A second image that shares only the GPU copy has to download it.
        SharedImage gpuOnly(std::shared_ptr<Image>(source.sharedGl()));
        // Without this check mem() could return pixels that were there already, and the comparison
        // would prove nothing about the download.
        EXPECT_FALSE(gpuOnly.hasMem());
        MemImage const* back = gpuOnly.mem();
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(back->descriptor().isApprox(d)) << "spacing, shift and scale travel with the pixels";
        expectSameElements(*back, *original);
      }
}

// The format goes in as the second constructor argument. A format that does not fit leaves an
// image whose isValid() is false, together with a log message.
TEST_F(GlImageTest, AnInternalFormatChosenByTheCallerIsUsedWhenItFitsTheElements)
{
  struct Case
  {
    PixelType type;
    int channels;
    GLenum format;
    // The expected result of isValid() after construction.
    bool fits;
  };
  // The last three cases must be refused: float elements in an unsigned integer format, two
  // channels in a single-channel format, and a number passed as a format that cannot be used.
  Case const cases[] = {
      {PixelType::Float, 1, GL_R16F, true},         {PixelType::UnsignedInt, 1, GL_R32UI, true},
      {PixelType::UnsignedByte, 2, GL_RG8UI, true}, {PixelType::Short, 1, GL_R32F, true},
      {PixelType::Byte, 3, GL_RGB8I, true},         {PixelType::Float, 1, GL_R32UI, false},
      {PixelType::UnsignedByte, 2, GL_R8, false},   {PixelType::Float, 1, 12345, false},
  };
  for (auto const& c : cases)
  {
    SCOPED_TRACE(::testing::Message() << pixelTypeName(c.type) << " in " << GL::enumName(c.format));
    // A fresh capture for each case keeps the message of one refused format from satisfying the
    // check of the next.
    Log::ScopedCapture capture;
    auto const original = randomPixels(ImageDescriptor(c.type, 3, 3, 1, c.channels), 7, true);
    GlImage image(*original, static_cast<int>(c.format));
    ASSERT_EQ(image.isValid(), c.fits);
    if (!c.fits)
    {
      EXPECT_TRUE(capture.sink().containsText("cannot hold"));
      continue;
    }
    EXPECT_EQ(image.internalFormat(), c.format);
    auto const back = image.toMemImage();
    ASSERT_NE(back, nullptr);
    for (std::size_t i = 0; i < original->descriptor().numberOfElements(); ++i)
    {
      // The original holds floats in the half case, so the only loss is one rounding from float to
      // half: 0.1 would come back as 0.0999755859375.
      double const v = original->valueDouble(i);
      // Half storage rounds floats to half precision; the other formats hold the elements exactly.
      double const expected = c.format == GL_R16F ? static_cast<double>(static_cast<float>(Eigen::half(v))) : v;
      EXPECT_EQ(back->valueDouble(i), expected) << "element " << i;
    }
  }
}

// Takes one GlImage through three steps: an update of equal layout, an update that changes type,
// size, channels and dimensionality at once, and an upload that has to be refused.
TEST_F(GlImageTest, UpdateReplacesPixelsAndDescriptorAndReallocatesForANewLayout)
{
  auto first = TypedImage<float>::create(4, 4, 2);
  first->fill(1.5f);
  GlImage image(*first);
  GLuint const texture = image.id();

  auto same = TypedImage<float>::create(4, 4, 2);
  same->fill(-2.0f);
  same->setSpacing({2, 2, 3}, true);
  ASSERT_TRUE(image.update(*same));
  EXPECT_EQ(image.id(), texture) << "the same layout keeps the texture";
  EXPECT_EQ(image.spacing(), Eigen::Vector3d(2, 2, 3));
  // This is the last voxel of the 4 x 4 x 2 volume, so an upload that stopped early would still
  // show 1.5 here.
  EXPECT_EQ(image.toMemImage()->valueDouble(3, 3, 1), -2.0);

  auto other = TypedImage<unsigned short>::create(3, 2, 1, 2);
  // 40000 is above 32767, so a mix-up with signed 16-bit data would give -25536. The position is
  // the last element of the 3 x 2 image with two channels, and the only one whose value is set and
  // checked.
  other->setValue(40000, 2, 1, 0, 1);
  ASSERT_TRUE(image.update(*other));
  EXPECT_EQ(image.type(), PixelType::UnsignedShort);
  EXPECT_EQ(image.channels(), 2);
  EXPECT_FALSE(image.isLayered());
  EXPECT_EQ(image.internalFormat(), static_cast<GLenum>(GL_RG16));
  EXPECT_EQ(image.toMemImage()->valueDouble(2, 1, 0, 1), 40000.0);

  // The capture starts after the successful updates, so that the count of one record below
  // concerns the refused upload alone.
  Log::ScopedCapture capture;
  auto wrongSize = TypedImage<unsigned short>::create(2, 2, 1, 2);
  // Unlike update(), upload() does not adapt to a new layout: 2 x 2 pixels do not match the 3 x 2
  // texture, so it returns false.
  EXPECT_FALSE(image.upload(*wrongSize));
  EXPECT_EQ(capture.sink().records().size(), 1u);
}

TEST_F(GlImageTest, AnImageDestroyedWithoutACurrentContextReleasesItsTextureThroughAHelperContext)
{
  auto image = std::make_unique<GlImage>(PixelType::Float, 8, 8, 1, 1);
  ASSERT_TRUE(image->isValid());
  // The capture has to be in place before reset(), because the texture is released inside the
  // destructor.
  Log::ScopedCapture capture;
  GL::ContextManager::get().doneCurrent();
  image.reset();
  // Makes a context current again on this thread, so the test does not end without one.
  ASSERT_TRUE(GL::ContextManager::get().makeCurrent());
  EXPECT_FALSE(capture.sink().containsText("leaked"));
}

// The workers run one after the other, not at the same time. What is tested is that a texture
// filled on one thread can be read on another.
TEST_F(GlImageTest, ImagesUploadedOnWorkerThreadsAreReadByTheMainThread)
{
  auto const original = randomPixels(ImageDescriptor(PixelType::Float, 16, 8, 4, 2), 11, true);

  // One worker asks for a context explicitly, the other relies on the image finding one.
  std::shared_ptr<GlImage> explicitContext;
  std::thread first(
      [&]
      { GL::ContextManager::get().runWithOpenGL([&] { explicitContext = std::make_shared<GlImage>(*original); }); });
  // Joining before the pointer is read makes the worker's write to it visible here and rules out a
  // data race.
  first.join();
  auto shared = std::make_shared<SharedImage>(std::shared_ptr<Image>(original->clone()));
  std::thread second([&] { shared->syncGl(); });
  second.join();

  ASSERT_NE(explicitContext, nullptr);
  ASSERT_TRUE(explicitContext->isValid());
  expectSameElements(*explicitContext->toMemImage(), *original);
  // This comes before gl() below, which could create a missing GPU copy on the main thread and so
  // hide a worker that uploaded nothing.
  ASSERT_TRUE(shared->hasGl());
  EXPECT_TRUE(shared->isGlCurrent());
  expectSameElements(*shared->gl()->toMemImage(), *original);
}

TEST_F(GlImageTest, ASetHandsOutTheGpuCopyOfEachFrame)
{
  SharedImageSet set;
  for (float value : {1.0f, 2.0f})
  {
    auto frame = TypedImage<float>::create(2, 2);
    frame->fill(value);
    set.add(std::move(frame));
  }
  for (int i = 0; i < 2; ++i)
  {
    GlImage* gpu = set.gl(i);
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu, set.get(i)->gl()) << "asking again gives the same copy";
    // Index 3 is the last of the 2 x 2 pixels. Frame 0 was filled with 1 and frame 1 with 2, hence
    // i + 1.
    EXPECT_EQ(gpu->texture().downloadAs<float>()[3], i + 1.0f);
  }
  // Focus goes to frame 1, so that a gl() without an index that simply took the first frame would
  // fail.
  set.setFocus(1);
  EXPECT_EQ(set.gl(), set.gl(1));
}
