// SPDX-License-Identifier: Apache-2.0
#include "ImageFileTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixLib/ExplicitMask.h"
#include "TarvonixLib/ImageFiles.h"
#include "TarvonixLib/IntensityMask.h"
#include "TarvonixLib/SharedImage.h"
#include "TarvonixLib/SharedImageSet.h"
#include "TarvonixLib/TarvonixFile.h"
#include "TarvonixLib/TarvonixFileIoAlgorithm.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using Testing::TemporaryDirectory;

namespace
{
  /// Two frames of distinct poses, an explicit mask on the first, an intensity mask on the second,
  /// timestamps, a name, a modality and a selection.
  std::unique_ptr<SharedImageSet> twoFrameSet(PixelType type, int channels)
  {
    auto set = std::make_unique<SharedImageSet>();
    for (int f = 0; f < 2; ++f)
    {
      // Seed argument, z spacing, pose and timestamp all depend on `f`, so frames that come back
      // swapped or duplicated fail the comparison. The z spacing, for instance, is 2 for frame 0
      // and 3 for frame 1.
      auto pixels = Testing::randomImage(type, 5, 4, 3, channels, 17u + static_cast<unsigned>(f));
      pixels->setSpacing({0.5, 0.75, 2.0 + f}, true);
      pixels->setShiftAndScale(-1024.0, 0.5);
      auto image = std::make_shared<SharedImage>(std::move(pixels));
      image->setMatrix(Pose::eulerToMat({1.0 + f, -2.5, 3.25}, {10.0, 20.0 * f, -30.0}));
      set->add(image);
      set->setTimestamp(0.1 + 0.04 * f, f);
    }
    // The mask has the same 5 × 4 × 3 size as the frames. Its single set voxel at (2, 1, 1) is the
    // one expectSameSet looks up again, next to an unset one at the origin.
    auto maskImage = std::make_unique<TypedImage<unsigned char>>(5, 4, 3);
    maskImage->setValue(1, 2, 1, 1);
    set->setMask(std::make_shared<ExplicitMask>(std::move(maskImage)), 0);
    set->setMask(std::make_shared<IntensityMask>(PixelType::UnsignedByte, 0.0), 1);
    set->setName("two frames");
    set->setModality(Data::Ultrasound);
    Selection selection;
    // Selection and focus both name frame 1 rather than the first frame, so a reader that falls
    // back to index 0 is noticed.
    selection.setIndices({1});
    set->setSelection(selection);
    set->setFocus(1);
    return set;
  }

  // Works only for sets built by twoFrameSet: the selection and the masks are compared with the
  // constants used there, not with `written`. A failed ASSERT leaves just this helper, and the
  // calling test goes on.
  void expectSameSet(SharedImageSet const& written, SharedImageSet const& read)
  {
    EXPECT_EQ(read.name(), written.name());
    EXPECT_EQ(read.modality(), written.modality());
    EXPECT_EQ(read.focus(), written.focus());
    EXPECT_EQ(read.selection().selectedIndices(2, Selection::EmptyIfNone), std::vector<int>{1});
    // Fatal, because the loop below indexes `read` with the frame count of `written`.
    ASSERT_EQ(read.size(), written.size());
    for (int f = 0; f < written.size(); ++f)
    {
      EXPECT_EQ(read.get(f)->descriptor(), written.get(f)->descriptor()) << "frame " << f;
      // Comparing bytes instead of values also tells apart floating-point patterns that compare
      // equal, such as 0.0 and -0.0, and accepts identical NaNs.
      EXPECT_EQ(std::memcmp(written.mem(f)->data(), read.mem(f)->data(), written.get(f)->descriptor().byteSize()), 0)
          << "pixels are stored bit for bit, frame " << f;
      EXPECT_EQ(read.get(f)->matrix(), written.get(f)->matrix()) << "matrices are stored bit for bit";
      EXPECT_EQ(read.timestamp(f), written.timestamp(f));
    }
    // The cast gives null both when the mask is absent and when it came back as another class, so
    // the assertion covers the two cases before the pointer is used.
    auto const* mask = dynamic_cast<ExplicitMask const*>(read.mask(0));
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->maskImageTyped()->value(2, 1, 1), 1);
    EXPECT_EQ(mask->maskImageTyped()->value(0, 0, 0), 0);
    auto const* intensity = dynamic_cast<IntensityMask const*>(read.mask(1));
    ASSERT_TRUE(intensity);
    EXPECT_EQ(intensity->type(), PixelType::UnsignedByte);
  }
} // namespace

// Holds no state. It only carries the pixel type, so that the round trip runs once for each type
// in the list given to INSTANTIATE_TEST_SUITE_P.
class TarvonixFileRoundTrip : public ::testing::TestWithParam<PixelType>
{
};

TEST_P(TarvonixFileRoundTrip, KeepsFramesMatricesMasksAndTimestamps)
{
  TemporaryDirectory folder;
  // The two sets differ in channel count, 3 against 1, so the checks below also show that the sets
  // of one file come back in the order they were written.
  auto const set = twoFrameSet(GetParam(), 3);
  auto const second = twoFrameSet(GetParam(), 1);
  std::filesystem::path const file = folder / "sets.tvf";
  // An empty string means success; otherwise the returned text describes the error.
  ASSERT_EQ(TarvonixFile::write({set.get(), second.get()}, file), "");

  TarvonixFile::ReadResult read = TarvonixFile::read(file);
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.sets.size(), 2u);
  expectSameSet(*set, *read.sets[0]);
  expectSameSet(*second, *read.sets[1]);
}

INSTANTIATE_TEST_SUITE_P(AllPixelTypes, TarvonixFileRoundTrip, ::testing::ValuesIn(kAllPixelTypes));

TEST(TarvonixFile, DamagedFilesGiveAClearErrorAndNoData)
{
  TemporaryDirectory folder;
  auto const set = twoFrameSet(PixelType::Float, 1);
  std::filesystem::path const file = folder / "good.tvf";
  ASSERT_EQ(TarvonixFile::write({set.get()}, file), "");
  // The intact file serves as the source of the damaged variants, which are edited in memory and
  // then written under names of their own.
  std::string const bytes = Testing::readFile(file);

  struct Case
  {
    char const* name;
    std::string content;
    char const* defect;
  };
  std::string flipped = bytes;
  // XOR with a non-zero mask is certain to change the byte, whatever it holds. The length stays
  // the same, so the damage has to be found by the checksum and not by the size.
  flipped[bytes.size() / 2] ^= 0x10;
  std::string newer = bytes;
  // The reader is expected to report the value at offset 8 as the version, so this index must
  // follow any change to the file header.
  newer[8] = 2;
  // Each case pairs a file name with a piece of the expected message. Cutting 7 bytes off the end
  // counts as truncation, while a file of only 10 bytes is not recognised as the format at all.
  Case const cases[] = {
      {"truncated.tvf", bytes.substr(0, bytes.size() - 7), "truncated"},
      {"header-only.tvf", bytes.substr(0, 10), "not a Tarvonix data file"},
      {"flipped-bit.tvf", flipped, "checksum"},
      {"newer-version.tvf", newer, "version 2"},
      {"not-ours.tvf", "P5 4 4 255\n", "not a Tarvonix data file"},
  };
  for (Case const& c : cases)
  {
    Testing::writeFile(folder / c.name, c.content);
    TarvonixFile::ReadResult read = TarvonixFile::read(folder / c.name);
    EXPECT_FALSE(read.ok()) << c.name;
    EXPECT_TRUE(read.sets.empty()) << c.name;
    // The message has to name the file as well as the defect, which is why each case is saved
    // under its own name.
    EXPECT_NE(read.error.find(c.name), std::string::npos) << read.error;
    EXPECT_NE(read.error.find(c.defect), std::string::npos) << read.error;
  }
  EXPECT_NE(TarvonixFile::read(folder / "missing.tvf").error.find("no such file"), std::string::npos);
}

TEST(TarvonixFile, WriteIntoAMissingFolderNamesTheFile)
{
  TemporaryDirectory folder;
  auto const set = twoFrameSet(PixelType::Short, 1);
  // The folder "absent" is never created, so the file cannot be opened for writing. The test asks
  // only that the error mentions the file name.
  std::string const error = TarvonixFile::write({set.get()}, folder / "absent" / "out.tvf");
  EXPECT_NE(error.find("out.tvf"), std::string::npos) << error;
}

TEST(TarvonixFileIoAlgorithm, WritesItsDataListAndReadsItBack)
{
  TemporaryDirectory folder;
  auto const set = twoFrameSet(PixelType::UnsignedShort, 2);
  // Constructed with data, the algorithm writes; the default-constructed one below reads. `set`
  // keeps ownership and has to outlive the writer.
  TarvonixFileIoAlgorithm writer(DataList{set.get()});
  writer.setLocation((folder / "io.tvf").string());
  writer.compute();
  ASSERT_EQ(writer.status(), Algorithm::Success);

  TarvonixFileIoAlgorithm reader;
  reader.setLocation((folder / "io.tvf").string());
  reader.compute();
  ASSERT_EQ(reader.status(), Algorithm::Success);
  // takeOutput hands the results over to the list, and extractFirstImage then passes the set on to
  // `read`, which is null if there was none.
  OwningDataList output = reader.takeOutput();
  std::unique_ptr<SharedImageSet> read = output.extractFirstImage();
  ASSERT_TRUE(read);
  expectSameSet(*set, *read);

  // Started only now, so the captured records belong to the failing read that follows.
  Log::ScopedCapture capture;
  TarvonixFileIoAlgorithm missing;
  missing.setLocation((folder / "absent.tvf").string());
  missing.compute();
  EXPECT_EQ(missing.status(), Algorithm::Error);
  EXPECT_TRUE(capture.sink().containsText("absent.tvf: no such file"));
}

TEST(ImageFiles, DispatchByExtensionAndRefuseSeveralFramesOutsideTvf)
{
  TemporaryDirectory folder;
  auto single = std::make_unique<SharedImageSet>(Testing::randomImage(PixelType::Float, 6, 5, 4, 1, 3u));
  single->get(0)->setMatrix(Pose::eulerToMat({5, 6, 7}, {0, 0, 15}));
  // The stem is "a" throughout, and the name read back must be exactly that. For "a.nii.gz" this
  // means both extensions are removed, not just ".gz".
  for (char const* name : {"a.tvf", "a.nii", "a.nii.gz", "a.mha", "a.mhd"})
  {
    ASSERT_EQ(ImageFiles::write(*single, folder / name), "") << name;
    ImageFiles::ReadResult read = ImageFiles::read(folder / name);
    ASSERT_TRUE(read.data) << read.error;
    EXPECT_EQ(read.data->name(), "a") << name;
    EXPECT_TRUE(Testing::samePixels(*single->mem(0), *read.data->mem(0))) << name;
    // A tolerance is needed because not all of these formats keep the pose in double precision:
    // NIfTI headers store it as 32-bit floats.
    EXPECT_LT(Testing::maxDifference(read.data->matrix(), single->matrix()), 1e-4) << name;
  }
  auto const frames = twoFrameSet(PixelType::Float, 1);
  EXPECT_NE(ImageFiles::write(*frames, folder / "b.nii").find("2 frames"), std::string::npos);
  // No such file exists, yet the expected error is about the type: the extension is judged before
  // a missing file is reported.
  EXPECT_NE(ImageFiles::read(folder / "c.png").error.find("unknown file type"), std::string::npos);
}
