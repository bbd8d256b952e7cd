// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/io/MetaImageCodec.h"

#include "../ImageFileTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <tuple>

using namespace Tarvonix;
using namespace Tarvonix::Testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace MetaImageCodecTestFile
{
  namespace
  {
    // Packs `data` into a zlib stream: a two-byte header, the deflate blocks and a four-byte
    // Adler-32 checksum at the end. The malformed cases below rely on this layout: cutting the
    // last 4 bytes removes the checksum and leaves the deflate data whole, while cutting 6 damages
    // the deflate data as well.
    std::string compressed(std::string const& data)
    {
      // `size` is both input and output. compressBound gives the worst-case length, so the buffer
      // has room even for data that do not shrink, and compress2 then replaces it with the length
      // it wrote.
      uLongf size = compressBound(static_cast<uLong>(data.size()));
      std::string out(size, '\0');
      compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<Bytef const*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
      // Cuts the unused rest of the worst-case buffer. With it left on, the size of the result
      // would overstate the stream, and the cases that cut or change its last bytes would touch
      // padding instead of the checksum.
      out.resize(size);
      return out;
    }

    /// The keys of a written header, in order.
    std::vector<std::string> headerKeys(std::string const& header)
    {
      std::vector<std::string> keys;
      std::istringstream lines(header);
      std::string line;
      while (std::getline(lines, line))
      {
        // A line without " = " is kept whole, because find gives npos and substr then takes the
        // entire line. A stray line therefore appears as an odd key and fails the comparison
        // instead of being skipped.
        keys.push_back(line.substr(0, line.find(" = ")));
        // ElementDataFile ends a MetaImage header. In a single-file image the binary pixels come
        // straight after it, so reading on would split them into senseless lines.
        if (keys.back() == "ElementDataFile")
          break;
      }
      return keys;
    }

    // Returns the text after "key = " up to the end of its line, or an empty string where the key
    // is not found. The search takes the first match in the text and does not ask that it stand at
    // the start of a line.
    std::string headerValue(std::string const& header, std::string const& key)
    {
      std::size_t const start = header.find(key + " = ");
      if (start == std::string::npos)
        return {};
      // The 3 is the length of " = ". For "NDims = 2\n" found at position 0, the value starts at 0
      // + 5 + 3 = 8, the line break is at 9, and the one character between them is "2".
      std::size_t const valueStart = start + key.size() + 3;
      return header.substr(valueStart, header.find('\n', valueStart) - valueStart);
    }

    using RoundTripCase = std::tuple<PixelType, int /*slices*/, int /*channels*/, std::string /*extension*/>;

    // Has no state of its own; it carries the parameter tuple. Image and folder are made inside
    // the test body, so one combination cannot affect the next.
    class MetaImageRoundTrip : public ::testing::TestWithParam<RoundTripCase>
    {
    };
  } // namespace

  // Writes a rotated image with an intensity mapping, reads it back and compares the parts a file
  // could lose one by one: pixels, spacing, its metric flag, shift, scale and pose. The extension
  // decides whether header and pixels share one file (.mha) or the pixels go to a second file
  // beside the header (.mhd), so both layouts pass through the same checks.
  TEST_P(MetaImageRoundTrip, KeepsPixelsSpacingIntensityAndPose)
  {
    auto const [type, slices, channels, extension] = GetParam();
    TemporaryDirectory dir;
    ImageFileContent const written = rotatedContent(type, slices, channels);
    std::filesystem::path const file = dir / ("image" + extension);

    std::string error;
    ASSERT_TRUE(MetaImageCodec::write(written, file, &error)) << error;
    MetaImageCodec::Result const read = MetaImageCodec::read(file);
    // Must be an ASSERT: a refused read leaves the image null, and the checks below dereference
    // it.
    ASSERT_TRUE(read.ok()) << read.error;

    EXPECT_TRUE(samePixels(*written.image, *read.content.image));
    ImageDescriptor const& d = read.content.image->descriptor();
    // Compared exactly, so the header text must hold enough digits to give back the same doubles.
    // The pose gets a tolerance instead: the content keeps it as world to image while the file
    // states axis directions and an origin in the world, and the conversion there and back rounds.
    EXPECT_EQ(d.spacing, written.image->spacing());
    EXPECT_TRUE(d.isMetric);
    // The shift and scale that rotatedContent sets. Neither is a neutral value, so a codec that
    // dropped the intensity fields would fail here.
    EXPECT_EQ(d.shift, 1024.0);
    EXPECT_EQ(d.scale, 0.5);
    EXPECT_LT(maxDifference(read.content.matrix, written.matrix), 1e-9);
  }

  // Crosses the pixel types with 2 slice counts, 2 channel counts and 2 extensions, which makes 8
  // tests for each pixel type. One slice is the 2-D case and four slices the 3-D one.
  INSTANTIATE_TEST_SUITE_P(PixelTypesDimensionsAndChannels, MetaImageRoundTrip,
                           ::testing::Combine(::testing::ValuesIn(kAllPixelTypes), ::testing::Values(1, 4),
                                              ::testing::Values(1, 3), ::testing::Values(".mha", ".mhd")),
                           [](auto const& info)
                           {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name and needs the names to be unique. All four parameters
                             // therefore go into it, and substr(1) drops the dot of the extension:
                             // 4 slices, 3 channels and ".mhd" end the name in "_3D_3ch_mhd".
                             return fmt::format("{}_{}D_{}ch_{}", pixelTypeName(std::get<0>(info.param)),
                                                std::get<1>(info.param) > 1 ? 3 : 2, std::get<2>(info.param),
                                                std::get<3>(info.param).substr(1));
                           });

  // Checks the reader against a header that the writer had no part in, so an error made alike in
  // both directions, which a round trip hides, shows here. A voxel (i, j, k) must lie at Offset
  // plus each index times its spacing along its axis direction.
  TEST(MetaImageCodec, HandWrittenHeaderAndRawFileGiveTheStatedVoxelPositions)
  {
    TemporaryDirectory dir;
    // Axis 0 points along world y, axis 1 along -x: TransformMatrix lists the axis directions in turn.
    writeFile(dir / "scan.mhd", "ObjectType = Image\n"
                                "NDims = 3\n"
                                "BinaryData = True\n"
                                "BinaryDataByteOrderMSB = False\n"
                                "CompressedData = False\n"
                                "TransformMatrix = 0 1 0 -1 0 0 0 0 1\n"
                                "Offset = 10 -20 30\n"
                                "ElementSpacing = 0.5 2 3\n"
                                "DimSize = 2 2 1\n"
                                "ElementType = MET_UCHAR\n"
                                "ElementDataFile = scan.raw\n");
    // Four pixels for DimSize 2 2 1, x running fastest: 1 and 2 are the first row, 3 and 4 the
    // second. The length is given explicitly, so the string does not depend on where a zero byte
    // would end it.
    writeFile(dir / "scan.raw", std::string("\x01\x02\x03\x04", 4));

    MetaImageCodec::Result const read = MetaImageCodec::read(dir / "scan.mhd");
    ASSERT_TRUE(read.ok()) << read.error;
    ImageDescriptorWorld const world = read.content.descriptorWorld();
    EXPECT_LT((world.pixelToWorld({0, 0, 0}) - Eigen::Vector3d(10, -20, 30)).norm(), 1e-12);
    // One step along axis 0 is 0.5 along world y: -20 + 0.5 = -19.5. One step along axis 1,
    // checked next, is 2 along world -x: 10 - 2 = 8. Were the matrix read transposed, both steps
    // would have the wrong sign.
    EXPECT_LT((world.pixelToWorld({1, 0, 0}) - Eigen::Vector3d(10, -19.5, 30)).norm(), 1e-12);
    EXPECT_LT((world.pixelToWorld({0, 1, 0}) - Eigen::Vector3d(8, -20, 30)).norm(), 1e-12);
    EXPECT_EQ(world.descriptor.spacing, Eigen::Vector3d(0.5, 2, 3));
    // The cast to a reference throws std::bad_cast for another pixel type, so it also checks that
    // MET_UCHAR becomes unsigned char.
    auto const& image = dynamic_cast<TypedImage<unsigned char> const&>(*read.content.image);
    EXPECT_EQ(image.value(0, 0), 1);
    EXPECT_EQ(image.value(1, 0), 2);
    EXPECT_EQ(image.value(0, 1), 3);
    EXPECT_EQ(image.value(1, 1), 4);
  }

  // Covers what the writer's own files do not exercise together: carriage returns before the line
  // breaks, a 2-D matrix and offset, big-endian samples and a stated intensity mapping. The
  // carriage return must not stay part of a value, or "LOCAL" would be taken for a file name and
  // "MET_SHORT" for an unknown type.
  TEST(MetaImageCodec, HandWrittenTwoDimensionalBigEndianMhaIsPlacedAndSwapped)
  {
    TemporaryDirectory dir;
    std::string const header = "ObjectType = Image\r\n"
                               "NDims = 2\r\n"
                               "BinaryData = True\r\n"
                               "BinaryDataByteOrderMSB = True\r\n"
                               "TransformMatrix = 0.6 0.8 -0.8 0.6\r\n"
                               "Offset = 1 2\r\n"
                               "ElementSpacing = 2 3\r\n"
                               "DimSize = 2 1\r\n"
                               "ElementToIntensityFunctionSlope = 4\r\n"
                               "ElementToIntensityFunctionOffset = -100\r\n"
                               "ElementType = MET_SHORT\r\n"
                               "ElementDataFile = LOCAL\r\n";
    // The pixels start at the byte after the last line break of the header, with nothing between.
    writeFile(dir / "slice.mha", header + std::string("\x01\x02\xff\xfe", 4));

    MetaImageCodec::Result const read = MetaImageCodec::read(dir / "slice.mha");
    ASSERT_TRUE(read.ok()) << read.error;
    ImageDescriptorWorld const world = read.content.descriptorWorld();
    EXPECT_EQ(world.descriptor.slices, 1);
    EXPECT_LT((world.pixelToWorld({0, 0, 0}) - Eigen::Vector3d(1, 2, 0)).norm(), 1e-12);
    // Axis 0 is (0.6, 0.8) and its spacing 2, so one step is (1.2, 1.6) and the voxel lies at (1 +
    // 1.2, 2 + 1.6) = (2.2, 3.6). The third coordinate, which a 2-D file does not state, is 0.
    EXPECT_LT((world.pixelToWorld({1, 0, 0}) - Eigen::Vector3d(2.2, 3.6, 0)).norm(), 1e-12);
    // The bytes 01 02 are 258 with the high byte first and ff fe are -2. Left unswapped on a
    // little-endian machine they would give 513 and -257.
    EXPECT_EQ(read.content.image->valueDouble(0), 0x0102);
    EXPECT_EQ(read.content.image->valueDouble(1), -2);
    // value = stored * 4 - 100
    EXPECT_EQ(world.descriptor.storedToOriginal(0x0102), 4 * 0x0102 - 100);
  }

  // Without CompressedDataSize the reader has to take what follows the header as the stream; with
  // it, the stated length applies. Both must give the same pixels. The header also leaves out
  // ObjectType, BinaryData and the pose, so their absence has to be accepted too.
  TEST(MetaImageCodec, ReadsZlibCompressedDataWithAndWithoutItsSize)
  {
    TemporaryDirectory dir;
    std::string data;
    // 600 bytes for DimSize 10 20 3 at one byte per voxel. The period of 7 divides neither the row
    // length nor the slice size, so rows read in the wrong order would not compare equal by
    // chance.
    for (int i = 0; i < 600; ++i)
      data += static_cast<char>(i % 7);
    std::string const packed = compressed(data);
    for (bool const withSize : {true, false})
    {
      std::string const header =
          std::string("NDims = 3\nDimSize = 10 20 3\nElementType = MET_CHAR\nCompressedData = True\n") +
          (withSize ? fmt::format("CompressedDataSize = {}\n", packed.size()) : "") + "ElementDataFile = LOCAL\n";
      writeFile(dir / "packed.mha", header + packed);
      MetaImageCodec::Result const read = MetaImageCodec::read(dir / "packed.mha");
      ASSERT_TRUE(read.ok()) << read.error;
      EXPECT_EQ(std::memcmp(read.content.image->data(), data.data(), data.size()), 0);
      EXPECT_FALSE(read.content.image->isSpacingMetric()) << "no ElementSpacing: the spacing is a default";
    }
  }

  // Compression is off unless asked for. It changes three things that are checked: the data file's
  // extension becomes .zraw, its size falls, and the header says CompressedData = True so that a
  // reader knows to inflate it.
  TEST(MetaImageCodec, CompressedWritingIsSmallerAndReadsBackEqual)
  {
    TemporaryDirectory dir;
    ImageFileContent content;
    content.image = MemImage::create(ImageDescriptor(PixelType::Float, 40, 30, 5));
    content.image->setSpacing({1, 1, 1}, true);
    for (int z = 0; z < 5; ++z)
      content.image->setValueDouble(z * 1.5, 3, 4, z);
    std::string error;
    ASSERT_TRUE(MetaImageCodec::write(content, dir / "packed.mhd", &error, {.compress = true})) << error;
    EXPECT_EQ(dir.fileNames(), (std::vector<std::string>{"packed.mhd", "packed.zraw"}));
    // The raw image takes 40 * 30 * 5 floats of 4 bytes, 24000 bytes, so the packed file must stay
    // below 2400. The bound is loose on purpose of the check: it tells compressed from
    // uncompressed and does not pin an exact size.
    EXPECT_LT(std::filesystem::file_size(dir / "packed.zraw"), content.image->descriptor().byteSize() / 10);
    EXPECT_EQ(headerValue(readFile(dir / "packed.mhd"), "CompressedData"), "True");

    MetaImageCodec::Result const read = MetaImageCodec::read(dir / "packed.mhd");
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_TRUE(samePixels(*content.image, *read.content.image));
  }

  // Pins the header text itself, which a round trip cannot do: the fields, their order and the
  // number format. Adding, dropping or moving a field in the writer means changing the list here.
  TEST(MetaImageCodec, WritesACleanHeaderWithTheDataFileLast)
  {
    TemporaryDirectory dir;
    ImageFileContent content;
    content.image = MemImage::create(ImageDescriptor(PixelType::UnsignedShort, 4, 3, 1, 2));
    content.image->setSpacing({0.5, 0.25, 1}, true);
    content.matrix = Pose::translation({-5, 0, 0});
    std::string error;
    ASSERT_TRUE(MetaImageCodec::write(content, dir / "plain.mhd", &error)) << error;
    EXPECT_EQ(dir.fileNames(), (std::vector<std::string>{"plain.mhd", "plain.raw"}));
    // 4 * 3 pixels of 2 channels at 2 bytes each: 48 bytes and nothing else, so the raw file has
    // no header or padding of its own.
    EXPECT_EQ(std::filesystem::file_size(dir / "plain.raw"), 4u * 3 * 2 * 2);

    std::string const header = readFile(dir / "plain.mhd");
    EXPECT_EQ(headerKeys(header),
              (std::vector<std::string>{"ObjectType", "NDims", "BinaryData", "BinaryDataByteOrderMSB", "CompressedData",
                                        "TransformMatrix", "Offset", "CenterOfRotation", "AnatomicalOrientation",
                                        "ElementSpacing", "DimSize", "ElementNumberOfChannels", "ElementType",
                                        "ElementDataFile"}));
    // An in-plane pose of one slice is a 2-D file; matrix = world -> image, so the image sits at x = +5.
    EXPECT_EQ(headerValue(header, "NDims"), "2");
    EXPECT_EQ(headerValue(header, "TransformMatrix"), "1 0 0 1");
    // Offset is the centre of the first pixel, while the pose places the centre of the image. From
    // x = 5 it lies (4 - 1) / 2 * 0.5 = 0.75 to the left, at 4.25; from y = 0 it lies (3 - 1) / 2
    // * 0.25 = 0.25 lower, at -0.25.
    EXPECT_EQ(headerValue(header, "Offset"), "4.25 -0.25");
    EXPECT_EQ(headerValue(header, "ElementSpacing"), "0.5 0.25");
    EXPECT_EQ(headerValue(header, "ElementType"), "MET_USHORT");
    EXPECT_EQ(headerValue(header, "ElementDataFile"), "plain.raw");
    // With no shift or scale set, the writer leaves the two intensity fields out instead of
    // stating a slope of 1 and an offset of 0.
    EXPECT_EQ(header.find("ElementToIntensityFunction"), std::string::npos) << "no intensity mapping to state";
  }

  // A sheared pose has axis directions that are not perpendicular, so a codec that rebuilt the
  // pose from angles or made the axes orthogonal would change it.
  TEST(MetaImageCodec, AShearedPoseSurvivesAsTheFullAffine)
  {
    TemporaryDirectory dir;
    ImageFileContent content = rotatedContent(PixelType::Float, 4, 1);
    content.matrix = Pose::affineToMat({4, -8, 15}, {20, -10, 35}, {10, -20, 5}, {15, 0, -25});
    std::string error;
    ASSERT_TRUE(MetaImageCodec::write(content, dir / "sheared.mha", &error)) << error;
    MetaImageCodec::Result const read = MetaImageCodec::read(dir / "sheared.mha");
    ASSERT_TRUE(read.ok()) << read.error;
    // The index-to-world map alone could agree while a part of the affine had moved between
    // spacing and matrix; comparing the matrix as well rules that out.
    EXPECT_LT(maxDifference(read.content.indexToWorld(), content.indexToWorld()), 1e-9);
    EXPECT_LT(maxDifference(read.content.matrix, content.matrix), 1e-9);
  }

  // Half floats are widened to the 32-bit type, so this pixel type does not come back as it was
  // written. The call also leaves out the error string, which is optional.
  TEST(MetaImageCodec, HalfFloatPixelsAreWrittenAsFloat)
  {
    TemporaryDirectory dir;
    ImageFileContent const content = rotatedContent(PixelType::HalfFloat, 1, 1);
    ASSERT_TRUE(MetaImageCodec::write(content, dir / "half.mha"));
    EXPECT_EQ(headerValue(readFile(dir / "half.mha"), "ElementType"), "MET_FLOAT");
  }

  namespace
  {
    // One damaged file and the text that must appear in the error for it. The name becomes part of
    // the test name, so it must be unique and hold only letters, digits and underscores.
    struct MalformedCase
    {
      char const* name;
      std::string header; ///< written as bad.mha, or bad.mhd when it names a data file
      std::string data;   ///< appended (LOCAL) or written to bad.raw
      std::string defect;

      // GoogleTest finds this by argument-dependent lookup and prints the short name. Otherwise a
      // failure would dump the structure, whose header is 200000 bytes long in one case.
      friend void PrintTo(MalformedCase const& c, std::ostream* os) { *os << c.name; }
    };

    // A correct start for 2 * 3 * 4 = 24 voxels. Cases built on it add a single defect and
    // otherwise supply fitting data (24 bytes of MET_UCHAR, 48 of MET_SHORT), so that the error
    // can come only from the field under test.
    std::string const kGoodStart = "ObjectType = Image\nNDims = 3\nDimSize = 2 3 4\n";

    std::vector<MalformedCase> malformedCases()
    {
      std::string pixels;
      // The cast keeps the low byte of i * 53, which differs for all 24 values of i: i = 5 gives
      // 265, stored as 9. With no repeats to exploit, the stream stays about as long as the data.
      for (int i = 0; i < 24; ++i)
        pixels += static_cast<char>(i * 53);
      // Used in several damaged forms: with a stated size 5 bytes too large, with its last 6 bytes
      // cut, with the 4 checksum bytes cut, and with the last checksum byte XORed with 0x55, which
      // is sure to change it whatever its value.
      std::string const packed = compressed(pixels);
      // A larger image whose stream's second half was zeroed, as a half-written file is: zlib's codes of zero bits
      // decode into more pixels, so only the stream's missing end shows the damage.
      std::string smooth;
      // 64 * 64 * 16 bytes, matching the DimSize of the case that uses them, with values between
      // 50 and 150. The slices are alike, since the formula depends only on the column and the
      // row.
      for (int i = 0; i < 64 * 64 * 16; ++i)
        smooth +=
            static_cast<char>(100 + static_cast<int>(50 * std::sin((i % 64) * 0.2) * std::cos((i / 64 % 64) * 0.15)));
      std::string zeroedTail = compressed(smooth);
      // The length stays the same, so a check of sizes cannot notice the damage.
      std::fill(zeroedTail.begin() + static_cast<std::ptrdiff_t>(zeroedTail.size() / 2), zeroedTail.end(), '\0');
      // Sizes are chosen to hit different limits. Three times 2000000000 fits each field, but the
      // product with 8 bytes per double is 6.4e28, more than 64 bits can count. 60000 cubed is
      // 2.16e14, which can be counted, so that case must fail on comparing it with the single byte
      // present. In the intensity cases the extreme stored value is what counts: 255 * 1e300 =
      // 2.55e302.
      return {
          {"MissingDimSize", "NDims = 3\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n", std::string(24, 'x'),
           "the header has no DimSize field"},
          {"UnknownElementType", kGoodStart + "ElementType = MET_LONG_LONG\nElementDataFile = LOCAL\n",
           std::string(200, 'x'), "unsupported ElementType 'MET_LONG_LONG'"},
          {"NonNumericSpacing",
           kGoodStart + "ElementSpacing = 1 x 1\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "ElementSpacing must hold 3 finite numbers, found '1 x 1'"},
          {"TooFewSizes", "NDims = 3\nDimSize = 2 3\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "DimSize must hold 3 integers"},
          {"FourDimensions", "NDims = 4\nDimSize = 2 3 4 2\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(48, 'x'), "NDims is 4; only 2 and 3 are supported"},
          {"ZeroSize", "NDims = 2\nDimSize = 2 0\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n", "",
           "DimSize entry 0 is out of range"},
          {"OverflowingSizes",
           "NDims = 3\nDimSize = 2000000000 2000000000 2000000000\nElementType = MET_DOUBLE\nElementDataFile = LOCAL\n",
           "", "more pixel data than can be addressed"},
          {"HugeSizesInATinyFile",
           "NDims = 3\nDimSize = 60000 60000 60000\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n", "x",
           "truncated pixel data (expected 216000000000000 bytes, found 1)"},
          {"TruncatedLocalData", kGoodStart + "ElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(10, 'x'), "truncated pixel data (expected 24 bytes, found 10)"},
          {"TruncatedRawFile", kGoodStart + "ElementType = MET_SHORT\nElementDataFile = bad.raw\n",
           std::string(40, 'x'), "truncated pixel data (expected 48 bytes, found 40)"},
          {"MissingRawFile", kGoodStart + "ElementType = MET_UCHAR\nElementDataFile = gone.raw\n", "",
           "data file 'gone.raw' not found"},
          {"GarbageHeader", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), std::string(100, '\0'),
           "not a MetaImage header: line 1 is not a 'Key = Value' field"},
          {"NoDataFileField", kGoodStart + "ElementType = MET_UCHAR\n", "", "the header has no ElementDataFile field"},
          {"VoxelsOfNoVolume",
           kGoodStart + "ElementSpacing = 1e-300 2.5 3\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "ElementSpacing 1e-300 2.5 3 gives voxels of no volume"},
          {"SubnormalSlope",
           kGoodStart + "ElementToIntensityFunctionSlope = 1e-310\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "ElementToIntensityFunctionSlope 1e-310 is too small to scale the stored values by"},
          {"SingularTransform",
           kGoodStart + "TransformMatrix = 1 0 0 1 0 0 0 0 1\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "TransformMatrix is singular"},
          // Where the voxels have no volume, or one too large to be finite (a determinant that overflows to inf or
          // NaN), the field at fault is named: the matrix where its columns are far from unit directions.
          {"TinyTransformMatrix",
           kGoodStart + "ElementSpacing = 2.5 2.5 3\nTransformMatrix = 1e-200 0 0 0 1e-200 0 0 0 1e-200\n"
                        "ElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'),
           "TransformMatrix 1e-200 0 0 0 1e-200 0 0 0 1e-200 scales the voxels (its columns are 1e-200 1e-200 1e-200 "
           "long, not unit directions) to voxels of no volume (below 1e-12 mm³)"},
          {"HugeTransformMatrix",
           kGoodStart + "TransformMatrix = 1e300 0 0 0 1e300 0 0 0 1e300\nElementType = MET_UCHAR\n"
                        "ElementDataFile = LOCAL\n",
           std::string(24, 'x'),
           "TransformMatrix 1e+300 0 0 0 1e+300 0 0 0 1e+300 scales the voxels (its columns are 1e+300 1e+300 1e+300 "
           "long, not unit directions) to voxels too large to have a finite volume"},
          {"HugeSpacing",
           kGoodStart + "ElementSpacing = 1e200 1e200 1e200\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "ElementSpacing 1e+200 1e+200 1e+200 gives voxels too large to have a finite volume"},
          // The images are processed as floats: the stored values' extremes (255 here) must stay in their range.
          {"SlopeBeyondTheFloatRange",
           kGoodStart + "ElementToIntensityFunctionSlope = 1e300\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'),
           "ElementToIntensityFunctionSlope 1e+300 is too large: it takes the stored uint8 value 255 to 2.55e+302, "
           "beyond the single-precision range (±3.40282347e+38) the images are processed in"},
          {"OffsetBeyondTheFloatRange",
           kGoodStart + "ElementToIntensityFunctionOffset = -1e39\nElementType = MET_SHORT\nElementDataFile = LOCAL\n",
           std::string(48, 'x'),
           "ElementToIntensityFunctionOffset -1e+39 is too large: with ElementToIntensityFunctionSlope 1 it takes the "
           "stored int16 value -32768 to -1e+39, beyond the single-precision range"},
          // Words quoted from the file show control bytes and bytes that are no UTF-8 escaped, never raw.
          {"ControlByteInAQuotedValue", kGoodStart + "ElementType = MET_\x1b[2JUCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "unsupported ElementType 'MET_\\x1b[2JUCHAR'"},
          {"NoUtf8InAQuotedValue",
           "ObjectType = Ima\xffge\xc3\nNDims = 3\nDimSize = 2 3 4\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "ObjectType is 'Ima\\xffge\\xc3', not Image"},
          {"TextPixels", kGoodStart + "BinaryData = False\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n", "1 2 3",
           "BinaryData = False (pixel values as text) is not supported"},
          {"NotABoolean", kGoodStart + "CompressedData = maybe\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "CompressedData must be True or False, found 'maybe'"},
          {"SliceFileList", kGoodStart + "ElementType = MET_UCHAR\nElementDataFile = slice%03d.raw 1 4 1\n", "",
           "only LOCAL or a single data file is supported"},
          {"CompressedSizeBeyondTheFile",
           kGoodStart + fmt::format("ElementType = MET_UCHAR\nCompressedData = True\nCompressedDataSize = {}\n"
                                    "ElementDataFile = LOCAL\n",
                                    packed.size() + 5),
           packed, "truncated compressed pixel data (CompressedDataSize is"},
          {"CompressedStreamCutShort",
           kGoodStart + "ElementType = MET_UCHAR\nCompressedData = True\nElementDataFile = LOCAL\n",
           packed.substr(0, packed.size() - 6), "truncated compressed pixel data"},
          {"CorruptCompressedStream",
           kGoodStart + "ElementType = MET_UCHAR\nCompressedData = True\nElementDataFile = LOCAL\n",
           std::string(30, '\x42'), "corrupt compressed pixel data"},
          {"ZeroedSecondHalfOfTheStream",
           "NDims = 3\nDimSize = 64 64 16\nElementType = MET_UCHAR\nCompressedData = True\nElementDataFile = LOCAL\n",
           zeroedTail, "compressed pixel data"},
          {"StreamWithoutItsChecksum",
           kGoodStart + "ElementType = MET_UCHAR\nCompressedData = True\nElementDataFile = LOCAL\n",
           packed.substr(0, packed.size() - 4), "compressed pixel data"},
          {"DamagedChecksum", kGoodStart + "ElementType = MET_UCHAR\nCompressedData = True\nElementDataFile = LOCAL\n",
           packed.substr(0, packed.size() - 1) + static_cast<char>(packed.back() ^ 0x55),
           "corrupt compressed pixel data (incorrect data check)"},
          {"HeaderSizeBeyondTheRawFile",
           kGoodStart + "HeaderSize = 1000\nElementType = MET_UCHAR\nElementDataFile = bad.raw\n", std::string(24, 'x'),
           "HeaderSize 1000 lies past the end of data file"},
          {"DuplicateField", kGoodStart + "DimSize = 2 3 4\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "field DimSize appears twice"},
          {"HeaderSizeBeyondTheSingleFile",
           kGoodStart + "HeaderSize = 100000\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n", std::string(24, 'x'),
           "HeaderSize 100000 lies past the end of the file ("},
          {"CentreOfRotationNotANumber",
           kGoodStart + "CenterOfRotation = nan 0 0\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "CenterOfRotation must hold 3 finite numbers, found 'nan 0 0'"},
          {"InfiniteOffset", kGoodStart + "Offset = 0 inf 0\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "Offset must hold 3 finite numbers, found '0 inf 0'"},
          // A huge value is quoted in part, with its length.
          {"HugeDimensionCount",
           "NDims = " + std::string(200000, '3') + "\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n",
           std::string(24, 'x'), "NDims must hold 1 integer, found '" + std::string(64, '3') + "... (200000 bytes)'"},
      };
    }

    class MetaImageMalformed : public ::testing::TestWithParam<MalformedCase>
    {
    };
  } // namespace

  // Builds the file a case describes and checks the contract for refused reads: not ok, no image,
  // an error that starts with the path and holds the defect. The defect is matched as a part of
  // the message, so the table may leave out its variable end.
  TEST_P(MetaImageMalformed, IsRefusedWithAnErrorNamingTheFileAndTheDefect)
  {
    MalformedCase const& c = GetParam();
    TemporaryDirectory dir;
    // True only where the header names a data file other than LOCAL. A header without the field
    // counts as a single file, so its data, if there are any, are appended and the reader sees a
    // .mha.
    bool const separate = c.header.find("ElementDataFile = LOCAL") == std::string::npos &&
                          c.header.find("ElementDataFile") != std::string::npos;
    std::filesystem::path const file = dir / (separate ? "bad.mhd" : "bad.mha");
    writeFile(file, separate ? c.header : c.header + c.data);
    // Only bad.raw is created. For a header naming gone.raw or a list of slices nothing is written
    // beside it, which is the defect itself in the first case.
    if (separate && c.header.find("bad.raw") != std::string::npos)
      writeFile(dir / "bad.raw", c.data);

    MetaImageCodec::Result const read = MetaImageCodec::read(file);
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(read.content.image, nullptr);
    EXPECT_THAT(read.error, StartsWith(file.string() + ": "));
    EXPECT_THAT(read.error, HasSubstr(c.defect));
  }

  // The names of the cases serve as test names, so a failure names the defect and a single case
  // can be run with a filter.
  INSTANTIATE_TEST_SUITE_P(Headers, MetaImageMalformed, ::testing::ValuesIn(malformedCases()),
                           [](auto const& info) { return std::string(info.param.name); });

  // Collects failures that do not depend on the header text. The writes share one folder and one
  // error string, so each failing call has to replace the message of the one before, and the last
  // check covers what any of them might have left.
  TEST(MetaImageCodec, MissingFileAndForeignNamesAreReported)
  {
    TemporaryDirectory dir;
    MetaImageCodec::Result const missing = MetaImageCodec::read(dir / "nothing.mha");
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.error, (dir / "nothing.mha").string() + ": file not found");

    ImageFileContent const content = rotatedContent(PixelType::Float, 1, 1);
    std::string error;
    EXPECT_FALSE(MetaImageCodec::write(content, dir / "image.png", &error));
    EXPECT_THAT(error, HasSubstr("expected .mha or .mhd"));
    // The writer does not create missing folders; it reports that it cannot write.
    EXPECT_FALSE(MetaImageCodec::write(content, dir / "no" / "such" / "folder.mha", &error));
    EXPECT_THAT(error, HasSubstr("cannot write"));
    EXPECT_FALSE(MetaImageCodec::write(ImageFileContent{}, dir / "empty.mha", &error));
    EXPECT_THAT(error, HasSubstr("no image"));
    // The data file of a .mhd takes its name from the header file, and that name goes into the
    // ElementDataFile line. A line break in it would split the field in two.
    EXPECT_FALSE(MetaImageCodec::write(content, dir / "two\nlines.mhd", &error));
    EXPECT_THAT(error, HasSubstr("holds a line break"));
    EXPECT_TRUE(dir.fileNames().empty()) << "failed writes leave nothing behind";
  }

  // The relative path must be followed from the folder of scan.mhd. Taken from the working
  // directory, or from the temporary folder itself, "../data/scan.raw" would not lead to this
  // file.
  TEST(MetaImageCodec, ADataFileNamedWithAFolderIsResolvedAgainstTheHeaderFolder)
  {
    TemporaryDirectory dir;
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "headers");
    writeFile(dir / "headers" / "scan.mhd", "NDims = 2\nDimSize = 2 1\nElementType = MET_UCHAR\n"
                                            "ElementDataFile = ../data/scan.raw\n");
    writeFile(dir / "data" / "scan.raw", "\x07\x09");
    MetaImageCodec::Result const read = MetaImageCodec::read(dir / "headers" / "scan.mhd");
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.content.image->valueDouble(1), 9);
  }
} // namespace MetaImageCodecTestFile
