// SPDX-License-Identifier: Apache-2.0
// Coordinate operands, channel combinations, channel sums, channel views (as operands and as destinations) and
// channel broadcasts with their per-thread cache.
#include "KernelTestSupport.h"

#include <Eigen/Geometry>

#include <cmath>
#include <numeric>
#include <stdexcept>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace CoordinateViewTestFile
{
  namespace
  {
    /// A float image of 5 x 4 x 3 voxels with spacing (0.5, 2, 3) and a turned and shifted pose.
    std::shared_ptr<SharedImage> posedImage(int channels = 3, double value = 0.0)
    {
      auto image = makeFilled<double>(5, 4, 3, channels, value);
      image->mem()->setSpacing(Eigen::Vector3d(0.5, 2.0, 3.0), true);
      // The oblique axis makes every entry of the rotation nonzero, so each world coordinate
      // depends on x, y and z, and a swapped row, column or axis changes the result. The axis is
      // normalised because AngleAxis expects a unit vector.
      Eigen::Affine3d const toWorld =
          Eigen::Translation3d(10.1, -3.3, 7.7) * Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 0.5, 1.0).normalized());
      image->setMatrixToWorld(toWorld.matrix());
      return image;
    }

    /// Centred image millimetres of voxel index p on an axis of n voxels with spacing s.
    double centred(int p, int n, double s)
    {
      // Voxel centres lie half a voxel inside the border. For n = 4 and s = 2, voxel 0 gives ((0 -
      // 2) + 0.5) * 2 = -3. Keep the order of the operations, as results are compared for
      // equality.
      return ((p - n * 0.5) + 0.5) * s;
    }

    /// World coordinate k of voxel (x, y, z) of `image`: the x term multiplied, y and z fused in, translation added.
    double world(SharedImage const& image, int k, int x, int y, int z, bool fused = true)
    {
      ImageDescriptor const& d = image.descriptor();
      double const m[3] = {centred(x, d.width, d.spacing[0]), centred(y, d.height, d.spacing[1]),
                           centred(z, d.slices, d.spacing[2])};
      Eigen::Matrix4d const M = image.matrixToWorld();
      // The inner product M(k, 0) * m[0] is rounded on its own; each fma then adds a term with a
      // single rounding, and the translation comes last. Regrouping this changes the last bits and
      // breaks the exact comparisons.
      if (fused)
        return std::fma(M(k, 2), m[2], std::fma(M(k, 1), m[1], M(k, 0) * m[0])) + M(k, 3);
      // The same sum with every product rounded separately. It serves as the counterexample that
      // shows the test grid can tell the two apart.
      return ((M(k, 0) * m[0] + M(k, 1) * m[1]) + M(k, 2) * m[2]) + M(k, 3);
    }

    /// Evaluates `expression` into a new double image of 5 x 4 x 3 voxels with `channels` channels (stored values).
    template <class X>
    std::shared_ptr<SharedImage> evaluate(X const& expression, int channels)
    {
      // A voxel or channel that the assignment leaves out keeps -99 and so fails the comparison.
      auto const result = makeFilled<double>(5, 4, 3, channels, -99.0);
      Array<SharedImage>(*result, true) = expression;
      return result;
    }
  } // namespace

  TEST(Coordinates, WorldCoordinatesMapCentredMillimetresThroughThePoseWithFusedTerms)
  {
    auto const image = posedImage();
    auto const result = evaluate(makeCoordinates(*image, CoordinateType::World), 3);
    // Exact equality proves fused arithmetic just if at least one voxel differs between the two
    // ways of summing. This flag records that, so a change of pose or spacing cannot quietly empty
    // the test of meaning.
    bool distinguishes = false;
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
          for (int k = 0; k < 3; ++k)
          {
            ASSERT_EQ(stored(*result, x, y, z, k), world(*image, k, x, y, z)) << x << y << z << k;
            // pixelToWorld is a check that does not rest on the helper above. It may round
            // differently, hence the tolerance.
            EXPECT_NEAR(stored(*result, x, y, z, k), image->pixelToWorld(Eigen::Vector3d(x, y, z))[k], 1e-12);
            distinguishes = distinguishes || world(*image, k, x, y, z) != world(*image, k, x, y, z, false);
          }
    EXPECT_TRUE(distinguishes) << "the grid does not tell fused from separate multiply-adds";
  }

  TEST(Coordinates, EveryCoordinateTypeGivesItsFrameAndChannelsAboveTwoReadOne)
  {
    auto const image = posedImage();
    ImageDescriptor const& d = image->descriptor();
    // Indices 3 and 7 reach past the three axes. Both must read 1, like the last component of a
    // homogeneous point.
    auto const coordinates = [&](CoordinateType type) {
      return internal::swizzle(makeCoordinates(*image, type), {0, 1, 2, 3, 7});
    };
    auto const centredResult = evaluate(coordinates(CoordinateType::ImageCentred), 5);
    auto const texture = evaluate(coordinates(CoordinateType::Texture), 5);
    auto const pixel = evaluate(coordinates(CoordinateType::PixelIndex), 5);
    auto const other = evaluate(coordinates(static_cast<CoordinateType>(7)), 5);
    int const size[3] = {d.width, d.height, d.slices};
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
        {
          int const p[3] = {x, y, z};
          for (int k = 0; k < 3; ++k)
          {
            // The texture coordinate of a voxel centre is (p + 0.5) / n, computed as one fused
            // step from 1 / n. For n = 4 and p = 1 that is 0.25 * 1 + 0.125 = 0.375.
            double const f = 1.0 / size[k];
            EXPECT_EQ(stored(*centredResult, x, y, z, k), centred(p[k], size[k], d.spacing[k]));
            EXPECT_EQ(stored(*texture, x, y, z, k), std::fma(f, p[k], 0.5 * f));
            EXPECT_EQ(stored(*pixel, x, y, z, k), p[k]);
            EXPECT_EQ(stored(*other, x, y, z, k), world(*image, k, x, y, z)); // any other type: world
          }
          for (auto const& r : {centredResult, texture, pixel, other})
          {
            EXPECT_EQ(stored(*r, x, y, z, 3), 1.0);
            EXPECT_EQ(stored(*r, x, y, z, 4), 1.0);
          }
        }
  }

  TEST(Coordinates, CentredMillimetresPutTheCentreBetweenTheMiddleVoxelsOfAnEvenAxis)
  {
    // The lengths 4, 3 and 1 cover an even axis, an odd axis and an axis of a single voxel.
    auto const image = makeFilled<double>(4, 3, 1, 1, 0.0);
    image->mem()->setSpacing(Eigen::Vector3d(2.0, 1.0, 5.0), true);
    auto const result = makeFilled<double>(4, 3, 1, 3, 0.0);
    Array<SharedImage>(*result, true) = makeCoordinates(*image, CoordinateType::ImageCentred);
    double const xs[] = {-3.0, -1.0, 1.0, 3.0}; // -1.5, -0.5, 0.5, 1.5 times the spacing 2
    for (int x = 0; x < 4; ++x)
    {
      EXPECT_EQ(stored(*result, x, 1, 0, 0), xs[x]);
      EXPECT_EQ(stored(*result, x, 1, 0, 1), 0.0); // the middle voxel of an odd axis
      EXPECT_EQ(stored(*result, x, 1, 0, 2), 0.0); // the only voxel of a one-voxel axis
    }
  }

  TEST(Coordinates, TheLinearFormGivesOneValueInEveryChannel)
  {
    ImageDescriptor d(PixelType::Double, 5, 4, 3, 3);
    Eigen::Vector4d const v(0.5, -2.0, 1.0, 3.0);
    Coordinates<SharedImage const> const linear({d}, {Eigen::Matrix4d::Identity()}, {}, v, true,
                                                CoordinateType::PixelIndex);
    // The expected values start from the row that the operand itself has worked out. The test
    // therefore covers the summation and its equality over the channels, not how the row follows
    // from v.
    Eigen::Vector4d const r = linear.linearFormRows().front();
    auto const result = evaluate(internal::swizzle(linear, {0, 1, 2, 3}), 4);
    // The x and z terms are added first, then y with the constant, then the two halves; another
    // grouping could round differently. Channel 3, which reads 1 for plain coordinates, holds the
    // same value as the others here.
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
          for (int k = 0; k < 4; ++k)
            EXPECT_EQ(stored(*result, x, y, z, k), (x * r[0] + z * r[2]) + (y * r[1] + r[3]));
  }

  TEST(Coordinates, LoweredCoordinatesOfEveryElementTypeGiveTheSameValues)
  {
    auto const image = posedImage();
    auto const coordinates = makeCoordinates(*image, CoordinateType::World);
    auto const reference = evaluate(coordinates, 3);
    auto run = [&](auto tag)
    {
      using T = decltype(tag);
      // The element type chosen for lowering must not touch the coordinates: they stay double even
      // when T is char, so each run has to match the reference exactly.
      auto const lowered = coordinates.convertToMemImgExpr<T>();
      TypedImage<double> out(5, 4, 3, 3);
      Leaf<double>{out, true} = lowered;
      // A result of -1 means that no element differs.
      EXPECT_EQ(firstDifference(out, typedCopy<double>(*reference)), -1) << elementName<T>();
      EXPECT_EQ(lowered.numImgs(), 1);
      EXPECT_EQ(lowered.deviceStrategy(), DeviceStrategy::GpuIfDestinationOnGpu);
    };
    forEachElementType(run);
  }

  TEST(ChannelSums, TheAffineCoordinateMapGivesEveryChannelTheSameValue)
  {
    auto const image = posedImage();
    auto const coordinates = makeCoordinates(*image, CoordinateType::World);
    struct Case
    {
      Eigen::Vector4d weights;
      double (*expected)(SharedImage const&, int, int, int);
    };
    // The weights are applied to (world x, world y, world z, 1), so the cases are the constant
    // alone, one coordinate alone, and a full affine map with offset 3.
    Case const cases[] = {
        {{0.0, 0.0, 0.0, 1.0}, [](SharedImage const&, int, int, int) { return 1.0; }},
        {{1.0, 0.0, 0.0, 0.0}, [](SharedImage const& i, int x, int y, int z) { return world(i, 0, x, y, z); }},
        {{0.5, -2.0, 0.25, 3.0},
         [](SharedImage const& i, int x, int y, int z)
         {
           // Channel 0 first, then each further product added on its own.
           double s = 0.5 * world(i, 0, x, y, z);
           // Each product is rounded before it is added, unlike the fused sum inside the world
           // helper. The order of the channels matters for equality too.
           s = s + -2.0 * world(i, 1, x, y, z);
           s = s + 0.25 * world(i, 2, x, y, z);
           return s + 3.0 * 1.0;
         }},
    };
    for (Case const& c : cases)
    {
      // The constant 1.0 becomes the fourth channel, so the last weight acts as the translation of
      // the affine map.
      auto const sum =
          internal::channelSum(ChannelWiseScalar<double, 4>(c.weights) * combineChannels(coordinates, 1.0));
      EXPECT_EQ(sum.imgDesc().channels, 1);
      EXPECT_EQ(sum.imgDesc().pixelType, PixelType::Double);
      // The sum has one channel; listing it three times shows that it gives the same value
      // whichever output channel asks for it.
      auto const result = evaluate(internal::swizzle(sum, {0, 0, 0}), 3);
      for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 5; ++x)
            for (int k = 0; k < 3; ++k)
              ASSERT_EQ(stored(*result, x, y, z, k), c.expected(*image, x, y, z)) << c.weights.transpose();
    }
  }

  TEST(ChannelCombinations, OperandsFollowOneAnotherInTheChannelMap)
  {
    auto const image = posedImage();
    auto const combined = combineChannels(makeCoordinates(*image, CoordinateType::PixelIndex), 2.5);
    // The map names the operand behind each output channel, and the offsets give the channel
    // within that operand. Output channel 3 is thus channel 0 of operand 1, the constant.
    EXPECT_EQ(combined.channelMap(), (std::vector<int>{0, 0, 0, 1}));
    EXPECT_EQ(combined.channelOffsets(), (std::vector<int>{0, 1, 2, 0}));
    EXPECT_EQ(combined.imgDesc().channels, 4);
    EXPECT_EQ(combined.imgDesc().size(), image->descriptor().size());
    EXPECT_EQ(combined.numImgs(), 1);
    using Combination = internal::CombineChannelsTpl<Coordinates<SharedImage const>, Scalar<double>>;
    EXPECT_EQ(Combination::computeChannelMap({2, 3}), (std::vector<int>{0, 0, 1, 1, 1}));
    // An operand without channels leaves no entry: counts 2, 0 and 3 give 0, 1 for the first and
    // 0, 1, 2 for the third.
    EXPECT_EQ(Combination::computeChannelOffsets({2, 0, 3}), (std::vector<int>{0, 1, 0, 1, 2}));

    auto const result = evaluate(combined, 4);
    for (int x = 0; x < 5; ++x)
    {
      EXPECT_EQ(stored(*result, x, 2, 1, 0), x);
      EXPECT_EQ(stored(*result, x, 2, 1, 1), 2.0);
      EXPECT_EQ(stored(*result, x, 2, 1, 2), 1.0);
      EXPECT_EQ(stored(*result, x, 2, 1, 3), 2.5); // channel 0 of the constant
    }
  }

  TEST(ChannelViews, AViewShowsTheListedOperandChannelsInItsOrder)
  {
    // As x stays below 10, the tens give the channel and the units the column: the view {2, 1, 0}
    // at x = 3 reads 23, 13, 3.
    auto const image = makeShared<double>(5, 4, 3, 3, [](int x, int, int, int c) { return 10.0 * c + x; });
    struct Case
    {
      std::vector<std::size_t> indices;
    };
    Case const cases[] = {{{2, 1, 0}}, {{0, 0, 0}}, {{1}}, {{2, 2}}};
    for (Case const& c : cases)
    {
      auto const view = internal::swizzle(Array<SharedImage>(*image, true), c.indices);
      EXPECT_EQ(view.imgDesc().channels, static_cast<int>(c.indices.size()));
      // The view reports its own channel count, while the descriptor of its operand keeps the
      // image's three channels.
      EXPECT_EQ(view.operandDescriptor().channels, 3);
      auto const result = evaluate(view, static_cast<int>(c.indices.size()));
      for (int x = 0; x < 5; ++x)
        for (std::size_t j = 0; j < c.indices.size(); ++j)
          EXPECT_EQ(stored(*result, x, 1, 2, static_cast<int>(j)), 10.0 * c.indices[j] + x);
    }
    // An index beyond the operand's channels is refused.
    EXPECT_THROW(evaluate(internal::swizzle(Array<SharedImage>(*image), {3}), 1), ExpressionError);
    // Five or more channels keep the view on the CPU.
    EXPECT_EQ(
        internal::swizzle(Array<SharedImage>(*makeFilled<float>(2, 2, 1, 3, 0.0)), {0, 1, 2, 0, 1}).deviceStrategy(),
        DeviceStrategy::CpuOnly);
  }

  // The fixture's spy records the GPU offers made for each destination, and its claim callback
  // decides whether an offer is accepted.
  class ChannelViewAssignment : public SpiedTest
  {
  };

  TEST_F(ChannelViewAssignment, WritesOnlyTheViewedChannelsOnTheCpu)
  {
    struct Case
    {
      std::vector<std::size_t> indices;
      // Image channel c after assigning the expression channels (7, 8, ...): -1 keeps the old value.
      double expected[3];
    };
    // Expression channel j goes to image channel indices[j]. With {2, 0}, channel 2 receives 7,
    // channel 0 receives 8 and channel 1 is kept. An empty list writes nothing.
    Case const cases[] = {
        {{1}, {-1, 7, -1}},
        {{2, 0}, {8, -1, 7}},
        {{1, 1}, {-1, 8, -1}}, // the later position wins
        {{}, {-1, -1, -1}},
    };
    auto const values = makeShared<float>(5, 4, 3, 2, [](int, int, int, int c) { return 7.0 + c; });
    for (Case const& c : cases)
    {
      // The old values are never negative and differ by channel, so -1 is free to mean "kept" in
      // the table.
      auto const target = makeShared<float>(5, 4, 3, 3, [](int x, int, int, int ch) { return 100.0 * ch + x; });
      // The expression needs as many channels as the view lists, so it takes channels 0 to n - 1
      // of the values.
      std::vector<std::size_t> expressionChannels(c.indices.size());
      std::iota(expressionChannels.begin(), expressionChannels.end(), std::size_t(0));
      target->mem(); // current CPU copy
      internal::swizzle(Array<SharedImage>(*target), c.indices) =
          internal::swizzle(Array<SharedImage>(*values), expressionChannels);
      EXPECT_FALSE(target->isGlCurrent());
      for (int z = 0; z < 3; ++z)
        for (int x = 0; x < 5; ++x)
          for (int ch = 0; ch < 3; ++ch)
          {
            double const expected = c.expected[ch] < 0 ? 100.0 * ch + x : c.expected[ch];
            ASSERT_EQ(stored(*target, x, 2, z, ch), expected) << c.indices.size() << " indices, channel " << ch;
          }
    }
  }

  TEST_F(ChannelViewAssignment, ADeclinedGpuOfferLeavesTheChannelsOutsideTheViewIntact)
  {
    // An image with a GPU copy and a GPU-capable view and expression: the work is offered to the GPU first.
    auto const field = posedImage(3, 5.0);
    auto const floats = makeFilled<float>(5, 4, 3, 3, 5.0);
    // Pose and spacing are copied from the double image, so the expected world coordinates can be
    // computed from that one.
    floats->setMatrixToWorld(field->matrixToWorld());
    floats->mem()->setSpacing(field->descriptor().spacing, true);
    floats->setDeviceImage(std::make_shared<FakeDeviceImage>(floats->mem()->clone()));
    ASSERT_TRUE(floats->hasGl());
    // The weights (1, 0, 0, 0) pick world x out of the four channels.
    auto const sum = internal::channelSum(ChannelWiseScalar<double, 4>(Eigen::Vector4d(1.0, 0.0, 0.0, 0.0)) *
                                          combineChannels(makeCoordinates(*floats, CoordinateType::World), 1.0));
    internal::swizzle(Array<SharedImage>(*floats), {1}) = sum;
    // Exactly one offer is made. Without a claim callback the spy declines it, and the same
    // assignment then has to finish on the CPU.
    ASSERT_EQ(spy.recordsFor(floats.get()).size(), 1u);
    EXPECT_FALSE(spy.recordsFor(floats.get()).front().claimed);
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
        {
          EXPECT_EQ(stored(*floats, x, y, z, 0), 5.0);
          // The value is computed in double and rounded once, on storing, to the nearest float.
          EXPECT_EQ(stored(*floats, x, y, z, 1), internal::nearestFloat(world(*field, 0, x, y, z)));
          EXPECT_EQ(stored(*floats, x, y, z, 2), 5.0);
        }
    EXPECT_FALSE(floats->isGlCurrent());

    // An accepted offer leaves the CPU copy alone.
    spy.claim = [](internal::GpuOffer const&) { return true; };
    // The copy is taken before the claimed assignment. Once an offer is accepted, the CPU loop
    // must not run as well, so nothing in CPU memory may differ afterwards.
    auto const untouched = floats->mem()->clone();
    internal::swizzle(Array<SharedImage>(*floats), {0}) = sum;
    EXPECT_EQ(firstDifference(typedCopy<float>(*floats), static_cast<TypedImage<float> const&>(*untouched)), -1);
  }

  TEST_F(ChannelViewAssignment, StoresByTheElementRulesAndTheImagesMapping)
  {
    struct Case
    {
      double value;
      double asChar;
      double asUnsignedChar;
      double asInt;
      double asUnsignedInt;
    };
    // Halves round away from zero. The 8-bit types then wrap modulo 256, so -3 becomes 253 and 300
    // becomes 44, whereas unsigned int stops at 0 for negative values. NaN is stored as 0 in each
    // of these types.
    Case const cases[] = {{2.5, 3, 3, 3, 3},
                          {-2.5, -3, 253, -3, 0},
                          {-1.0, -1, 255, -1, 0},
                          {300.0, 44, 44, 300, 300},
                          {kNaN, 0, 0, 0, 0}};
    for (Case const& c : cases)
    {
      auto check = [&](auto tag, double expected)
      {
        using T = decltype(tag);
        auto const image = makeFilled<T>(3, 2, 1, 2, 9.0);
        internal::swizzle(Array<SharedImage>(*image, true), {1}) = Scalar<double>(c.value);
        EXPECT_EQ(stored(*image, 2, 1, 0, 1), expected) << elementName<T>() << " " << c.value;
        EXPECT_EQ(stored(*image, 2, 1, 0, 0), 9.0);
      };
      check(char(), c.asChar);
      check(static_cast<unsigned char>(0), c.asUnsignedChar);
      check(int(), c.asInt);
      check(0u, c.asUnsignedInt);
    }
    auto const mapped = makeFilled<short>(3, 2, 1, 2, 9.0);
    mapped->mem()->setShiftAndScale(10.0, 2.0);
    // Without the flag for stored values the assignment goes through the image's mapping: (1 + 10)
    // * 2 = 22. Channel 1 keeps its raw 9.
    internal::swizzle(Array<SharedImage>(*mapped), {0}) = Scalar<double>(1.0);
    EXPECT_EQ(stored(*mapped, 1, 1, 0, 0), 22.0);
    EXPECT_EQ(stored(*mapped, 1, 1, 0, 1), 9.0);
  }

  TEST_F(ChannelViewAssignment, RefusesChannelsBeyondTheImageBeforeWritingAnything)
  {
    auto const image = makeFilled<float>(3, 2, 1, 2, 9.0);
    // Index 0 is valid and 2 is not. Channel 0 must still hold 9 afterwards, so the indices have
    // to be checked before the first voxel is written.
    EXPECT_THROW(internal::swizzle(Array<SharedImage>(*image), {0, 2}) = internal::swizzle(Scalar<double>(1.0), {0, 0}),
                 ExpressionError);
    for (int c = 0; c < 2; ++c)
      EXPECT_EQ(stored(*image, 0, 0, 0, c), 9.0);
  }

  TEST_F(ChannelViewAssignment, EightSlicesOnOneThreadAndNineOnATeamGiveTheSameChannel)
  {
    // Eight and nine slices lie on either side of the point where a team of threads takes over, so
    // both loops are covered.
    for (int slices : {8, 9})
    {
      auto const image = makeFilled<double>(4, 3, slices, 3, 1.0);
      // The view has one channel and the coordinates three; the view's position 0 takes coordinate
      // channel 0, so x ends up in image channel 2.
      internal::swizzle(Array<SharedImage>(*image), {2}) = makeCoordinates(*image, CoordinateType::PixelIndex);
      for (int z = 0; z < slices; ++z)
        for (int x = 0; x < 4; ++x)
        {
          EXPECT_EQ(stored(*image, x, 1, z, 2), x);
          EXPECT_EQ(stored(*image, x, 1, z, 1), 1.0);
        }
    }
  }

  TEST(ChannelBroadcasts, EveryOutputChannelIsChannelZeroOfTheOperandAtTheVoxel)
  {
    auto run = [](auto tag)
    {
      using T = decltype(tag);
      // In place, as the registration weights its displacement field; 9 slices run on a team.
      auto const field = makeShared<T>(4, 3, 9, 3, [](int x, int y, int z, int c) { return x + y + z + c + 1.0; });
      // Channel 1 holds 50, which would show at once if the broadcast read anything but channel 0.
      // The weights 0, 1 and 2 keep the largest product at 32, within the range of every element
      // type.
      auto const weight =
          makeShared<T>(4, 3, 9, 2, [](int x, int, int z, int c) { return c == 0 ? (x + z) % 3 : 50.0; });
      Array<SharedImage> a(*field);
      // The field is read and written in the same statement, which works because each voxel
      // depends on itself alone.
      a *= internal::broadcast(Array<SharedImage>(*weight), 3);
      for (int z = 0; z < 9; ++z)
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
              ASSERT_EQ(stored(*field, x, y, z, c), (x + y + z + c + 1.0) * ((x + z) % 3)) << elementName<T>();
    };
    forEachElementType(run);
  }

  // An empty slot holds the value 0 under key -1. Were it taken for voxel 0, the product would be
  // 0 instead of 2 * 5 = 10.
  TEST(ChannelBroadcasts, TheFirstVoxelIsEvaluatedRatherThanTakenFromAnEmptySlot)
  {
    auto const field = makeFilled<float>(2, 1, 1, 3, 2.0);
    auto const weight = makeFilled<float>(2, 1, 1, 1, 5.0);
    Array<SharedImage> a(*field);
    a *= internal::broadcast(Array<SharedImage>(*weight), 3);
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(stored(*field, 0, 0, 0, c), 10.0);
  }

  TEST(ChannelBroadcasts, TheSafeQuotientIsZeroWhereTheBroadcastValueIsZeroOfEitherSign)
  {
    auto check = [](auto tag, std::vector<double> const& weights, std::vector<double> const& expected)
    {
      using T = decltype(tag);
      auto const field = makeFilled<T>(5, 1, 1, 3, 8.0);
      SharedImage weight(rowImage<T>(weights));
      Array<SharedImage> a(*field);
      a = divideIfNotZero(a, internal::broadcast(Array<SharedImage>(weight), 3));
      // sameDouble is needed because NaN does not compare equal to itself. A NaN weight is not
      // zero, so the division takes place and passes the NaN on.
      for (int x = 0; x < 5; ++x)
        for (int c = 0; c < 3; ++c)
          EXPECT_TRUE(sameDouble(stored(*field, x, 0, 0, c), expected[x])) << elementName<T>() << " at " << x;
    };
    check(0.0f, {2.0, 0.0, -0.0, kNaN, 4.0}, {4.0, 0.0, 0.0, kNaN, 2.0});
    check(0.0, {2.0, 0.0, -0.0, kNaN, 4.0}, {4.0, 0.0, 0.0, kNaN, 2.0});
    // 8 / 16 = 0.5 is stored as 1 in an int image, by the same rounding of halves away from zero.
    check(int(), {2.0, 0.0, -3.0, 16.0, 4.0}, {4.0, 0.0, -3.0, 1.0, 2.0}); // 8 / -3 rounds to -3
  }

  TEST(ChannelBroadcasts, EveryEvaluationStartsWithAnEmptyCacheAndCopiesKeepTheSlots)
  {
    TypedImage<float> field(1, 1, 1, 3);
    field.fill(1.0f);
    TypedImage<float> weight(1, 1, 1, 1);
    weight.fill(2.0f);
    // The cache slots live inside the broadcast node, so evaluating this const expression still
    // changes them.
    auto const product = Leaf<float>(field) * internal::broadcast(Leaf<float>(weight), 3);
    EXPECT_EQ(product.right().cacheSlot(0), std::make_pair(std::int64_t(-1), 0.0));
    Leaf<float>{field} = product;
    EXPECT_EQ(field.value(0, 0, 0, 2), 2.0f);
    auto const copy = product;
    EXPECT_EQ(copy.right().cacheSlot(0), product.right().cacheSlot(0));
    EXPECT_EQ(copy.right().cacheSlot(0).first, 0); // the voxel's key was left by the evaluation

    // The same voxel in a later evaluation is read again, not taken from the slot the first one left.
    field.fill(1.0f);
    // The slot still holds key 0 with the value 2 from the first run. If it were not emptied at
    // the start of the next evaluation, voxel 0 would match it and give 2 instead of 3.
    weight.fill(3.0f);
    Leaf<float>{field} = product;
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(field.value(0, 0, 0, c), 3.0f) << c;
  }

  TEST(ChannelBroadcasts, ChannelCountsDecideTheDeviceStrategy)
  {
    auto const image = makeFilled<float>(2, 2, 1, 1, 0.0);
    EXPECT_EQ(internal::broadcast(Array<SharedImage>(*image), 4).deviceStrategy(),
              DeviceStrategy::GpuIfDestinationOnGpu);
    // Four channels are the most that one RGBA texel holds, so a fifth keeps the broadcast on the
    // CPU.
    EXPECT_EQ(internal::broadcast(Array<SharedImage>(*image), 5).deviceStrategy(), DeviceStrategy::CpuOnly);
    // Zero channels are allowed and give an empty result; a negative count throws.
    EXPECT_EQ(internal::broadcast(Scalar<double>(1.0), 0).imgDesc().channels, 0);
    EXPECT_EQ(internal::broadcast(Scalar<double>(1.0), 4).numImgs(), 0);
    EXPECT_THROW(internal::broadcast(Scalar<double>(1.0), -1), std::length_error);
  }

  TEST(CoordinateColumnUpdates, ThreePassesLeaveTheLinearPartOfTheTransformationAtEveryVoxel)
  {
    auto const field = posedImage(3, 0.0);
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() << 1.1, 0.2, -0.1, 0.05, 0.9, 0.3, -0.2, 0.1, 1.2;
    // A displacement is the transformed point minus the point itself, so the identity is
    // subtracted from the linear part.
    Eigen::Matrix4d const change = T - Eigen::Matrix4d::Identity();
    Array<SharedImage> a(*field, true);
    auto const coordinates = makeCoordinates(*field, CoordinateType::World);
    // Pass k adds world coordinate k times column k of the change. After three passes channel c
    // holds the sum over k of change(c, k) times coordinate k, so channel 0 is about 0.1 x + 0.2 y
    // - 0.1 z in world coordinates.
    for (std::size_t k = 0; k < 3; ++k)
    {
      Eigen::Vector3d const column = change.col(static_cast<Eigen::Index>(k)).head<3>();
      a = a + internal::broadcast(internal::swizzle(coordinates, {k}), 3) * ChannelWiseScalar<double, 3>(column);
    }
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
          for (int c = 0; c < 3; ++c)
          {
            double expected = 0.0;
            // The sum starts at zero and grows in the order of the passes. Each partial sum is
            // stored as double without further rounding, so equality can be demanded.
            for (int k = 0; k < 3; ++k)
              expected = expected + world(*field, k, x, y, z) * change(c, k);
            ASSERT_EQ(stored(*field, x, y, z, c), expected);
          }

    // A zero column leaves the image as it is.
    auto const before = field->mem()->clone();
    a = a + internal::broadcast(internal::swizzle(coordinates, {1}), 3) *
                ChannelWiseScalar<double, 3>(Eigen::Vector3d::Zero());
    EXPECT_EQ(firstDifference(typedCopy<double>(*field), static_cast<TypedImage<double> const&>(*before)), -1);
  }
} // namespace CoordinateViewTestFile
