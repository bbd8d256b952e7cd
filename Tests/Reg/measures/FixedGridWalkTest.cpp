// SPDX-License-Identifier: Apache-2.0
#include "MutualInformationTestSupport.h"
#include "PatchMeasureTestSupport.h"

#include "Reg/measures/FixedGridWalk.h"
#include "Reg/measures/SimilarityMeasureLC2_CPU.h"
#include "Reg/measures/SimilarityMeasureLNCC_CPU.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasurePixelWise_CPU.h"
#include "Reg/measures/SimilarityMeasureSSIM_CPU.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <omp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace FixedGridWalkTestFile
{
  namespace
  {
    /// A world → image matrix turning by `degrees` about `axis` and moving by `shift` (millimetres).
    Eigen::Matrix4d turnedPose(double degrees, Eigen::Vector3d const& axis, Eigen::Vector3d const& shift)
    {
      // The product turns first and shifts afterwards, which is the image → world direction; the
      // inverse returned below is what setMatrix() takes.
      Eigen::Affine3d const toWorld =
          Eigen::Translation3d(shift) * Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized());
      return toWorld.matrix().inverse();
    }

    /// Every position of the walk over the whole fixed grid, row by row.
    std::vector<Eigen::Vector3d> walkedPositions(FixedGridWalk const& walk, Eigen::Vector3i const& size)
    {
      // The positions are appended with x running fastest, then y, then z. The tests index the
      // result with a counter that runs in the same order.
      std::vector<Eigen::Vector3d> positions;
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          walk.row(y, z, 0, size.x(), [&](int, Eigen::Vector3d const& p) { positions.push_back(p); });
      return positions;
    }

    /// Restores the OpenMP thread count a test changed.
    class ThreadCountGuard
    {
    public:
      // The value saved is the count the next parallel region would use, so it covers a setting
      // made before the test as well as the default.
      ThreadCountGuard()
        : m_saved(omp_get_max_threads())
      {
      }
      // Restoring in the destructor also works when a failed ASSERT leaves the test early;
      // otherwise the last count would stay in force for the tests that follow.
      ~ThreadCountGuard() { omp_set_num_threads(m_saved); }
      // A copy would restore the count a second time, at the end of its own life.
      ThreadCountGuard(ThreadCountGuard const&) = delete;
      ThreadCountGuard& operator=(ThreadCountGuard const&) = delete;

    private:
      int m_saved;
    };
  } // namespace

  // An affine walk computes a row as a start plus x times a column instead of mapping each pixel.
  // This test holds those positions against getMovingCoord() for every pixel, with turns about
  // skew axes, unequal voxel sizes and a single-slice pair.
  TEST(FixedGridWalk, AffineRowsGiveTheFullMappingsPositionsInSinglePrecisionAndNearlyInDouble)
  {
    struct Case
    {
      char const* name;
      Eigen::Vector3i size;
      Eigen::Vector3d fixedSpacing;
      Eigen::Vector3d movingSpacing;
      Eigen::Matrix4d pose;
    };
    std::vector<Case> const cases = {
        {"a turn about a skew axis with anisotropic voxels",
         {41, 33, 17},
         {0.9, 1.1, 2.5},
         {1.3, 0.7, 1.0},
         turnedPose(23.0, {0.3, -0.5, 1.0}, {3.1, -2.7, 1.9})},
        {"a large turn and shift",
         {29, 37, 11},
         {1.0, 1.0, 1.0},
         {0.5, 0.5, 3.0},
         turnedPose(-71.0, {1.0, 0.2, 0.1}, {-12.5, 7.25, 4.0})},
        {"a 2-D pair",
         {64, 48, 1},
         {0.8, 0.8, 1.0},
         {1.0, 1.2, 1.0},
         turnedPose(31.0, {0.0, 0.0, 1.0}, {2.0, -1.0, 0.0})},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      // The pixel content plays no part; only sizes, spacings and matrices enter the positions.
      // Both images have the same voxel counts, so the differing spacings have to come through the
      // mapping.
      auto fixed = makeImage<float>(c.size.x(), c.size.y(), c.size.z(), smoothPattern, c.fixedSpacing);
      auto moving = makeImage<float>(c.size.x(), c.size.y(), c.size.z(), smoothPattern, c.movingSpacing);
      moving->setMatrix(c.pose);
      ImageTransformer const transformer(fixed.get(), moving.get());
      FixedGridWalk const walk(&transformer);
      EXPECT_TRUE(walk.isAffine());
      std::vector<Eigen::Vector3d> const positions = walkedPositions(walk, c.size);
      // The loops below read positions[i] for every pixel, so a missing position has to stop the
      // test before it is indexed.
      ASSERT_EQ(positions.size(), static_cast<std::size_t>(c.size.prod()));
      std::size_t i = 0;
      for (int z = 0; z < c.size.z(); ++z)
        for (int y = 0; y < c.size.y(); ++y)
          for (int x = 0; x < c.size.x(); ++x, ++i)
          {
            Eigen::Vector3d const full = transformer.getMovingCoord(Eigen::Vector3d(x, y, z));
            // Start + x · column against two matrix products: a few units in the last place of a double.
            ASSERT_LE((positions[i] - full).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + full.cwiseAbs().maxCoeff()))
                << x << ", " << y << ", " << z;
            // After rounding to float the two must be identical. The double difference of about
            // 1e-12 is far below a float's relative step of about 1e-7, so it could show only
            // where a rounding boundary falls between the two values.
            ASSERT_EQ(positions[i].cast<float>(), full.cast<float>()) << x << ", " << y << ", " << z;
          }
    }
  }

  // A deformation bends the rows, so start plus x times a column no longer holds. The walk must
  // then report that it is not affine and map pixel by pixel. Without transformer it is affine and
  // returns the pixel's own coordinates.
  TEST(FixedGridWalk, DeformedMovingImagesGoThroughTheFullMappingAndNoTransformerMapsOntoItself)
  {
    Eigen::Vector3i const size(13, 11, 4);
    auto fixed = makeImage<float>(size.x(), size.y(), size.z(), smoothPattern);
    auto moving = makeImage<float>(size.x(), size.y(), size.z(), smoothPattern, {1.2, 0.9, 1.0});
    moving->setMatrix(turnedPose(15.0, {0.0, 1.0, 1.0}, {0.5, 1.5, -0.5}));
    moving->setDeformation(std::make_shared<WavyDeformation>(1.5));
    ImageTransformer const transformer(fixed.get(), moving.get());
    FixedGridWalk const deformed(&transformer);
    EXPECT_FALSE(deformed.isAffine());
    FixedGridWalk const identity(nullptr);
    EXPECT_TRUE(identity.isAffine());

    std::vector<Eigen::Vector3d> const deformedPositions = walkedPositions(deformed, size);
    std::vector<Eigen::Vector3d> const identityPositions = walkedPositions(identity, size);
    std::size_t i = 0;
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x, ++i)
        {
          // Equality is exact here, unlike in the affine test, because the walk is expected to
          // call the same full mapping for each pixel.
          EXPECT_EQ(deformedPositions[i], transformer.getMovingCoord(Eigen::Vector3d(x, y, z)));
          EXPECT_EQ(identityPositions[i], Eigen::Vector3d(x, y, z));
        }
  }

  TEST(FixedGridWalk, RowPiecesVisitTheirPixelsInOrder)
  {
    FixedGridWalk const walk(nullptr);
    std::vector<int> visited;
    // The arguments are y, z and a half-open range of x: 5 to 9 visits 5, 6, 7 and 8. Callers that
    // split a row can therefore use the end of one piece as the start of the next.
    walk.row(3, 2, 5, 9,
             [&](int x, Eigen::Vector3d const& p)
             {
               visited.push_back(x);
               EXPECT_EQ(p, Eigen::Vector3d(x, 3, 2));
             });
    EXPECT_EQ(visited, (std::vector<int>{5, 6, 7, 8}));
    // Equal bounds make an empty piece, and the callback must not run at all.
    walk.row(0, 0, 4, 4, [&](int, Eigen::Vector3d const&) { ADD_FAILURE() << "an empty piece has no pixels"; });
  }

  // Floating-point sums depend on the order of their terms, so equal bits for every thread count
  // mean that the order is fixed by the pixels and not by the threads. With 67 pixels per row, the
  // first block of 4096 ends 9 pixels into row 61, and the 21105 pixels fill five blocks and part
  // of a sixth.
  TEST(MeasuresThatWalkTheFixedGrid, GiveTheSameBitsForOneTwoAndAllThreadsWithAndWithoutMasks)
  {
    // Rows of 67 pixels: no block of the sums (4096 pixels) and no row of the fixed grid end together, so blocks
    // begin and end inside rows.
    Eigen::Vector3i const fixedSize(67, 45, 7);
    Eigen::Vector3i const movingSize(61, 50, 8);
    Eigen::Matrix4d const pose = turnedPose(13.0, {0.2, -0.4, 1.0}, {1.7, -2.1, 0.6});
    using MakeMeasure = std::function<std::unique_ptr<SimilarityMeasureImpl>(SharedImage*, SharedImage*)>;
    // Calling this with a mode gives a factory, so one table can hold the pixel-wise measures next
    // to the others. The mode is captured by value because the factory outlives the call.
    auto const pixelWise = [](int mode) -> MakeMeasure
    {
      return [mode](SharedImage* a, SharedImage* b)
      {
        auto measure = std::make_unique<SimilarityMeasurePixelWise_CPU>(a, b, mode);
        measure->setAbsolute(false);
        return measure;
      };
    };
    // A case makes its images and its measure through functions, so each combination with a
    // masking starts from fresh objects. The flag appliesMasks is false for LC2, whose value is
    // then not required to change under a mask.
    struct Case
    {
      std::string name;
      std::function<ImagePair()> images;
      MakeMeasure measure;
      bool appliesMasks;
    };
    auto const floats = [&] {
      return ImagePair{smoothImage<float>(fixedSize, 400.0, 1), smoothImage<float>(movingSize, 900.0, 2)};
    };
    // The last member false means that the measure is evaluated without transformer. Both images
    // use the fixed size here, since pixels are then paired by their index.
    auto const bytesOnOneGrid = [&]
    {
      return ImagePair{smoothImage<unsigned char>(fixedSize, 255.0, 3), smoothImage<unsigned char>(fixedSize, 250.0, 4),
                       false};
    };
    auto const mi = [](SharedImage* a, SharedImage* b) { return std::make_unique<SimilarityMeasureMI_CPU>(a, b); };
    std::vector<Case> const cases = {
        {"SAD", floats, pixelWise(SimilarityMeasureImplPixelWise::SAD), true},
        {"SSD", floats, pixelWise(SimilarityMeasureImplPixelWise::SSD), true},
        {"NCC", floats, pixelWise(SimilarityMeasureImplPixelWise::NCC), true},
        {"SSD of 16-bit against 8-bit",
         [&]
         {
           return ImagePair{smoothImage<unsigned short>(fixedSize, 60000.0, 5),
                            smoothImage<unsigned char>(movingSize, 250.0, 6)};
         },
         pixelWise(SimilarityMeasureImplPixelWise::SSD), true},
        {"MI, general pass", floats, mi, true},
        {"MI, typed pass", bytesOnOneGrid, mi, true},
        {"SSIM", bytesOnOneGrid,
         [](SharedImage* a, SharedImage* b)
         {
           auto measure = std::make_unique<SimilarityMeasureSSIM_CPU>(a, b);
           measure->setPatchSize(2);
           return measure;
         },
         true},
        {"LC2",
         [&]
         {
           auto multi = intensityAndGradient(fixedSize, 7);
           // Initialisers in braces are evaluated from left to right, so the first image is made
           // from *multi before the second one takes it over. Swapping the two would read through
           // an empty pointer.
           return ImagePair{ultrasoundLike(*multi, 0.05, 8), std::move(multi), false};
         },
         [](SharedImage* a, SharedImage* b)
         {
           auto measure = std::make_unique<SimilarityMeasureLC2_CPU>(a, b);
           measure->setPatchSize(3);
           return measure;
         },
         false},
    };
    struct Masks
    {
      char const* name;
      std::function<void(ImagePair&)> apply;
    };
    std::vector<Masks> const maskings = {
        {"without masks", [](ImagePair&) {}},
        {"with explicit masks",
         [](ImagePair& p)
         {
           // The predicate is false for one pixel in five along a row, spread over the whole
           // image, so every block of the sums contains such pixels.
           p.fixed->setMask(explicitMask(p.fixed->descriptor().size(),
                                         [](int x, int y, int z) { return (x + 2 * y + z) % 5 != 0; }));
           p.moving->setMask(
               explicitMask(p.moving->descriptor().size(), [](int x, int y, int) { return (x * y) % 7 != 3; }));
         }},
        {"with an explicit fixed mask and an intensity mask on the moving image",
         [](ImagePair& p)
         {
           p.fixed->setMask(
               explicitMask(p.fixed->descriptor().size(), [](int x, int, int z) { return x % 3 != z % 3; }));
           // The stored value of the moving image's first pixel, so that the mask excludes something.
           double const excluded = p.moving->mem()->valueDouble(0, 0, 0);
           p.moving->setMask(std::make_shared<IntensityMask>(p.moving->descriptor().pixelType, excluded));
         }},
    };
    // Has to exist before the first omp_set_num_threads() below, as it saves the count found at
    // construction.
    ThreadCountGuard const guard;
    // At least 3, so that the third run differs from the runs with one and two threads even on a
    // machine with one or two processors.
    int const all = std::max(3, omp_get_num_procs());
    for (Case const& c : cases)
    {
      double unmasked = 0.0;
      for (Masks const& masks : maskings)
      {
        SCOPED_TRACE(c.name + ", " + masks.name);
        // New images for every masking keep the masks of one entry from staying on for the next.
        ImagePair pair = c.images();
        pair.moving->setMatrix(pose);
        masks.apply(pair);
        ImageTransformer const transformer(pair.fixed.get(), pair.moving.get());
        // One measure object serves all three thread counts, so a repeated evaluation must not
        // depend on what the previous one left behind.
        std::unique_ptr<SimilarityMeasureImpl> const measure = c.measure(pair.fixed.get(), pair.moving.get());
        std::vector<double> values;
        for (int threads : {1, 2, all})
        {
          omp_set_num_threads(threads);
          values.push_back(measure->compute(pair.withTransformer ? &transformer : nullptr));
        }
        // A measure that failed with 0 each time would pass the equality checks below without
        // having summed anything.
        EXPECT_NE(values[0], 0.0);
        EXPECT_EQ(values[1], values[0]);
        EXPECT_EQ(values[2], values[0]);
        // The entry without masks comes first in the list and sets the value that the later
        // entries are compared with; moved further down, it would leave them comparing with 0.
        if (std::string(masks.name) == "without masks")
          unmasked = values[0];
        else if (c.appliesMasks)
        {
          // Equal values would mean that the mask was ignored, and then the thread comparison
          // would say nothing about masked sums.
          EXPECT_NE(values[0], unmasked) << "the masks take part";
        }
      }
    }
  }
} // namespace FixedGridWalkTestFile
