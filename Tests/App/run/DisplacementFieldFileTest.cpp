// SPDX-License-Identifier: Apache-2.0
#include "App/run/DisplacementFieldFile.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/data/SharedImage.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/io/NiftiImageCodec.h"

#include "TarvonixCore/Filesystem.h"

#include <gtest/gtest.h>

using namespace Tarvonix;

namespace
{
  // One round trip through the writer. `type` is how the field is stored in memory; the file is
  // expected to hold floats whatever it is.
  struct FieldCase
  {
    char const* name;
    Eigen::Vector3i size;
    int channels;
    PixelType type;
  };

  /// Element e of the field holds a value of its own, whole millimetres so that every type used holds it exactly.
  double elementValue(std::size_t e)
  {
    // The remainder runs from 0 to 22, so the values run from -11 to 11 and repeat after 23
    // elements: e = 0 gives -11, e = 25 gives 2 - 11 = -9.
    return static_cast<double>(e % 23) - 11.0;
  }

  template <class T>
  void fill(MemImage& image)
  {
    // T has to be the type behind the image's pixel type, since the cast does not check it.
    auto* values = static_cast<T*>(image.data());
    for (std::size_t e = 0; e < image.descriptor().numberOfElements(); ++e)
      values[e] = static_cast<T>(elementValue(e));
  }
} // namespace

TEST(DisplacementFieldFile, WritesTheFieldAsFloatVectorsOnItsGridAndPose)
{
  Filesystem::TemporaryDirectory const folder("tarvonix-displacement");
  ASSERT_TRUE(folder.isValid());
  FieldCase const cases[] = {
      {"a volume of float vectors", {5, 4, 3}, 3, PixelType::Float},
      {"a 2-D field of two components", {6, 5, 1}, 2, PixelType::Float},
      {"a field of 16-bit integers", {3, 4, 2}, 3, PixelType::Short},
  };
  for (FieldCase const& c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageDescriptor descriptor(c.type, c.size.x(), c.size.y(), c.size.z(), c.channels);
    descriptor.setSpacing(Eigen::Vector3d(1.5, 2.0, 2.5), true);
    Eigen::Matrix4d const worldToField =
        Pose::eulerToMat(Eigen::Vector3d(4.0, -7.0, 2.5), Eigen::Vector3d(10.0, -20.0, 5.0));
    GlDenseDeformation deformation(descriptor, worldToField);
    // A reference, not a copy: filling it changes the field that the deformation hands to the
    // writer.
    MemImage& stored = *deformation.displacementField().mem();
    if (c.type == PixelType::Short)
      fill<short>(stored);
    else
      fill<float>(stored);
    // The values went in through a raw pointer, so the image and then the deformation have to be
    // told that they changed.
    deformation.displacementField().setDirtyMem();
    deformation.setChanged();

    // The cases share one file name, so each reads its file back before the next one writes.
    std::filesystem::path const file = folder.directory().string() + "/field.nii.gz";
    ASSERT_EQ(App::DisplacementFieldFile::write(deformation, file), "");
    ImageFileReadResult const read = NiftiImageCodec::read(file);
    ASSERT_TRUE(read.ok()) << read.error;
    ImageDescriptor const& d = read.content.image->descriptor();
    EXPECT_EQ(d.pixelType, PixelType::Float);
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.size(), c.size);
    EXPECT_TRUE(d.spacing.isApprox(descriptor.spacing, 1e-6)) << d.spacing.transpose();
    // NIfTI-1 keeps the pose in single precision.
    EXPECT_TRUE(read.content.matrix.isApprox(worldToField, 1e-5)) << read.content.matrix;
    auto const* values = static_cast<float const*>(read.content.image->data());
    // Exact comparison works because whole numbers from -11 to 11 fit a float without rounding.
    for (std::size_t e = 0; e < d.numberOfElements(); ++e)
      ASSERT_EQ(values[e], static_cast<float>(elementValue(e))) << "element " << e;
  }
}
