// SPDX-License-Identifier: Apache-2.0
// Image sets by file name: a write names every file it makes, and a set read from a MetaImage file is written back
// to one as that file stored it.
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"

#include "../ImageFileTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace ImageFilesTestFile
{
  namespace
  {
    // Two paths are checked here: a set built in memory is written in several formats and read
    // back, and a MetaImage file made by hand is read, turned, written and read again. The header
    // text is looked at directly, because a round trip alone would not show which fields were
    // kept. This helper returns the value of one header line. An absent key and an empty value
    // both give an empty string.
    std::string headerValue(std::string const& header, std::string const& key)
    {
      // The first occurrence wins, even inside a longer key: "Size" would be found in "DimSize = 3
      // 2 2". Callers therefore pass the full key.
      std::size_t const start = header.find(key + " = ");
      if (start == std::string::npos)
        return {};
      // The 3 skips the separator " = " found together with the key.
      std::size_t const valueStart = start + key.size() + 3;
      // If the value ends the text without a line break, find() gives npos and the count becomes
      // very large; substr() then stops at the end of the text.
      return header.substr(valueStart, header.find('\n', valueStart) - valueStart);
    }

    /// A 3 × 2 × 2 int16 image with a CT-like intensity scaling, at a pose of its own.
    std::unique_ptr<SharedImageSet> scaledSet()
    {
      auto image = std::make_unique<TypedImage<short>>(3, 2, 2);
      // Stored values run from -300 to 800 in steps of 100, so no two pixels are equal and both
      // signs occur.
      for (int i = 0; i < 12; ++i)
        image->pointer()[i] = static_cast<short>(100 * i - 300);
      image->setSpacing({1.5, 2, 3}, true);
      image->setShiftAndScale(1024, 2); // value = stored * 0.5 - 1024
      // The image is handed over here, so its pixels, spacing and scaling have to be set before;
      // the pointer is null afterwards.
      auto set = std::make_unique<SharedImageSet>(std::move(image));
      set->setMatrix(Pose::eulerToMat({4, -5, 6}, {10, 0, 5}));
      return set;
    }
  } // namespace

  TEST(ImageFiles, AWriteNamesEveryFileItMakesAndNoOther)
  {
    struct Case
    {
      char const* name;
      std::vector<std::string> files; ///< the first is the one named
    };
    Case const cases[] = {
        {"host data file", {"image.tvf"}},
        {"NIfTI", {"image.nii"}},
        {"compressed NIfTI", {"image.nii.gz"}},
        {"MetaImage with its data inside", {"image.mha"}},
        {"MetaImage with a data file", {"image.mhd", "image.raw"}},
    };
    std::unique_ptr<SharedImageSet> const set = scaledSet();
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // An empty directory for each format, so that the listing below shows the files of this one
      // write and no others.
      TemporaryDirectory dir;
      ImageFileWriteResult const written = ImageFiles::writeFiles(*set, dir / c.files.front());
      ASSERT_TRUE(written) << written.error;
      // The order counts as well: the file named by the caller comes first, then its data file.
      std::vector<std::filesystem::path> expected;
      for (std::string const& file : c.files)
        expected.push_back(dir / file);
      EXPECT_EQ(written.files, expected);
      // The directory listing is compared in name order, independent of the order in which the
      // files were reported.
      std::vector<std::string> sorted = c.files;
      std::sort(sorted.begin(), sorted.end());
      // The listing on disk catches a file that was made but not reported, which the check of
      // written.files cannot see.
      EXPECT_EQ(dir.fileNames(), sorted);

      ImageFiles::ReadResult const read = ImageFiles::read(dir / c.files.front());
      ASSERT_TRUE(read.data) << read.error;
      MemImage const& pixels = *read.data->get(0)->mem();
      EXPECT_TRUE(samePixels(*set->get(0)->mem(), pixels));
      EXPECT_EQ(pixels.descriptor().storedToOriginal(0), -1024) << "the scaling round-trips";
      EXPECT_EQ(pixels.descriptor().storedToOriginal(2048), 0);
      EXPECT_LT(maxDifference(read.data->matrix(), set->matrix()), 1e-4);
    }
  }

  TEST(ImageFiles, ASetReadFromAMetaImageFileIsWrittenBackAsThatFileStoredIt)
  {
    TemporaryDirectory dir;
    // Orientation fields as another program writes them; they say nothing the pose does not, so they are kept as
    // they stand while the image's axes run as they did.
    std::string const data(3 * 2 * 2 * sizeof(short), '\x01');
    // zlib needs the room for the worst case before compressing. The variable goes in as that
    // capacity and comes out as the length really used.
    uLongf packedSize = compressBound(static_cast<uLong>(data.size()));
    std::string packed(packedSize, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<Bytef const*>(data.data()),
              static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
    // Cuts the buffer to the compressed length; otherwise unused zero bytes would follow the
    // stream in the file.
    packed.resize(packedSize);
    // With the data file named LOCAL, the pixels begin directly after that line's break, so it has
    // to be the last header line.
    writeFile(dir / "input.mha", "ObjectType = Image\nNDims = 3\nDimSize = 3 2 2\nElementType = MET_SHORT\n"
                                 "CompressedData = True\nTransformMatrix = 1 0 0 0 1 0 0 0 1\n"
                                 "CenterOfRotation = 1 2 3\nAnatomicalOrientation = LPS\nElementDataFile = LOCAL\n" +
                                     packed);
    ImageFiles::ReadResult const read = ImageFiles::read(dir / "input.mha");
    ASSERT_TRUE(read.data) << read.error;
    // A copy, taken before the loop starts to replace the set's matrix.
    Eigen::Matrix4d const asRead = read.data->matrix();

    struct Case
    {
      char const* name;
      Eigen::Matrix4d turn;
      std::string file;
      char const* dataFile; ///< the data file written beside a ".mhd" header, or null
      // Whether the orientation fields of the input file are expected unchanged in the output;
      // otherwise they must have been replaced or dropped.
      bool keepsOrientation;
    };
    // The small turns leave each image axis closest to the same world axis as before, so the old
    // fields still describe them. After 90 degrees about z the x and y axes have changed places,
    // and the old fields would be wrong.
    Case const cases[] = {
        {"as read", Eigen::Matrix4d::Identity(), "same.mha", nullptr, true},
        {"turned a little, as a registration does", Pose::eulerToMat({3, 1, -2}, {8, -5, 12}), "turned.mha", nullptr,
         true},
        {"with a separate data file", Pose::eulerToMat({3, 1, -2}, {8, -5, 12}), "separate.mhd", "separate.zraw", true},
        {"turned a quarter about z: the axes run elsewhere", Pose::eulerToMat({0, 0, 0}, {0, 0, 90}), "quarter.mha",
         nullptr, false},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // The turn is applied to the pose as read, not to the current one, so the cases do not build
      // on each other.
      read.data->setMatrix(c.turn * asRead);
      ImageFileWriteResult const written = ImageFiles::writeFiles(*read.data, dir / c.file);
      ASSERT_TRUE(written) << written.error;
      std::string const header = readFile(dir / c.file);
      // The input was compressed, and the output stays so whatever the pose and whether or not the
      // data has its own file.
      EXPECT_EQ(headerValue(header, "CompressedData"), "True");
      if (c.dataFile)
      {
        EXPECT_EQ(written.files, (std::vector<std::filesystem::path>{dir / c.file, dir / c.dataFile}));
        EXPECT_EQ(headerValue(header, "ElementDataFile"), c.dataFile);
      }
      // After the quarter turn the old code must not be repeated: the value comes back empty. The
      // centre of rotation falls back to zeros on the next line.
      EXPECT_EQ(headerValue(header, "AnatomicalOrientation"), c.keepsOrientation ? "LPS" : "");
      EXPECT_EQ(headerValue(header, "CenterOfRotation"), c.keepsOrientation ? "1 2 3" : "0 0 0");
      ImageFiles::ReadResult const back = ImageFiles::read(dir / c.file);
      ASSERT_TRUE(back.data) << back.error;
      EXPECT_TRUE(samePixels(*read.data->get(0)->mem(), *back.data->get(0)->mem()));
      // The pose must hold in each case, also where the orientation fields were carried over from
      // the input.
      EXPECT_LT(maxDifference(back.data->matrix(), read.data->matrix()), 1e-9);
    }

    // A set that no MetaImage file stored is written plainly.
    std::unique_ptr<SharedImageSet> const fresh = scaledSet();
    // With the identity pose the image axes run along the world axes, which makes the orientation
    // written below predictable.
    fresh->setMatrix(Eigen::Matrix4d::Identity());
    ASSERT_TRUE(ImageFiles::writeFiles(*fresh, dir / "fresh.mha"));
    std::string const header = readFile(dir / "fresh.mha");
    // Compression is carried over from a file that used it and is not a default, so a set built in
    // memory comes out uncompressed.
    EXPECT_EQ(headerValue(header, "CompressedData"), "False");
    EXPECT_EQ(headerValue(header, "AnatomicalOrientation"), "RAI");
  }
} // namespace ImageFilesTestFile
