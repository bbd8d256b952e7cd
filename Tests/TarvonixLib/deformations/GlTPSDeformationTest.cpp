// SPDX-License-Identifier: Apache-2.0
#include "../DeformationTestSupport.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  // Groups a flat list into points, three values each: 21 values give 7 points. Left-over values
  // at the end are dropped, and adding 2 to the index instead of subtracting it from the unsigned
  // size keeps lists shorter than two from wrapping round.
  std::vector<Eigen::Vector3d> pointsOf(std::vector<double> const& values)
  {
    std::vector<Eigen::Vector3d> points;
    for (std::size_t i = 0; i + 2 < values.size(); i += 3)
      points.emplace_back(values[i], values[i + 1], values[i + 2]);
    return points;
  }
} // namespace

// Parameters are the displacements at the control points, so the spline evaluated at point i has
// to return parameters 3i to 3i + 2. This is checked for layouts that do and do not determine the
// affine part.
TEST(GlTPSDeformation, TheSplinePassesThroughEveryControlPointExactly)
{
  std::shared_ptr<SharedImage> const volume = deformedImage(4);
  std::shared_ptr<SharedImage> const plane = deformedImage(1);
  struct Case
  {
    char const* what;
    std::function<void(GlTPSDeformation&)> place;
  };
  // Points in one plane, and two points alone, leave the affine part of a thin-plate spline
  // undetermined, so a plain solve of its linear system would be singular. The spline must still
  // interpolate in these cases.
  Case const cases[] = {
      {"default points of a volume", [&](GlTPSDeformation& tps) { tps.setDefaultControlPoints(*volume); }},
      {"default points of a 2-D image: all in one plane",
       [&](GlTPSDeformation& tps) { tps.setDefaultControlPoints(*plane); }},
      {"scattered points", [](GlTPSDeformation& tps) { tps.setControlPoints(pointsOf(randomValues(21, 50.0, 7u))); }},
      {"two points",
       [](GlTPSDeformation& tps) {
         tps.setControlPoints({{0, 0, 0}, {10, 20, 30}});
       }},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.what);
    GlTPSDeformation tps;
    c.place(tps);
    ASSERT_TRUE(tps.hasControlPoints());
    // The count is known only once the points are placed: three parameters per point.
    std::vector<double> const values = randomValues(static_cast<std::size_t>(tps.numberOfParameters()), 5.0, 8u);
    tps.setParameters(values);
    for (int i = 0; i < tps.numberOfControlPoints(); ++i)
    {
      Eigen::Vector3d const expected(values[3 * i], values[3 * i + 1], values[3 * i + 2]);
      EXPECT_LT((tps.displacement(tps.controlPoint(i)) - expected).norm(), 1e-9) << "point " << i;
    }
  }
}

// Default points form a 3 × 3 × 3 lattice, or 3 × 3 for a single slice, and start without
// displacement.
TEST(GlTPSDeformation, DefaultControlPointsFormALatticeOverTheImage)
{
  for (int slices : {1, 6})
  {
    std::shared_ptr<SharedImage> const image = deformedImage(slices);
    GlTPSDeformation tps;
    EXPECT_FALSE(tps.hasControlPoints());
    tps.setDefaultControlPoints(*image);
    int const expected = slices == 1 ? 9 : 27;
    ASSERT_EQ(tps.numberOfControlPoints(), expected);
    EXPECT_EQ(tps.numberOfParameters(), 3 * expected);
    EXPECT_TRUE(tps.isIdentity());
    // The middle point is the image centre; the first sits a sixth of the box in from its corner.
    Eigen::Vector3d const centre = image->matrixToWorld().topRightCorner<3, 1>();
    // With 9 points the middle index is 4 and with 27 it is 13, the centre of the lattice
    // whichever axis runs fastest.
    EXPECT_LT((tps.controlPoint(expected / 2) - centre).norm(), 1e-9);
    // Relative to the image centre this is 1/6 − 1/2 = −1/3 of the extent on each axis, so an
    // extent of 18 mm puts the first point at −6 mm.
    Eigen::Vector3d corner = image->descriptor().extent() * (1.0 / 6.0 - 0.5);
    if (slices == 1)
      corner.z() = 0.0;
    EXPECT_LT((tps.controlPoint(0) - (image->matrixToWorld() * corner.homogeneous()).head<3>()).norm(), 1e-9);
  }
}

TEST(GlTPSDeformation, EqualDisplacementsTranslateEverywhere)
{
  // The affine part of the spline reproduces affine displacement fields exactly.
  std::shared_ptr<SharedImage> const image = deformedImage(4);
  GlTPSDeformation tps;
  tps.setDefaultControlPoints(*image);
  // One entry for each of the 27 default points. The three numbers have exact float forms, so
  // narrowing costs nothing against the 1e-9 tolerance.
  std::vector<Eigen::Vector3f> const same(27, Eigen::Vector3f(1.5f, -2.0f, 0.25f));
  ASSERT_TRUE(tps.setDisplacement(same));
  EXPECT_EQ(tps.displacements(), same);
  for (Eigen::Vector3d const& p : samplePoints(*image, 25, 9u))
    EXPECT_LT((tps.displacement(p) - Eigen::Vector3d(1.5, -2.0, 0.25)).norm(), 1e-9);
}

// The flag of setControlPoints() chooses what happens to the current shape: false samples the old
// spline at the new points, true starts from zero.
TEST(GlTPSDeformation, NewControlPointsEitherStartAtZeroOrKeepTheSplinesDisplacement)
{
  std::shared_ptr<SharedImage> const image = deformedImage(4);
  std::unique_ptr<GlTPSDeformation> const tps = sampleThinPlate(*image);
  // The clone must be taken before the points are replaced, as the spline it is compared with is
  // overwritten in place.
  std::unique_ptr<Deformation> const before = tps->clone();
  std::vector<Eigen::Vector3d> const points = samplePoints(*image, 8, 21u);
  tps->setControlPoints(points, false);
  // Only the new points are compared. Between them, eight points cannot in general reproduce a
  // spline that had 27.
  for (std::size_t i = 0; i < points.size(); ++i)
    EXPECT_LT((tps->displacement(points[i]) - before->displacement(points[i])).norm(), 1e-9);
  tps->setControlPoints(points, true);
  EXPECT_TRUE(tps->isIdentity());
  EXPECT_EQ(tps->displacement(points[3]), Eigen::Vector3d::Zero());
}

// Covers a full round trip first, then a block whose displacements do not match its points.
TEST(GlTPSDeformation, TheConfigurationRebuildsTheSameSpline)
{
  std::shared_ptr<SharedImage> const image = deformedImage(3);
  std::unique_ptr<GlTPSDeformation> const original = sampleThinPlate(*image);
  Properties configuration;
  original->configuration(&configuration);
  GlTPSDeformation rebuilt;
  rebuilt.configure(&configuration);
  EXPECT_EQ(rebuilt.parameters(), original->parameters());
  for (Eigen::Vector3d const& p : samplePoints(*image, 30, 5u))
    EXPECT_LT((rebuilt.displacement(p) - original->displacement(p)).norm(), 1e-12);

  // Two displacements against 27 points cannot be assigned, so configure() logs this, keeps the
  // points and sets every displacement to zero rather than using some of them.
  configuration.setParam("displacements", std::vector<Eigen::Vector3d>(2, Eigen::Vector3d::Ones()));
  Log::ScopedCapture capture;
  rebuilt.configure(&configuration);
  EXPECT_TRUE(capture.sink().containsText("2 stored displacements do not fit 27 control points"));
  EXPECT_EQ(rebuilt.numberOfControlPoints(), 27);
  EXPECT_TRUE(rebuilt.isIdentity());
}

TEST(GlTPSDeformation, NewControlPointsInAConfigurationReadBackKeepTheSplinesDisplacement)
{
  // A tree read from the spline and given other points, its displacements left as they were (a command line's
  // "--set .../controlPoints=..."): the new points start where the spline was.
  std::shared_ptr<SharedImage> const image = deformedImage(3);
  std::unique_ptr<GlTPSDeformation> const tps = sampleThinPlate(*image);
  std::unique_ptr<Deformation> const before = tps->clone();
  Properties configuration;
  tps->configuration(&configuration);
  std::vector<Eigen::Vector3d> const points = samplePoints(*image, 8, 17u);
  // The block now holds 8 points next to the 27 old displacements. The counts disagree as in the
  // test above, but these displacements are the spline's own, so they are taken as left over and
  // not as an error.
  configuration.setParam("controlPoints", points);
  Log::ScopedCapture capture;
  // Has to be the spline that wrote the block, since its present shape supplies the values at the
  // new points.
  tps->configure(&configuration);
  EXPECT_FALSE(capture.sink().containsText("do not fit"));
  ASSERT_EQ(tps->numberOfControlPoints(), 8);
  for (Eigen::Vector3d const& p : points)
    EXPECT_LT((tps->displacement(p) - before->displacement(p)).norm(), 1e-9);
}

// The fingerprint ties a spline to the image its default points came from. It survives
// displacements and a saved block, but only while the points are the default ones of the image it
// names.
TEST(GlTPSDeformation, DefaultPointsRememberTheImageTheyWereLaidOver)
{
  std::shared_ptr<SharedImage> const image = deformedImage(3);
  std::shared_ptr<SharedImage> const other = deformedImage(5);
  GeometryFingerprint const fitted(image->descriptorWorld());
  std::unique_ptr<GlTPSDeformation> const tps = sampleThinPlate(*image);
  ASSERT_TRUE(tps->fittedTo()) << "displacements keep it";
  EXPECT_TRUE(tps->fittedTo()->matches(fitted));
  EXPECT_EQ(GlTPSDeformation::defaultControlPoints(image->descriptorWorld()).size(), 27u);

  Properties saved;
  tps->configuration(&saved);
  EXPECT_EQ(saved.paramOr("fittedTo", std::string()), fitted.text());

  struct Case
  {
    char const* name;
    std::function<void(Properties&)> edit;
    bool keepsFingerprint;
  };
  // The last two cases keep a fingerprint in the block and still lose it: in one the points are no
  // longer the default lattice, in the other the lattice belongs to a different image.
  Case const cases[] = {
      {"read back as written", [](Properties&) {}, true},
      {"without the fingerprint", [](Properties& b) { b.removeParam("fittedTo"); }, false},
      {"points set by hand",
       [](Properties& b)
       {
         b.setParam("controlPoints", std::vector<Eigen::Vector3d>{{1, 1, 1}, {2, 1, 1}, {1, 2, 1}});
         b.setParam("displacements", std::vector<Eigen::Vector3d>(3, Eigen::Vector3d::Zero()));
       },
       false},
      {"naming another image than the points'",
       [&](Properties& b) { b.setParam("fittedTo", GeometryFingerprint(other->descriptorWorld()).text()); }, false},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one edit does not carry over into the next.
    Properties block = saved;
    c.edit(block);
    GlTPSDeformation rebuilt;
    rebuilt.configure(&block);
    EXPECT_EQ(rebuilt.fittedTo().has_value(), c.keepsFingerprint);
    Properties written;
    rebuilt.configuration(&written);
    // The "?" fallback tells a missing key from an empty one: without a fingerprint the key is
    // still written, with empty text.
    EXPECT_EQ(written.paramOr("fittedTo", std::string("?")), c.keepsFingerprint ? fitted.text() : std::string());
  }

  // These are the same positions as before, yet the fingerprint goes: setControlPoints() does not
  // compare them with the default lattice.
  tps->setControlPoints(GlTPSDeformation::defaultControlPoints(image->descriptorWorld()));
  EXPECT_FALSE(tps->fittedTo()) << "points set by hand carry none";
}

// Judges a saved block on two counts: whether its points are those the spline has now, and whether
// they belong to a given image.
TEST(GlTPSDeformation, APlacementIsJudgedAgainstTheSplineAndAnImage)
{
  std::shared_ptr<SharedImage> const image = deformedImage(3);
  GlTPSDeformation tps;
  tps.setDefaultControlPoints(*image);
  Properties own;
  tps.configuration(&own);
  ImageDescriptorWorld const same = image->descriptorWorld();

  ParametricDeformation::BlockPlacement const placement = tps.placementOf(own, same);
  EXPECT_TRUE(placement.placesPoints);
  EXPECT_TRUE(placement.samePlacement);
  EXPECT_TRUE(placement.savedFor);
  EXPECT_FALSE(placement.displaced);
  EXPECT_TRUE(placement.coversImage);
  EXPECT_EQ(placement.what, "thin-plate-spline control points");

  // Points in the image or within a quarter of its extent of it are this image's; farther ones are not.
  for (double const shift : {0.0, 7.0, 8.0})
  {
    SCOPED_TRACE(shift);
    ImageDescriptorWorld judged = same;
    Eigen::Matrix4d move = Eigen::Matrix4d::Identity();
    move(0, 3) = -shift;
    // Moves the image and leaves the points where they are, so the shift is the offset between the
    // two.
    judged.matrix = move * judged.matrix;
    // The image reaches 9 mm from its centre and a quarter of 18 mm adds 4.5, so points count up
    // to 13.5 mm out. The outermost sits at 6 mm and reaches that limit at a shift of 7.5: 7 is
    // still covered, 8 is not.
    EXPECT_EQ(tps.placementOf(own, judged).coversImage, shift < 7.5) << "points 6 mm either side in 18 mm";
  }

  Properties displaced = own;
  displaced.setParam("displacements", std::vector<Eigen::Vector3d>(27, Eigen::Vector3d(1, 0, 0)));
  EXPECT_TRUE(tps.placementOf(displaced, same).displaced);
  // All displacements in this block are zero, so they are dropped together with the points. The
  // displaced block below keeps its own, because removing them would lose a real deformation.
  Properties const kept = tps.withoutPlacement(own);
  for (char const* key : {"controlPoints", "fittedTo", "displacements"})
    EXPECT_FALSE(kept.hasParam(key)) << key;
  EXPECT_TRUE(tps.withoutPlacement(displaced).hasParam("displacements"));
}
