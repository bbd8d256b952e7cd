// SPDX-License-Identifier: Apache-2.0
#include "GLTestFixture.h"

#include "TarvonixGL/Texture.h"

#include "TarvonixCore/Log.h"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::GL;

namespace
{
  /// Bytes of `count` elements of a GL type whose values every format of that type stores
  /// exactly (no clamping, no rounding).
  std::vector<std::uint8_t> exactValues(GLenum type, std::size_t count)
  {
    // The buffer length comes from typeSize, while put steps by the size of the value it is given.
    // The cast in each case must therefore yield exactly the width of its GL type, or elements
    // would overlap or run past the end.
    std::vector<std::uint8_t> bytes(count * TextureFormat::typeSize(type));
    auto put = [&bytes](std::size_t i, auto value)
    { std::memcpy(bytes.data() + i * sizeof(value), &value, sizeof(value)); };
    for (std::size_t i = 0; i < count; ++i)
    {
      // 37 and 251 share no factor, so k runs through 0 to 250 without repeating for the first 251
      // elements (i = 1 gives 37, i = 7 gives 259 % 251 = 8). Swapped or shifted elements
      // therefore show up in a comparison.
      auto const k = static_cast<int>(i * 37 % 251);
      switch (type)
      {
      case GL_UNSIGNED_BYTE:
        put(i, static_cast<std::uint8_t>(k));
        break;
      case GL_BYTE:
        // k = 0 gives -62 and k = 250 gives 63, so both signs occur and -128 never does.
        put(i, static_cast<std::int8_t>(k / 2 - 62)); // -127 is the lowest exact signed normalised byte
        break;
      case GL_UNSIGNED_SHORT:
        // The largest value is 250 * 257 = 64250, which still fits 16 bits. The factor puts the
        // same byte in both halves, so k = 1 becomes 0x0101.
        put(i, static_cast<std::uint16_t>(k * 257));
        break;
      case GL_SHORT:
        // Ranges from -25125 to 25125, symmetric about zero and clear of the lowest short.
        put(i, static_cast<std::int16_t>((k - 125) * 201));
        break;
      case GL_UNSIGNED_INT:
        // These values lie above the signed 32-bit range, and floats are 256 apart at this size,
        // so a detour through int or float would change them.
        put(i, static_cast<std::uint32_t>(4000000000u - static_cast<unsigned>(k)));
        break;
      case GL_INT:
        put(i, static_cast<std::int32_t>(-2000000000 + k * 16000000));
        break;
      case GL_HALF_FLOAT:
        // k * 4 is at most 1000, so only mantissa bits change and the exponent stays that of 1.0.
        put(i, static_cast<std::uint16_t>(0x3C00 + (k * 4 % 0x0400))); // finite values in [1, 2)
        break;
      case GL_FLOAT:
        // Runs from -12.3 to about 12.7, mostly outside [0, 1], so a clamping format would be
        // noticed. The values are not round, so only full float storage returns the same bits.
        put(i, static_cast<float>(k) * 0.1f - 12.3f);
        break;
      case GL_DOUBLE:
        put(i, static_cast<double>(k) * 0.25 - 7.5); // exact in float as well
        break;
      default:
        // This failure does not stop the loop: it is reported once per element and the bytes stay
        // zero.
        ADD_FAILURE() << "no values for type " << type;
      }
    }
    return bytes;
  }

  struct FormatCase
  {
    GLenum type;
    // Chooses between normalised and integer storage for 8- and 16-bit types. The 32-bit and
    // floating types have one row each, since false already gives integer formats for
    // GL_UNSIGNED_INT and GL_INT.
    bool integer;
    char const* name;
  };

  constexpr FormatCase g_formats[] = {
      {GL_UNSIGNED_BYTE, false, "normalised unsigned byte"},
      {GL_UNSIGNED_BYTE, true, "unsigned byte integer"},
      {GL_BYTE, false, "normalised signed byte"},
      {GL_BYTE, true, "signed byte integer"},
      {GL_UNSIGNED_SHORT, false, "normalised unsigned short"},
      {GL_UNSIGNED_SHORT, true, "unsigned short integer"},
      {GL_SHORT, false, "normalised short"},
      {GL_SHORT, true, "short integer"},
      {GL_UNSIGNED_INT, false, "unsigned int"},
      {GL_INT, false, "int"},
      {GL_HALF_FLOAT, false, "half float"},
      {GL_FLOAT, false, "float"},
      {GL_DOUBLE, false, "double (stored as float)"},
  };
} // namespace

// Adds nothing to the GL fixture; it only gives the tests below a suite name of their own.
class TextureTest : public GL::Testing::GLTest
{
};

// Runs 13 formats with 1 to 4 channels on three targets. Each case uploads known bytes, downloads
// them as the same element type and compares the two buffers, so a conversion that loses anything
// in either direction fails.
TEST_F(TextureTest, EveryFormatKeepsItsValuesThroughUploadAndDownloadIn2DAnd3D)
{
  for (auto const& format : g_formats)
  {
    for (int channels = 1; channels <= 4; ++channels)
    {
      for (auto const target :
           {Texture::Target::Texture2D, Texture::Target::Texture3D, Texture::Target::Texture2DArray})
      {
        // Any failure in the loop body is reported with this text, without which the case could
        // not be told from the others.
        SCOPED_TRACE(::testing::Message()
                     << format.name << ", " << channels << " channels, target " << static_cast<int>(target));
        auto const internalFormat = TextureFormat::defaultInternalFormat(format.type, channels, format.integer);
        // Zero is the answer for a combination without a format, and no texture could be made from
        // it.
        ASSERT_NE(internalFormat, 0u);
        // The third size is the depth of a 3D texture or the layer count of an array. Width 5
        // makes byte rows of 5, 10 or 15 bytes for 1 to 3 channels, so a transfer that assumed
        // GL's default row alignment of 4 would misplace rows.
        Eigen::Vector3i const size(5, 3, target == Texture::Target::Texture2D ? 1 : 4);
        Texture texture(target, size, internalFormat);
        ASSERT_TRUE(texture.isValid());
        EXPECT_EQ(texture.channels(), channels);

        // At most 5 * 3 * 4 * 4 = 240 elements, below the 251 after which the pattern repeats.
        auto const count = static_cast<std::size_t>(size.prod() * channels);
        auto const values = exactValues(format.type, count);
        ASSERT_TRUE(texture.upload(values.data(), format.type));
        // The buffer must already have its full size, as download writes through a bare pointer.
        // The filler makes bytes that were never written differ from the expected ones.
        std::vector<std::uint8_t> read(values.size(), 0xAB);
        ASSERT_TRUE(texture.download(read.data(), format.type));
        EXPECT_EQ(read, values);
      }
    }
  }
}

TEST_F(TextureTest, DefaultFormatsFollowTheElementTypeAndChannels)
{
  struct Case
  {
    GLenum type;
    int channels;
    bool integer;
    // Zero stands for a combination that has no format.
    GLenum expected;
  };
  // The rows include the special cases: the integer flag makes no difference for GL_FLOAT, doubles
  // get a 32-bit float format, and 0 or 5 channels or GL_BOOL give none.
  Case const cases[] = {
      {GL_UNSIGNED_BYTE, 1, false, GL_R8},
      {GL_UNSIGNED_BYTE, 4, true, GL_RGBA8UI},
      {GL_SHORT, 2, false, GL_RG16_SNORM},
      {GL_UNSIGNED_INT, 1, false, GL_R32UI},
      {GL_INT, 3, false, GL_RGB32I},
      {GL_HALF_FLOAT, 1, false, GL_R16F},
      {GL_FLOAT, 4, true, GL_RGBA32F},
      {GL_DOUBLE, 2, false, GL_RG32F},
      {GL_FLOAT, 5, false, 0},
      {GL_UNSIGNED_BYTE, 0, false, 0},
      {GL_BOOL, 1, false, 0},
  };
  for (auto const& c : cases)
    EXPECT_EQ(TextureFormat::defaultInternalFormat(c.type, c.channels, c.integer), c.expected)
        << "type " << c.type << ", " << c.channels << " channels";
}

TEST_F(TextureTest, ASubRegionUploadChangesOnlyThatRegion)
{
  Texture texture(4, 3, 2, GL_R32F);
  ASSERT_TRUE(texture.clear(Eigen::Vector4f::Constant(-1.0f)));
  // The first vector is the lowest corner and the second the size: x 1 to 2, y 1 to 2 and z 1
  // only, which makes four voxels.
  Cuboid const region(Eigen::Vector3i(1, 1, 1), Eigen::Vector3i(2, 2, 1));
  std::vector<float> const patch = {10.0f, 11.0f, 12.0f, 13.0f};
  ASSERT_TRUE(texture.upload(patch.data(), region));

  auto const all = texture.downloadAs<float>();
  // The loops index without bounds checks, so a wrong length has to end the test here.
  ASSERT_EQ(all.size(), 24u);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
      {
        // x varies fastest, then y, then z: the voxel (2, 1, 1) is element (1 * 3 + 1) * 4 + 2 =
        // 18.
        auto const value = all[static_cast<std::size_t>((z * 3 + y) * 4 + x)];
        // y needs no upper bound because the region reaches the last row.
        bool const inside = z == 1 && y >= 1 && x >= 1 && x <= 2;
        // The patch is packed to the region's own width of 2, so the voxel (2, 1, 1) takes
        // patch[1] = 11.
        float const expected = inside ? patch[static_cast<std::size_t>((y - 1) * 2 + (x - 1))] : -1.0f;
        EXPECT_EQ(value, expected) << x << "," << y << "," << z;
      }
  EXPECT_EQ(texture.downloadAs<float>(region), patch);
}

TEST_F(TextureTest, ClearingARegionOfAnIntegerTextureWritesIntegers)
{
  Texture texture(3, 2, GL_RG32UI);
  // The colour is passed as floats even for an integer format; a two-channel texture uses only the
  // first two components.
  ASSERT_TRUE(texture.clear(Eigen::Vector4f(7.0f, 9.0f, 0.0f, 0.0f)));
  // Covers the last column, x = 2, over both rows.
  ASSERT_TRUE(texture.clear(Eigen::Vector4f(1.0f, 2.0f, 0.0f, 0.0f), Cuboid({2, 0, 0}, {1, 2, 1})));
  // Two rows of three pixels with two channels each; only the third pixel of each row changes to
  // 1, 2.
  std::vector<std::uint32_t> const expected = {7, 9, 7, 9, 1, 2, 7, 9, 7, 9, 1, 2};
  EXPECT_EQ(texture.downloadAs<std::uint32_t>(), expected);
}

TEST_F(TextureTest, BadTransfersAreRefusedWithAMessage)
{
  Texture texture(4, 4, GL_R32UI);
  std::vector<float> floats(16, 1.0f);
  std::vector<std::uint32_t> values(64, 1u);
  Log::ScopedCapture capture;
  EXPECT_FALSE(texture.upload(floats.data())) << "floats into an integer format";
  // The region starts at 2 with size 4 and would end at 6 in a texture 4 wide.
  EXPECT_FALSE(texture.upload(values.data(), Cuboid({2, 2, 0}, {4, 4, 1}))) << "region beyond the texture";
  EXPECT_FALSE(texture.download(values.data(), GL_BOOL)) << "unknown element type";
  // Exactly one message per refused call.
  EXPECT_EQ(capture.sink().records().size(), 3u);
  EXPECT_TRUE(capture.sink().containsText("integer format"));
}

TEST_F(TextureTest, AnUnknownFormatOrEmptySizeGivesAnInvalidTexture)
{
  Log::ScopedCapture capture;
  Texture unknown(4, 4, GL_DEPTH_COMPONENT32F);
  Texture empty(0, 4, GL_R8);
  EXPECT_FALSE(unknown.isValid());
  EXPECT_FALSE(empty.isValid());
  EXPECT_TRUE(capture.sink().containsText("Unsupported internal format"));
  EXPECT_TRUE(capture.sink().containsText("Invalid texture size"));
  // The temporary vector lives until the end of the full expression, so its pointer stays valid
  // during the call.
  EXPECT_FALSE(empty.upload(std::vector<std::uint8_t>(16).data()));
}

TEST_F(TextureTest, MovingHandsTheTextureOver)
{
  Texture a(2, 2, GL_R8);
  // Read before the move, since a gives up its texture in the next line.
  auto const id = a.id();
  Texture b(std::move(a));
  EXPECT_EQ(b.id(), id);
  EXPECT_FALSE(a.isValid());
  // c owns a texture of its own first, so the assignment has to replace an existing one; the size
  // check below shows that it did.
  Texture c(1, 1, GL_R8);
  c = std::move(b);
  EXPECT_EQ(c.id(), id);
  EXPECT_EQ(c.size(), Eigen::Vector3i(2, 2, 1));
  // The GL object must outlive both moves; deleting it with an emptied source would make this
  // false.
  EXPECT_TRUE(glIsTexture(id));
}
