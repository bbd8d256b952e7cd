// SPDX-License-Identifier: Apache-2.0
#include "TarvonixLib/io/NiftiImageCodec.h"

#include "TarvonixCore/Log.h"

#include "../ImageFileTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nifti2_io.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <tuple>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace NiftiImageCodecTestFile
{
  namespace
  {
    // Lets unique_ptr release a nifti_image through the library, which frees the voxel data and
    // file names along with the structure. unique_ptr does not call it for a null pointer, so a
    // failed library read needs no special care.
    struct NiftiDeleter
    {
      void operator()(nifti_image* image) const { nifti_image_free(image); }
    };
    using NiftiPtr = std::unique_ptr<nifti_image, NiftiDeleter>;

    /// A zero-filled image made by the nifti library itself.
    NiftiPtr libraryImage(std::initializer_list<std::int64_t> dimensions, int datatype)
    {
      // In NIfTI the first entry counts the dimensions and the sizes follow; those not given stay
      // 1. The list {2, 2, 1, 1, 3} becomes {5, 2, 2, 1, 1, 3, 1, 1}. There is room for 7 sizes at
      // most.
      std::int64_t dims[8] = {static_cast<std::int64_t>(dimensions.size()), 1, 1, 1, 1, 1, 1, 1};
      std::copy(dimensions.begin(), dimensions.end(), dims + 1);
      // The last argument asks the library to allocate the voxels, so callers can fill `data`
      // straight away.
      return NiftiPtr(nifti_make_new_nim(dims, datatype, 1));
    }

    // Writes `image` with the nifti library, so that the reader is tested on files our writer had
    // no part in. With withData false the file holds a header alone. A failing ASSERT here leaves
    // just this helper and not the calling test, which then goes on to fail at its read.
    void writeWithLibrary(nifti_image& image, std::filesystem::path const& file, bool withData = true)
    {
      // The 0 turns off the check for an existing file, so a test may write the same name twice;
      // the 1 lets the library set the byte order of the image.
      ASSERT_EQ(nifti_set_filenames(&image, file.c_str(), 0, 1), 0);
      // Options 3 and 2 mean with and without voxel data, and both leave the stream open for the
      // caller. That gives a handle to check for failure, and closing it below is what completes
      // the file.
      znzFile stream = nifti_image_write_hdr_img2(&image, withData ? 3 : 2, "wb", nullptr, nullptr);
      ASSERT_FALSE(znz_isnull(stream));
      znzclose(stream);
    }

    // Reads a file with the nifti library, voxels included, as an independent judge of what our
    // writer produced. The result is null where the library refuses the file, so callers check it
    // first.
    NiftiPtr readWithLibrary(std::filesystem::path const& file)
    {
      return NiftiPtr(nifti_image_read(file.c_str(), 1));
    }

    /// The library's index-to-world map of a header (RAS), in our LPS world.
    Eigen::Matrix4d lps(nifti_dmat44 const& m)
    {
      Eigen::Matrix4d result;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          result(r, c) = m.m[r][c];
      // Negates the first two rows, the translation included, because RAS and LPS differ in the
      // direction of x and y: the RAS point (10, -5, 7) is (-10, 5, 7) in LPS. The factor stands
      // on the left since it acts on the world side of the map.
      return Eigen::Vector4d(-1, -1, 1, 1).asDiagonal() * result;
    }

    // Tolerance for comparing poses. Automatic is treated as NIfTI-1, which fits the small images
    // of these tests; an image with a dimension above 32767 would be written as NIfTI-2 and could
    // be held to the tighter bound.
    double precision(NiftiVersion version)
    {
      // NIfTI-1 keeps the pose in 32-bit floats; NIfTI-2 in doubles.
      return version == NiftiVersion::Nifti2 ? 1e-9 : 1e-4;
    }

    using RoundTripCase = std::tuple<PixelType, int /*slices*/, int /*channels*/, std::string /*name*/>;

    // The file name parameter carries two choices: the ending selects plain or gzip output, and
    // the exact name "v2.nii" requests NIfTI-2. A new NIfTI-2 name added to the parameters has to
    // be added here too, or it would be written with the automatic choice.
    NiftiVersion versionOf(std::string const& name)
    {
      return name == "v2.nii" ? NiftiVersion::Nifti2 : NiftiVersion::Automatic;
    }

    class NiftiRoundTrip : public ::testing::TestWithParam<RoundTripCase>
    {
    };
  } // namespace

  // Writes and reads back with our own codec, for plain NIfTI-1, plain NIfTI-2 and gzip-compressed
  // files. Since it cannot notice an error made alike in both directions, the tests against the
  // nifti library below complement it.
  TEST_P(NiftiRoundTrip, KeepsPixelsSpacingIntensityAndPose)
  {
    auto const [type, slices, channels, name] = GetParam();
    TemporaryDirectory dir;
    ImageFileContent const written = rotatedContent(type, slices, channels);
    NiftiVersion const version = versionOf(name);

    std::string error;
    ASSERT_TRUE(NiftiImageCodec::write(written, dir / name, &error, {.version = version})) << error;
    NiftiImageCodec::Result const read = NiftiImageCodec::read(dir / name);
    // Stops the test on failure, because the image is null after a refused read and is
    // dereferenced from here on.
    ASSERT_TRUE(read.ok()) << read.error;

    EXPECT_TRUE(samePixels(*written.image, *read.content.image));
    ImageDescriptor const& d = read.content.image->descriptor();
    double const tolerance = precision(version);
    // The voxel sizes are small numbers, so they lose less to 32-bit storage than positions do and
    // are held to a tenth of the pose tolerance: 1e-5 for NIfTI-1 and 1e-10 for NIfTI-2.
    EXPECT_LT((d.spacing - written.image->spacing()).cwiseAbs().maxCoeff(), tolerance / 10) << d.spacing.transpose();
    EXPECT_TRUE(d.isMetric);
    EXPECT_EQ(d.shift, 1024.0);
    EXPECT_EQ(d.scale, 0.5);
    EXPECT_LT(maxDifference(read.content.matrix, written.matrix), tolerance);
    // The folder must hold the requested file and nothing else, which covers both leftovers and a
    // wrongly changed name.
    EXPECT_EQ(dir.fileNames(), std::vector<std::string>{name}) << "no temporary file is left behind";
  }

  INSTANTIATE_TEST_SUITE_P(PixelTypesDimensionsAndChannels, NiftiRoundTrip,
                           ::testing::Combine(::testing::ValuesIn(kAllPixelTypes), ::testing::Values(1, 4),
                                              ::testing::Values(1, 3),
                                              ::testing::Values("v1.nii", "v2.nii", "v1.nii.gz")),
                           [](auto const& info)
                           {
                             std::string file = std::get<3>(info.param);
                             // Dots are not allowed in test names: "v1.nii.gz" becomes
                             // "v1_nii_gz", which also keeps it apart from "v1_nii".
                             std::replace(file.begin(), file.end(), '.', '_');
                             return fmt::format("{}_{}D_{}ch_{}", pixelTypeName(std::get<0>(info.param)),
                                                std::get<1>(info.param) > 1 ? 3 : 2, std::get<2>(info.param), file);
                           });

  namespace
  {
    // A header set up through the nifti library together with the geometry and intensity it
    // states, worked out by hand. Two voxels fix the origin and the direction of the first axis,
    // and the spacing covers the lengths of the other two.
    struct LibraryPoseCase
    {
      char const* name;
      // Applied to a fresh 3 * 2 * 2 int16 image in millimetres; it may override the units.
      std::function<void(nifti_image&)> setUp;
      Eigen::Vector3d voxel0;  ///< expected LPS position of voxel (0, 0, 0)
      Eigen::Vector3d voxelX;  ///< ... of voxel (1, 0, 0)
      Eigen::Vector3d spacing; ///< expected spacing
      double valueOfStoredTen; ///< expected intensity of a stored 10

      friend void PrintTo(LibraryPoseCase const& c, std::ostream* os) { *os << c.name; }
    };

    // The library keeps voxel sizes twice, in pixdim and in dx, dy and dz. Both are set together
    // so that its functions see the same size whichever copy they use. pixdim[0] is left alone: it
    // holds qfac and no size.
    void setPixdim(nifti_image& image, double dx, double dy, double dz)
    {
      image.pixdim[1] = image.dx = dx;
      image.pixdim[2] = image.dy = dy;
      image.pixdim[3] = image.dz = dz;
    }

    // Stores an index-to-world matrix in the RAS world, row by row. The code has to be set as
    // well, because a code of 0 declares the sform absent whatever the matrix holds.
    void setSform(nifti_image& image, Eigen::Matrix4d const& ras)
    {
      image.sform_code = NIFTI_XFORM_SCANNER_ANAT;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          image.sto_xyz.m[r][c] = ras(r, c);
    }

    std::vector<LibraryPoseCase> libraryPoseCases()
    {
      return {
          {"SformWinsOverQform",
           [](nifti_image& image)
           {
             Eigen::Matrix4d ras;
             // The values are filled in row by row. Voxel 0 lies at RAS (10, -5, 7), in LPS (-10,
             // 5, 7). Column 0 is (0, 3, 0), so the next voxel is at RAS (10, -2, 7), in LPS (-10,
             // 2, 7). The column lengths 3, 2 and 4 are the spacing.
             ras << 0, -2, 0, 10, 3, 0, 0, -5, 0, 0, 4, 7, 0, 0, 0, 1;
             setSform(image, ras);
             image.qform_code = NIFTI_XFORM_SCANNER_ANAT; // a different qform, which must be ignored
             image.qoffset_x = image.qoffset_y = image.qoffset_z = 100;
             // A stored 10 becomes 10 * 2 - 5 = 15.
             image.scl_slope = 2;
             image.scl_inter = -5;
           },
           {-10, 5, 7},
           {-10, 2, 7},
           {3, 2, 4},
           15},
          {"QformWithoutSform",
           [](nifti_image& image)
           {
             // 90 degrees about z: axis i points along RAS +y.
             image.qform_code = NIFTI_XFORM_ALIGNED_ANAT;
             // Only three parts of the unit quaternion are stored; the scalar part follows as the
             // square root of 1 - 0.5. With b and c at 0 this is the 90 degree turn.
             image.quatern_d = std::sqrt(0.5);
             image.qoffset_x = 1;
             image.qoffset_y = 2;
             image.qoffset_z = 3;
             image.qfac = 1;
             // The qform takes its voxel sizes from pixdim. One step along i is 2 along RAS +y, so
             // voxel (1, 0, 0) lies at RAS (1, 4, 3), in LPS (-1, -4, 3).
             setPixdim(image, 2, 3, 4);
             image.scl_slope = 0.5;
             image.scl_inter = 3;
           },
           {-1, -2, 3},
           {-1, -4, 3},
           {2, 3, 4},
           8},
          {"PixdimAloneWithOriginZero",
           [](nifti_image& image) { setPixdim(image, 2, 3, 4); },
           {0, 0, 0},
           {-2, 0, 0},
           {2, 3, 4},
           10},
          {"MetreUnits",
           [](nifti_image& image)
           {
             // The same kind of geometry in metres: steps of 2, 3 and 4 mm and an origin of 100,
             // 200 and 300 mm. The reader must scale both the steps and the origin by 1000.
             Eigen::Matrix4d ras = Eigen::Vector4d(0.002, 0.003, 0.004, 1).asDiagonal();
             ras.block<3, 1>(0, 3) = Eigen::Vector3d(0.1, 0.2, 0.3);
             setSform(image, ras);
             // Replaces the millimetres the test sets beforehand. Without it the spacing would
             // come out as 0.002.
             image.xyz_units = NIFTI_UNITS_METER;
           },
           {-100, -200, 300},
           {-102, -200, 300},
           {2, 3, 4},
           10},
      };
    }

    class NiftiLibraryFile : public ::testing::TestWithParam<LibraryPoseCase>
    {
    };
  } // namespace

  // Each case lets the library write a header and then asks our reader for world positions,
  // spacing, intensity and pixels. It thereby pins which of sform, qform and pixdim is used and
  // the change from RAS to LPS.
  TEST_P(NiftiLibraryFile, PlacesVoxelsAtTheLpsPointsTheHeaderStates)
  {
    LibraryPoseCase const& c = GetParam();
    TemporaryDirectory dir;
    NiftiPtr const image = libraryImage({3, 2, 2}, DT_INT16);
    // Set before the case's own setup, so that the case in metres can replace it.
    image->xyz_units = NIFTI_UNITS_MM;
    c.setUp(*image);
    auto* data = static_cast<std::int16_t*>(image->data);
    // Twelve distinct values from -500 to 600 in file order, so a voxel's value tells its index in
    // the file.
    for (int i = 0; i < 12; ++i)
      data[i] = static_cast<std::int16_t>(i * 100 - 500);
    writeWithLibrary(*image, dir / "library.nii");

    NiftiImageCodec::Result const read = NiftiImageCodec::read(dir / "library.nii");
    ASSERT_TRUE(read.ok()) << read.error;
    ImageDescriptorWorld const world = read.content.descriptorWorld();
    // The header holds 32-bit floats.
    EXPECT_LT((world.pixelToWorld({0, 0, 0}) - c.voxel0).norm(), 1e-4) << world.pixelToWorld({0, 0, 0}).transpose();
    EXPECT_LT((world.pixelToWorld({1, 0, 0}) - c.voxelX).norm(), 1e-4) << world.pixelToWorld({1, 0, 0}).transpose();
    EXPECT_LT((world.descriptor.spacing - c.spacing).norm(), 1e-5) << world.descriptor.spacing.transpose();
    EXPECT_DOUBLE_EQ(world.descriptor.storedToOriginal(10), c.valueOfStoredTen);
    auto const& pixels = dynamic_cast<TypedImage<short> const&>(*read.content.image);
    // With x fastest in a 3 * 2 * 2 image, (2, 1, 0) has index 1 * 3 + 2 = 5 and (1, 0, 1) has
    // index 6 + 1 = 7. Swapped axes would give other values.
    EXPECT_EQ(pixels.value(2, 1, 0), 5 * 100 - 500);
    EXPECT_EQ(pixels.value(1, 0, 1), 7 * 100 - 500);
  }

  // The images are processed as floats: scl_slope and scl_inter are judged by the values they give the stored type's
  // lowest and highest values, as floats. Writers that spread values over the whole float range choose a slope and
  // an intercept (of either sign) that take one end to about the largest float; such files are read. Expected
  // values: the ends' products computed by hand in double.
  TEST(NiftiImageCodec, JudgesTheScalingByTheValuesItGivesTheStoredExtremes)
  {
    // A stored type with its scaling and the expected outcome. Slope and intercept are floats
    // because that is how a NIfTI-1 header keeps them, so the file holds these very numbers.
    struct Case
    {
      char const* name;
      int datatype;
      float slope;
      float inter;
      char const* defect; ///< nullptr where the file is read
    };
    // The outcome depends on both ends of the stored type. For int8, 127 * 1.33444e36 + 1.70808e38
    // just reaches 3.40282e38 and is read. With a slope of -2.7e36 it is the low end that goes too
    // far: -128 * -2.7e36 = 3.456e38. For int16, -32768 * 1e34 - 2e37 = -3.4768e38, where the
    // slope alone would still fit and the intercept is blamed.
    Case const cases[] = {
        // 127 · slope + inter is the largest float.
        {"int8 spread up to the largest float", DT_INT8, 1.3344405750530544e36f, 1.7080839360679096e38f, nullptr},
        {"uint8 with a negative intercept", DT_UINT8, 1.3344405750530544e36f, -1.7e38f, nullptr},
        {"uint16 with a negative intercept", DT_UINT16, 5.192376e33f, -1.7e38f, nullptr},
        // 65535 · slope is 3.40282367e38, a float step beyond the largest float: infinite as a float.
        {"uint16 a float step beyond", DT_UINT16, 5.192376e33f, 0.0f,
         "scl_slope 5.192376e+33 is too large: it takes the stored uint16 value 65535 to 3.40282367e+38, beyond the "
         "single-precision range (±3.40282347e+38) the images are processed in"},
        // A negative slope takes the lowest stored value to the top.
        {"int8 with a negative slope", DT_INT8, -2.7e36f, 0.0f,
         "scl_slope -2.7e+36 is too large: it takes the stored int8 value -128 to 3.456e+38, beyond"},
        {"int16 with an intercept beyond at the low end", DT_INT16, 1e34f, -2e37f,
         "scl_inter -2e+37 is too large: with scl_slope 1e+34 it takes the stored int16 value -32768 to -3.477e+38"},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      TemporaryDirectory dir;
      NiftiPtr const image = libraryImage({3, 2, 2}, c.datatype);
      image->scl_slope = c.slope;
      image->scl_inter = c.inter;
      writeWithLibrary(*image, dir / "scaled.nii");
      NiftiImageCodec::Result const read = NiftiImageCodec::read(dir / "scaled.nii");
      // A refused case ends here; the checks below need an image.
      if (c.defect)
      {
        EXPECT_FALSE(read.ok());
        EXPECT_THAT(read.error, HasSubstr(c.defect));
        continue;
      }
      // An EXPECT with a continue, where an ASSERT would end the test and leave the remaining
      // cases unchecked.
      EXPECT_TRUE(read.ok()) << read.error;
      if (!read.ok())
        continue;
      // The int16 case expects a refusal and does not get here, so int8 is the one signed type to
      // tell apart from uint8 and uint16.
      double const lowest = c.datatype == DT_INT8 ? -128 : 0;
      double const highest = c.datatype == DT_INT8 ? 127 : c.datatype == DT_UINT8 ? 255 : 65535;
      ImageDescriptor const descriptor = read.content.descriptorWorld().descriptor;
      for (double const stored : {lowest, highest})
      {
        // The mapping is computed in double, where these values are far from any limit. The cast
        // to float is what shows whether they are still finite in the type the images are
        // processed in.
        EXPECT_TRUE(std::isfinite(static_cast<float>(descriptor.storedToOriginal(stored)))) << stored;
        // The bound is a millionth of the largest float, about 3.4e32, and not relative to the
        // value itself: where slope and intercept nearly cancel, a relative bound would be far too
        // strict.
        EXPECT_NEAR(descriptor.storedToOriginal(stored), stored * c.slope + c.inter,
                    1e-6 * std::numeric_limits<float>::max())
            << stored;
      }
    }
  }

  INSTANTIATE_TEST_SUITE_P(Headers, NiftiLibraryFile, ::testing::ValuesIn(libraryPoseCases()),
                           [](auto const& info) { return std::string(info.param.name); });

  // In NIfTI a slope of 0 means that the values are not scaled, and the intercept then does not
  // apply either. A stored 10 must stay 10; adding the intercept would give 13, and taking the
  // slope literally would give 3.
  TEST(NiftiImageCodec, AZeroSlopeMeansNoScalingEvenWithAnIntercept)
  {
    TemporaryDirectory dir;
    NiftiPtr const image = libraryImage({2, 2}, DT_FLOAT32);
    writeWithLibrary(*image, dir / "zero.nii");
    // The library drops the intercept of a zero slope when writing, so put one into the file directly.
    std::string bytes = readFile(dir / "zero.nii");
    float const slopeAndIntercept[2] = {0.0f, 3.0f};
    // scl_inter follows scl_slope directly in the NIfTI-1 header, so one copy of 8 bytes sets
    // both.
    std::memcpy(bytes.data() + offsetof(nifti_1_header, scl_slope), slopeAndIntercept, sizeof(slopeAndIntercept));
    writeFile(dir / "zero.nii", bytes);

    NiftiImageCodec::Result const read = NiftiImageCodec::read(dir / "zero.nii");
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.content.image->descriptor().storedToOriginal(10), 10);
  }

  // Runs the writer test for both header versions; the parameter also selects the tolerance and
  // the expected header size.
  class NiftiWriterAgainstLibrary : public ::testing::TestWithParam<NiftiVersion>
  {
  };

  // The reverse of the tests above: our writer produces the file and the nifti library reads it.
  // This covers the fields other programs depend on, among them intent, units, both poses and the
  // order of channels, which our own reader might get right even from an odd file.
  TEST_P(NiftiWriterAgainstLibrary, TheLibraryReadsOurPoseIntensityAndChannelPlanes)
  {
    NiftiVersion const version = GetParam();
    TemporaryDirectory dir;
    ImageFileContent const content = rotatedContent(PixelType::Short, 4, 3);
    std::string error;
    ASSERT_TRUE(NiftiImageCodec::write(content, dir / "ours.nii", &error, {.version = version})) << error;

    NiftiPtr const nim = readWithLibrary(dir / "ours.nii");
    ASSERT_NE(nim, nullptr);
    std::int32_t headerSize = 0;
    // A NIfTI file starts with its header size as a 4-byte integer, and that number tells the
    // versions apart. The string returned by readFile lives until the end of the statement, so
    // copying from its data is sound.
    std::memcpy(&headerSize, readFile(dir / "ours.nii").data(), 4);
    EXPECT_EQ(headerSize, version == NiftiVersion::Nifti2 ? 540 : 348);
    // The channels go into the fifth dimension. The fourth is reserved for time and must be 1, or
    // the file would read as a series of volumes.
    EXPECT_EQ((std::vector<std::int64_t>{nim->nx, nim->ny, nim->nz, nim->nt, nim->nu}),
              (std::vector<std::int64_t>{7, 5, 4, 1, 3}));
    EXPECT_EQ(nim->datatype, DT_INT16);
    EXPECT_EQ(nim->intent_code, NIFTI_INTENT_VECTOR);
    EXPECT_EQ(nim->xyz_units, NIFTI_UNITS_MM);
    // The code must be positive for the sform to count at all, so it is checked before the matrix
    // is compared.
    ASSERT_GT(nim->sform_code, 0);
    ASSERT_GT(nim->qform_code, 0) << "a rigid pose also goes into the qform";

    Eigen::Matrix4d const ours = content.indexToWorld();
    EXPECT_LT(maxDifference(lps(nim->sto_xyz), ours), precision(version));
    EXPECT_LT(maxDifference(lps(nim->qto_xyz), ours), precision(version));
    // 0.7 has no exact 32-bit form, hence the tolerance even though the value is simply copied.
    EXPECT_NEAR(nim->pixdim[1], 0.7, 1e-6);
    EXPECT_NEAR(nim->pixdim[3], 2.5, 1e-6);
    double const stored = 10;
    // Compared exactly: the slope and intercept of this image are representable as 32-bit floats,
    // so even NIfTI-1 loses nothing.
    EXPECT_EQ(stored * nim->scl_slope + nim->scl_inter, content.image->descriptor().storedToOriginal(stored));

    // NIfTI keeps each channel as a plane; we interleave.
    auto const* planes = static_cast<std::int16_t const*>(nim->data);
    auto const& image = dynamic_cast<TypedImage<short> const&>(*content.image);
    // Voxels in one channel plane: 140. The last probe below, (3, 1, 2) of channel 1, is at 140 +
    // (2 * 5 + 1) * 7 + 3 = 220, and (6, 4, 3) of channel 2 is at 280 + 139 = 419, the last of the
    // 420 values.
    std::size_t const voxels = 7 * 5 * 4;
    for (auto const [x, y, z, c] : std::array<std::array<int, 4>, 3>{{{0, 0, 0, 0}, {6, 4, 3, 2}, {3, 1, 2, 1}}})
      EXPECT_EQ(planes[c * voxels + (z * 5 + y) * 7 + x], image.value(x, y, z, c));
  }

  INSTANTIATE_TEST_SUITE_P(Versions, NiftiWriterAgainstLibrary,
                           ::testing::Values(NiftiVersion::Nifti1, NiftiVersion::Nifti2),
                           [](auto const& info) { return info.param == NiftiVersion::Nifti1 ? "Nifti1" : "Nifti2"; });

  // NIfTI-1 stores dimensions as signed 16-bit integers, so 40000 columns need NIfTI-2. Left to
  // itself the writer changes version for that reason, and a version asked for explicitly is kept
  // or refused, not silently replaced.
  TEST(NiftiImageCodec, ChoosesNifti1UnlessADimensionNeedsNifti2)
  {
    TemporaryDirectory dir;
    // Header size and magic, as other readers check them.
    auto const headerSize = [](std::filesystem::path const& file)
    {
      std::string const bytes = readFile(file);
      std::int32_t size = 0;
      std::memcpy(&size, bytes.data(), 4);
      // NIfTI-2 has an 8-byte magic right after the size field; NIfTI-1 has 4 bytes at the very
      // end of its 348-byte header. The expected strings are built with explicit lengths because
      // both contain a zero byte.
      std::string const magic = size == 540 ? bytes.substr(4, 8) : bytes.substr(344, 4);
      EXPECT_EQ(magic, size == 540 ? std::string("n+2\0\r\n\032\n", 8) : std::string("n+1\0", 4));
      return size;
    };
    ImageFileContent small;
    small.image = MemImage::create(ImageDescriptor(PixelType::UnsignedByte, 4, 3, 2));
    ImageFileContent wide;
    // 40000 columns exceed the limit, while the other dimensions keep the image small.
    wide.image = MemImage::create(ImageDescriptor(PixelType::UnsignedByte, 40000, 2, 1));

    std::string error;
    ASSERT_TRUE(NiftiImageCodec::write(small, dir / "small.nii", &error)) << error;
    EXPECT_EQ(headerSize(dir / "small.nii"), 348);
    ASSERT_TRUE(NiftiImageCodec::write(small, dir / "small2.nii", &error, {.version = NiftiVersion::Nifti2})) << error;
    EXPECT_EQ(headerSize(dir / "small2.nii"), 540);
    ASSERT_TRUE(NiftiImageCodec::write(wide, dir / "wide.nii", &error)) << error;
    EXPECT_EQ(headerSize(dir / "wide.nii"), 540);
    NiftiImageCodec::Result const read = NiftiImageCodec::read(dir / "wide.nii");
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.content.image->width(), 40000);

    // The same image with NIfTI-1 demanded: the write fails and names the limit.
    EXPECT_FALSE(NiftiImageCodec::write(wide, dir / "wide1.nii", &error, {.version = NiftiVersion::Nifti1}));
    EXPECT_THAT(error, HasSubstr("exceeds NIfTI-1's limit of 32767"));
  }

  // The sform is a general matrix, while the qform holds a rotation, voxel sizes and an offset. A
  // pose with shear fits only the first, and writing its nearest rotation into the second would
  // leave two poses that disagree.
  TEST(NiftiImageCodec, AShearedPoseKeepsItsFullAffineInTheSformOnly)
  {
    TemporaryDirectory dir;
    ImageFileContent content = rotatedContent(PixelType::Float, 4, 1);
    content.matrix = Pose::affineToMat({4, -8, 15}, {20, -10, 35}, {10, -20, 5}, {15, 0, -25});
    std::string error;
    ASSERT_TRUE(NiftiImageCodec::write(content, dir / "sheared.nii", &error, {.version = NiftiVersion::Nifti2}))
        << error;

    NiftiImageCodec::Result const read = NiftiImageCodec::read(dir / "sheared.nii");
    ASSERT_TRUE(read.ok()) << read.error;
    // Such a tight bound needs the doubles of NIfTI-2, which is why the version is requested
    // above.
    EXPECT_LT(maxDifference(read.content.indexToWorld(), content.indexToWorld()), 1e-9);
    NiftiPtr const nim = readWithLibrary(dir / "sheared.nii");
    EXPECT_GT(nim->sform_code, 0);
    EXPECT_EQ(nim->qform_code, 0) << "a quaternion cannot hold shear";
  }

  // Two ways a foreign file may hold channels: vector values as planes one after the other, and
  // RGB triples already together at each voxel. Both must end up as channels of one image. The
  // colour file is compressed as well, which takes the library's gzip output through our reader.
  TEST(NiftiImageCodec, VectorAndColourFilesOfTheLibraryBecomeInterleavedChannels)
  {
    TemporaryDirectory dir;
    NiftiPtr const vectors = libraryImage({2, 2, 1, 1, 3}, DT_FLOAT32);
    vectors->intent_code = NIFTI_INTENT_VECTOR;
    // Twelve floats in file order: i / 4 is the plane and i % 4 the voxel in it.
    for (int i = 0; i < 12; ++i)
      static_cast<float*>(vectors->data)[i] = static_cast<float>((i / 4) * 100 + i % 4); // channel * 100 + voxel
    writeWithLibrary(*vectors, dir / "vectors.nii");
    NiftiPtr const colours = libraryImage({2, 1}, DT_RGB24);
    unsigned char const rgb[] = {10, 20, 30, 40, 50, 60};
    std::memcpy(colours->data, rgb, sizeof(rgb));
    writeWithLibrary(*colours, dir / "colours.nii.gz");

    NiftiImageCodec::Result const v = NiftiImageCodec::read(dir / "vectors.nii");
    ASSERT_TRUE(v.ok()) << v.error;
    auto const& vector = dynamic_cast<TypedImage<float> const&>(*v.content.image);
    EXPECT_EQ(vector.channels(), 3);
    EXPECT_EQ(vector.value(1, 1, 0, 0), 3);
    // Voxel (1, 0) is number 1 of its plane, so its third channel holds 2 * 100 + 1 = 201. Values
    // taken as if they were interleaved in the file would not match.
    EXPECT_EQ(vector.value(1, 0, 0, 2), 201);

    NiftiImageCodec::Result const c = NiftiImageCodec::read(dir / "colours.nii.gz");
    ASSERT_TRUE(c.ok()) << c.error;
    auto const& colour = dynamic_cast<TypedImage<unsigned char> const&>(*c.content.image);
    EXPECT_EQ(colour.channels(), 3);
    // The triples are (10, 20, 30) and (40, 50, 60): channel 1 of the first voxel is 20 and
    // channel 2 of the second is 60.
    EXPECT_EQ(colour.value(0, 0, 0, 1), 20);
    EXPECT_EQ(colour.value(1, 0, 0, 2), 60);
  }

  // The parameter is the NIfTI version as a number, the form in which the library's header swap
  // takes it.
  class NiftiByteOrder : public ::testing::TestWithParam<int>
  {
  };

  // Makes a big-endian copy of a file by swapping its bytes and expects both files to give the
  // same content.
  TEST_P(NiftiByteOrder, BigEndianFilesReadLikeTheirLittleEndianTwins)
  {
    int const version = GetParam();
    TemporaryDirectory dir;
    // The pixels are 32-bit integers, so a single 4-byte swap over the data suffices. Another
    // pixel type would need a swap of its own width below.
    ImageFileContent const content = rotatedContent(PixelType::Int, 3, 2);
    ASSERT_TRUE(NiftiImageCodec::write(content, dir / "little.nii", nullptr,
                                       {.version = version == 2 ? NiftiVersion::Nifti2 : NiftiVersion::Nifti1}));

    // Swap the header fields and every 4-byte element: the same file as a big-endian machine writes it.
    std::string bytes = readFile(dir / "little.nii");
    std::size_t const headerSize = version == 2 ? 540 : 348;
    // The pixels follow the header and 4 bytes of extension flags, at 352 or 544. The flags are
    // single bytes and keep their order.
    std::size_t const dataOffset = headerSize + 4;
    // Swaps the fields of the header in place according to their widths, which differ between the
    // versions. It comes before the file is written and leaves the pixels to the next call.
    swap_nifti_header(bytes.data(), version);
    nifti_swap_4bytes(static_cast<std::int64_t>((bytes.size() - dataOffset) / 4), bytes.data() + dataOffset);
    writeFile(dir / "big.nii", bytes);

    NiftiImageCodec::Result const little = NiftiImageCodec::read(dir / "little.nii");
    NiftiImageCodec::Result const big = NiftiImageCodec::read(dir / "big.nii");
    ASSERT_TRUE(little.ok()) << little.error;
    ASSERT_TRUE(big.ok()) << big.error;
    EXPECT_TRUE(samePixels(*content.image, *big.content.image));
    // Exact, because both files hold the same numbers in a different byte order and go through the
    // same arithmetic.
    EXPECT_EQ(big.content.matrix, little.content.matrix);
    EXPECT_EQ(big.content.image->descriptor(), little.content.image->descriptor());
  }

  INSTANTIATE_TEST_SUITE_P(Versions, NiftiByteOrder, ::testing::Values(1, 2),
                           [](auto const& info) { return fmt::format("Nifti{}", info.param); });

  namespace
  {
    // A way to make one bad file and the text its error must hold. The file name matters as well
    // as the content, since the extension selects plain or compressed reading and is itself the
    // defect in some cases.
    struct MalformedCase
    {
      char const* name;
      char const* file;
      // Gets the full path of the file to make, in an empty folder. It may use other names in that
      // folder on the way, or make nothing at all for the missing file.
      std::function<void(std::filesystem::path const&)> make;
      char const* defect;

      friend void PrintTo(MalformedCase const& c, std::ostream* os) { *os << c.name; }
    };

    // A valid file of 7 * 5 * 4 = 140 voxels in one channel, to be damaged afterwards. The
    // expected messages count on these sizes: 280 bytes of pixels for the 16-bit default and 1120
    // for doubles.
    void writeOurs(std::filesystem::path const& file, PixelType type = PixelType::Short)
    {
      ImageFileContent content;
      content.image = randomImage(type, 7, 5, 4, 1);
      ASSERT_TRUE(NiftiImageCodec::write(content, file));
    }

    /// Writes `data` to `file`, gzip-compressed when its name ends in .gz.
    void writeNiftiBytes(std::filesystem::path const& file, std::string const& data)
    {
      if (!file.string().ends_with(".gz"))
        return writeFile(file, data);
      gzFile stream = gzopen(file.c_str(), "wb");
      ASSERT_NE(stream, nullptr);
      // gzwrite returns the number of uncompressed bytes it took, and 0 on an error.
      EXPECT_EQ(gzwrite(stream, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
      // Closing flushes the stream and writes the gzip trailer. Its result is checked because
      // without that trailer the file would have a defect the case did not ask for.
      EXPECT_EQ(gzclose(stream), Z_OK);
    }

    /// Bytes to put at an offset of a file's (uncompressed) content.
    struct Patch
    {
      // Counted from the start of the uncompressed file, also for a .nii.gz.
      std::size_t offset;
      std::string bytes;
    };

    /// Our file with the patches applied; written compressed when `file` ends in .nii.gz.
    void writePatched(std::filesystem::path const& file, std::vector<Patch> const& patches,
                      NiftiVersion version = NiftiVersion::Nifti1)
    {
      // The image first goes into a plain file even where a compressed one is wanted, because
      // header offsets mean nothing inside a gzip stream. It is removed again before the result is
      // written.
      std::filesystem::path const plain = file.parent_path() / "plain.nii";
      ImageFileContent content;
      content.image = randomImage(PixelType::Short, 7, 5, 4, 1);
      ASSERT_TRUE(NiftiImageCodec::write(content, plain, nullptr, {.version = version}));
      std::string data = readFile(plain);
      std::filesystem::remove(plain);
      // Replaces as many bytes as the patch holds, so nothing moves and the length stays 352 + 280
      // = 632 bytes for NIfTI-1 and 544 + 280 = 824 for NIfTI-2. Later patches win where two
      // overlap.
      for (Patch const& patch : patches)
        data.replace(patch.offset, patch.bytes.size(), patch.bytes);
      writeNiftiBytes(file, data);
    }

    // Shorthand for the common case of a single field.
    void writePatched(std::filesystem::path const& file, std::size_t offset, std::string const& bytes,
                      NiftiVersion version = NiftiVersion::Nifti1)
    {
      writePatched(file, {{offset, bytes}}, version);
    }

    // The bytes of a value as the machine stores them. The type decides how many there are, so it
    // must match the field's width in the header: that is why callers spell out std::int16_t{-5}
    // or static_cast<double>(NAN). A narrower type would overwrite just a part of the field.
    template <typename T>
    std::string bytesOf(T value)
    {
      return std::string(reinterpret_cast<char const*>(&value), sizeof(value));
    }

    // Offset of the NIfTI-1 vox_offset, a 32-bit float; NIfTI-2 keeps it elsewhere as a 64-bit
    // integer.
    std::size_t const kVoxOffset1 = offsetof(nifti_1_header, vox_offset);

    /// Our file (which states both an sform and a qform) with its sform code 0, so that the qform places it, and
    /// `bytes` at `offset`.
    void writeQformOnly(std::filesystem::path const& file, std::size_t offset, std::string const& bytes,
                        NiftiVersion version = NiftiVersion::Nifti1)
    {
      // The two versions keep the sform code at different offsets and in different widths, 16 bits
      // in NIfTI-1 and 32 in NIfTI-2, so both the position and the bytes depend on the version.
      std::size_t const sformCode =
          version == NiftiVersion::Nifti2 ? offsetof(nifti_2_header, sform_code) : offsetof(nifti_1_header, sform_code);
      std::string const unknown = version == NiftiVersion::Nifti2 ? bytesOf(std::int32_t{NIFTI_XFORM_UNKNOWN})
                                                                  : bytesOf(std::int16_t{NIFTI_XFORM_UNKNOWN});
      // The sform has to go first, since it takes precedence: with it in place the damaged qform
      // would not decide the pose, and the file would not be refused for it.
      writePatched(file, {{sformCode, unknown}, {offset, bytes}}, version);
    }

    // Files in which one thing is wrong, made in three ways: by cutting or altering a good file,
    // by patching header fields, or by having the nifti library write something we do not read.
    // Many defects appear both plain and compressed or in both versions, because field widths
    // differ and the length of a compressed file's data is not known from its size.
    std::vector<MalformedCase> malformedCases()
    {
      // Some numbers in the messages follow from the bytes. Four letters 'a' read as an integer
      // are 0x61616161 = 1633771873. The float nearest to 1e12 is 999999995904, so that is what a
      // NIfTI-1 vox_offset reports. A vox_offset of 640 is 8 past the 632 bytes of the file, and
      // one of 400 leaves 632 - 400 = 232 of the 280 bytes needed.
      return {
          {"MissingFile", "missing.nii", [](auto const&) {}, "file not found"},
          {"ForeignName", "image.img",
           [](auto const& file)
           {
             // The writer refuses the extension .img, so a good file is written as .nii and
             // renamed. The name is then the only thing wrong with it.
             writeOurs(file.parent_path() / "image.nii");
             std::filesystem::rename(file.parent_path() / "image.nii", file);
           },
           "not a NIfTI file name (expected .nii or .nii.gz)"},
          {"TextFile", "notes.nii", [](auto const& file) { writeFile(file, std::string(400, 'a')); },
           "not a NIfTI file (header size field is 1633771873, expected 348 or 540)"},
          {"ShortHeader", "short.nii",
           [](auto const& file)
           {
             writeOurs(file);
             // Shorter than the 348 bytes the size field announces, while the field itself is
             // still there to be read.
             std::filesystem::resize_file(file, 100);
           },
           "truncated header (expected 348 bytes, found 100)"},
          {"AnalyzeHeader", "analyze.nii",
           [](auto const& file)
           {
             writeOurs(file);
             std::string bytes = readFile(file);
             // The magic takes the last 4 bytes of the 348-byte header. The size field stays
             // valid, so the missing magic is what marks the file as not being NIfTI.
             std::fill_n(bytes.begin() + 344, 4, '\0');
             writeFile(file, bytes);
           },
           "no NIfTI magic"},
          {"TruncatedData", "cut.nii",
           [](auto const& file)
           {
             writeOurs(file);
             // The header and flags take 352 bytes, which leaves 100 of the 280 bytes of pixels.
             std::filesystem::resize_file(file, 352 + 100);
           },
           "truncated pixel data (expected 280 bytes, found 100)"},
          {"TruncatedCompressedData", "cut.nii.gz",
           [](auto const& file)
           {
             writeOurs(file, PixelType::Double);
             // The cut falls inside the compressed pixels, well after the header. The expected
             // message leaves the number of bytes found open, as it depends on how the data
             // compressed.
             std::filesystem::resize_file(file, std::filesystem::file_size(file) * 2 / 3);
           },
           "truncated pixel data (expected 1120 bytes, found"},
          {"HugeDimensionsWithoutData", "huge.nii",
           [](auto const& file)
           {
             // The final 0 keeps the library from allocating the 2.7e13 bytes that 30000 cubed
             // asks for. 30000 still fits NIfTI-1's 16-bit sizes, so the dimensions are valid and
             // the missing data are the defect.
             NiftiPtr const image(nifti_make_new_nim(
                 std::array<std::int64_t, 8>{3, 30000, 30000, 30000, 1, 1, 1, 1}.data(), DT_UINT8, 0));
             writeWithLibrary(*image, file, false);
           },
           "truncated pixel data (expected 27000000000000 bytes, found 0)"},
          {"VoxOffsetPastTheEnd", "far.nii", [](auto const& file) { writePatched(file, kVoxOffset1, bytesOf(1e12f)); },
           "vox_offset 999999995904 lies past the end of the file (632 bytes)"},
          {"Nifti2VoxOffsetPastTheEnd", "far2.nii",
           [](auto const& file) {
             // 2 to the power of 40, 1099511627776, written as the 64-bit integer that NIfTI-2
             // uses for this field.
             writePatched(file, offsetof(nifti_2_header, vox_offset), bytesOf(std::int64_t{1} << 40),
                          NiftiVersion::Nifti2);
           },
           "vox_offset 1099511627776 lies past the end of the file (824 bytes)"},
          {"CompressedVoxOffsetPastTheEnd", "far.nii.gz",
           [](auto const& file) { writePatched(file, kVoxOffset1, bytesOf(1e12f)); },
           "vox_offset 999999995904 lies past the end of the data"},
          {"CompressedVoxOffsetJustPastTheEnd", "near.nii.gz",
           [](auto const& file) { writePatched(file, kVoxOffset1, bytesOf(640.0f)); },
           "vox_offset 640 lies past the end of the data (632 bytes uncompressed)"},
          {"VoxOffsetInsideTheHeader", "inside.nii",
           [](auto const& file) { writePatched(file, kVoxOffset1, bytesOf(100.0f)); },
           "vox_offset 100 lies inside the 352-byte header"},
          // The pixels would be read from the 4 bytes of extension flags on.
          {"VoxOffsetAtTheExtensionFlags", "flags.nii",
           [](auto const& file) { writePatched(file, kVoxOffset1, bytesOf(348.0f)); },
           "vox_offset 348 lies inside the 352-byte header (the pixels follow its 348 bytes and the 4 bytes of "
           "extension flags)"},
          {"Nifti2VoxOffsetAtTheExtensionFlags", "flags2.nii",
           [](auto const& file) {
             // The header ends at 540 and the flags at 544, so an offset of 540 points at the
             // flags.
             writePatched(file, offsetof(nifti_2_header, vox_offset), bytesOf(std::int64_t{540}), NiftiVersion::Nifti2);
           },
           "vox_offset 540 lies inside the 544-byte header"},
          {"PairMagicInASingleFile", "pair.nii",
           [](auto const& file) { writePatched(file, offsetof(nifti_1_header, magic), std::string("ni1\0", 4)); },
           "the magic 'ni1' is that of a .hdr/.img pair, not of a single .nii file (which holds 'n+1')"},
          {"Nifti2PairMagicInASingleFile", "pair2.nii",
           [](auto const& file)
           { writePatched(file, offsetof(nifti_2_header, magic), std::string("ni2\0", 4), NiftiVersion::Nifti2); },
           "the magic 'ni2' is that of a .hdr/.img pair"},
          {"QformWithAZeroVoxelSize", "flat-qform.nii",
           [](auto const& file)
           {
             NiftiPtr const image = libraryImage({3, 2, 2}, DT_UINT8);
             // The file has a qform code and no sform, so the pose depends on these sizes, and a
             // size of 0 collapses the second axis.
             setPixdim(*image, 2, 0, 4);
             image->qform_code = NIFTI_XFORM_SCANNER_ANAT;
             writeWithLibrary(*image, file);
           },
           "the qform is degenerate: pixdim[2] = 0 is not a voxel size"},
          {"QformWithANegativeVoxelSize", "negative-qform.nii",
           [](auto const& file)
           {
             NiftiPtr const image = libraryImage({3, 2, 2}, DT_UINT8);
             setPixdim(*image, 2, 3, 4);
             image->qform_code = NIFTI_XFORM_SCANNER_ANAT;
             writeWithLibrary(*image, file);
             // The library writes voxel sizes as their magnitudes.
             std::string bytes = readFile(file);
             // pixdim[0] is qfac, so the size of the first axis is one 4-byte float further on.
             bytes.replace(offsetof(nifti_1_header, pixdim) + 4, 4, bytesOf(-2.0f));
             writeFile(file, bytes);
           },
           "the qform is degenerate: pixdim[1] = -2 is not a voxel size"},
          {"NegativeVoxOffset", "negative.nii",
           [](auto const& file) { writePatched(file, kVoxOffset1, bytesOf(-352.0f)); },
           "vox_offset -352 is no valid position in the file"},
          {"FractionalVoxOffset", "fraction.nii",
           [](auto const& file) { writePatched(file, kVoxOffset1, bytesOf(352.5f)); },
           "vox_offset 352.5 is no valid position in the file"},
          {"DataEndsBeforeTheHeaderSays", "short-data.nii",
           [](auto const& file) { writePatched(file, kVoxOffset1, bytesOf(400.0f)); },
           "truncated pixel data (expected 280 bytes, found 232)"},
          {"DamagedCompressedStream", "damaged.nii.gz",
           [](auto const& file)
           {
             writeOurs(file, PixelType::Double);
             std::string bytes = readFile(file);
             // Doubles make the stream long enough for its middle to lie in the pixel data, far
             // from both the gzip header and the trailer.
             std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), 32, '\xff');
             writeFile(file, bytes);
           },
           "bad compressed stream ("},
          {"DamagedChecksum", "checksum.nii.gz",
           [](auto const& file)
           {
             writeOurs(file, PixelType::Double);
             std::string bytes = readFile(file);
             // The trailer is 4 bytes of checksum and 4 of length, so the eighth byte from the end
             // is the first of the checksum. The XOR with a nonzero number is sure to change it.
             // The pixels still inflate completely, and only the checksum tells.
             bytes[bytes.size() - 8] = static_cast<char>(bytes[bytes.size() - 8] ^ 0x55); // the CRC-32 of the trailer
             writeFile(file, bytes);
           },
           "bad compressed stream (incorrect data check)"},
          // zlib's reader ends without complaint where the trailer (checksum and length, 8 bytes) is cut or junk
          // follows.
          {"GzipTrailerCutByOneByte", "cut1.nii.gz",
           [](auto const& file)
           {
             writeOurs(file);
             // Takes a byte of the length field. The pixels and the checksum are still complete,
             // so it is the end of the stream that has to be examined.
             std::filesystem::resize_file(file, std::filesystem::file_size(file) - 1);
           },
           "the compressed data end before their gzip trailer (the file is cut short)"},
          {"GzipTrailerCutWhole", "cut8.nii.gz",
           [](auto const& file)
           {
             writeOurs(file);
             // Removes the checksum and the length, 8 bytes in all, and leaves the deflate data
             // whole.
             std::filesystem::resize_file(file, std::filesystem::file_size(file) - 8);
           },
           "the compressed data end before their gzip trailer"},
          {"GarbageAfterTheGzipStream", "garbage.nii.gz",
           [](auto const& file)
           {
             writeOurs(file);
             // The 7 bytes do not start with the gzip signature, so they cannot be a further
             // member of the stream, which the format would allow.
             writeFile(file, readFile(file) + "garbage");
           },
           "7 bytes that are no compressed data follow the end of the gzip stream"},
          {"GzipTrailerRepeated", "twice.nii.gz",
           [](auto const& file)
           {
             writeOurs(file);
             std::string const bytes = readFile(file);
             // Repeats the 8 bytes of the trailer. They are plausible as part of a gzip file but
             // do not begin a new member.
             writeFile(file, bytes + bytes.substr(bytes.size() - 8));
           },
           "8 bytes that are no compressed data follow"},
          {"UnsupportedDatatype", "int64.nii",
           [](auto const& file) {
             writeWithLibrary(*libraryImage({2, 2, 2}, DT_INT64), file);
           },
           "unsupported datatype INT64"},
          {"TimeSeries", "series.nii",
           [](auto const& file) {
             // The fourth dimension is time, so this is 3 volumes of 2 * 2 * 2 voxels.
             writeWithLibrary(*libraryImage({2, 2, 2, 3}, DT_UINT8), file);
           },
           "a series of 3 volumes (dim[4]) is not supported"},
          {"GzipDataUnderANiiName", "packed.nii",
           [](auto const& file)
           {
             writeOurs(file.parent_path() / "packed.nii.gz");
             // The opposite mismatch to a wrong extension: the content is a good compressed file,
             // and the error should tell the user how to name it.
             std::filesystem::rename(file.parent_path() / "packed.nii.gz", file);
           },
           "the data are gzip-compressed, but the name ends in .nii (a compressed NIfTI file is named .nii.gz)"},
          {"NegativeDimension", "negative-dim.nii",
           [](auto const& file)
           { writePatched(file, offsetof(nifti_1_header, dim) + 2 * 2, bytesOf(std::int16_t{-5})); },
           "dim[2] = -5 is out of range (1 to 2147483647)"},
          {"CompressedNegativeDimension", "negative-dim.nii.gz",
           [](auto const& file)
           { writePatched(file, offsetof(nifti_1_header, dim) + 2 * 3, bytesOf(std::int16_t{-1})); },
           "dim[3] = -1 is out of range (1 to 2147483647)"},
          {"Nifti2ZeroDimension", "zero-dim.nii",
           [](auto const& file) {
             // In NIfTI-2 the sizes are 64-bit, so entry n lies 8 * n bytes into the array; the
             // NIfTI-1 cases above use 2 * n.
             writePatched(file, offsetof(nifti_2_header, dim) + 8 * 1, bytesOf(std::int64_t{0}), NiftiVersion::Nifti2);
           },
           "dim[1] = 0 is out of range (1 to 2147483647)"},
          {"NoDimensionCount", "no-dims.nii",
           [](auto const& file) { writePatched(file, offsetof(nifti_1_header, dim), bytesOf(std::int16_t{0})); },
           "dim[0] = 0 is out of range (1 to 7): it counts the dimensions"},
          // An sform that is not finite is refused, without first being compared with the qform.
          {"NotFiniteSform", "nan-sform.nii",
           [](auto const& file) { writePatched(file, offsetof(nifti_1_header, srow_x), bytesOf(NAN)); },
           "the sform is degenerate: it holds a number that is not finite"},
          // A datatype code NIfTI does not define is named as the field it is.
          {"UndefinedDatatype", "datatype-0.nii",
           [](auto const& file) { writePatched(file, offsetof(nifti_1_header, datatype), bytesOf(std::int16_t{0})); },
           "datatype 0 is no NIfTI data type"},
          {"CompressedNegativeDatatype", "datatype-minus-1.nii.gz",
           [](auto const& file) { writePatched(file, offsetof(nifti_1_header, datatype), bytesOf(std::int16_t{-1})); },
           "datatype -1 is no NIfTI data type"},
          {"Nifti2LargestDatatype", "datatype-32767.nii",
           [](auto const& file) {
             // The datatype is 16 bits wide in both versions, though at a different offset. This
             // is the largest value the field can hold.
             writePatched(file, offsetof(nifti_2_header, datatype), bytesOf(std::int16_t{32767}), NiftiVersion::Nifti2);
           },
           "datatype 32767 is no NIfTI data type"},
          // A type NIfTI defines but that is not read is named as such, one bit per voxel (which the library does not
          // count among its valid types) as the others.
          {"BinaryDatatype", "datatype-1.nii",
           [](auto const& file) { writePatched(file, offsetof(nifti_1_header, datatype), bytesOf(std::int16_t{1})); },
           "unsupported datatype BINARY, 1 bit per voxel (1): a NIfTI data type that is not supported (supported are "
           "INT8, UINT8, INT16, UINT16, INT32, UINT32, FLOAT32, FLOAT64, RGB24 and RGBA32)"},
          {"CompressedComplexDatatype", "datatype-32.nii.gz",
           [](auto const& file) { writePatched(file, offsetof(nifti_1_header, datatype), bytesOf(std::int16_t{32})); },
           "unsupported datatype COMPLEX64 (32): a NIfTI data type that is not supported"},
          {"Nifti2LongDoubleDatatype", "datatype-1536.nii",
           [](auto const& file) {
             writePatched(file, offsetof(nifti_2_header, datatype), bytesOf(std::int16_t{1536}), NiftiVersion::Nifti2);
           },
           "unsupported datatype FLOAT128 (1536): a NIfTI data type that is not supported"},
          // The images are processed as floats: a slope or an intercept that takes the stored values (int16 here)
          // beyond their range is refused, naming the field.
          {"SlopeBeyondTheFloatRange", "float-huge-slope.nii",
           [](auto const& file) { writePatched(file, offsetof(nifti_1_header, scl_slope), bytesOf(1e36f)); },
           "scl_slope 1e+36 is too large: it takes the stored int16 value -32768 to -3.277e+40, beyond the "
           "single-precision range (±3.40282347e+38) the images are processed in"},
          // An infinite slope was read as no scaling, dropping the intercept too; NaN, which writers leave for no
          // scaling, still means that.
          {"InfiniteSlope", "inf-slope.nii",
           [](auto const& file) {
             // Slope and intercept are neighbours, so one array of two floats patches both. The
             // finite intercept shows that the slope alone is reason enough to refuse.
             writePatched(file, offsetof(nifti_1_header, scl_slope), bytesOf(std::array<float, 2>{-INFINITY, 3.0f}));
           },
           "scl_slope -inf is not finite, so it cannot scale the stored values (a slope of 0 or NaN means no scaling)"},
          {"Nifti2CompressedInfiniteSlope", "inf-slope2.nii.gz",
           [](auto const& file)
           {
             // INFINITY is a float; the cast gives the 8 bytes the NIfTI-2 field has.
             writePatched(file, offsetof(nifti_2_header, scl_slope), bytesOf(static_cast<double>(INFINITY)),
                          NiftiVersion::Nifti2);
           },
           "scl_slope inf is not finite, so it cannot scale the stored values"},
          {"Nifti2CompressedInterceptBeyondTheFloatRange", "huge-intercept2.nii.gz",
           [](auto const& file)
           {
             // The slope of 1 is harmless, so the error must name the intercept.
             writePatched(file, offsetof(nifti_2_header, scl_slope), bytesOf(std::array<double, 2>{1.0, -1e300}),
                          NiftiVersion::Nifti2);
           },
           "scl_inter -1e+300 is too large: with scl_slope 1 it takes the stored int16 value -32768 to -1e+300, "
           "beyond the single-precision range"},
          // A pose whose voxel volume overflows (its determinant is infinite or NaN) is no more a pose than one of
          // no volume: NIfTI-2 stores it in doubles.
          {"Nifti2SformOfInfiniteVolume", "huge-sform2.nii",
           [](auto const& file)
           {
             // Each row holds three axis components and the offset. The steps of 1e300 are finite
             // numbers, but their product, 1e900, is beyond the range of a double.
             writePatched(file,
                          {{offsetof(nifti_2_header, srow_x), bytesOf(std::array<double, 4>{1e300, 0, 0, 0})},
                           {offsetof(nifti_2_header, srow_y), bytesOf(std::array<double, 4>{0, 1e300, 0, 0})},
                           {offsetof(nifti_2_header, srow_z), bytesOf(std::array<double, 4>{0, 0, 1e300, 0})}},
                          NiftiVersion::Nifti2);
           },
           "the sform is degenerate: its voxels are too large to have a finite volume"},
          {"Nifti2QformOfInfiniteVolume", "huge-pixdim2.nii.gz",
           [](auto const& file)
           {
             // The 8 skips pixdim[0], the double that holds qfac, and the three doubles then
             // replace the voxel sizes. The sform is switched off so that these sizes decide the
             // volume.
             writeQformOnly(file, offsetof(nifti_2_header, pixdim) + 8,
                            bytesOf(std::array<double, 3>{1e300, 1e300, 1e300}), NiftiVersion::Nifti2);
           },
           "the qform is degenerate: its voxels are too large to have a finite volume"},
          // The images keep 1 / slope as their intensity scale: a slope whose reciprocal is no number, or a
          // subnormal one, is refused when read (its .tvf did not read back).
          {"Nifti2SubnormalSlope", "tiny-slope.nii",
           [](auto const& file)
           { writePatched(file, offsetof(nifti_2_header, scl_slope), bytesOf(1e-310), NiftiVersion::Nifti2); },
           "scl_slope 1e-310 is too small to scale the stored values by"},
          {"Nifti2HugeSlope", "huge-slope.nii.gz",
           [](auto const& file)
           { writePatched(file, offsetof(nifti_2_header, scl_slope), bytesOf(-1e308), NiftiVersion::Nifti2); },
           "scl_slope -1e+308 is too large to scale the stored values by"},
          // NIfTI-1 stores the slope as a float: one that is subnormal there is refused, though its double is normal.
          {"SubnormalFloatSlope", "float-tiny-slope.nii",
           [](auto const& file) { writePatched(file, offsetof(nifti_1_header, scl_slope), bytesOf(1e-40f)); },
           "scl_slope 1e-40 is too small to scale the stored values by"},
          {"CompressedSmallestFloatSlope", "float-tiniest-slope.nii.gz",
           [](auto const& file) { writePatched(file, offsetof(nifti_1_header, scl_slope), bytesOf(-1e-45f)); },
           "scl_slope -1e-45 is too small to scale the stored values by"},
          // An intercept that is not finite beside a slope that applies would shift every value by an unknown
          // amount (the library reads it as 0). The slope and the intercept are adjacent fields.
          {"NotFiniteIntercept", "nan-intercept.nii",
           [](auto const& file) {
             // The slope 0.5 applies, so the intercept beside it matters; with a slope of 0 it
             // would be disregarded.
             writePatched(file, offsetof(nifti_1_header, scl_slope), bytesOf(std::array<float, 2>{0.5f, NAN}));
           },
           "scl_inter nan is not finite, so it cannot shift the values that scl_slope 0.5 scales"},
          {"InfiniteInterceptOfAUnitSlope", "inf-intercept.nii",
           [](auto const& file) {
             writePatched(file, offsetof(nifti_1_header, scl_slope), bytesOf(std::array<float, 2>{1.0f, INFINITY}));
           },
           "scl_inter inf is not finite, so it cannot shift the values that scl_slope 1 scales"},
          {"Nifti2CompressedInfiniteIntercept", "inf-intercept2.nii.gz",
           [](auto const& file)
           {
             writePatched(file, offsetof(nifti_2_header, scl_slope), bytesOf(std::array<double, 2>{2.0, -INFINITY}),
                          NiftiVersion::Nifti2);
           },
           "scl_inter -inf is not finite, so it cannot shift the values that scl_slope 2 scales"},
          // The qform's rotation and offset are refused where they are not finite, as the sform's are (the library
          // reads each such field as 0, which places the image elsewhere).
          {"QformWithANotFiniteQuaternion", "nan-quaternion.nii",
           [](auto const& file) { writeQformOnly(file, offsetof(nifti_1_header, quatern_c), bytesOf(NAN)); },
           "the qform is degenerate: quatern_c = nan is not finite"},
          {"CompressedQformWithAnInfiniteOffset", "inf-offset.nii.gz",
           [](auto const& file) { writeQformOnly(file, offsetof(nifti_1_header, qoffset_x), bytesOf(INFINITY)); },
           "the qform is degenerate: qoffset_x = inf is not finite"},
          {"Nifti2QformWithANotFiniteQuaternion", "nan-quaternion2.nii",
           [](auto const& file) {
             // The cast makes 8 bytes of the float NAN, as wide as the quaternion fields of
             // NIfTI-2.
             writeQformOnly(file, offsetof(nifti_2_header, quatern_d), bytesOf(static_cast<double>(NAN)),
                            NiftiVersion::Nifti2);
           },
           "the qform is degenerate: quatern_d = nan is not finite"},
          // The library takes the sign of any qfac: -inf flipped the third axis without a word.
          {"QformWithAnInfiniteQfac", "inf-qfac.nii",
           [](auto const& file) { writeQformOnly(file, offsetof(nifti_1_header, pixdim), bytesOf(-INFINITY)); },
           "the qform is degenerate: pixdim[0] = -inf (qfac, the handedness of its axes) is not finite"},
          {"Nifti2QformWithAnInfiniteOffset", "inf-offset2.nii",
           [](auto const& file)
           {
             writeQformOnly(file, offsetof(nifti_2_header, qoffset_z), bytesOf(static_cast<double>(-INFINITY)),
                            NiftiVersion::Nifti2);
           },
           "the qform is degenerate: qoffset_z = -inf is not finite"},
      };
    }

    class NiftiMalformed : public ::testing::TestWithParam<MalformedCase>
    {
    };
  } // namespace

  // Checks for each bad file that the read fails with no image, that the error starts with the
  // path and names the defect, and that nothing misleading was logged or printed on the way.
  TEST_P(NiftiMalformed, IsRefusedWithAnErrorNamingTheFileAndTheDefect)
  {
    MalformedCase const& c = GetParam();
    TemporaryDirectory dir;
    std::filesystem::path const file = dir / c.file;
    // Runs before the captures start, so what the library or our writer may say while making the
    // file is not held against the reader.
    c.make(file);

    // The NIfTI library's own lines, and warnings about a pose that is then refused, are not the user's to read:
    // the error says it all.
    Log::ScopedCapture capture;
    ::testing::internal::CaptureStderr();
    NiftiImageCodec::Result const read = NiftiImageCodec::read(file);
    // Ends the capture begun above and gives back stderr. It comes before the checks, so that
    // their own failure messages are not swallowed.
    std::string const printed = ::testing::internal::GetCapturedStderr();
    for (Log::Record const& record : capture.sink().records())
      EXPECT_THAT(record.message, Not(HasSubstr("place the image differently")));
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(read.content.image, nullptr);
    EXPECT_THAT(read.error, StartsWith(file.string() + ": "));
    EXPECT_THAT(read.error, HasSubstr(c.defect));
    EXPECT_THAT(printed, Not(HasSubstr("** ERROR"))) << printed;
  }

  INSTANTIATE_TEST_SUITE_P(Files, NiftiMalformed, ::testing::ValuesIn(malformedCases()),
                           [](auto const& info) { return std::string(info.param.name); });

  // A vox_offset of 0, which some writers leave unset, puts the pixels after the header's 4 extension flag bytes
  // (the flags were read as the first four bytes of pixels, and the last four bytes dropped); a file without the
  // flags, whose pixels end it (decompressed, for a .nii.gz), has them right after the header; with extensions, 0
  // says nothing and is refused. A file with zero flags cut 4 bytes short cannot be told from one without flags: it
  // is read so, with a warning, as is a file without flags whose first pixels are 0.
  TEST(NiftiImageCodec, AZeroVoxOffsetPutsThePixelsAfterTheExtensionFlags)
  {
    // How the file is altered after writing. The two members with defaults let most rows of the
    // table leave them out.
    struct ZeroCase
    {
      char const* name;
      NiftiVersion version;
      char const* file;
      bool dropFlags;         ///< the writer left out the 4 flag bytes
      char extensionFlag;     ///< the first flag byte
      bool cut = false;       ///< the last 4 bytes are lost
      bool zeroStart = false; ///< the first 4 pixels are 0
    };
    // The flag byte, the dropped flags, the cut and the zero start are combined so that every way
    // of resolving an offset of 0 occurs: flags present, flags absent, extensions announced, and
    // the two situations that look alike. Plain and compressed files are both there because a
    // compressed file's length is known only after inflating it.
    ZeroCase const cases[] = {
        {"NIfTI-1", NiftiVersion::Nifti1, "zero.nii", false, 0},
        {"NIfTI-2", NiftiVersion::Nifti2, "zero.nii", false, 0},
        {"NIfTI-1 compressed", NiftiVersion::Nifti1, "zero.nii.gz", false, 0},
        {"NIfTI-2 compressed", NiftiVersion::Nifti2, "zero.nii.gz", false, 0},
        {"NIfTI-1 without flag bytes", NiftiVersion::Nifti1, "zero.nii", true, 0},
        {"NIfTI-2 without flag bytes", NiftiVersion::Nifti2, "zero.nii", true, 0},
        {"NIfTI-1 with extensions", NiftiVersion::Nifti1, "zero.nii", false, 1},
        {"NIfTI-1 compressed without flag bytes", NiftiVersion::Nifti1, "zero.nii.gz", true, 0},
        {"NIfTI-2 compressed without flag bytes", NiftiVersion::Nifti2, "zero.nii.gz", true, 0},
        {"NIfTI-1 compressed without flag bytes, first pixels 0", NiftiVersion::Nifti1, "zero.nii.gz", true, 0, false,
         true},
        {"NIfTI-1 without flag bytes, first pixels 0", NiftiVersion::Nifti1, "zero.nii", true, 0, false, true},
        {"NIfTI-1 cut 4 bytes short", NiftiVersion::Nifti1, "zero.nii", false, 0, true},
        {"NIfTI-2 compressed cut 4 bytes short", NiftiVersion::Nifti2, "zero.nii.gz", false, 0, true},
    };
    for (ZeroCase const& c : cases)
    {
      SCOPED_TRACE(c.name);
      TemporaryDirectory dir;
      ImageFileContent content;
      content.image = randomImage(PixelType::UnsignedByte, 7, 5, 4, 1);
      auto* const pixels = static_cast<unsigned char*>(content.image->data());
      std::size_t const count = content.image->descriptor().numberOfPixels();
      // The reader tells pixels from flags by whether these 4 bytes are 0. With 200 they cannot be
      // flags; with 0 they look exactly like them, which is the doubtful case.
      std::fill(pixels, pixels + 4, c.zeroStart ? 0 : 200);
      ASSERT_TRUE(NiftiImageCodec::write(content, dir / "shipped.nii", nullptr, {.version = c.version}));
      std::string data = readFile(dir / "shipped.nii");
      // Length of the header without the flags, so data[header] is the first flag byte.
      std::size_t const header = c.version == NiftiVersion::Nifti2 ? 540 : 348;
      if (c.version == NiftiVersion::Nifti2)
        data.replace(offsetof(nifti_2_header, vox_offset), 8, bytesOf(std::int64_t{0}));
      else
        data.replace(kVoxOffset1, 4, bytesOf(0.0f));
      // Done before the flags may be erased: afterwards the same position would hold the first
      // pixel.
      data[header] = c.extensionFlag;
      // Moves the pixels up to the end of the header. For NIfTI-1 the length falls from 348 + 4 +
      // 140 = 492 to 488.
      if (c.dropFlags)
        data.erase(header, 4);
      // Gives the same 488 bytes as dropping the flags, which is why the two kinds of file cannot
      // be told apart by length.
      if (c.cut)
        data.resize(data.size() - 4);
      writeNiftiBytes(dir / c.file, data);

      Log::ScopedCapture capture;
      NiftiImageCodec::Result const read = NiftiImageCodec::read(dir / c.file);
      // With extensions the pixels start after a block of unknown length, so an offset of 0 does
      // not say where and the file is refused.
      if (c.extensionFlag != 0)
      {
        EXPECT_FALSE(read.ok());
        EXPECT_NE(read.error.find("vox_offset 0 with extensions after the header"), std::string::npos) << read.error;
        continue;
      }
      if (!read.ok())
      {
        ADD_FAILURE() << read.error;
        continue;
      }
      std::vector<std::string> warnings;
      for (Log::Record const& record : capture.sink().records())
        warnings.push_back(record.message);
      // The warning belongs to files with zeros after the header and a length that leaves no room
      // for flags. It states the figures it rests on: 140 bytes of data after a header of 348 or
      // 540.
      if (c.cut || c.zeroStart)
        EXPECT_THAT(warnings,
                    ElementsAre(HasSubstr(fmt::format(
                        "vox_offset is 0 and the data end {} bytes after the {}-byte header, so the pixels are taken "
                        "to follow the header directly, without the 4 extension flag bytes; if the 4 zero bytes there "
                        "are those flags, the file is cut 4 bytes short and every voxel is read shifted",
                        count, header))));
      else
        EXPECT_THAT(warnings, IsEmpty());
      if (!c.cut)
      {
        EXPECT_TRUE(samePixels(*content.image, *read.content.image));
        continue;
      }
      // The flags are read as the first 4 pixels, and every voxel 4 bytes early.
      auto const* const read8 = static_cast<unsigned char const*>(read.content.image->data());
      // What the shifted reading must give: the 4 zero flags, then the first 136 of the 140
      // pixels. The last 4 are lost.
      std::vector<unsigned char> expected(4, 0);
      expected.insert(expected.end(), pixels, pixels + count - 4);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), read8));
    }
  }

  // A voxel step whose square overflows a double still has its length: the spacing was infinite and the pose NaN.
  TEST(NiftiImageCodec, AVoxelStepTooLargeToSquareKeepsItsLength)
  {
    TemporaryDirectory dir;
    std::filesystem::path const file = dir / "long-step2.nii";
    // Replaces one row of the sform. The other two stay as written, so the voxel volume remains
    // finite and the pose is accepted, unlike the file with three such rows above. Squaring 1e300
    // gives 1e600, beyond a double, so the length of the step has to be found without doing that.
    writePatched(file, offsetof(nifti_2_header, srow_x), bytesOf(std::array<double, 4>{1e300, 0, 0, 0}),
                 NiftiVersion::Nifti2);
    NiftiImageCodec::Result const read = NiftiImageCodec::read(file);
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.content.image->spacing()[0], 1e300);
    // A spacing of infinity would turn the direction of this axis into 0 or NaN when divided out;
    // checking the matrix shows that this did not happen.
    EXPECT_TRUE(read.content.matrix.allFinite()) << read.content.matrix;
  }

  // Covers a wrong extension, a missing folder and a pose that cannot be inverted. The error
  // string is shared, so each call has to set its own message, and the last check makes sure that
  // no partial or temporary file stays.
  TEST(NiftiImageCodec, FailedWritesSayWhyAndLeaveNothingBehind)
  {
    TemporaryDirectory dir;
    ImageFileContent const content = rotatedContent(PixelType::Float, 1, 1);
    std::string error;
    EXPECT_FALSE(NiftiImageCodec::write(content, dir / "image.hdr", &error));
    EXPECT_THAT(error, HasSubstr("expected .nii or .nii.gz"));
    EXPECT_FALSE(NiftiImageCodec::write(content, dir / "no" / "folder.nii", &error));
    EXPECT_THAT(error, HasSubstr("the folder does not exist"));
    ImageFileContent singular = rotatedContent(PixelType::Float, 1, 1);
    // Clears the third row, after which the matrix maps the world onto a plane and has no inverse,
    // so no index-to-world map can be written.
    singular.matrix.row(2).setZero();
    singular.matrix(2, 3) = 0;
    EXPECT_FALSE(NiftiImageCodec::write(singular, dir / "flat.nii", &error));
    EXPECT_THAT(error, HasSubstr("pose matrix"));
    EXPECT_TRUE(dir.fileNames().empty());
  }

  // The pose that is used shows in where voxel 0 lands; whether the user is told shows in the log.
  // A warning is due where the header contradicts itself, where the ignored qform is unusable, and
  // where there is no pose at all. Two poses that agree, or a single one, are read in silence.
  TEST(NiftiImageCodec, SaysWhichPoseItTakesWhereTheHeaderStatesTwoOrNone)
  {
    // Returns a setup that states both poses with the same axes and voxel sizes; the qform's
    // origin is fixed at (1, 2, 3) and the sform's is the argument. The origin is captured by
    // value because the setup runs long after the argument is gone.
    auto const bothAt = [](Eigen::Vector3d const& sformOrigin)
    {
      return [sformOrigin](nifti_image& image)
      {
        setPixdim(image, 2, 3, 4);
        image.qform_code = NIFTI_XFORM_SCANNER_ANAT;
        image.qfac = 1;
        image.qoffset_x = 1;
        image.qoffset_y = 2;
        image.qoffset_z = 3;
        Eigen::Matrix4d ras = Eigen::Vector4d(2, 3, 4, 1).asDiagonal();
        ras.block<3, 1>(0, 3) = sformOrigin;
        setSform(image, ras);
      };
    };
    struct Case
    {
      char const* name;
      std::function<void(nifti_image&)> setUp;
      // Several texts in one case are parts of a single message, not several warnings.
      std::vector<char const*> said; ///< what the one warning says; nothing for no warning
      Eigen::Vector3d voxel0;        ///< where the pose taken puts voxel (0, 0, 0), LPS
    };
    // The origins {1, 2, 3} and {1, 2, 5} differ by 2 mm along z alone, which moves all voxels by
    // the same 2 mm that the warning reports. In LPS the sform's origin is then (-1, -2, 5).
    Case const cases[] = {
        {"sform and qform agree", bothAt({1, 2, 3}), {}, {-1, -2, 3}},
        {"sform and qform a voxel apart",
         bothAt({1, 2, 5}),
         {"the sform and the qform place the image differently (by up to 2 mm); the sform is taken"},
         {-1, -2, 5}},
        // The library reads a field that is not finite as 0, and the two poses would seem to disagree by that.
        {"an sform beside a qform whose offset is not finite",
         [&bothAt](nifti_image& image)
         {
           // Runs the complete setup first and then spoils one field; in the other order the setup
           // would overwrite the NaN.
           bothAt({1, 2, 3})(image);
           image.qoffset_x = NAN;
         },
         {"the qform is not finite (qoffset_x = nan); the sform is taken, the qform ignored"},
         {-1, -2, 3}},
        {"an sform beside a qform whose rotation is not finite",
         [&bothAt](nifti_image& image)
         {
           bothAt({1, 2, 3})(image);
           image.quatern_b = -INFINITY;
         },
         {"the qform is not finite (quatern_b = -inf); the sform is taken, the qform ignored"},
         {-1, -2, 3}},
        {"a qform alone",
         [](nifti_image& image)
         {
           setPixdim(image, 2, 3, 4);
           image.qform_code = NIFTI_XFORM_SCANNER_ANAT;
           image.qfac = 1;
         },
         {},
         {0, 0, 0}},
        {"neither",
         [](nifti_image& image) { setPixdim(image, 2, 3, 4); },
         {"the file states no orientation", "so it is placed by its voxel sizes alone",
          "its voxel axes are read along the NIfTI world axes, i to the right, j to the front, k up (RAS)"},
         {0, 0, 0}},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      TemporaryDirectory dir;
      NiftiPtr const image = libraryImage({3, 2, 2}, DT_UINT8);
      image->xyz_units = NIFTI_UNITS_MM;
      c.setUp(*image);
      writeWithLibrary(*image, dir / "posed.nii");
      // Starts after the file is written, so the records counted below come from the reader.
      Log::ScopedCapture capture;
      NiftiImageCodec::Result const read = NiftiImageCodec::read(dir / "posed.nii");
      ASSERT_TRUE(read.ok()) << read.error;
      std::vector<Log::Record> const records = capture.sink().records();
      // The exact count catches a warning given twice as well as one too many. It is an ASSERT
      // because the loop takes the first record.
      ASSERT_EQ(records.size(), c.said.empty() ? 0u : 1u);
      for (char const* text : c.said)
      {
        EXPECT_EQ(records.front().level, Log::Warning);
        EXPECT_THAT(records.front().message, HasSubstr((dir / "posed.nii").string() + ": "));
        EXPECT_THAT(records.front().message, HasSubstr(text));
      }
      Eigen::Vector3d const voxel0 = read.content.descriptorWorld().pixelToWorld({0, 0, 0});
      EXPECT_LT((voxel0 - c.voxel0).norm(), 1e-4) << voxel0.transpose();
      // Depends on the text of the name: the entry without a pose must stay called "neither".
      EXPECT_EQ(read.content.orientationStated, std::string(c.name) != "neither");
    }
  }

  // One slice may be stored with two dimensions or with a third of size 1. Both are read as the
  // same kind of image, and writing either back must give a header that counts 2 dimensions, so a
  // flat image does not turn into a volume on the way.
  TEST(NiftiImageCodec, ASingleSliceIsWrittenBackAsATwoDimensionalImage)
  {
    TemporaryDirectory dir;
    for (std::initializer_list<std::int64_t> const dimensions :
         {std::initializer_list<std::int64_t>{3, 2}, std::initializer_list<std::int64_t>{3, 2, 1}})
    {
      SCOPED_TRACE(dimensions.size() == 2 ? "x, y" : "x, y, 1");
      NiftiPtr const image = libraryImage(dimensions, DT_INT16);
      // The file states neither sform nor qform, so the voxel sizes are what places it.
      setPixdim(*image, 1, 1, 1);
      writeWithLibrary(*image, dir / "slice.nii");
      // Takes up the reader's warning about the missing orientation, which is expected here and
      // not the subject of the test.
      Log::ScopedCapture quiet;
      NiftiImageCodec::Result const read = NiftiImageCodec::read(dir / "slice.nii");
      ASSERT_TRUE(read.ok()) << read.error;
      std::string error;
      ASSERT_TRUE(NiftiImageCodec::write(read.content, dir / "back.nii", &error)) << error;
      NiftiPtr const back = readWithLibrary(dir / "back.nii");
      ASSERT_NE(back, nullptr);
      // dim[0] is the number of dimensions, so this is the actual check; the sizes that follow
      // confirm that columns and rows kept their order.
      EXPECT_EQ(back->dim[0], 2);
      EXPECT_EQ((std::vector<std::int64_t>{back->dim[1], back->dim[2]}), (std::vector<std::int64_t>{3, 2}));
    }
  }
} // namespace NiftiImageCodecTestFile
