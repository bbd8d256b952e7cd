// SPDX-License-Identifier: Apache-2.0
#include "PolyRigidTestSupport.h"

#include "../RegTestSupport.h"

#include "Reg/core/GlPolyRigidDeformation.h"
#include "Reg/core/ImageTransformer.h"

#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlImage.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

namespace Tarvonix::Testing
{
  namespace
  {
    using Flags = GlPolyRigidDeformation::RigidSegmentParameters;

    std::unique_ptr<SharedImageSet> referenceSet(Eigen::Vector3i const& size, double spacing = 2.0)
    {
      // A constant image will do, because these tests use the grid of the reference and not its
      // values.
      return sampledSet<float>(size, spacing, [](Eigen::Vector3d const&) { return 0.0; });
    }

    /// A deformation of `k` segments placed along x, without distance volumes (the CPU side only).
    std::unique_ptr<GlPolyRigidDeformation> segmentsOnly(SharedImageSet const& reference, int k)
    {
      // Constructing without distance volumes logs an error, which is expected here and would
      // otherwise clutter the output.
      Log::ScopedCapture quiet;
      auto deformation = std::make_unique<GlPolyRigidDeformation>(nullptr, reference, nullptr);
      std::vector<Eigen::Matrix4d> initial;
      for (int i = 0; i < k; ++i)
        initial.push_back(Pose::eulerToMat(Eigen::Vector3d(10.0 * i, -2.0 * i, 1.0), Eigen::Vector3d(0, 5.0 * i, 0)));
      // Parameters describe the motion from the initial to the current matrices. Setting both to
      // the same list makes that motion zero, so a test starts from the identity with `k` segments
      // that lie apart and are turned differently.
      deformation->setInitialSegmentMatrices(initial);
      deformation->currentSegmentMatrices = initial;
      return deformation;
    }

    std::vector<double> distinctParameters(int n)
    {
      std::vector<double> p(static_cast<std::size_t>(n));
      // Runs in groups of seven: -0.8, -0.45 and so on up to 1.3, then back to -0.45 at index 7.
      // Even for 102 entries the largest is 5.85, so the rotations stay small and their angles can
      // be read back without ambiguity.
      for (int i = 0; i < n; ++i)
        p[static_cast<std::size_t>(i)] = 0.3 * (i % 7) - 0.8 + 0.05 * i;
      return p;
    }
  } // namespace

  struct EncodingCase
  {
    char const* name;
    int segments;
    Flags flags;
    bool exponent;
    // Six parameters a segment with the default flags, three with just the last flag set, and one
    // more for the exponent.
    int expectedCount;
  };

  class PolyRigidEncoding : public ::testing::TestWithParam<EncodingCase>
  {
  };

  TEST_P(PolyRigidEncoding, SetParametersThenParametersGivesThemBack)
  {
    EncodingCase const& c = GetParam();
    auto reference = referenceSet({8, 8, 8});
    auto deformation = segmentsOnly(*reference, c.segments);
    deformation->setUseDistanceExponentialAsParam(c.exponent);
    // The index -1 addresses the segments together and not a single one. The parameter count
    // depends on this call and on the one before it, so it is checked after both.
    deformation->setParametersToUse(c.flags, -1);
    ASSERT_EQ(deformation->numberOfParameters(), c.expectedCount);

    std::vector<double> p = distinctParameters(c.expectedCount);
    // With the exponent in use it takes slot 0 and the segments follow from slot 1. It gets 2 in
    // place of the -0.8 of the list.
    if (c.exponent)
      p[0] = 2.0;
    deformation->setParameters(p);
    std::vector<double> const back = deformation->parameters();
    // Stops here on a wrong size, since the loop below reads both lists by the same index.
    ASSERT_EQ(back.size(), p.size());
    for (std::size_t i = 0; i < p.size(); ++i)
      EXPECT_NEAR(back[i], p[i], 1e-9) << "parameter " << i;
  }

  // The counts are 3 * 6 = 18, 3 * 3 + 1 = 10, 0 + 1 = 1, 0 and 17 * 6 = 102. The two cases
  // without segments show that the exponent can be the sole parameter and that an empty list is
  // accepted.
  INSTANTIATE_TEST_SUITE_P(
      All, PolyRigidEncoding,
      ::testing::Values(EncodingCase{"ThreeSegmentsAllFlags", 3, Flags{}, false, 18},
                        EncodingCase{"InPlaneOnlyWithExponent", 3, Flags{false, false, false, true}, true, 10},
                        EncodingCase{"NoSegmentsExponentAlone", 0, Flags{}, true, 1},
                        EncodingCase{"NoSegmentsNothing", 0, Flags{}, false, 0},
                        // Segments from 16 on report their motion as well, so a run's first evaluation keeps them.
                        EncodingCase{"SeventeenSegments", 17, Flags{}, false, 102}),
      [](auto const& info) { return std::string(info.param.name); });

  TEST(GlPolyRigidDeformation, SetParametersToUseGrowsWithDefaultsAndSendsEventsOnlyForAnIndex)
  {
    auto reference = referenceSet({8, 8, 8});
    auto deformation = segmentsOnly(*reference, 2);
    std::vector<int> types;
    deformation->signalDeformationChanged.connect([&](DeformationEvent const& e) { types.push_back(e.type); });

    // Index 3 lies past the two segments, so the list grows to four entries; the gap is filled
    // with default flags and not with the ones passed.
    deformation->setParametersToUse(Flags{false, false, false, true}, 3);
    ASSERT_EQ(deformation->segmentParameters().size(), 4u);
    EXPECT_EQ(deformation->segmentParameters()[0], Flags{});
    EXPECT_EQ(deformation->segmentParameters()[3], (Flags{false, false, false, true}));
    // With -1 the flags become the default and the list goes back to one entry for each of the two
    // segments.
    deformation->setParametersToUse(Flags{false, true, true, true}, -1);
    EXPECT_EQ(deformation->segmentParameters().size(), 2u);
    EXPECT_EQ(deformation->defaultSegmentParameters(), (Flags{false, true, true, true}));
    // A single event, from the call with index 3; the call with -1 changed the flags without one.
    EXPECT_EQ(types, std::vector<int>{0});

    auto empty = segmentsOnly(*reference, 0);
    // There is no segment to give the flags to, so they are kept as the default alone.
    empty->setParametersToUse(Flags{false, false, false, false}, -1);
    EXPECT_TRUE(empty->segmentParameters().empty());
    EXPECT_EQ(empty->defaultSegmentParameters(), (Flags{false, false, false, false}));
  }

  TEST(GlPolyRigidDeformation, SendsConfigurationAndValueEventsUnlessTheSignalIsBlocked)
  {
    auto reference = referenceSet({8, 8, 8});
    auto deformation = segmentsOnly(*reference, 1);
    std::vector<int> types;
    deformation->signalDeformationChanged.connect([&](DeformationEvent const& e) { types.push_back(e.type); });
    deformation->setMode(GlPolyRigidDeformation::Forwards);
    deformation->setSphereMode(true);
    // Six values fit the one segment with its default flags.
    deformation->setParameters(std::vector<double>(6, 0.5));
    Log::ScopedCapture quiet;
    deformation->setParameters(std::vector<double>(5, 0.5)); // wrong count: refused, no event
    EXPECT_TRUE(quiet.sink().contains(Log::Error, "GlPolyRigidDeformation",
                                      "Number of passed parameters does not match configured parameter set"));
    {
      // Blocks the signal to the end of this scope; the values are still set.
      ScopedSignalBlock const block(deformation->signalDeformationChanged);
      deformation->setParameters(std::vector<double>(6, 0.0));
    }
    // The mode and the sphere mode send type 0, the accepted parameters type 1. The list is
    // checked after the block has ended, so it also shows that blocked events are dropped and not
    // sent later.
    EXPECT_EQ(types, (std::vector<int>{0, 0, 1}));
  }

  TEST(GlPolyRigidDeformation, SetParametersMovesTheLabelFramesAndSignalsTheSetOnce)
  {
    SegmentPhantom const phantom;
    auto reference = referenceSet({40, 32, 24});
    auto labels = labelMapOf(phantom, {40, 32, 24}, 2.0);
    Log::ScopedCapture quiet;
    GlPolyRigidDeformation deformation(*labels, *reference);
    // The masks that the deformation made from the label map and holds itself, so their frames can
    // be watched from here.
    SharedImageSet& masks = *deformation.labelSet();
    ASSERT_EQ(masks.size(), 3);
    std::vector<Eigen::Matrix4d> initial;
    for (int i = 0; i < 3; ++i)
      initial.push_back(masks.matrixToWorld(i));
    // The motions are counted from where the masks lie now, so parameters of zero leave the masks
    // in place.
    deformation.setInitialSegmentMatrices(initial);
    deformation.currentSegmentMatrices = initial;

    int signals = 0;
    // Connected after the setup, so that the counter sees nothing but setParameters().
    masks.signalTransformationChanged.connect([&](Data const*) { ++signals; });
    std::vector<double> p(18, 0.0);
    // Segment i starts at 6 * i, so 6 is the first translation of segment 1 and 11 its last angle.
    // An angle is stored as twice its degrees: 8 stands for 4 degrees.
    p[6] = 3.0;      // segment 1: t_x
    p[11] = 2 * 4.0; // segment 1: 4 degrees about z
    deformation.setParameters(p);
    // One signal for the whole set, although it has three frames: a listener does not see a state
    // with just some of them moved.
    EXPECT_EQ(signals, 1);
    EXPECT_TRUE(masks.matrixToWorld(0).isApprox(initial[0]));
    // The motion is on the left of the initial matrix and so acts in world coordinates.
    Eigen::Matrix4d const expected = Pose::eulerToMat(Eigen::Vector3d(3, 0, 0), Eigen::Vector3d(0, 0, 4)) * initial[1];
    EXPECT_TRUE(masks.matrixToWorld(1).isApprox(expected, 1e-12));
    EXPECT_TRUE(deformation.currentSegmentMatrices[1].isApprox(expected, 1e-12));
  }

  TEST(GlPolyRigidDeformation, SplitsALabelMapIntoMasksWithDistanceVolumesNegativeInside)
  {
    SegmentPhantom const phantom;
    auto reference = referenceSet({40, 32, 24});
    auto labels = labelMapOf(phantom, {40, 32, 24}, 2.0);
    auto masks = labelToMultiLabel(*labels);
    ASSERT_TRUE(masks);
    ASSERT_EQ(masks->size(), 3);
    for (int i = 0; i < 3; ++i)
    {
      // Every voxel of a mask keeps its world position: its label is the one the map has there.
      SharedImage const& mask = *masks->get(i);
      auto const& pixels = dynamic_cast<TypedImage<unsigned char> const&>(*mask.mem());
      Eigen::Vector3i const size = mask.descriptor().size();
      // Tests every third voxel along each axis to keep the run short.
      for (int z = 0; z < size.z(); z += 3)
        for (int y = 0; y < size.y(); y += 3)
          for (int x = 0; x < size.x(); x += 3)
          {
            Eigen::Vector3d const world = mask.pixelToWorld(Eigen::Vector3d(x, y, z));
            // Mask i belongs to label i + 1, since 0 is the background. Both directions are
            // checked: a voxel is set exactly where the map has that label. The lookup goes
            // through world coordinates because a mask need not have the grid of the label map.
            ASSERT_EQ(pixels.value(x, y, z) == 1, phantom.labelAt(world) == i + 1) << "mask " << i;
          }
    }

    Log::ScopedCapture quiet;
    GlPolyRigidDeformation deformation(*labels, *reference);
    SharedImageSet const& volumes = *deformation.distanceVolumes();
    ASSERT_EQ(volumes.size(), 3);
    EXPECT_EQ(deformation.dimension(), 3);
    for (int i = 0; i < 3; ++i)
    {
      // A distance volume has to lie exactly on its mask, or distances would be read at the wrong
      // place.
      EXPECT_TRUE(volumes.matrix(i).isApprox(deformation.labelSet()->matrix(i)));
      auto const& distance = dynamic_cast<TypedImage<float> const&>(*volumes.get(i)->mem());
      auto const& mask = dynamic_cast<TypedImage<unsigned char> const&>(*deformation.labelSet()->mem(i));
      float largest = 0.0f;
      for (std::size_t v = 0; v < distance.descriptor().numberOfPixels(); ++v)
      {
        // Compares by linear index, which works because a volume has the voxel grid of its mask.
        // Inside is strictly negative, so a distance of 0 counts as outside.
        ASSERT_EQ(distance.pointer()[v] < 0.0f, mask.pointer()[v] != 0) << "volume " << i << " voxel " << v;
        largest = std::max(largest, distance.pointer()[v]);
      }
      // Shows that real distances are stored outside: a volume with just -1 and 1 would pass the
      // sign check but not this one.
      EXPECT_GT(largest, 2.0f) << "volume " << i;
    }
  }

  TEST(GlPolyRigidDeformation, CacheGridHasHalfTheSamplesAtTwoAndAHalfTheSpacing)
  {
    auto reference = referenceSet({101, 80, 1}, 1.0);
    // No segments are needed, as the grid of the caches follows from the reference alone.
    auto deformation = segmentsOnly(*reference, 0);
    ImageDescriptor const& d = deformation->primaryCache->displacementField().descriptor();
    // Halved by integer division, 101 to 50 and 80 to 40, while a single slice stays 1 and does
    // not become 0. At 2.5 times the spacing, 50 samples span 125 against the 101 of the
    // reference, which leaves a margin around it.
    EXPECT_EQ(d.size(), Eigen::Vector3i(50, 40, 1));
    EXPECT_EQ(d.spacing, Eigen::Vector3d(2.5, 2.5, 2.5));
    EXPECT_EQ(d.channels, 3);
    EXPECT_EQ(d.pixelType, PixelType::HalfFloat);
    EXPECT_EQ(deformation->secondaryCache->displacementField().descriptor().size(), Eigen::Vector3i(50, 40, 1));
  }

  TEST(GlPolyRigidDeformation, WithoutDistanceVolumesIsInertAndSaysSoOnce)
  {
    auto reference = referenceSet({8, 8, 8});
    // Has to exist before the constructor runs, as the message is logged there.
    Log::ScopedCapture capture;
    GlPolyRigidDeformation deformation(nullptr, *reference, nullptr);
    EXPECT_TRUE(
        capture.sink().contains(Log::Error, "", "Trying to use a GlPolyRigidDeformation without distance maps"));
    EXPECT_EQ(deformation.dimension(), 0);
    // No shader code is made, and the include is replaced by empty text, so a program using it
    // gets nothing from this deformation.
    EXPECT_FALSE(deformation.generate("deform").has_value());
    EXPECT_EQ(deformation.includeCodeSubstitution()("text"), "");
    EXPECT_TRUE(deformation.isIdentity());
    EXPECT_EQ(deformation.displacePoint(Eigen::Vector3d(1, 2, 3)), Eigen::Vector3d(1, 2, 3));
    // Checked last, so the calls above are shown to add no further message.
    EXPECT_EQ(capture.sink().records().size(), 1u);
  }

  TEST(GlPolyRigidDeformation, RefusesMoreDistanceVolumesThanAShaderCanSample)
  {
    auto reference = referenceSet({8, 8, 8});
    auto volumes = std::make_unique<SharedImageSet>();
    // Runs up to and including the limit, which makes one volume too many. The text expected below
    // names the limit as 12, so the two have to be changed together.
    for (int i = 0; i <= GlPolyRigidDeformation::maxDistanceVolumes; ++i)
      volumes->add(std::make_unique<TypedImage<float>>(4, 4, 4, 1));
    Log::ScopedCapture capture;
    GlPolyRigidDeformation deformation(std::move(volumes), *reference, nullptr);
    // The whole set is refused and not cut down to the limit, which leaves the deformation as
    // inert as one built without volumes.
    EXPECT_EQ(deformation.distanceVolumes(), nullptr);
    EXPECT_EQ(deformation.dimension(), 0);
    EXPECT_TRUE(capture.sink().containsText("more than the 12"));
  }

  TEST(GlPolyRigidDeformation, CloneKeepsTheSegmentsAndResetsTheModes)
  {
    auto reference = referenceSet({8, 8, 8});
    auto deformation = segmentsOnly(*reference, 2);
    deformation->setMode(GlPolyRigidDeformation::OnlyRigid);
    deformation->inversionSteps = 10;
    deformation->setSphereMode(true);
    deformation->setUseDistanceExponentialAsParam(true);
    deformation->distanceExponential = 3.0f;
    // Two segments with six parameters and the exponent make 13. The exponent has to be switched
    // on first, or the count would not match and the call would be refused.
    deformation->setParameters(distinctParameters(13));
    // clone() returns a pointer to the base class. Ownership goes straight from release() into the
    // new pointer, and the static cast relies on a clone having the type of its source.
    auto const copy =
        std::unique_ptr<GlPolyRigidDeformation>(static_cast<GlPolyRigidDeformation*>(deformation->clone().release()));
    // Mode, inversion steps and the two switches come back at their defaults, not at the values
    // set above.
    EXPECT_EQ(copy->mode(), GlPolyRigidDeformation::Backwards);
    EXPECT_EQ(copy->inversionSteps, 50);
    EXPECT_FALSE(copy->sphereMode());
    EXPECT_FALSE(copy->useDistanceExponentialAsParam());
    EXPECT_TRUE(copy->segmentParameters().empty());
    EXPECT_EQ(copy->labelSet(), nullptr);
    EXPECT_TRUE(copy->isCacheDirty());
    // Compared with the source and not with 3, because the parameters set above contain an
    // exponent of their own.
    EXPECT_EQ(copy->distanceExponential, deformation->distanceExponential);
    EXPECT_EQ(copy->currentSegmentMatrices, deformation->currentSegmentMatrices);
    EXPECT_EQ(copy->initialSegmentMatrices, deformation->initialSegmentMatrices);
    // Separate caches, so that refreshing one deformation does not overwrite the field of the
    // other.
    EXPECT_NE(copy->primaryCache, deformation->primaryCache);
  }

  TEST(GlPolyRigidDeformation, ConfigurationRoundTripsAndSetIdentityMakesTheMotionsZero)
  {
    auto reference = referenceSet({8, 8, 8});
    auto deformation = segmentsOnly(*reference, 2);
    deformation->setParameters(distinctParameters(12));
    deformation->convergenceFallbackMode = 2;
    Properties stored;
    deformation->configuration(&stored);

    // Starts without segments, so the two matrices it ends up with can only come from the stored
    // properties.
    auto other = segmentsOnly(*reference, 0);
    other->configure(&stored);
    EXPECT_EQ(other->currentSegmentMatrices, deformation->currentSegmentMatrices);
    EXPECT_EQ(other->initialSegmentMatrices, deformation->initialSegmentMatrices);
    EXPECT_EQ(other->convergenceFallbackMode, 2);
    EXPECT_FALSE(other->isIdentity());
    // Puts the segments back to their initial matrices; it does not remove them, so the loop below
    // still has parameters to read.
    other->setIdentity();
    EXPECT_TRUE(other->isIdentity());
    for (double v : other->parameters())
      EXPECT_NEAR(v, 0.0, 1e-9);
  }

  TEST(GlPolyRigidDeformation, SetParametersFillsAShorterListOfCurrentMatrices)
  {
    auto reference = referenceSet({8, 8, 8});
    auto deformation = segmentsOnly(*reference, 2);
    // The number of parameters follows the initial matrices, so 12 values still fit although no
    // current matrix is left.
    deformation->currentSegmentMatrices.clear();
    std::vector<double> p(12, 0.0);
    p[6] = 2.0;
    deformation->setParameters(p);
    ASSERT_EQ(deformation->currentSegmentMatrices.size(), 2u);
    // Segment 0 has zero motion, so the entry that was filled in equals its initial matrix
    // exactly.
    EXPECT_EQ(deformation->currentSegmentMatrices[0], deformation->initialSegmentMatrices[0]);
    EXPECT_NEAR(deformation->parameters()[6], 2.0, 1e-12);
  }

  TEST(GlPolyRigidDeformation, DisplacePointFollowsTheSegmentOfANearbyPoint)
  {
    auto reference = referenceSet({8, 8, 8});
    auto deformation = segmentsOnly(*reference, 2);
    std::vector<double> p(12, 0.0);
    p[0] = 4.0; // segment 0 moves 4 mm along x, segment 1 stays
    deformation->setParameters(p);
    // The translation column of the matrix, that is the origin of the segment in world
    // coordinates. It is (0, 0, 1) here, while segment 1 lies about 10 away at (10, -2, 1) and
    // hardly pulls on the point.
    Eigen::Vector3d const atSegment0 = deformation->initialSegmentMatrices[0].block<3, 1>(0, 3);
    // displacePoint() returns the moved point, so the point itself is subtracted to get the shift.
    EXPECT_NEAR((deformation->displacePoint(atSegment0) - atSegment0).x(), 4.0, 1e-3);
    Log::ScopedCapture capture;
    // Unlike displacePoint(), displacement() has no CPU version here: it warns and returns zero
    // even for a point that does move.
    EXPECT_EQ(deformation->displacement(atSegment0), Eigen::Vector3d::Zero());
    EXPECT_TRUE(capture.sink().contains(Log::Warning, "GlPolyRigidDeformation", "Unsupported CPU displacement called"));
  }

  // GPU side.

  class GlPolyRigidDeformationGL : public RegGLTest
  {
  protected:
    /// The deformation of the phantom's segments (three, or without the body the two structures) on a
    /// 40 × 32 × 24 grid of 2 mm, its label map split.
    void build(bool withBody = true)
    {
      // The reference shows the phantom itself, unlike in the CPU tests, so that a warped image
      // can be compared with it.
      m_reference =
          sampledSet<float>({40, 32, 24}, 2.0, [this](Eigen::Vector3d const& p) { return m_phantom.intensityAt(p); });
      m_labels = labelMapOf(m_phantom, {40, 32, 24}, 2.0, withBody);
      Log::ScopedCapture quiet;
      m_deformation = std::make_shared<GlPolyRigidDeformation>(*m_labels, *m_reference);
      std::vector<Eigen::Matrix4d> initial;
      // Goes by the number of masks, which is three with the body and two without it.
      for (int i = 0; i < m_deformation->labelSet()->size(); ++i)
        initial.push_back(m_deformation->labelSet()->matrixToWorld(i));
      // Initial and current matrices start equal, at the places of the masks, so the deformation
      // begins as the identity.
      m_deformation->setInitialSegmentMatrices(initial);
      m_deformation->currentSegmentMatrices = initial;
    }

    /// Moves segment i by `motion` (world), the distance volume with it, as the stand-alone algorithm does.
    void moveSegment(int i, Eigen::Matrix4d const& motion)
    {
      // Counted from the initial matrix, so a second call replaces the first motion and does not
      // add to it.
      m_deformation->currentSegmentMatrices[static_cast<std::size_t>(i)] =
          motion * m_deformation->initialSegmentMatrices[static_cast<std::size_t>(i)];
      // The matrix of the segment and its distance volume have to move together: the volume tells
      // how near a point is to the segment, the matrix where it goes. Changing one alone would
      // weight the motion at the old place.
      m_deformation->distanceVolumes()->setMatrixToWorld(
          m_deformation->currentSegmentMatrices[static_cast<std::size_t>(i)], i, false);
    }

    /// Runs the cache pass by using the include in a program.
    void refreshCaches()
    {
      // Maps the image onto itself, so the deformation is the one thing that can change the
      // result.
      ImageTransformer transformer(m_reference->get(0), m_reference->get(0));
      m_reference->get(0)->setDeformation(m_deformation);
      std::unique_ptr<SharedImage> warped = transformer.warpMoving();
      // Detached before the assertion, so the image is left without a deformation even when the
      // warp failed.
      m_reference->get(0)->setDeformation(nullptr);
      ASSERT_TRUE(warped);
    }

    SegmentPhantom m_phantom;
    std::unique_ptr<SharedImageSet> m_reference;
    std::unique_ptr<SharedImageSet> m_labels;
    // Shared, because an image that is deformed by it is handed the same object.
    std::shared_ptr<GlPolyRigidDeformation> m_deformation;
  };

  TEST_F(GlPolyRigidDeformationGL, IdentityCachesHoldZeroDisplacement)
  {
    build();
    moveSegment(0, Eigen::Matrix4d::Identity()); // not the identity by value: forces a GPU run of the include
    // Makes the current matrix differ from the initial one, yet by far less than the 1e-3 allowed
    // below, so the field still has to read as zero.
    m_deformation->currentSegmentMatrices[0](0, 3) += 1e-9;
    int updates = 0;
    // Connected before the warp, to show that one warp fills the caches exactly once.
    m_deformation->cacheUpdated.connect([&] { ++updates; });
    refreshCaches();
    EXPECT_EQ(updates, 1);
    EXPECT_FALSE(m_deformation->isCacheDirty());
    MemImage const& field = *m_deformation->primaryCache->displacementField().mem();
    for (std::size_t i = 0; i < field.descriptor().numberOfElements(); ++i)
      ASSERT_NEAR(field.valueDouble(i), 0.0, 1e-3);
  }

  TEST_F(GlPolyRigidDeformationGL, OneTranslatedSegmentMovesItsRegionByTheTranslation)
  {
    // Segments 0 and 1 are the two structures: where the moved one lies, no other segment is near.
    build(false);
    // A whole number of voxels (2, -1, 1), so that the expected values are the image's own voxels.
    Eigen::Vector3d const t(4.0, -2.0, 2.0);
    Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
    motion.block<3, 1>(0, 3) = t;
    // Segment 0 is the left structure here, since without the body the numbering starts with the
    // structures.
    moveSegment(0, motion);

    SharedImage& image = *m_reference->get(0);
    ImageTransformer transformer(&image, &image);
    image.setDeformation(m_deformation);
    std::unique_ptr<SharedImage> warped = transformer.warpMoving();
    image.setDeformation(nullptr);
    ASSERT_TRUE(warped);

    // Inside the moved segment, away from its border, the deformed image shows the segment's own voxels, t further
    // on. The structure's ramp rises 2 per millimetre: a displacement 0.1 voxel (0.2 mm) off changes a value by 0.4.
    MemImage const& before = *image.mem();
    MemImage const& after = *warped->mem();
    // The region is where the structure lies after the motion, hence centre + t. Radii shorter by
    // 3 keep the compared voxels more than one voxel of 2 mm away from the border, where
    // interpolation would mix in the surroundings.
    Blob const core{m_phantom.left.main.centre + t, m_phantom.left.main.radii - Eigen::Vector3d::Constant(3.0)};
    int compared = 0;
    for (int z = 0; z < 24; ++z)
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 40; ++x)
        {
          if (!core.contains(image.pixelToWorld(Eigen::Vector3d(x, y, z))))
            continue;
          // The deformed image at a point shows what lay t before it. With t = (4, -2, 2) and 2 mm
          // voxels that is (2, -1, 1) voxels, so voxel (20, 15, 12) is compared with (18, 16, 11)
          // of the original.
          ASSERT_NEAR(after.valueDouble(x, y, z), before.valueDouble(x - 2, y + 1, z - 1), 0.4)
              << x << " " << y << " " << z;
          ++compared;
        }
    // Without this the test would pass if the region were missed and nothing compared.
    EXPECT_GT(compared, 50);
  }

  TEST_F(GlPolyRigidDeformationGL, PrimaryCacheMatchesTheBackwardsBlendComputedOnTheCpu)
  {
    build();
    // Moves the two structures in different ways and leaves segment 0, the body, at rest, so the
    // blend has three different motions to weigh.
    moveSegment(1, motionAbout(m_phantom.left.centre(), {2.5, -1.5, 1.0}, {2.0, -3.0, 3.5}));
    moveSegment(2, motionAbout(m_phantom.right.centre(), {-2.0, 3.0, -1.5}, {-2.5, 2.0, 3.0}));
    refreshCaches();

    // Reads the stored field directly, so neither the image nor its interpolation adds an error.
    SharedImage const& field = m_deformation->primaryCache->displacementField();
    MemImage const& values = *field.mem();
    Eigen::Vector3i const size = field.descriptor().size();
    double worst = 0.0;
    int compared = 0;
    // Samples a part of the grid. The cache has half the samples of the reference, 20 x 16 x 12,
    // so these steps visit 7 * 5 * 6 = 210 points, well above the 100 asked for below.
    for (int z = 1; z < size.z(); z += 2)
      for (int y = 1; y < size.y(); y += 3)
        for (int x = 1; x < size.x(); x += 3)
        {
          Eigen::Vector3d const world = field.pixelToWorld(Eigen::Vector3d(x, y, z));
          // The same blend worked out on the CPU from the matrices of the deformation, at the
          // world position of the cache sample.
          Eigen::Vector3d const expected = backwardsOnCpu(*m_deformation, world);
          Eigen::Vector3d const gpu(values.valueDouble(x, y, z, 0), values.valueDouble(x, y, z, 1),
                                    values.valueDouble(x, y, z, 2));
          // Half floats keep 11 significant bits: 0.004 mm at 8 mm.
          worst = std::max(worst, (gpu - expected).norm());
          ++compared;
        }
    EXPECT_GT(compared, 100);
    // About ten times the rounding of the half floats, yet far below the motions of several
    // millimetres.
    EXPECT_LT(worst, 0.05);

    // A deliberately wrong twin (the forward instead of the inverse motions) must fail the same bound.
    auto wrong = std::static_pointer_cast<GlPolyRigidDeformation>(std::shared_ptr<Deformation>(m_deformation->clone()));
    // Exchanging the two lists turns each motion into its inverse while everything else in the
    // copy stays the same.
    std::swap(wrong->initialSegmentMatrices, wrong->currentSegmentMatrices);
    Eigen::Vector3d const probe = m_phantom.left.centre();
    // Comes from the CPU blend and not from the cache; the bound above ties the two together. At
    // the centre of a moved structure the motion is strong enough for the two directions to differ
    // clearly.
    Eigen::Vector3d const gpuAtProbe = backwardsOnCpu(*m_deformation, probe);
    EXPECT_GT((backwardsOnCpu(*wrong, probe) - gpuAtProbe).norm(), 0.05);
  }
} // namespace Tarvonix::Testing
