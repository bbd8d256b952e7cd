// SPDX-License-Identifier: Apache-2.0
#include "../DeformationTestSupport.h"

#include "TarvonixLib/image/GeometryFingerprint.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

// Checks the text form of an image's geometry and the comparison built on it. A fingerprint is
// taken from a world descriptor, written as text, parsed back and turned into a descriptor again,
// and the geometry has to survive that whole path. Matching tolerates tiny differences in
// placement but not another size, spacing or orientation. Parsing is strict about fields, their
// order and their values, and lenient only about blanks around the separators.
TEST(GeometryFingerprint, TheTextReadsBackToTheSameGeometry)
{
  std::shared_ptr<SharedImage> const image = deformedImage(5);
  GeometryFingerprint const fingerprint(image->descriptorWorld());
  EXPECT_EQ(fingerprint.size(), Eigen::Vector3i(12, 10, 5));
  EXPECT_EQ(fingerprint.spacing(), Eigen::Vector3d(1.5, 2.0, 2.5));
  EXPECT_EQ(fingerprint.imageToWorld(), image->matrixToWorld());
  EXPECT_EQ(fingerprint.extent(), image->descriptor().extent());

  std::optional<GeometryFingerprint> const read = GeometryFingerprint::parse(fingerprint.text());
  // Parsing yields an empty optional on failure, so this has to stop the test before read is
  // dereferenced.
  ASSERT_TRUE(read) << fingerprint.text();
  // Compared without tolerance: the text must carry enough digits for every double of the matrix
  // to come back unchanged.
  EXPECT_EQ(read->imageToWorld(), fingerprint.imageToWorld()) << "to the bit";
  EXPECT_TRUE(read->matches(fingerprint));
  EXPECT_EQ(read->text(), fingerprint.text());

  ImageDescriptorWorld const rebuilt = read->descriptorWorld();
  EXPECT_EQ(rebuilt.descriptor.size(), image->descriptor().size());
  // The rebuilt matrix goes through further arithmetic, so here rounding is allowed for, up to
  // 1e-12 in the largest element.
  EXPECT_LT((rebuilt.textureToWorldMatrix() - image->textureToWorldMatrix()).cwiseAbs().maxCoeff(), 1e-12);

  GeometryFingerprint const simple(
      ImageDescriptorWorld{ImageDescriptor(PixelType::Float, 4, 3, 2), Eigen::Matrix4d::Identity()});
  // The identity pose puts the image centre, not the first voxel, at the world origin, hence a
  // centre of 0 0 0 for a 4 x 3 x 2 grid.
  EXPECT_EQ(simple.text(), "size 4 3 2; spacing 1 1 1; centre 0 0 0; axes 1 0 0 0 1 0 0 0 1");
  EXPECT_EQ(simple.describe(), "4 x 3 x 2 voxels of 1 x 1 x 1 mm around (0, 0, 0) mm");
}

TEST(GeometryFingerprint, AnotherSizeSpacingOrPlacementDoesNotMatch)
{
  ImageDescriptorWorld const base = deformedImage(5)->descriptorWorld();
  GeometryFingerprint const reference(base);
  struct Case
  {
    char const* name;
    // Edits a copy of the base geometry in place, changing a single property so that a mismatch
    // can be traced to it.
    std::function<void(ImageDescriptorWorld&)> change;
    bool matches;
  };
  // The two x and z shifts bracket the tolerance: 1e-8 mm still counts as the same placement, 1 mm
  // does not.
  Case const cases[] = {
      {"the same", [](ImageDescriptorWorld&) {}, true},
      {"moved by 1e-8 mm", [](ImageDescriptorWorld& g) { g.matrix(0, 3) += 1e-8; }, true},
      {"one slice more", [](ImageDescriptorWorld& g) { g.descriptor.slices += 1; }, false},
      {"other spacing", [](ImageDescriptorWorld& g) { g.descriptor.spacing.y() = 2.1; }, false},
      {"moved by 1 mm", [](ImageDescriptorWorld& g) { g.matrix(2, 3) += 1.0; }, false},
      {"turned",
       [](ImageDescriptorWorld& g) {
         // The matrix maps world to image coordinates, so a rotation multiplied from the left
         // turns the grid about its own centre. The centre stays put and only the axes differ, by
         // one degree.
         g.matrix = Pose::eulerToMat({0, 0, 0}, {0, 0, 1}) * g.matrix;
       },
       false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the changes from adding up.
    ImageDescriptorWorld changed = base;
    c.change(changed);
    EXPECT_EQ(GeometryFingerprint(changed).matches(reference), c.matches);
  }
}

TEST(GeometryFingerprint, TextsThatAreNoFingerprintAreRefused)
{
  // Apart from the empty text, each string departs from a valid one in one way: missing fields,
  // eight axis numbers instead of nine, a surplus field, swapped fields, a zero size, a negative
  // spacing, a centre that is not a number, a fractional size, or a misspelt keyword.
  for (char const* text : {"", "size 4 3 2", "size 4 3 2; spacing 1 1 1; centre 0 0 0",
                           "size 4 3 2; spacing 1 1 1; centre 0 0 0; axes 1 0 0 0 1 0 0 0",
                           "size 4 3 2; spacing 1 1 1; centre 0 0 0; axes 1 0 0 0 1 0 0 0 1; more 1",
                           "spacing 1 1 1; size 4 3 2; centre 0 0 0; axes 1 0 0 0 1 0 0 0 1",
                           "size 0 3 2; spacing 1 1 1; centre 0 0 0; axes 1 0 0 0 1 0 0 0 1",
                           "size 4 3 2; spacing 1 -1 1; centre 0 0 0; axes 1 0 0 0 1 0 0 0 1",
                           "size 4 3 2; spacing 1 1 1; centre nan 0 0; axes 1 0 0 0 1 0 0 0 1",
                           "size 4 3 2.5; spacing 1 1 1; centre 0 0 0; axes 1 0 0 0 1 0 0 0 1",
                           "sizes 4 3 2; spacing 1 1 1; centre 0 0 0; axes 1 0 0 0 1 0 0 0 1"})
  {
    SCOPED_TRACE(text);
    EXPECT_FALSE(GeometryFingerprint::parse(text));
  }
  // Blanks at either end and before a semicolon are accepted, and the blank after a semicolon may
  // be missing.
  EXPECT_TRUE(GeometryFingerprint::parse(" size 4 3 2 ;spacing 1 1 1; centre 0 0 0; axes 1 0 0 0 1 0 0 0 1 "));
}
