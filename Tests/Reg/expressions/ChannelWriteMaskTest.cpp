// SPDX-License-Identifier: Apache-2.0
// The GPU route of an assignment into a channel view writes under a colour mask of the viewed channels.
#include "KernelTestSupport.h"

#include "TarvonixGL/GLTestFixture.h"
#include "TarvonixGL/OpenGL.h"

#include <array>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace
{
  std::array<bool, 4> currentColourMask()
  {
    GLboolean mask[4] = {GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE};
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    return {mask[0] == GL_TRUE, mask[1] == GL_TRUE, mask[2] == GL_TRUE, mask[3] == GL_TRUE};
  }

  class ChannelWriteMasks : public GL::Testing::GLTest
  {
  protected:
    GpuOfferSpy spy;
    internal::ScopedGpuOfferObserver installed{spy};
  };
} // namespace

TEST_F(ChannelWriteMasks, TheOfferSeesOnlyTheViewedChannelsWritableAndEveryChannelIsWritableAfterwards)
{
  auto const image = makeFilled<float>(4, 3, 1, 3, 2.0);
  image->setDeviceImage(std::make_shared<FakeDeviceImage>(image->mem()->clone()));
  std::array<bool, 4> duringOffer{};
  for (bool claimed : {true, false})
  {
    spy.claim = [&](internal::GpuOffer const&)
    {
      duringOffer = currentColourMask();
      return claimed;
    };
    internal::swizzle(Array<SharedImage>(*image), {2, 0}) = internal::swizzle(Scalar<double>(5.0), {0, 0});
    EXPECT_EQ(duringOffer, (std::array<bool, 4>{true, false, true, false})) << claimed;
    EXPECT_EQ(currentColourMask(), (std::array<bool, 4>{true, true, true, true})) << claimed;
  }
  // The declined offer was written on the CPU, into the viewed channels only.
  EXPECT_EQ(stored(*image, 3, 2, 0, 0), 5.0);
  EXPECT_EQ(stored(*image, 3, 2, 0, 1), 2.0);
  EXPECT_EQ(stored(*image, 3, 2, 0, 2), 5.0);
}
