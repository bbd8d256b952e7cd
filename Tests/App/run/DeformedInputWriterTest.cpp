// SPDX-License-Identifier: Apache-2.0
#include "App/output/OutputFileNames.h"
#include "App/run/DeformedInputWriter.h"

#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/data/SharedImageSet.h"
#include "TarvonixLib/deformations/FreeFormDeformation.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/io/ImageFiles.h"

#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace Tarvonix;
using App::DeformedInputWriter;

namespace
{
  /// The moving image's value at a world point: a ramp along x, so a shift along x shows as an offset.
  double ramp(Eigen::Vector3d const& world)
  {
    // A shift of 1.5 mm along x adds 3 to the value. The smaller weight on y makes swapped axes
    // show too, while z has no influence.
    return 100.0 + 2.0 * world.x() + 0.5 * world.y();
  }

  /// 12 × 10 × 8 voxels of 2 mm, centred on the world origin, holding the ramp.
  std::unique_ptr<SharedImageSet> rampSet(std::string const& name)
  {
    auto image = TypedImage<float>::create(12, 10, 8);
    image->setSpacing(Eigen::Vector3d::Constant(2.0), true);
    // The set keeps its identity pose, so pixel-to-image is also pixel-to-world here.
    Eigen::Matrix4d const pixelToWorld = image->descriptor().pixelToImageMatrix();
    // The pointer advances once per voxel with x innermost, so the loops must keep the order z, y,
    // x.
    float* values = image->pointer();
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x)
          *values++ = static_cast<float>(ramp((pixelToWorld * Eigen::Vector4d(x, y, z, 1)).head<3>()));
    auto set = std::make_unique<SharedImageSet>(std::move(image));
    set->setName(name);
    return set;
  }

  /// A smaller grid of other spacing, shifted: 5 × 4 × 3 voxels of 3 mm around (1, -2, 0.5) mm.
  std::unique_ptr<SharedImageSet> fixedGrid()
  {
    // Once shifted below, the voxel centres span -5 to 7 mm in x, -6.5 to 2.5 in y and -2.5 to 3.5
    // in z. Even with 1.5 mm added along x they stay within the ramp image's centres (±11, ±9, ±7
    // mm), so no sample falls outside it.
    auto image = TypedImage<float>::create(5, 4, 3);
    image->setSpacing(Eigen::Vector3d::Constant(3.0), true);
    auto set = std::make_unique<SharedImageSet>(std::move(image));
    Eigen::Matrix4d worldToImage = Eigen::Matrix4d::Identity();
    // The matrix maps world to image, so the centre enters negated: the world point (1, -2, 0.5)
    // maps to the image origin.
    worldToImage.topRightCorner<3, 1>() = -Eigen::Vector3d(1.0, -2.0, 0.5);
    set->get(-1)->setMatrix(worldToImage);
    set->setName("fixed");
    return set;
  }

  /// A dense field of 1.5 mm along x everywhere.
  std::shared_ptr<GlDenseDeformation> shiftAlongX(SharedImage const& grid)
  {
    std::shared_ptr<GlDenseDeformation> field = GlDenseDeformation::onGridOf(grid);
    // The field stores three floats per voxel, x first, so index 3 * voxel is the x displacement.
    // The y and z components stay as created, and the expected values below count on their being
    // zero.
    auto* values = static_cast<float*>(field->displacementField().mem()->data());
    for (std::size_t voxel = 0; voxel < field->displacementField().descriptor().numberOfPixels(); ++voxel)
      values[3 * voxel] = 1.5f;
    // The writes went through a raw pointer, which the field cannot notice, so the image and the
    // deformation are both told of the change.
    field->displacementField().setDirtyMem();
    field->setChanged();
    return field;
  }

  // One output name and the files expected beside it. The list is compared in order, so it also
  // fixes the sequence in which the writer reports its files.
  struct WriterCase
  {
    char const* name;
    char const* outputName;
    // Without a fixed image there is no grid to resample on: no deformed image is expected, but a
    // warning is.
    bool withFixed;
    bool dense;
    std::vector<char const*> files;
  };
} // namespace

TEST(DeformedInputWriter, WritesTheResampledImageTheDeformationAndTheFieldWhereTheFormatNeedsThem)
{
  // The cases differ in what must accompany the output: a dense field adds a displacement image
  // for NIfTI, an output that is itself a .tvf gets no separate deformation file, and an .mhd
  // header brings its .raw data file.
  WriterCase const cases[] = {
      {"NIfTI with a dense field",
       "moving.nii.gz",
       true,
       true,
       {"moving_deformed.nii.gz", "moving.tvf", "moving_displacement.nii.gz"}},
      {"the host's file with a free-form grid", "moving.tvf", true, false, {"moving_deformed.tvf"}},
      {"MetaImage without an unchanged input", "moving.mha", false, false, {"moving.tvf"}},
      {"MetaImage with a data file",
       "moving.mhd",
       true,
       false,
       {"moving_deformed.mhd", "moving_deformed.raw", "moving.tvf"}},
  };
  for (WriterCase const& c : cases)
  {
    SCOPED_TRACE(c.name);
    Filesystem::TemporaryDirectory const folder("tarvonix-deformed");
    ASSERT_TRUE(folder.isValid());
    std::unique_ptr<SharedImageSet> const moving = rampSet("moving");
    if (c.dense)
      moving->setDeformation(shiftAlongX(*moving->get(-1)));
    else
      moving->setDeformation(std::make_shared<FreeFormDeformation>(*moving->get(-1)));
    std::unique_ptr<SharedImageSet> const fixed = fixedGrid();

    App::OutputFileNames names;
    // The output name is taken before the writer picks its own names. Nothing here writes that
    // file itself, so the expected lists do not contain it.
    names.claim(c.outputName);
    DeformedInputWriter writer(folder.directory().string(), names, c.withFixed ? fixed.get() : nullptr);
    DeformedInputWriter::Result const result = writer.write(*moving, c.outputName);
    EXPECT_EQ(result.error, "");
    std::vector<std::string> written;
    for (std::filesystem::path const& file : result.written.files)
    {
      written.push_back(file.filename().string());
      EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
    EXPECT_EQ(written, std::vector<std::string>(c.files.begin(), c.files.end()));
    // A data file belongs with its header.
    std::map<std::string, std::string> partOf;
    // For example, moving_deformed.raw must be listed as part of moving_deformed.mhd. For the
    // formats without a .raw file the map must be empty.
    for (std::string const& name : written)
      if (name.ends_with(".raw"))
        partOf[name] = name.substr(0, name.size() - 4) + ".mhd";
    EXPECT_EQ(result.written.partOf, partOf);
    // A warning must appear exactly when the fixed image is missing, so a complete result stays
    // silent.
    EXPECT_EQ(result.warnings.empty(), c.withFixed);
  }
}

TEST(DeformedInputWriter, TheDeformedImageShowsTheInputThroughItsDeformationOnTheFixedGrid)
{
  Filesystem::TemporaryDirectory const folder("tarvonix-deformed");
  ASSERT_TRUE(folder.isValid());
  std::unique_ptr<SharedImageSet> const moving = rampSet("moving");
  moving->setDeformation(shiftAlongX(*moving->get(-1)));
  std::unique_ptr<SharedImageSet> const fixed = fixedGrid();
  App::OutputFileNames names;
  DeformedInputWriter writer(folder.directory().string(), names, fixed.get());
  ASSERT_EQ(writer.write(*moving, "moving.nii").error, "");

  ImageFiles::ReadResult const deformed = ImageFiles::read(folder.directory().string() + "/moving_deformed.nii");
  ASSERT_TRUE(deformed.data) << deformed.error;
  SharedImage const& image = *deformed.data->get(-1);
  SharedImage const& grid = *fixed->get(-1);
  // Only size and spacing are compared here; the pose follows separately, with a tolerance.
  EXPECT_TRUE(
      image.descriptor().isApprox(grid.descriptor(), ImageDescriptor::CompareSize | ImageDescriptor::CompareSpacing));
  EXPECT_TRUE(image.matrix().isApprox(grid.matrix(), 1e-6)) << image.matrix();
  // The deformation is already in the voxels, so a deformation attached to this image would apply
  // it a second time.
  EXPECT_EQ(image.deformation(), nullptr);
  auto const* values = static_cast<float const*>(image.mem()->data());
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x)
      {
        // The first voxel lies at (-5, -6.5, -2.5) mm. Read at x = -3.5 the ramp gives 100 - 7 -
        // 3.25 = 89.75, whereas an ignored deformation would give 86.75 and one of the wrong sign
        // 83.75.
        Eigen::Vector3d const world = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
        // The deformed image shows at p what the input shows at p + d(p); linear interpolation is exact on a ramp.
        EXPECT_NEAR(*values++, ramp(world + Eigen::Vector3d(1.5, 0.0, 0.0)), 1e-3) << x << " " << y << " " << z;
      }
}

TEST(DeformedInputWriter, OutsideTheInputTheDeformedImageHoldsZeroInTheInputsOwnUnitsWhateverItsStorage)
{
  struct Case
  {
    char const* name;
    PixelType type;
    // Solved for a value of 0, the stored number is shift * scale: 1024 * 2 = 2048 in the second
    // case. In file terms the slope is 1 / scale and the intercept is -shift.
    double shift, scale;  ///< value = stored / scale - shift
    PixelType writtenType; ///< the type of the deformed file
  };
  // The input's type is kept where shift * scale is a number that type can hold. It is -100 for
  // the uint8 case and -1/3 for slope 3 with intercept 1, so those two must come out as float.
  Case const cases[] = {
      {"float", PixelType::Float, 0, 1, PixelType::Float},
      {"int16 with slope 0.5 and intercept -1024, which stores 2048 there", PixelType::Short, 1024, 2,
       PixelType::Short},
      {"uint16 with intercept -1024", PixelType::UnsignedShort, 1024, 1, PixelType::UnsignedShort},
      {"uint8 with intercept 100, which cannot store -100: float values", PixelType::UnsignedByte, -100, 1,
       PixelType::Float},
      // Stored 0 reads as 1 and stored -1 as -2: no int16 reads as 0.
      {"int16 with slope 3 and intercept 1, under which nothing reads as 0: float values", PixelType::Short, -1,
       1.0 / 3.0, PixelType::Float},
      {"int16 with slope 3 and intercept -3, which stores 1 there", PixelType::Short, 3, 1.0 / 3.0, PixelType::Short},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    Filesystem::TemporaryDirectory const folder("tarvonix-deformed");
    ASSERT_TRUE(folder.isValid());
    // 4³ voxels of 2 mm, each storing 50, inside a fixed grid of 10³ voxels of 2 mm: the grid's corners lie outside.
    auto pixels = MemImage::create(ImageDescriptor(c.type, 4, 4, 4));
    for (int z = 0; z < 4; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
          pixels->setValueDouble(50, x, y, z);
    pixels->setSpacing(Eigen::Vector3d::Constant(2.0), true);
    // Set after the voxels are filled, so 50 stays the stored number and only its meaning changes.
    pixels->setShiftAndScale(c.shift, c.scale);
    // The value that 50 stands for differs by case: 50 / 2 - 1024 = -999 for the second, 50 + 100
    // = 150 for the uint8 one.
    double const inside = pixels->descriptor().storedToOriginal(50);
    auto moving = std::make_unique<SharedImageSet>(std::move(pixels));
    // The free-form grid is left as constructed, and the check at the centre relies on it moving
    // nothing.
    moving->setDeformation(std::make_shared<FreeFormDeformation>(*moving->get(-1)));
    auto grid = TypedImage<float>::create(10, 10, 10);
    grid->setSpacing(Eigen::Vector3d::Constant(2.0), true);
    SharedImageSet const fixed(std::move(grid));

    App::OutputFileNames names;
    DeformedInputWriter writer(folder.directory().string(), names, &fixed);
    ASSERT_EQ(writer.write(*moving, "moving.nii").error, "");
    ImageFiles::ReadResult const deformed = ImageFiles::read(folder.directory().string() + "/moving_deformed.nii");
    ASSERT_TRUE(deformed.data) << deformed.error;
    MemImage const& image = *deformed.data->get(-1)->mem();
    ImageDescriptor const& d = image.descriptor();
    EXPECT_EQ(d.pixelType, c.writtenType);
    // The comparison is exact: background that is merely near 0 after conversion to the input's
    // units fails.
    EXPECT_EQ(d.storedToOriginal(image.valueDouble(0)), 0.0) << "a corner outside the input";
    // Voxel (5, 5, 5) lies 1 mm from the origin on each axis, within the input's centres at ±3 mm.
    // The tolerance is relative and takes the absolute value because some expected values are
    // negative, such as -999.
    EXPECT_NEAR(d.storedToOriginal(image.valueDouble(5, 5, 5)), inside, 1e-4 * std::abs(inside))
        << "the centre inside it";
  }
}
