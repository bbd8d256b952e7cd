// SPDX-License-Identifier: Apache-2.0
#include "../GlTestSupport.h"

#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixGL/ImageProgram.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

class SharedImageGlTest : public Testing::LibGLTest
{
protected:
  void SetUp() override
  {
    // The base class may skip or fail the test in its own SetUp(), but that returns only from
    // there. Without the check below, the shader would be registered even though the test is not
    // going to run.
    Testing::LibGLTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    addShaders({{"Fill.frag", "layout(location = 0) out vec4 result;\nuniform float value;\n"
                              "void main() { result = vec4(value); }\n"}});
  }

  /// Writes `value` into every pixel of the texture with a render pass, as GPU algorithms do.
  static void renderInto(GlImage& image, float value)
  {
    // The shader is registered above as "Fill.frag" but asked for under the "GLTest/" prefix.
    GL::ImageProgram program("GLTest/Fill.frag");
    program.setArgument("value", value);
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with
    // unchanged pixels and fails at its own checks.
    ASSERT_TRUE(program.compute(image.texture()));
  }

  static std::unique_ptr<TypedImage<float>> filled(float value)
  {
    auto image = TypedImage<float>::create(4, 3, 2);
    image->fill(value);
    return image;
  }
};

TEST_F(SharedImageGlTest, ACpuChangeLeavesTheGpuCopyStaleUntilItIsNextAskedFor)
{
  SharedImage image(filled(1.0f));
  EXPECT_FALSE(image.hasGl()) << "nothing touches the GPU before a GPU copy is asked for";
  GlImage* gpu = image.gl();
  ASSERT_NE(gpu, nullptr);
  EXPECT_TRUE(image.isGlCurrent());

  // Writing through the memory image does not tell the shared image anything; setDirtyMem() has to
  // follow or the GPU copy would still count as current.
  image.mem()->setValueDouble(7.0, 1, 2, 1);
  image.setDirtyMem();
  EXPECT_FALSE(image.isGlCurrent());
  // The download is a flat array, so the pixel changed above has to be found through its element
  // index.
  std::size_t const changed = image.mem()->elementIndex(1, 2, 1, 0);
  EXPECT_EQ(gpu->texture().downloadAs<float>()[changed], 1.0f) << "marking alone uploads nothing";

  // This call does the upload. Getting the same pointer back means that `gpu`, fetched earlier,
  // stays usable after a refresh.
  EXPECT_EQ(image.gl(), gpu) << "the GPU copy is refreshed in place";
  EXPECT_TRUE(image.isGlCurrent());
  EXPECT_EQ(gpu->texture().downloadAs<float>()[changed], 7.0f);
}

TEST_F(SharedImageGlTest, ARenderPassLeavesTheCpuCopyStaleUntilItIsNextAskedFor)
{
  SharedImage image(filled(1.0f));
  MemImage* cpu = image.mem();
  GlImage* gpu = image.gl();
  ASSERT_NE(gpu, nullptr);
  renderInto(*gpu, 5.0f);
  // The render pass works on the texture alone, so the shared image learns of it only through this
  // call, which must come after the pass.
  image.setDirtyGl();
  EXPECT_FALSE(image.isMemCurrent());
  EXPECT_EQ(image.img(), gpu) << "the GPU copy is the current representation";

  // Asking for the CPU copy does the download, into the same object, so `cpu` can be read below
  // without being fetched again.
  EXPECT_EQ(image.mem(), cpu) << "the CPU copy is refreshed in place";
  EXPECT_TRUE(image.isMemCurrent());
  // The image was filled with 1, so a minimum and a maximum of 5 prove that all pixels were
  // downloaded.
  auto const [lo, hi] = cpu->minMax();
  EXPECT_EQ(lo, 5.0);
  EXPECT_EQ(hi, 5.0);
}

TEST_F(SharedImageGlTest, AnImageMadeFromAGpuImageHasNoCpuCopyUntilItIsAskedFor)
{
  auto gpu = std::make_shared<GlImage>(PixelType::Float, 4, 3, 2, 1);
  gpu->setSpacing({1, 2, 3}, true);
  renderInto(*gpu, -3.0f);
  // The braces matter: with parentheses this line would declare a function that takes a parameter
  // named `gpu`, not an image.
  SharedImage image{std::shared_ptr<Image>(gpu)};
  EXPECT_FALSE(image.hasMem());
  EXPECT_TRUE(image.hasGl());
  EXPECT_EQ(image.gl(), gpu.get());
  EXPECT_EQ(image.descriptor().spacing, Eigen::Vector3d(1, 2, 3));

  MemImage const* cpu = image.mem();
  ASSERT_NE(cpu, nullptr);
  EXPECT_TRUE(image.isMemCurrent());
  // The spacing has to travel with the pixels; the CPU copy is made from the GPU image alone.
  EXPECT_EQ(cpu->spacing(), Eigen::Vector3d(1, 2, 3));
  // (3, 2, 1) is the last pixel of the 4 x 3 x 2 image, so a download cut short would show here.
  EXPECT_EQ(cpu->valueDouble(3, 2, 1), -3.0);
}

TEST_F(SharedImageGlTest, SyncGlMakesTheGpuCopyOfAnImageThatHasNone)
{
  SharedImage image(filled(2.0f));
  // Nothing has asked for a GPU copy before this, so syncGl() has to create one and not just
  // refresh it.
  image.syncGl();
  ASSERT_TRUE(image.hasGl());
  EXPECT_TRUE(image.isGlCurrent());
  EXPECT_EQ(image.gl()->texture().downloadAs<float>().front(), 2.0f);

  Log::ScopedCapture capture;
  // Braces again, since parentheses would declare a function. An image without pixels gives null
  // for both forms of access and says so in the log.
  SharedImage empty{std::shared_ptr<Image>()};
  EXPECT_EQ(empty.gl(), nullptr);
  EXPECT_EQ(empty.sharedGl(), nullptr);
  EXPECT_TRUE(capture.sink().containsText("without pixels"));
}
