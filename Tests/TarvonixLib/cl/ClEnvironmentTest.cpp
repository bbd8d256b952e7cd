// SPDX-License-Identifier: Apache-2.0
#include "Support/RequiredParts.h"

#include "TarvonixLib/cl/ClEnvironment.h"
#include "TarvonixLib/cl/ClImage.h"
#include "TarvonixLib/cl/ClKernel.h"
#include "TarvonixLib/cl/ClProgram.h"
#include "TarvonixLib/cl/ClQuantization.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Resource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>

namespace Tarvonix
{
  namespace
  {
    /// Tests on the default OpenCL device; without one the device is reported as a missing part.
    class ClTest : public ::testing::Test
    {
    protected:
      // Runs before each test of this fixture. A failed device lookup is turned into a
      // missing-part report that carries the reason, instead of an exception escaping from the
      // fixture.
      void SetUp() override
      {
        try
        {
          m_environment = &ClEnvironment::defaultEnvironment();
        }
        catch (std::exception const& e)
        {
          return Testing::reportMissingPart(std::string("no OpenCL device: ") + e.what());
        }
      }

      // Dereferences the pointer that SetUp fills, so it may be called only after the device was
      // found.
      ClEnvironment& environment() { return *m_environment; }

    private:
      // Not owned: it points at the environment returned by defaultEnvironment, which every call
      // hands out as the same object.
      ClEnvironment* m_environment = nullptr;
    };

    // $FACTOR is a placeholder that ClProgram must replace before the source can compile. The
    // check against count is needed because the global size is rounded up past the number of
    // values.
    constexpr char kAddSource[] = "__kernel void addTo(__global float* values, float amount, int count)\n"
                                  "{\n"
                                  "  int const i = get_global_id(0);\n"
                                  "  if (i < count) values[i] += amount * $FACTOR;\n"
                                  "}\n";
  } // namespace

  TEST_F(ClTest, TheDefaultEnvironmentDescribesItsDevice)
  {
    EXPECT_FALSE(environment().device().name().empty());
    EXPECT_GT(environment().device().maxComputeUnits(), 0);
    EXPECT_GE(environment().device().maxWorkGroupSize(), 1u);
    EXPECT_FALSE(environment().device().cudaComputeCapability().empty());
    EXPECT_EQ(&environment(), &ClEnvironment::defaultEnvironment());
    EXPECT_TRUE(ClEnvironment::clCheck(environment()));
  }

  // Uses no fixture, so it needs no device. The switch is static state shared by the whole process
  // and has to be reset at the end, or later tests would find no default environment.
  TEST(ClEnvironmentSwitchTest, TheTestSwitchMakesTheDefaultEnvironmentFailWithAReason)
  {
    ClEnvironment::setUnavailableForTesting(true);
    try
    {
      ClEnvironment::defaultEnvironment();
      ADD_FAILURE() << "expected an exception";
    }
    catch (std::runtime_error const& e)
    {
      EXPECT_NE(std::string(e.what()).find("OpenCL"), std::string::npos);
    }
    ClEnvironment::setUnavailableForTesting(false);
  }

  TEST_F(ClTest, ImagesUploadUpdateAndDownloadTheirElements)
  {
    TypedImage<float> image(3, 2, 2, 2);
    // 3 x 2 x 2 x 2 gives 24 elements. Counting upwards makes each one distinct, so a shifted or
    // swapped element would show in the comparison.
    std::iota(image.pointer(), image.pointer() + 24, 0.0f);
    ClImage device(image, ClImage::Buffer, ClImage::DeviceReadWrite, environment());
    EXPECT_EQ(device.byteSize(), 24 * sizeof(float));

    TypedImage<float> copy(3, 2, 2, 2);
    ASSERT_TRUE(device.download(copy));
    EXPECT_TRUE(std::equal(image.pointer(), image.pointer() + 24, copy.pointer()));

    float const first[2] = {-1.0f, -2.0f};
    // A partial update writes from the first element on and leaves the rest, so element 2 still
    // holds its original 2.0 afterwards.
    ASSERT_TRUE(device.update(first, 2));
    ASSERT_TRUE(device.download(copy));
    EXPECT_EQ(copy.pointer()[0], -1.0f);
    EXPECT_EQ(copy.pointer()[1], -2.0f);
    EXPECT_EQ(copy.pointer()[2], 2.0f);

    // One element more than the 24 the device image holds. Both this update and the download into
    // a smaller image are refused by returning false, not by throwing.
    std::vector<float> tooMany(25, 0.0f);
    EXPECT_FALSE(device.update(tooMany.data(), tooMany.size()));
    TypedImage<float> wrongSize(2, 2, 1, 1);
    EXPECT_FALSE(device.download(wrongSize));
  }

  TEST_F(ClTest, ImagesRefuseWhatTheyCannotHold)
  {
    // Both refusals come from the constructor, so the caller never gets an unusable image object.
    EXPECT_THROW(ClImage(ImageDescriptor(PixelType::Float, 2, 2), ClImage::ImageObject, 0, nullptr, environment()),
                 std::invalid_argument);
    EXPECT_THROW(ClImage(ImageDescriptor(PixelType::Float, 0, 0), ClImage::Buffer, 0, nullptr, environment()),
                 std::invalid_argument);
  }

  TEST_F(ClTest, ProgramsReplacePlaceholdersAndRunKernels)
  {
    // Registered by address, so the local object has to be removed from the registry before it
    // goes out of scope.
    Resource::MemoryRepository const repository("ClTest", {{"AddTo.cl", kAddSource}});
    Resource::addRepository(&repository);
    ClProgram const program("AddTo.cl", "#define UNUSED 1\n", "", environment(), {{"$FACTOR", "2.0f"}});
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // header text precedes the program source.
    EXPECT_EQ(program.source().rfind("#define UNUSED 1\n__kernel", 0), 0u);
    EXPECT_EQ(program.source().find('$'), std::string::npos);

    std::unique_ptr<ClKernel> kernel = program.createKernel("addTo");
    EXPECT_GE(kernel->workGroupSize(), 1u);
    std::vector<float> values(100, 1.0f);
    ClImage buffer(ImageDescriptor(PixelType::Float, 100, 1), ClImage::Buffer, ClImage::ReadWrite, values.data(),
                   environment());
    kernel->setArgument(0, buffer);
    kernel->setArgument(1, 0.25f);
    kernel->setArgument(2, cl_int(100));
    // Rounds 100 up to the next multiple of the local size 32, which is 4 * 32 = 128. The 28
    // surplus work items have indices of 100 and above, and the kernel's count check makes them do
    // nothing.
    std::size_t const global = ClKernel::computeKernelWorkSize(100, 32);
    EXPECT_EQ(global, 128u);
    ASSERT_TRUE(kernel->run(global, 32));
    ASSERT_TRUE(buffer.download(values.data()));
    // Each value becomes 1.0 + 0.25 * 2.0 = 1.5, which needs both the argument and the replaced
    // placeholder to arrive.
    for (float v : values)
      EXPECT_FLOAT_EQ(v, 1.5f);

    EXPECT_THROW(program.createKernel("missing"), ClError);
    Resource::removeRepository(&repository);
  }

  TEST_F(ClTest, BuildFailuresCarryTheCompilerLog)
  {
    Resource::MemoryRepository const repository("ClTest", {{"Broken.cl", "__kernel void k() { undeclared = 1; }"}});
    Resource::addRepository(&repository);
    try
    {
      ClProgram const program("Broken.cl", "", "", environment());
      ADD_FAILURE() << "expected a build failure";
    }
    catch (std::runtime_error const& e)
    {
      // The undeclared identifier appears in the message only if the compiler's log is passed on
      // with the exception.
      EXPECT_NE(std::string(e.what()).find("undeclared"), std::string::npos) << e.what();
    }
    EXPECT_THROW(ClProgram("NoSuchProgram.cl", "", "", environment()), std::runtime_error);
    Resource::removeRepository(&repository);
  }

  TEST_F(ClTest, QuantisationKeepsSignedBytesWithOneFactorPerImage)
  {
    std::vector<float> const values = {0.0f, 2.54f, -1.27f, 0.5f};
    ClImage image(ImageDescriptor(PixelType::Float, 2, 1, 1, 2), ClImage::Buffer, ClImage::DeviceReadWrite,
                  values.data(), environment());
    // The factor is the largest magnitude divided by 127, here 2.54 / 127 = 0.02. Multiplying a
    // stored byte by it gives back the approximate value.
    auto [quantised, factor] = ClQuantization(environment()).process(image);
    EXPECT_FLOAT_EQ(factor, 2.54f / 127.0f);
    EXPECT_EQ(quantised->descriptor().pixelType, PixelType::Byte);
    EXPECT_EQ(quantised->descriptor().channels, 2);
    std::int8_t stored[4] = {};
    ASSERT_TRUE(quantised->download(stored));
    EXPECT_EQ(stored[0], 0);
    EXPECT_EQ(stored[1], 127);
    // -1.27 / 0.02 is about -63.5 and is stored as -64, while 0.5 / 0.02 gives 25.
    EXPECT_EQ(stored[2], -64);
    EXPECT_EQ(stored[3], 25);

    std::vector<float> const zeros(4, 0.0f);
    ClImage empty(ImageDescriptor(PixelType::Float, 4, 1), ClImage::Buffer, ClImage::ReadWrite, zeros.data(),
                  environment());
    // An image of zeros has no largest magnitude to scale by, so the factor is 1 and not 0.
    EXPECT_FLOAT_EQ(ClQuantization(environment()).process(empty).second, 1.0f);
  }
} // namespace Tarvonix
