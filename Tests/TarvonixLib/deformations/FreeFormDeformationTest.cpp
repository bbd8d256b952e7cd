// SPDX-License-Identifier: Apache-2.0
#include "../DeformationTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  // Takes a position in grid coordinates, where control point (i, j, k) lies at exactly (i, j, k)
  // and fractions lie between points, and gives its place in world millimetres.
  Eigen::Vector3d toWorld(FreeFormDeformation const& ffd, Eigen::Vector3d const& grid)
  {
    Eigen::Vector4d const h = ffd.gridToWorld() * grid.homogeneous();
    return h.head<3>() / h[3];
  }
} // namespace

// Per axis, s subdivisions need s + 3 control points: s + 1 on the box and one beyond it at either
// end. With 4, 3 and 2 this gives 7 x 6 x 5; a single slice gets one layer in z instead.
TEST(FreeFormDeformation, TheGridReachesOneIntervalBeyondTheImageBox)
{
  for (int slices : {1, 5})
  {
    SCOPED_TRACE(slices);
    std::shared_ptr<SharedImage> const image = deformedImage(slices);
    FreeFormDeformation ffd;
    EXPECT_EQ(ffd.numberOfControlPoints(), 0) << "no grid before one is fitted";
    // Without a grid a point is left where it is.
    EXPECT_EQ(ffd.displacement(Eigen::Vector3d(1, 2, 3)), Eigen::Vector3d::Zero());
    ffd.setSubdivisions({4, 3, 2});
    ffd.fitGridToContent(*image);

    Eigen::Vector3i const expectedSize = slices == 1 ? Eigen::Vector3i(7, 6, 1) : Eigen::Vector3i(7, 6, 5);
    EXPECT_EQ(ffd.gridSize(), expectedSize);
    EXPECT_EQ(ffd.numberOfControlPoints(), expectedSize.prod());
    // Three values per control point even for a planar grid: 7 * 6 * 1 points have 126 parameters.
    EXPECT_EQ(ffd.numberOfParameters(), 3 * expectedSize.prod());
    EXPECT_EQ(ffd.dimension(), slices == 1 ? 2 : 3);

    // Control point 1 sits on the box's lower corner and point s + 1 on its upper corner.
    Eigen::Vector3d const half = 0.5 * image->descriptor().extent();
    // The image's origin is the centre of its box, so the corners lie half an extent to either
    // side.
    Eigen::Vector3d lower = -half, upper = half;
    Eigen::Vector3d first(1, 1, 1), last(5, 4, 3);
    // A planar grid has its only layer at index 0, which lies in the middle plane of the slice.
    if (slices == 1)
    {
      lower.z() = upper.z() = 0.0;
      first.z() = last.z() = 0.0;
    }
    Eigen::Matrix4d const imageToWorld = image->matrixToWorld();
    EXPECT_LT((toWorld(ffd, first) - (imageToWorld * lower.homogeneous()).head<3>()).norm(), 1e-9);
    EXPECT_LT((toWorld(ffd, last) - (imageToWorld * upper.homogeneous()).head<3>()).norm(), 1e-9);
    EXPECT_EQ(ffd.controlPoints().size(), static_cast<std::size_t>(expectedSize.prod()));
  }
}

// Moves a single control point, so the displacement anywhere is its vector times the product of
// three one-dimensional weights.
TEST(FreeFormDeformation, OneControlPointDisplacesByItsBSplineWeights)
{
  std::shared_ptr<SharedImage> const image = deformedImage(5);
  FreeFormDeformation ffd(*image);
  // Six points per axis mean three subdivisions by default.
  ASSERT_EQ(ffd.gridSize(), Eigen::Vector3i(6, 6, 6));
  std::vector<double> const zero(static_cast<std::size_t>(ffd.numberOfParameters()), 0.0);
  ffd.setParameters(zero);
  EXPECT_TRUE(ffd.isIdentity());
  // Compared exactly: zero parameters must give zero, not just something small.
  for (Eigen::Vector3d const& p : samplePoints(*image, 20, 3u))
    EXPECT_EQ(ffd.displacement(p), Eigen::Vector3d::Zero());

  Eigen::Vector3d const phi(1.0, -2.0, 0.5);
  ASSERT_TRUE(ffd.setControlPointDisplacement({2, 3, 1}, phi));
  EXPECT_FALSE(ffd.isIdentity());

  // Weights worked out by hand: B1(t) = (3t³ − 6t² + 4)/6, B2(t) = (−3t³ + 3t² + 3t + 1)/6.
  struct Case
  {
    Eigen::Vector3d grid;
    double weight;
  };
  // The first case along x, by hand: t = 1/4 gives (3/64 - 6/16 + 4) / 6 = 235/384. Along y the
  // cell starts at 2, its first neighbour is point 1, so point 3 is neighbour 2 and takes B2(1/2)
  // = 23/48.
  Case const cases[] = {
      // cell (2, 2, 1), t = (1/4, 1/2, 3/4): the point is neighbour 1, 2, 1 of the cell's first.
      {{2.25, 2.5, 1.75}, 235.0 / 384.0 * 23.0 / 48.0 * 121.0 / 384.0},
      // on the control point itself: B1(0)³.
      {{2.0, 3.0, 1.0}, 8.0 / 27.0},
      // two intervals away along x: beyond the point's support.
      {{4.0, 3.0, 1.0}, 0.0},
  };
  for (Case const& c : cases)
  {
    Eigen::Vector3d const d = ffd.displacement(toWorld(ffd, c.grid));
    // The three components share one weight, so the whole vector is compared at once.
    EXPECT_LT((d - c.weight * phi).norm(), 1e-12) << c.grid.transpose();
  }
}

// B-spline weights add up to 1, so equal control vectors move each point of the box by that
// vector. The corners at 0 and 1 are tested because there the sum needs the control points beyond
// the box.
TEST(FreeFormDeformation, EqualControlDisplacementsTranslateTheWholeBox)
{
  std::shared_ptr<SharedImage> const image = deformedImage(4);
  FreeFormDeformation ffd(*image);
  // These values are exact in single precision, so converting them to double costs nothing and the
  // comparisons can be tight.
  std::vector<Eigen::Vector3f> const same(static_cast<std::size_t>(ffd.numberOfControlPoints()),
                                          Eigen::Vector3f(0.5f, -1.25f, 2.0f));
  ASSERT_TRUE(ffd.setDisplacement(same));
  EXPECT_EQ(ffd.displacements(), same);
  Eigen::Matrix4d const texToWorld = image->textureToWorldMatrix();
  for (Eigen::Vector3d const& t : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0.3, 0.9, 0.5), Eigen::Vector3d(1, 1, 1)})
  {
    Eigen::Vector3d const world = (texToWorld * t.homogeneous()).head<3>();
    EXPECT_LT((ffd.displacement(world) - Eigen::Vector3d(0.5, -1.25, 2.0)).norm(), 1e-12);
  }
  Log::ScopedCapture capture;
  // One vector does not fit the grid's 216 points; the call is refused and the number given is
  // logged.
  EXPECT_FALSE(ffd.setDisplacement({Eigen::Vector3f::Zero()}));
  EXPECT_TRUE(capture.sink().containsText("1 displacements given"));
}

// With false, each new control point takes the previous deformation's displacement at its own
// place; with true the new grid starts at zero.
TEST(FreeFormDeformation, NewSubdivisionsEitherStartAtZeroOrSampleThePreviousGrid)
{
  std::shared_ptr<SharedImage> const image = deformedImage(4);
  std::unique_ptr<FreeFormDeformation> const ffd = sampleFreeForm(*image);
  // Cloned before the change, since the old grid is gone afterwards.
  std::unique_ptr<Deformation> const before = ffd->clone();
  std::vector<int> types;
  ffd->signalDeformationChanged.connect([&](DeformationEvent const& e) { types.push_back(e.type); });

  ffd->setSubdivisions({2, 5, 3}, false);
  EXPECT_EQ(ffd->gridSize(), Eigen::Vector3i(5, 8, 6));
  // Takes the first point and others further in, up to the last x and y index of the 5 x 8 x 6
  // grid.
  for (Eigen::Vector3i const& index : {Eigen::Vector3i(0, 0, 0), Eigen::Vector3i(2, 3, 4), Eigen::Vector3i(4, 7, 1)})
  {
    Eigen::Vector3d const at = toWorld(*ffd, index.cast<double>());
    EXPECT_LT((ffd->controlPointDisplacement(index) - before->displacement(at)).norm(), 1e-12);
  }
  EXPECT_FALSE(ffd->isIdentity());

  ffd->setSubdivisions({3, 3, 3}, true);
  EXPECT_TRUE(ffd->isIdentity());
  // Each of the two calls sends one event of type 0, however much it rebuilds.
  EXPECT_EQ(types, (std::vector<int>{0, 0}));

  Log::ScopedCapture capture;
  // Zero intervals are not possible; the value becomes 1 with a message, and the other axes keep
  // theirs.
  ffd->setSubdivisions({0, 2, 2});
  EXPECT_EQ(ffd->subdivisions(), Eigen::Vector3i(1, 2, 2));
  EXPECT_TRUE(capture.sink().containsText("raised to at least 1"));
}

// Runs a planar and a volume grid through a property tree and back into a deformation that has no
// grid yet.
TEST(FreeFormDeformation, TheConfigurationRebuildsTheSameDeformation)
{
  for (int slices : {1, 3})
  {
    SCOPED_TRACE(slices);
    std::shared_ptr<SharedImage> const image = deformedImage(slices);
    std::unique_ptr<FreeFormDeformation> const original = sampleFreeForm(*image);
    Properties configuration;
    original->configuration(&configuration);

    FreeFormDeformation rebuilt;
    int events = 0;
    // An event of another type adds 100, so a sum of 1 can only be a single event of type 0.
    rebuilt.signalDeformationChanged.connect([&](DeformationEvent const& e) { events += e.type == 0 ? 1 : 100; });
    rebuilt.configure(&configuration);
    EXPECT_EQ(events, 1) << "one event of type 0";
    EXPECT_EQ(rebuilt.gridSize(), original->gridSize());
    // Compared exactly: the tree must not round the parameters.
    EXPECT_EQ(rebuilt.parameters(), original->parameters());
    for (Eigen::Vector3d const& p : samplePoints(*image, 30, 5u))
      EXPECT_LT((rebuilt.displacement(p) - original->displacement(p)).norm(), 1e-12);
  }
}

TEST(FreeFormDeformation, StoredDisplacementsOfAnotherGridAreReportedAndDropped)
{
  std::shared_ptr<SharedImage> const image = deformedImage(3);
  FreeFormDeformation ffd(*image);
  Properties configuration;
  ffd.configuration(&configuration);
  // Only the number of displacements is wrong; the placement of the grid stays valid.
  configuration.setParam("displacements", std::vector<Eigen::Vector3d>(3, Eigen::Vector3d::Ones()));
  Log::ScopedCapture capture;
  FreeFormDeformation rebuilt;
  rebuilt.configure(&configuration);
  EXPECT_TRUE(capture.sink().containsText("3 stored displacements do not fit a grid of 216 control points"));
  // The grid is still built from the tree and only the displacements are dropped, which leaves 6 x
  // 6 x 6 points at zero.
  EXPECT_EQ(rebuilt.gridSize(), Eigen::Vector3i(6, 6, 6));
  EXPECT_TRUE(rebuilt.isIdentity());
}

// The tree has new subdivisions but still holds the displacements of the old grid. As this
// deformation already has a grid, it samples that one instead of reporting a misfit.
TEST(FreeFormDeformation, ATreeReadBackWithOtherSubdivisionsCarriesThePreviousGridOver)
{
  std::shared_ptr<SharedImage> const image = deformedImage(4);
  std::unique_ptr<FreeFormDeformation> const ffd = sampleFreeForm(*image);
  std::unique_ptr<Deformation> const before = ffd->clone();
  Properties configuration;
  ffd->configuration(&configuration);
  configuration.setParam("subdivisions", Eigen::Vector3i(1, 2, 4));

  Log::ScopedCapture capture;
  ffd->configure(&configuration);
  EXPECT_FALSE(capture.sink().containsText("do not fit"));
  // Subdivisions plus three on each axis: 1, 2 and 4 become 4, 5 and 7.
  EXPECT_EQ(ffd->gridSize(), Eigen::Vector3i(4, 5, 7));
  for (Eigen::Vector3i const& index : {Eigen::Vector3i(0, 0, 0), Eigen::Vector3i(1, 2, 3), Eigen::Vector3i(3, 4, 6)})
  {
    Eigen::Vector3d const at = toWorld(*ffd, index.cast<double>());
    EXPECT_LT((ffd->controlPointDisplacement(index) - before->displacement(at)).norm(), 1e-12);
  }
  EXPECT_FALSE(ffd->isIdentity());
}

// The fingerprint identifies the image whose box the grid was laid over. It survives changes
// within the box, and is taken from a tree only if it agrees with the box stored there.
TEST(FreeFormDeformation, TheGridRemembersTheImageItWasFittedToWhileItsBoxIsTheFittedOne)
{
  std::shared_ptr<SharedImage> const image = deformedImage(4);
  std::shared_ptr<SharedImage> const other = deformedImage(6);
  GeometryFingerprint const fitted(image->descriptorWorld());
  FreeFormDeformation ffd;
  EXPECT_FALSE(ffd.fittedTo());
  ffd.fitGridToContent(*image);
  ASSERT_TRUE(ffd.fittedTo());
  EXPECT_TRUE(ffd.fittedTo()->matches(fitted));
  ffd.setSubdivisions({2, 4, 5}, true);
  // The saved tree thus also carries displacements that are not zero.
  ffd.setParameters(randomValues(static_cast<std::size_t>(ffd.numberOfParameters()), 2.0, 3u));
  ASSERT_TRUE(ffd.fittedTo()) << "other subdivisions and displacements keep the box";

  Properties saved;
  ffd.configuration(&saved);
  EXPECT_EQ(saved.paramOr("fittedTo", std::string()), fitted.text());

  struct Case
  {
    char const* name;
    std::function<void(Properties&)> edit;
    // Whether a new deformation read from the edited tree still knows its image.
    bool keepsFingerprint;
  };
  // Only the unedited tree keeps the fingerprint. Both a changed box and a changed fingerprint
  // break their agreement, so the image is then forgotten.
  Case const cases[] = {
      {"read back as written", [](Properties&) {}, true},
      {"without the fingerprint, an older file", [](Properties& b) { b.removeParam("fittedTo"); }, false},
      {"an empty fingerprint", [](Properties& b) { b.setParam("fittedTo", std::string()); }, false},
      {"a box widened by hand", [](Properties& b) { b.setParam("regionExtent", Eigen::Vector3d(30, 30, 30)); }, false},
      {"naming another image than the box's",
       [&](Properties& b) { b.setParam("fittedTo", GeometryFingerprint(other->descriptorWorld()).text()); }, false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so the edits do not add up.
    Properties block = saved;
    c.edit(block);
    FreeFormDeformation rebuilt;
    rebuilt.configure(&block);
    EXPECT_EQ(rebuilt.fittedTo().has_value(), c.keepsFingerprint);
    Properties written;
    rebuilt.configuration(&written);
    EXPECT_TRUE(written.hasParam("fittedTo")) << "every configuration has the key";
    // The fallback "?" tells a missing key from one that is present and empty.
    EXPECT_EQ(written.paramOr("fittedTo", std::string("?")), c.keepsFingerprint ? fitted.text() : std::string());
  }

  // A grid that has its fingerprint keeps it for a tree that places it where it is, fingerprint or not.
  Properties withoutFingerprint = saved;
  withoutFingerprint.setParam("fittedTo", std::string());
  // Unlike the fresh deformations above, ffd is already fitted, and the tree describes the same
  // box, so the missing fingerprint takes nothing away.
  ffd.configure(&withoutFingerprint);
  EXPECT_TRUE(ffd.fittedTo());

  Log::ScopedCapture capture;
  Properties garbled = saved;
  // Text that cannot be read as a geometry is reported and treated as no fingerprint.
  garbled.setParam("fittedTo", std::string("the brain pair"));
  FreeFormDeformation rebuilt;
  rebuilt.configure(&garbled);
  EXPECT_TRUE(capture.sink().containsText("'the brain pair' is no image geometry for fittedTo"));
  EXPECT_FALSE(rebuilt.fittedTo());
}

// Asks what a stored block would do before it is applied: whether it places points, where, for
// which image, and whether it covers the image at hand.
TEST(FreeFormDeformation, APlacementIsJudgedAgainstTheGridAndAnImage)
{
  std::shared_ptr<SharedImage> const image = deformedImage(4);
  FreeFormDeformation ffd(*image);
  Properties own;
  ffd.configuration(&own);
  ImageDescriptorWorld const same = image->descriptorWorld();

  // The grid's own block against its own image: the same place, a known image, full cover and
  // nothing displaced.
  ParametricDeformation::BlockPlacement placement = ffd.placementOf(own, same);
  EXPECT_TRUE(placement.placesPoints);
  EXPECT_TRUE(placement.samePlacement);
  ASSERT_TRUE(placement.savedFor);
  EXPECT_TRUE(placement.savedFor->matches(*ffd.fittedTo()));
  EXPECT_FALSE(placement.displaced);
  EXPECT_TRUE(placement.coversImage);
  EXPECT_EQ(placement.what, "free-form grid");

  Properties subdivisionsOnly;
  // Subdivisions alone say how fine a grid is but not where it lies.
  subdivisionsOnly.setParam("subdivisions", Eigen::Vector3i(4, 4, 4));
  EXPECT_FALSE(ffd.placementOf(subdivisionsOnly, same).placesPoints);

  // The grid of a smaller image shifted aside covers neither this image nor its own place.
  struct Case
  {
    char const* name;
    Eigen::Vector3d shift; ///< of the image the grid is judged against, along its own axes, in mm
    double scale;          ///< of that image's voxels
    bool covers;
  };
  // The image of half the size leaves a quarter of the extent free on each side, enough for its
  // small shift. The larger one sticks out all round, although the grid has control points beyond
  // the box.
  Case const cases[] = {
      {"the image itself", {0, 0, 0}, 1.0, true},
      {"a smaller image inside", {1, -1, 0.5}, 0.5, true},
      {"the image moved by a quarter", {4.5, 0, 0}, 1.0, false},
      {"a larger image", {0, 0, 0}, 1.5, false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    ImageDescriptorWorld judged = same;
    // The number of voxels stays, so the extent grows or shrinks with the spacing.
    judged.descriptor.spacing *= c.scale;
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    // The matrix maps world to image, so moving the image by +shift along its own axes takes shift
    // away from the image coordinates; hence the minus sign and the product on the left.
    shift.topRightCorner<3, 1>() = -c.shift;
    judged.matrix = shift * judged.matrix;
    EXPECT_EQ(ffd.placementOf(own, judged).coversImage, c.covers);
  }

  // A planar grid displaces every layer alike: only x and y must be covered.
  std::shared_ptr<SharedImage> const slice = deformedImage(1);
  FreeFormDeformation planar(*slice);
  Properties planarBlock;
  planar.configuration(&planarBlock);
  EXPECT_TRUE(planar.placementOf(planarBlock, deformedImage(4)->descriptorWorld()).coversImage);

  Properties displaced = own;
  // The count of 216 fits the 6 x 6 x 6 grid, so these are valid displacements.
  displaced.setParam("displacements", std::vector<Eigen::Vector3d>(216, Eigen::Vector3d(0, 0, 0.5)));
  // Puts the box at the world origin, away from the place the stored fingerprint describes.
  displaced.setParam("regionToWorld", Eigen::Matrix4d(Eigen::Matrix4d::Identity()));
  placement = ffd.placementOf(displaced, same);
  EXPECT_TRUE(placement.displaced);
  EXPECT_FALSE(placement.samePlacement);
  EXPECT_FALSE(placement.savedFor) << "the fingerprint does not lay this box";

  // Leaves what describes the grid itself, such as its subdivisions. The displacements in this
  // block are zero, so they go with the placement.
  Properties kept = ffd.withoutPlacement(own);
  for (char const* key : {"regionToWorld", "regionExtent", "fittedTo", "planar", "displacements"})
    EXPECT_FALSE(kept.hasParam(key)) << key;
  EXPECT_TRUE(kept.hasParam("subdivisions"));
  EXPECT_TRUE(ffd.withoutPlacement(displaced).hasParam("displacements")) << "displacements are never dropped";
  // The block comes from a volume, so a planar grid is here a setting of its own and must be kept.
  Properties chosenPlanar = own;
  chosenPlanar.setParam("planar", true);
  EXPECT_TRUE(ffd.withoutPlacement(chosenPlanar).hasParam("planar")) << "a planar grid over a volume was chosen";
}
