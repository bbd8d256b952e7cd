// SPDX-License-Identifier: Apache-2.0
#include "../DeformationTestSupport.h"
#include "../ImageFileTestSupport.h"
#include "../TestDeformation.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/PropertiesIO.h"
#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/data/GatingMetadata.h"
#include "TarvonixLib/data/IntensityMask.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/data/TimestampDataComponent.h"
#include "TarvonixLib/io/ImageFiles.h"
#include "TarvonixLib/io/TarvonixFile.h"
#include "TarvonixLib/processing/TarvonixFileIoAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Tarvonix;
using Testing::TemporaryDirectory;

namespace
{
  /// Two frames of distinct poses, an explicit mask on the first, an intensity mask on the second,
  /// timestamps, a name, a modality and a selection.
  std::unique_ptr<SharedImageSet> twoFrameSet(PixelType type, int channels)
  {
    // Both frames get different pixels (seeds 17 and 18), slice spacings (2.0 and 3.0), poses and
    // timestamps (0.1 and 0.14), so a reader that swaps or repeats frames fails the comparison.
    // expectSameSet hard-codes the masks and the selection built here, so change the two together.
    auto set = std::make_unique<SharedImageSet>();
    for (int f = 0; f < 2; ++f)
    {
      auto pixels = Testing::randomImage(type, 5, 4, 3, channels, 17u + static_cast<unsigned>(f));
      pixels->setSpacing({0.5, 0.75, 2.0 + f}, true);
      // Shift -1024 and scale 0.5 are kept beside the stored values. Both are set before the
      // pixels move into the SharedImage, as `pixels` is null afterwards.
      pixels->setShiftAndScale(-1024.0, 0.5);
      auto image = std::make_shared<SharedImage>(std::move(pixels));
      image->setMatrix(Pose::eulerToMat({1.0 + f, -2.5, 3.25}, {10.0, 20.0 * f, -30.0}));
      set->add(image);
      // The timestamp is addressed by frame index, so the frame has to be added first.
      set->setTimestamp(0.1 + 0.04 * f, f);
    }
    auto maskImage = std::make_unique<TypedImage<unsigned char>>(5, 4, 3);
    // The value comes first, then the voxel: this sets voxel (2, 1, 1) to 1, the one that
    // expectSameSet reads back. The mask has the 5 x 4 x 3 voxels of the frame it covers.
    maskImage->setValue(1, 2, 1, 1);
    set->setMask(std::make_shared<ExplicitMask>(std::move(maskImage)), 0);
    set->setMask(std::make_shared<IntensityMask>(PixelType::UnsignedByte, 0.0), 1);
    set->setName("two frames");
    set->setModality(Data::Ultrasound);
    Selection selection;
    // Selection and focus both name the second frame. The one selected index also adds four bytes
    // ahead of the first frame record, which firstFrameOffset counts.
    selection.setIndices({1});
    set->setSelection(selection);
    set->setFocus(1);
    return set;
  }

  /// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320), for files the tests patch by hand.
  std::uint32_t crc32Of(std::string_view bytes)
  {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char const byte : bytes)
    {
      // Without the cast, a negative char would be sign-extended and spoil the upper 24 bits: 0x80
      // would enter as 0xFFFFFF80 where char is signed.
      crc ^= static_cast<unsigned char>(byte);
      // `0u - (crc & 1u)` is all ones when the lowest bit is set and zero otherwise, so the
      // polynomial is mixed in without a branch.
      for (int bit = 0; bit < 8; ++bit)
        crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  }

  // Copies the value in the byte order of the machine, at offsets that need not be aligned for T.
  // The caller must keep `offset + sizeof(T)` within the string, as nothing is checked or grown
  // here.
  template <typename T>
  void poke(std::string& bytes, std::size_t offset, T value)
  {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
  }

  // The header holds the version at byte 8, the payload size as 64 bits at byte 12 and the
  // checksum at byte 20. The checksum covers only what follows the header, so header fields can be
  // changed without recomputing it.
  constexpr std::size_t kHeaderBytes = 24;
  // Within a frame record: pixel type and four sizes (int32), spacing (3 doubles), metric flag, shift, scale, matrix.
  constexpr std::size_t kFrameSpacing = 5 * sizeof(std::int32_t);
  // 20 bytes of integers, 24 of spacing and the one-byte metric flag put the shift at 45. The
  // record is packed without padding, so its doubles are unaligned.
  constexpr std::size_t kFrameShift = kFrameSpacing + 3 * sizeof(double) + 1;
  constexpr std::size_t kFrameScale = kFrameShift + sizeof(double);
  // Lands at byte 61. The sixteen doubles follow row by row, so element (r, c) lies at
  // `kFrameMatrix + (4 * r + c) * sizeof(double)`, and the record's matrix ends at byte 189.
  constexpr std::size_t kFrameMatrix = kFrameScale + sizeof(double);

  /// Where the first frame record of a file holding only `set` starts: after the header, the set count, the name,
  /// modality, focus, timestamp flag, the selection and the frame count.
  std::size_t firstFrameOffset(SharedImageSet const& set)
  {
    // Each selected index takes four bytes in the file. For the set of twoFrameSet, with a
    // ten-character name and one selected frame, the sum is 24 + 4 + 4 + 10 + 4 + 4 + 1 + 4 + 4 +
    // 4 = 63.
    std::size_t const selected = set.selection().selectedIndices(set.size(), Selection::EmptyIfNone).size();
    return kHeaderBytes + 4 + 4 + set.name().size() + 4 + 4 + 1 + 4 + 4 * selected + 4;
  }

  /// `bytes` with doubles written from `offset` on and the checksum recomputed, so that only the reader's own
  /// checks can find the damage.
  std::string patched(std::string bytes, std::size_t offset, std::initializer_list<double> values)
  {
    // Consecutive values overwrite consecutive doubles, so one call can replace a matrix row, or
    // the shift and the scale together. The length stays the same, which keeps the payload size in
    // the header right.
    for (double const value : values)
    {
      poke(bytes, offset, value);
      offset += sizeof(double);
    }
    // Has to come after all values are written, since it sums the changed payload. The result goes
    // into the last four header bytes, which the sum leaves out.
    poke(bytes, kHeaderBytes - 4, crc32Of(std::string_view(bytes).substr(kHeaderBytes)));
    return bytes;
  }

  // Fits only sets made by twoFrameSet: the selection {1}, the marked voxel and the two mask types
  // are literals here. A failing ASSERT leaves just this helper, and the calling test runs on.
  void expectSameSet(SharedImageSet const& written, SharedImageSet const& read)
  {
    EXPECT_EQ(read.name(), written.name());
    EXPECT_EQ(read.modality(), written.modality());
    EXPECT_EQ(read.focus(), written.focus());
    EXPECT_EQ(read.selection().selectedIndices(2, Selection::EmptyIfNone), std::vector<int>{1});
    // Stops before the loop, which would otherwise ask the read set for frames it may not have.
    ASSERT_EQ(read.size(), written.size());
    for (int f = 0; f < written.size(); ++f)
    {
      EXPECT_EQ(read.get(f)->descriptor(), written.get(f)->descriptor()) << "frame " << f;
      EXPECT_EQ(std::memcmp(written.mem(f)->data(), read.mem(f)->data(), written.get(f)->descriptor().byteSize()), 0)
          << "pixels are stored bit for bit, frame " << f;
      EXPECT_EQ(read.get(f)->matrix(), written.get(f)->matrix()) << "matrices are stored bit for bit";
      EXPECT_EQ(read.timestamp(f), written.timestamp(f));
    }
    auto const* mask = dynamic_cast<ExplicitMask const*>(read.mask(0));
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->maskImageTyped()->value(2, 1, 1), 1);
    EXPECT_EQ(mask->maskImageTyped()->value(0, 0, 0), 0);
    auto const* intensity = dynamic_cast<IntensityMask const*>(read.mask(1));
    ASSERT_TRUE(intensity);
    EXPECT_EQ(intensity->type(), PixelType::UnsignedByte);
  }
} // namespace

// Carries nothing but the pixel type, so that every type in kAllPixelTypes runs through the same
// round trip.
class TarvonixFileRoundTrip : public ::testing::TestWithParam<PixelType>
{
};

TEST_P(TarvonixFileRoundTrip, KeepsFramesMatricesMasksAndTimestamps)
{
  TemporaryDirectory folder;
  // The sets differ in channel count, three against one, so the second is found only if the reader
  // consumes exactly the bytes of the first. Reading has to keep the order of writing.
  auto const set = twoFrameSet(GetParam(), 3);
  auto const second = twoFrameSet(GetParam(), 1);
  std::filesystem::path const file = folder / "sets.tvf";
  ASSERT_EQ(TarvonixFile::write({set.get(), second.get()}, file), "");

  TarvonixFile::ReadResult read = TarvonixFile::read(file);
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.sets.size(), 2u);
  expectSameSet(*set, *read.sets[0]);
  expectSameSet(*second, *read.sets[1]);
}

// The generator names each instance after its pixel type instead of a running number. GoogleTest
// accepts only unique names of letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(AllPixelTypes, TarvonixFileRoundTrip, ::testing::ValuesIn(kAllPixelTypes),
                         [](auto const& info) { return std::string(pixelTypeName(info.param)); });

TEST(TarvonixFile, DamagedFilesGiveAClearErrorAndNoData)
{
  TemporaryDirectory folder;
  auto const set = twoFrameSet(PixelType::Float, 1);
  std::filesystem::path const file = folder / "good.tvf";
  ASSERT_EQ(TarvonixFile::write({set.get()}, file), "");
  std::string const bytes = Testing::readFile(file);

  struct Case
  {
    char const* name;
    std::string content;
    // A part of the expected message, looked up with find. Where the text stops early, the rest of
    // the message is left open.
    char const* defect;
  };
  std::string flipped = bytes;
  // The middle of the file lies in the payload, far past the 24 header bytes: the pixels alone
  // take 2 x 240 bytes. One changed bit there must be caught by the checksum, which is left as
  // written.
  flipped[bytes.size() / 2] ^= 0x10;
  std::string newer = bytes;
  // Overwrites the lowest byte of the little-endian version number, turning 3 into 4. The checksum
  // does not cover the header, so the version itself is what gets refused.
  newer[8] = 4;
  // The file with doubles of the first frame replaced and its checksum made to hold: damage the checksum cannot see.
  std::size_t const frame0 = firstFrameOffset(*set);
  // Offsets are relative to the first frame record, so the cases can use the kFrame constants
  // directly. `bytes` is copied on each call and stays intact for the next case.
  auto const withDoubles = [&](std::size_t offset, std::initializer_list<double> values)
  { return patched(bytes, frame0 + offset, values); };
  // The singular pose has a second row of twice the first; the flat one has a zero third row. The
  // NaN goes into the x translation, which a determinant of the upper 3 x 3 part would miss. Scale
  // 1e-300 is finite, yet a stored 1 divided by it gives 1e300, beyond the float range. The
  // spacings 1e-300 and 1e200 are each valid doubles, but their products underflow to 0 and
  // overflow to infinity, so the volume needs a check of its own.
  Case const cases[] = {
      {"truncated.tvf", bytes.substr(0, bytes.size() - 7), "truncated"},
      {"header-only.tvf", bytes.substr(0, 10), "not a Tarvonix data file"},
      {"flipped-bit.tvf", flipped, "checksum"},
      {"newer-version.tvf", newer, "version 4"},
      {"not-ours.tvf", "P5 4 4 255\n", "not a Tarvonix data file"},
      {"singular-pose.tvf", withDoubles(kFrameMatrix, {1, 2, 3, 0, 2, 4, 6, 0}),
       "frame 0 of 'two frames': the pose matrix is singular"},
      {"flat-pose.tvf", withDoubles(kFrameMatrix + 2 * 4 * sizeof(double), {0, 0, 0}),
       "frame 0 of 'two frames': the pose matrix is singular"},
      {"projective-pose.tvf", withDoubles(kFrameMatrix + 3 * 4 * sizeof(double), {0, 0, 0.5, 1}),
       "frame 0 of 'two frames': the pose matrix is not affine (its last row is 0 0 0.5 1)"},
      {"nan-pose.tvf", withDoubles(kFrameMatrix + 3 * sizeof(double), {std::nan("")}),
       "frame 0 of 'two frames': the pose matrix holds a non-finite number"},
      {"infinite-scale.tvf", withDoubles(kFrameScale, {std::numeric_limits<double>::infinity()}),
       "frame 0 of 'two frames': the intensity scale inf"},
      {"minus-infinite-scale.tvf", withDoubles(kFrameScale, {-std::numeric_limits<double>::infinity()}),
       "the intensity scale -inf"},
      {"subnormal-scale.tvf", withDoubles(kFrameScale, {5e-324}), "the intensity scale 5e-324"},
      {"zero-scale.tvf", withDoubles(kFrameScale, {0.0}), "the intensity scale 0"},
      {"nan-shift.tvf", withDoubles(kFrameShift, {std::nan("")}), "(with shift nan) gives no values"},
      // The images are processed as floats: a scale and shift that take the stored values beyond their range are
      // refused, as the slopes and intercepts of the other formats are.
      {"tiny-scale.tvf", withDoubles(kFrameShift, {0.0, 1e-300}),
       "frame 0 of 'two frames': the intensity scale 1e-300 (with shift 0) takes the stored float values beyond the "
       "single-precision range (±3.4028235e+38) the images are processed in"},
      {"huge-shift.tvf", withDoubles(kFrameShift, {-1e39, 1.0}),
       "the intensity scale 1 (with shift -1e+39) takes the stored float values beyond the single-precision range"},
      {"huge-pose.tvf", withDoubles(kFrameMatrix, {1e300, 0, 0, 0, 0, 1e300, 0, 0, 0, 0, 1e300, 0}),
       "frame 0 of 'two frames': the pose matrix scales the voxels to a volume too large to be finite"},
      {"subnormal-spacing.tvf", withDoubles(kFrameSpacing, {5e-324}),
       "frame 0 of 'two frames': the spacing 5e-324 0.75 2 is not a positive size"},
      {"negative-spacing.tvf", withDoubles(kFrameSpacing + sizeof(double), {-0.75}), "the spacing 0.5 -0.75 2"},
      // Voxels of no volume, or of none that is finite, are refused as the other formats refuse them.
      {"tiny-volume-spacing.tvf", withDoubles(kFrameSpacing, {1e-300, 1e-300, 1e-300}),
       "frame 0 of 'two frames': the spacing 1e-300 1e-300 1e-300 gives voxels of no volume (below 1e-12 mm³)"},
      {"huge-volume-spacing.tvf", withDoubles(kFrameSpacing, {1e200, 1e200, 1e200}),
       "the spacing 1e+200 1e+200 1e+200 gives voxels too large to have a finite volume"},
      {"nan-spacing.tvf", withDoubles(kFrameSpacing + 2 * sizeof(double), {std::nan("")}), "the spacing 0.5 0.75 nan"},
  };
  // Reading is all or nothing: a defect in one frame must leave no sets at all, and the message
  // has to name both the file and the defect.
  for (Case const& c : cases)
  {
    Testing::writeFile(folder / c.name, c.content);
    TarvonixFile::ReadResult read = TarvonixFile::read(folder / c.name);
    EXPECT_FALSE(read.ok()) << c.name;
    EXPECT_TRUE(read.sets.empty()) << c.name;
    EXPECT_NE(read.error.find(c.name), std::string::npos) << read.error;
    EXPECT_NE(read.error.find(c.defect), std::string::npos) << read.error;
  }
  // A missing file is reported through the same error string, with a text of its own.
  EXPECT_NE(TarvonixFile::read(folder / "missing.tvf").error.find("no such file"), std::string::npos);
}

// Counterpart to the refusals above: it keeps the checks on scale and pose from growing so strict
// that unusual but valid values are turned away.
TEST(TarvonixFile, NegativeScalesAndPosesThatScaleOrShearStillRead)
{
  TemporaryDirectory folder;
  auto const set = twoFrameSet(PixelType::Short, 1);
  set->mem(0)->setShiftAndScale(0.0, -1.0);
  Eigen::Matrix4d sheared = set->get(1)->matrix();
  // Multiplying from the right scales the columns, that is the voxel axes, by 0.001, 40 and 2,
  // which changes the volume by a factor of 0.08. This is small but far from singular.
  sheared.topLeftCorner<3, 3>() *= Eigen::Vector3d(1e-3, 40.0, 2.0).asDiagonal();
  // Changes one element only, so the columns are no longer perpendicular and the matrix is not
  // just a rotation with scaling.
  sheared(0, 1) += 3.0;
  set->get(1)->setMatrix(sheared);
  ASSERT_EQ(TarvonixFile::write({set.get()}, folder / "valid.tvf"), "");

  TarvonixFile::ReadResult const read = TarvonixFile::read(folder / "valid.tvf");
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(read.sets[0]->mem(0)->descriptor().scale, -1.0);
  // Compared exactly: the reader may check the pose but must not orthogonalise or otherwise adjust
  // it.
  EXPECT_EQ(read.sets[0]->get(1)->matrix(), sheared);
}

TEST(TarvonixFile, WriteIntoAMissingFolderNamesTheFile)
{
  TemporaryDirectory folder;
  auto const set = twoFrameSet(PixelType::Short, 1);
  // The folder "absent" is never created, and write has to report that in its returned string,
  // where an empty string means success.
  std::string const error = TarvonixFile::write({set.get()}, folder / "absent" / "out.tvf");
  EXPECT_NE(error.find("out.tvf"), std::string::npos) << error;
}

TEST(TarvonixFileIoAlgorithm, WritesItsDataListAndReadsItBack)
{
  TemporaryDirectory folder;
  auto const set = twoFrameSet(PixelType::UnsignedShort, 2);
  // The list takes a plain pointer and `set` keeps ownership, so the set can still be compared
  // after writing.
  TarvonixFileIoAlgorithm writer(DataList{set.get()});
  writer.setLocation((folder / "io.tvf").string());
  writer.compute();
  ASSERT_EQ(writer.status(), Algorithm::Success);

  TarvonixFileIoAlgorithm reader;
  reader.setLocation((folder / "io.tvf").string());
  reader.compute();
  ASSERT_EQ(reader.status(), Algorithm::Success);
  // Here ownership goes the other way: the output is taken out of the reader, and the set is then
  // extracted from the list as a unique_ptr.
  OwningDataList output = reader.takeOutput();
  std::unique_ptr<SharedImageSet> read = output.extractFirstImage();
  ASSERT_TRUE(read);
  expectSameSet(*set, *read);

  // Created only now, and before compute, so it captures the message of the missing file and
  // nothing from the successful runs.
  Log::ScopedCapture capture;
  TarvonixFileIoAlgorithm missing;
  missing.setLocation((folder / "absent.tvf").string());
  missing.compute();
  EXPECT_EQ(missing.status(), Algorithm::Error);
  EXPECT_TRUE(capture.sink().containsText("absent.tvf: no such file"));
}

// One frame must pass through every listed format with its pixels unchanged, whereas two frames
// are refused for NIfTI, with the frame count in the message.
TEST(ImageFiles, DispatchByExtensionAndRefuseSeveralFramesOutsideTvf)
{
  TemporaryDirectory folder;
  auto single = std::make_unique<SharedImageSet>(Testing::randomImage(PixelType::Float, 6, 5, 4, 1, 3u));
  single->get(0)->setMatrix(Pose::eulerToMat({5, 6, 7}, {0, 0, 15}));
  for (char const* name : {"a.tvf", "a.nii", "a.nii.gz", "a.mha", "a.mhd"})
  {
    ASSERT_EQ(ImageFiles::write(*single, folder / name), "") << name;
    ImageFiles::ReadResult read = ImageFiles::read(folder / name);
    ASSERT_TRUE(read.data) << read.error;
    // The set was given no name, so "a" has to come from the file name, and for a.nii.gz both
    // extensions must go.
    EXPECT_EQ(read.data->name(), "a") << name;
    EXPECT_TRUE(Testing::samePixels(*single->mem(0), *read.data->mem(0))) << name;
    // A tolerance rather than equality, because not every format here keeps the matrix in double
    // precision: NIfTI headers hold floats.
    EXPECT_LT(Testing::maxDifference(read.data->matrix(), single->matrix()), 1e-4) << name;
  }
  auto const frames = twoFrameSet(PixelType::Float, 1);
  EXPECT_NE(ImageFiles::write(*frames, folder / "b.nii").find("2 frames"), std::string::npos);
  // No c.png was ever written, yet the error concerns the type: the extension is judged before the
  // file is looked for.
  EXPECT_NE(ImageFiles::read(folder / "c.png").error.find("unknown file type"), std::string::npos);
}

TEST(TarvonixFile, DenseFreeFormAndThinPlateDeformationsSurviveTheRoundTrip)
{
  TemporaryDirectory folder;
  std::shared_ptr<SharedImage> const image = Testing::deformedImage(4);
  std::shared_ptr<Deformation> const dense = Testing::sampleDense(*image);
  std::shared_ptr<Deformation> const ffd = Testing::sampleFreeForm(*image);
  std::shared_ptr<Deformation> const tps = Testing::sampleThinPlate(*image);
  auto set = std::make_unique<SharedImageSet>();
  // The order fixes the frame indices relied on below: 0 is dense, 1 free-form, 2 thin-plate.
  for (std::shared_ptr<Deformation> const& deformation : {dense, ffd, tps})
  {
    auto frame = std::make_shared<SharedImage>(Testing::randomImage(PixelType::Short, 6, 5, 4, 1, 3u));
    frame->setDeformation(deformation);
    set->add(frame);
  }
  auto second = std::make_unique<SharedImageSet>(Testing::randomImage(PixelType::Float, 3, 3, 3, 1, 4u));
  // The same object as in frame 1 of the first set. Both sets must go into one file, as only then
  // can the reader restore the sharing between them.
  second->setDeformation(ffd, 0);
  // A frame without a deformation beside one that has it, to show that the absence is stored per
  // frame.
  second->add(Testing::randomImage(PixelType::Float, 3, 3, 3, 1, 5u));
  std::filesystem::path const file = folder / "deformed.tvf";
  ASSERT_EQ(TarvonixFile::write({set.get(), second.get()}, file), "");

  TarvonixFile::ReadResult read = TarvonixFile::read(file);
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.sets.size(), 2u);
  ASSERT_EQ(read.sets[0]->size(), 3);
  std::vector<Eigen::Vector3d> const points = Testing::samplePoints(*image, 40, 23u);
  for (int f = 0; f < 3; ++f)
  {
    Deformation const* written = set->deformation(f);
    Deformation const* back = read.sets[0]->deformation(f);
    ASSERT_TRUE(back) << written->id();
    EXPECT_EQ(back->id(), written->id());
    // Displacements are compared for equality at 40 points, so the parameters have to be stored in
    // full precision and not resampled.
    for (Eigen::Vector3d const& p : points)
      EXPECT_EQ(back->displacement(p), written->displacement(p)) << written->id() << " is stored exactly";
  }
  // Equal displacements at sample points do not prove an equal field, so the dense deformation is
  // also checked for its concrete type, its transformation and the layout of its field.
  auto const* field = dynamic_cast<GlDenseDeformation const*>(read.sets[0]->deformation(0));
  ASSERT_TRUE(field);
  EXPECT_EQ(field->transformation(), static_cast<GlDenseDeformation const&>(*dense).transformation());
  EXPECT_EQ(field->displacementField().descriptor(),
            static_cast<GlDenseDeformation const&>(*dense).displacementField().descriptor());
  // Compares the pointers, not the contents: two equal copies would fail.
  EXPECT_EQ(read.sets[1]->sharedDeformation(0), read.sets[0]->sharedDeformation(1))
      << "frames that shared a deformation share it again";
  EXPECT_EQ(read.sets[1]->deformation(1), nullptr);
}

TEST(TarvonixFile, OlderVersionsWithoutDeformationsOrPropertiesAreStillRead)
{
  TemporaryDirectory folder;
  // One frame keeps the surgery below simple, since each frame carries a component count that
  // would have to be cut out.
  SharedImageSet set(Testing::randomImage(PixelType::UnsignedShort, 4, 3, 2, 2, 9u));
  // Its two characters are the 2 in the offset computed below; a longer name must be counted there
  // as well.
  set.setName("v1");
  set.get(0)->setMatrix(Pose::eulerToMat({1, 2, 3}, {4, 5, 6}));
  ASSERT_EQ(TarvonixFile::write({&set}, folder / "v3.tvf"), "");
  std::string const v3 = Testing::readFile(folder / "v3.tvf");

  // Version 2 has no component count after a frame's deformation byte and no properties and components after the
  // frames; version 1 has no deformation byte either.
  std::size_t const header = 24;
  // The first frame record starts at 24 + 4 + 6 + 4 + 4 + 1 + 4 + 4 = 51, with no selected indices
  // to count. Adding 61 bytes up to the matrix, 128 for the matrix and the 9 bytes after it gives
  // 249.
  std::size_t const deformationByte = header + 4 + (4 + 2) + 4 + 4 + 1 + 4 + 4 + 61 + 128 + 8 + 1;
  // Guards the hand-computed offset: a nonzero byte here means the layout has moved, and the cuts
  // below would hit the wrong bytes.
  ASSERT_EQ(v3[deformationByte], 0) << "no deformation";
  // A four-byte length, the XML text of the empty properties and a four-byte component count. The
  // text is generated rather than counted, so it follows changes in the XML writer.
  std::size_t const setTail = 4 + PropertiesIO::toXMLString(Properties(), PropertiesIO::Compact).size() + 4;
  std::string const v2 =
      v3.substr(0, deformationByte + 1) + v3.substr(deformationByte + 5, v3.size() - deformationByte - 5 - setTail);
  // Built from version 2 by dropping the single deformation byte at 249, so both older layouts
  // derive from the one file written above.
  std::string const v1 = v2.substr(0, deformationByte) + v2.substr(deformationByte + 1);

  for (auto [version, content] : {std::pair{2u, v2}, std::pair{1u, v1}})
  {
    poke<std::uint32_t>(content, 8, version);
    // The cuts shortened the payload, so its size must be renewed along with the version and the
    // checksum, or the file would be refused as damaged before its layout is tried.
    poke<std::uint64_t>(content, 12, content.size() - header);
    poke<std::uint32_t>(content, 20, crc32Of(std::string_view(content).substr(header)));
    std::filesystem::path const file = folder / fmt::format("v{}.tvf", version);
    Testing::writeFile(file, content);

    TarvonixFile::ReadResult read = TarvonixFile::read(file);
    ASSERT_TRUE(read.ok()) << read.error;
    ASSERT_EQ(read.sets.size(), 1u);
    EXPECT_EQ(read.sets[0]->name(), "v1");
    EXPECT_TRUE(Testing::samePixels(*set.mem(0), *read.sets[0]->mem(0)));
    EXPECT_EQ(read.sets[0]->matrix(), set.matrix());
    EXPECT_EQ(read.sets[0]->deformation(0), nullptr);
  }
}

TEST(TarvonixFile, KeepsPropertiesAndTheComponentsThatDescribeThemselves)
{
  /// A component that lives in memory only.
  struct Scratch : DataComponent<Scratch>
  {
  };

  TemporaryDirectory folder;
  SharedImageSet set(Testing::randomImage(PixelType::UnsignedByte, 4, 3, 1, 1, 3u));
  set.add(std::shared_ptr<Image>(Testing::randomImage(PixelType::UnsignedByte, 4, 3, 1, 1, 4u)));
  set.properties().setParam("peaks", std::vector<int>{3, 9});
  set.components().add(std::make_unique<TimestampDataComponent>(7, 8));
  // Added after the timestamp component, which must still be stored: a component that cannot be
  // written is left out without failing the write.
  set.components().add(std::make_unique<Scratch>());
  // The largest 64-bit value, 2^64 - 1, has no exact double; a detour through floating point would
  // round it to 2^64.
  set.elementwiseComponents().element(1).add(std::make_unique<TimestampDataComponent>(18446744073709551615ull, 12));
  ASSERT_EQ(TarvonixFile::write({&set}, folder / "props.tvf"), "");

  TarvonixFile::ReadResult read = TarvonixFile::read(folder / "props.tvf");
  ASSERT_TRUE(read.ok()) << read.error;
  SharedImageSet const& back = *read.sets.at(0);
  std::vector<int> peaks;
  EXPECT_TRUE(back.properties().param("peaks", peaks));
  EXPECT_EQ(peaks, (std::vector<int>{3, 9}));
  ASSERT_EQ(back.components().size(), 1) << "the component without a description stays in memory";
  auto const* setTimes = back.components().get<TimestampDataComponent>();
  ASSERT_NE(setTimes, nullptr);
  EXPECT_EQ(setTimes->deviceTimestamp, 7u);
  // The component was attached to element 1 only, so it must neither move to the first frame nor
  // be spread over both.
  EXPECT_TRUE(back.elementwiseComponents().element(0).empty());
  auto const* frameTimes = back.elementwiseComponents().element(1).get<TimestampDataComponent>();
  ASSERT_NE(frameTimes, nullptr);
  EXPECT_EQ(frameTimes->deviceTimestamp, 18446744073709551615ull);
  EXPECT_EQ(frameTimes->arrivalTimestamp, 12u);
}

TEST(TarvonixFile, KeepsTheGatingPhasesOfASequence)
{
  double const nan = std::numeric_limits<double>::quiet_NaN();
  TemporaryDirectory folder;
  SharedImageSet set(Testing::randomImage(PixelType::UnsignedByte, 4, 3, 1, 1, 5u));
  set.add(std::shared_ptr<Image>(Testing::randomImage(PixelType::UnsignedByte, 4, 3, 1, 1, 6u)));
  // A reference to the component inside the set, so the assignments below change what gets
  // written.
  GatingMetadata& gating = set.components().getOrCreate<GatingMetadata>();
  gating.phaseOffset = 0.35;
  gating.period = 20.5;
  gating.bandWidth = 21;
  gating.shiftCorrected = true;
  // One phase per frame, with NaN marking a frame that has none. The storage has to carry NaN as a
  // value of its own.
  gating.phases = {0.1, nan};
  gating.similaritySignal = {0.9, 0.8};
  gating.normalizedSignal = {0.0, 1.0};
  gating.cycleStarts = {1.0, 0.0};
  ASSERT_EQ(TarvonixFile::write({&set}, folder / "gated.tvf"), "");

  TarvonixFile::ReadResult read = TarvonixFile::read(folder / "gated.tvf");
  ASSERT_TRUE(read.ok()) << read.error;
  auto const* back = read.sets.at(0)->components().get<GatingMetadata>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->phaseOffset, 0.35);
  EXPECT_EQ(back->period, 20.5);
  EXPECT_EQ(back->bandWidth, 21);
  EXPECT_TRUE(back->shiftCorrected);
  // The size is asserted before indexing, and the elements are checked one by one because NaN
  // never equals itself, so comparing whole vectors would fail.
  ASSERT_EQ(back->phases.size(), 2u);
  EXPECT_EQ(back->phases[0], 0.1);
  EXPECT_TRUE(std::isnan(back->phases[1])) << "a frame without phase stays without";
  EXPECT_EQ(back->similaritySignal, gating.similaritySignal);
  EXPECT_EQ(back->normalizedSignal, gating.normalizedSignal);
  EXPECT_EQ(back->cycleStarts, gating.cycleStarts);
}

TEST(TarvonixFile, DeformationsOfUnknownKindsAreSkippedWithAWarning)
{
  TemporaryDirectory folder;
  SharedImageSet set(Testing::randomImage(PixelType::Float, 4, 3, 2, 1, 9u));
  // The writer accepts this kind and stores its name, while the reader cannot rebuild it.
  set.setDeformation(std::make_shared<TestDeformation>(Eigen::Vector3d(1, 0, 0)), 0);
  ASSERT_EQ(TarvonixFile::write({&set}, folder / "unknown.tvf"), "");
  // Has to exist before the read, as the warning is logged during it.
  Log::ScopedCapture capture;
  TarvonixFile::ReadResult read = TarvonixFile::read(folder / "unknown.tvf");
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_TRUE(capture.sink().contains(Log::Warning, "TarvonixFile",
                                      "Skipping a deformation of the unknown kind 'TestDeformation'"));
  ASSERT_EQ(read.sets.size(), 1u);
  EXPECT_EQ(read.sets[0]->deformation(0), nullptr);
  // The frame survives without its deformation. Intact pixels also show that the reader passed
  // over exactly the bytes of the skipped one and stayed in step with the rest of the file.
  EXPECT_TRUE(Testing::samePixels(*set.mem(0), *read.sets[0]->mem(0)));
}
