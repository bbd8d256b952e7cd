// SPDX-License-Identifier: Apache-2.0
#include "GLTestFixture.h"

#include "Support/RequiredParts.h"

#include "TarvonixGL/Program.h"
#include "TarvonixGL/Texture.h"

#include "TarvonixCore/Log.h"

#include <cstdint>

using namespace Tarvonix;
using namespace Tarvonix::GL;

namespace
{
  /// Switches the OpenGL 4.3 features off for its lifetime.
  class NoGL43
  {
  public:
    // The switch sits in the shared manager, so it has to be turned back at the end of the scope
    // or later tests would find no compute shaders. The destructor sets it to false whatever it
    // was before.
    NoGL43() { ContextManager::get().setForceNoGL43(true); }
    ~NoGL43() { ContextManager::get().setForceNoGL43(false); }
    NoGL43(NoGL43 const&) = delete;
    NoGL43& operator=(NoGL43 const&) = delete;
  };
} // namespace

class ComputeTest : public GL::Testing::GLTest
{
protected:
  void SetUp() override
  {
    GL::Testing::GLTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    if (!ContextManager::get().hasGL43())
      return Tarvonix::Testing::reportMissingPart("The OpenGL context has no compute shaders");
    // Many invocations hit the same texel in parallel, hence the atomic add. With SPLIT_BY_PARITY,
    // odd ids count into layer 1 and even ids into layer 0.
    addShaders({{"Count.comp", R"(#version 430
layout(local_size_x = 64) in;
layout(r32ui) uniform uimage3D counts;
uniform uint bins;
void main()
{
  uint id = gl_GlobalInvocationID.x;
#ifdef SPLIT_BY_PARITY
  int layer = int(id % 2u);
#else
  int layer = 0;
#endif
  imageAtomicAdd(counts, ivec3(int(id % bins), 0, layer), 1u);
}
)"}});
  }
};

TEST_F(ComputeTest, AComputeProgramCountsIntoAnUnsignedIntegerImage)
{
  constexpr unsigned bins = 7;
  constexpr unsigned groups = 1000;
  constexpr unsigned invocations = groups * 64;
  Texture counts(static_cast<int>(bins), 1, 2, GL_R32UI);
  // The shader adds to what the texels hold, so the counts must start at zero.
  ASSERT_TRUE(counts.clear());

  auto program = Program::createCompute("GLTest/Count.comp", "#define SPLIT_BY_PARITY\n");
  ASSERT_TRUE(program->isValid());
  program->setArgument("counts", &counts);
  program->setArgument("bins", bins);
  ASSERT_TRUE(program->dispatchCompute(groups));
  // Image writes of a shader are not ordered with later texture reads by themselves; without the
  // barrier the download could miss counts.
  memoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
  program->unbindImages();

  std::vector<std::uint32_t> expected(bins * 2, 0u);
  // The download holds layer 0 and then layer 1, seven bins each: id 15 is odd and 15 % 7 is 1, so
  // it counts at index 7 + 1 = 8.
  for (unsigned id = 0; id < invocations; ++id)
    ++expected[(id % 2) * bins + id % bins];
  EXPECT_EQ(counts.downloadAs<std::uint32_t>(), expected);
}

TEST_F(ComputeTest, WithoutOpenGL43ComputeProgramsAreInvalidAndDoNotRun)
{
  NoGL43 off;
  EXPECT_FALSE(ContextManager::get().hasGL43());
  Log::ScopedCapture capture;
  auto program = Program::createCompute("GLTest/Count.comp");
  EXPECT_FALSE(program->isValid());
  EXPECT_FALSE(program->dispatchCompute(1));
  EXPECT_TRUE(capture.sink().containsText("compute shaders need OpenGL 4.3"));
}

TEST_F(ComputeTest, AProgramBuiltBeforeTheSwitchStillCannotDispatch)
{
  // Built while compute shaders are still available, so the refusals below come from the checks
  // made at dispatch and at setting the image, not from an invalid program.
  auto program = Program::createCompute("GLTest/Count.comp");
  ASSERT_TRUE(program->isValid());
  NoGL43 off;
  Log::ScopedCapture capture;
  EXPECT_FALSE(program->dispatchCompute(1));
  Texture image(1, 1, 1, GL_R32UI);
  EXPECT_EQ(program->setImageArgument("counts", &image), -1);
}
