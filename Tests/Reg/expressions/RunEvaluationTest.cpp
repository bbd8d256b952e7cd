// SPDX-License-Identifier: Apache-2.0
#include "ExpressionTestSupport.h"

#include "TarvonixLib/data/Pose.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::ImageMath;
using namespace Tarvonix::ImageMath::Testing;

namespace RunEvaluationTestFile
{
  namespace
  {
    using internal::broadcast;
    using internal::swizzle;

    // 37 columns: neither the runs of a row nor the blocks of a sum (4096 voxels) end at the end of a row, and the
    // grid holds one whole block and a partial one.
    constexpr int kWidth = 37;
    constexpr int kHeight = 29;
    // The grid has 37 * 29 = 1073 voxels per slice and 5365 in total: one block of 4096 and a rest
    // of 1269. Changing an extent must keep both kinds of block.
    constexpr int kSlices = 5;

    // A three-channel float field with anisotropic spacing and a turned, shifted pose; a two-channel weight with
    // a shift and scale on the same grid (so that its values are mapped); a wide image for channel views whose
    // operand does not fit one run buffer; a 16-bit image.
    struct Operands
    {
      std::shared_ptr<SharedImage> field =
          makeShared<float>(kWidth, kHeight, kSlices, 3,
                            [](int x, int y, int z, int c) { return 0.37 * x - 1.3 * y + 0.25 * z * z + c - 4.0; });
      // Channel 1 is a flat 99 while channel 0 varies, so a run that picked another channel than
      // `eval` does would show up in the sums.
      std::shared_ptr<SharedImage> weight = makeShared<float>(
          kWidth, kHeight, kSlices, 2,
          [](int x, int y, int z, int c) { return c == 0 ? 1.0 + 0.1 * x + 0.7 * y * z - 0.01 * x * y : 99.0; });
      std::shared_ptr<SharedImage> wide = makeShared<float>(
          kWidth, kHeight, kSlices, 600, [](int x, int y, int z, int c) { return 0.5 * x - y + 0.125 * z + 0.01 * c; });
      // The values run from -236 at (0, 28, 0) to 112 at (36, 0, 4), so they fit a short without
      // wrapping and have both signs.
      std::shared_ptr<SharedImage> shorts = makeShared<short>(
          kWidth, kHeight, kSlices, 1, [](int x, int y, int z, int) { return 3 * x - 7 * y + 11 * z - 40; });

      // The images exist by the time this body runs, because the member initialisers come first.
      // The body only adds geometry to the field and the value mapping to the weight.
      Operands()
      {
        field->mem()->setSpacing(Eigen::Vector3d(1.5, 0.75, 2.0), true);
        field->setMatrix(Pose::eulerToMat(Eigen::Vector3d(3.0, -2.0, 1.0), Eigen::Vector3d(10.0, -20.0, 5.0)));
        weight->mem()->setShiftAndScale(0.25, 2.0);
      }

      // Coordinates come from the field, whose extents equal those of the weight, so the two can
      // be multiplied voxel by voxel.
      auto coordinates(CoordinateType type) const { return makeCoordinates(*field, type); }
    };

    // The sums as the element path forms them: `eval` at every element, added to the block's partial sums in
    // ascending voxel order with the channels of a voxel one after another, the blocks' sums then added in order.
    template <class T, class X>
    Eigen::VectorXd elementPathSums(X const& expression)
    {
      // Lowering gives the expression over CPU images of element type T, the form that has `eval`.
      // Its operands are checked against the grid before the first element is read.
      auto const lowered = expression.template convertToMemImgExpr<T>();
      ImageDescriptor const grid = lowered.imgDesc();
      lowered.checkCpuOperands(internal::CpuGrid{grid.width, grid.height, grid.slices, grid.channels});
      // The cast on the first factor makes the whole product 64-bit, since the multiplication goes
      // from left to right.
      std::int64_t const voxels = static_cast<std::int64_t>(grid.width) * grid.height * grid.slices;
      Eigen::VectorXd total = Eigen::VectorXd::Zero(grid.channels);
      for (std::int64_t first = 0; first < voxels; first += internal::kSumBlockVoxels)
      {
        // Each block starts from zero. Floating-point addition is not associative, so one running
        // total over the whole grid could differ in its last bits from sums formed block by block.
        Eigen::VectorXd partial = Eigen::VectorXd::Zero(grid.channels);
        // The minimum cuts the last block short: for the block starting at 4096 the end is
        // min(8192, 5365) = 5365.
        for (std::int64_t v = first; v < std::min(first + internal::kSumBlockVoxels, voxels); ++v)
        {
          // x runs fastest, then y, then z. Voxel 4096 lies in slice 3 with 877 voxels left over,
          // which is row 23 and column 26, so the second block begins in the middle of a row.
          auto const x = static_cast<int>(v % grid.width);
          auto const y = static_cast<int>((v / grid.width) % grid.height);
          auto const z = static_cast<int>(v / (static_cast<std::int64_t>(grid.width) * grid.height));
          // The linear index is interleaved by channel: with 4 channels, channel 2 of voxel 4096
          // is element 16386.
          for (int c = 0; c < grid.channels; ++c)
            partial[c] += lowered.eval(static_cast<std::uint64_t>(v * grid.channels + c), x, y, z, c);
        }
        total += partial;
      }
      return total;
    }

    // Both ways of summing sit behind std::function because every expression has its own type;
    // this lets them share one vector of test parameters.
    struct RunSumCase
    {
      std::string name;
      int channels;
      std::function<Eigen::VectorXd(Operands const&)> sum;
      std::function<Eigen::VectorXd(Operands const&)> elementSum;
    };

    // GoogleTest finds this overload by argument-dependent lookup, so it must stay in the
    // namespace of RunSumCase. Without it a failing case would be printed as raw bytes.
    void PrintTo(RunSumCase const& c, std::ostream* os)
    {
      *os << c.name;
    }

    // A case whose expression is built by `make` and summed both ways, for the element type T of its images.
    template <class T = float, class Make>
    RunSumCase runSumCase(std::string name, int channels, Make make)
    {
      using Lowered = decltype(make(std::declval<Operands const&>()).template convertToMemImgExpr<T>());
      // A case that could be summed by lanes would test another path and still pass, so it is
      // refused at compile time.
      static_assert(internal::RunEvaluable<Lowered> && !internal::LaneEvaluable<Lowered>, "summed by runs");
      // `make` is captured by value because the case outlives this call. The expression is built
      // anew inside each callable, from the operands the test passes in.
      return {std::move(name), channels, [make](Operands const& o) { return make(o).sum(); },
              [make](Operands const& o) { return elementPathSums<T>(make(o)); }};
    }

    // Building the list creates no images, only callables, so registering the tests stays cheap;
    // the operands are made in the test body.
    std::vector<RunSumCase> runSumCases()
    {
      auto const weight = [](Operands const& o, int n) { return broadcast(Array<SharedImage>(*o.weight), n); };
      return {
          runSumCase("FirstMomentsAndMassInWorldMillimetres", 4,
                     [weight](Operands const& o)
                     { return combineChannels(o.coordinates(CoordinateType::World), 1.0) * weight(o, 4); }),
          runSumCase("SecondMoments", 3,
                     [weight](Operands const& o)
                     {
                       // The product is taken channel by channel, giving the squares xx, yy and
                       // zz.
                       auto const p = o.coordinates(CoordinateType::World);
                       return (p * p) * weight(o, 3);
                     }),
          runSumCase("MixedMoments", 3,
                     [weight](Operands const& o)
                     {
                       // The swizzle turns (x, y, z) into (y, z, x), so the product holds xy, yz
                       // and zx.
                       auto const p = o.coordinates(CoordinateType::World);
                       return (p * swizzle(p, {1, 2, 0})) * weight(o, 3);
                     }),
          runSumCase("MomentsWeightedByOneChannelOfTheField", 4,
                     [weight](Operands const& o)
                     {
                       // Channel 1 of the field is picked out and repeated four times to match the
                       // coordinates with the appended constant. This nests a swizzle inside a
                       // broadcast.
                       auto const component = broadcast(swizzle(Array<SharedImage>(*o.field), {1}), 4);
                       return (component * combineChannels(o.coordinates(CoordinateType::World), 1.0)) * weight(o, 4);
                     }),
          runSumCase("TextureCentredAndIndexCoordinatesSideBySide", 9,
                     [](Operands const& o)
                     {
                       return combineChannels(o.coordinates(CoordinateType::Texture),
                                              o.coordinates(CoordinateType::ImageCentred),
                                              o.coordinates(CoordinateType::PixelIndex));
                     }),
          runSumCase("CoordinatesPastTheThirdChannelReadOne", 5,
                     [](Operands const& o) {
                       // Indices 3 and 5 lie beyond the three axes and are mixed in between real
                       // ones, so a run has to switch between the two kinds within one voxel.
                       return swizzle(o.coordinates(CoordinateType::World), {2, 3, 0, 5, 1});
                     }),
          runSumCase("TheLinearFormInEveryChannel", 4,
                     [](Operands const& o)
                     {
                       ImageDescriptor d = o.field->descriptor();
                       d.channels = 3;
                       // The constructor is called directly because `makeCoordinates`, as used
                       // here, takes just an image and a type and has no place for the four
                       // coefficients of the form.
                       return Coordinates<SharedImage const>({d}, {o.field->matrixToWorld()}, {},
                                                             Eigen::Vector4d(0.5, -2.0, 1.25, 3.0), true,
                                                             CoordinateType::World) *
                              broadcast(Array<SharedImage>(*o.weight), 4);
                     }),
          runSumCase("FunctionsCastsCapsAndPerChannelConstantsOfAWeightedField", 3,
                     [weight](Operands const& o)
                     {
                       // The broadcast keeps the lane path away: the element-wise nodes are evaluated by runs.
                       Array<SharedImage> const field(*o.field);
                       // The root's argument is at least 1, and the field stays between about
                       // -40.4 and 15.3, so the exponential below reaches at most about exp(5.05).
                       // No NaN arises, which matters because a NaN would fail an equality check
                       // even against itself.
                       auto const scaled =
                           sqrt(field * field + 1.0) * ChannelWiseScalar<double, 3>(Eigen::Vector3d(0.5, -3.0, 7.25));
                       return internal::capDeviceStrategy(castTo<float>(scaled - exp(-field * 0.125)),
                                                          DeviceStrategy::CpuOnly) *
                              weight(o, 3);
                     }),
          runSumCase("ChannelViewsOfAnOperandWiderThanARunBuffer", 3,
                     [](Operands const& o)
                     {
                       // Channel 599 alone does not fit one buffer; channels up to 199 fit two voxels.
                       return swizzle(Array<SharedImage>(*o.wide), {599, 0, 199}) +
                              combineChannels(swizzle(Array<SharedImage>(*o.wide), {199}),
                                              swizzle(Array<SharedImage>(*o.wide), {5, 17}));
                     }),
          runSumCase<short>("ShortImagesWeightingCoordinates", 3,
                            [](Operands const& o)
                            {
                              // These coordinates belong to the short image itself and not to the
                              // field, so the field's pose and spacing play no part in this case.
                              auto const p = makeCoordinates(*o.shorts, CoordinateType::World);
                              return p * broadcast(Array<SharedImage>(*o.shorts), 3);
                            }),
      };
    }

    class RunSums : public ::testing::TestWithParam<RunSumCase>
    {
    };
  } // namespace

  // The comparison is exact, without a tolerance: a sum whose order of additions depended on the
  // number of threads could differ in the last bits and fail here.
  TEST_P(RunSums, AreTheBitsOfTheElementPathForAnyNumberOfThreads)
  {
    RunSumCase const& p = GetParam();
    Operands const o;
    Eigen::VectorXd const expected = p.elementSum(o);
    // The size must be asserted before the loop below, which indexes both vectors up to
    // p.channels.
    ASSERT_EQ(expected.size(), p.channels);
    // The grid has two blocks, so the counts cover one thread as well as more threads than blocks.
    for (int threads : {1, 3, 8})
    {
      // The thread count is global to the process. It is put back right after the sum and before
      // any ASSERT, which could otherwise return early and leave the changed count to later tests.
      int const before = omp_get_max_threads();
      omp_set_num_threads(threads);
      Eigen::VectorXd const sums = p.sum(o);
      omp_set_num_threads(before);
      ASSERT_EQ(sums.size(), p.channels);
      for (int c = 0; c < p.channels; ++c)
        EXPECT_EQ(sums[c], expected[c]) << "channel " << c << ", " << threads << " threads";
    }
  }

  // The case names become part of the test names, so they must be unique and consist of letters,
  // digits or underscores.
  INSTANTIATE_TEST_SUITE_P(EveryShape, RunSums, ::testing::ValuesIn(runSumCases()),
                           [](::testing::TestParamInfo<RunSumCase> const& info) { return info.param.name; });

  TEST(CoordinateRows, AreTheBitsOfTheValueOfEveryVoxelForEveryTypeAndForm)
  {
    Operands const o;
    ImageDescriptor d = o.field->descriptor();
    d.channels = 3;
    // CoordinateType(7) matches none of the four named types used above it; the row and the single
    // value must agree on what they give for it.
    std::vector<std::pair<std::string, Coordinates<SharedImage const>>> const cases = {
        {"World", o.coordinates(CoordinateType::World)},
        {"ImageCentred", o.coordinates(CoordinateType::ImageCentred)},
        {"Texture", o.coordinates(CoordinateType::Texture)},
        {"PixelIndex", o.coordinates(CoordinateType::PixelIndex)},
        {"UnknownTypeAsWorld", Coordinates<SharedImage const>({d}, {o.field->matrixToWorld()}, {},
                                                              Eigen::Vector4d::Zero(), false, CoordinateType(7))},
        {"LinearForm",
         Coordinates<SharedImage const>({d}, {o.field->matrixToWorld()}, {}, Eigen::Vector4d(0.5, -2.0, 1.25, 3.0),
                                        true, CoordinateType::World)},
    };
    // Rows from several columns on, with channels beyond the three axes.
    constexpr int kChannels = 5;
    // Starting at columns 0, 3 and 36 gives rows of 37, 34 and 1 voxels, the last being the
    // shortest possible row.
    for (auto const& [name, coordinates] : cases)
      for (int x : {0, 3, 36})
      {
        int const count = kWidth - x;
        std::vector<double> row(static_cast<std::size_t>(count * kChannels));
        for (int z : {0, 4})
          for (int y : {0, 11, 28})
          {
            // The row comes back channel after channel, not interleaved. With x = 3 and count =
            // 34, channel 2 of the sixth voxel is at 2 * 34 + 5 = 73 and is compared with the
            // value at column 8.
            coordinates.rowValues(x, y, z, count, kChannels, row.data());
            for (int k = 0; k < kChannels; ++k)
              for (int v = 0; v < count; ++v)
                ASSERT_EQ(row[static_cast<std::size_t>(k * count + v)], coordinates.value(k, x + v, y, z))
                    << name << " channel " << k << " at (" << x + v << ", " << y << ", " << z << ")";
          }
      }
  }
} // namespace RunEvaluationTestFile
