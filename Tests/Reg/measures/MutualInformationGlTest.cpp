// SPDX-License-Identifier: Apache-2.0
#include "MutualInformationTestSupport.h"

#include "Support/BrainSlicePair.h"
#include "Support/RequiredParts.h"

#include "Reg/core/ImageTransformer.h"
#include "Reg/frame/RegAlgorithmFactory.h"
#include "Reg/measures/SimilarityMeasureFactory.h"
#include "Reg/measures/SimilarityMeasureMI_CPU.h"
#include "Reg/measures/SimilarityMeasureMI_GL.h"

#include "TarvonixLib/data/Pose.h"
#include "TarvonixLib/gl/GlImage.h"

#include "TarvonixGL/ContextManager.h"

#include "TarvonixCore/Log.h"
#include "TarvonixCore/Properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace MutualInformationGlTestFile
{
  namespace
  {
    /// A GL test that also needs the OpenGL 4.3 features of the GPU measure, or reports them missing.
    class MutualInformationGl : public RegGLTest
    {
    protected:
      void SetUp() override
      {
        RegGLTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
          return;
        if (!SimilarityMeasureMI_GL::supportedByHardware())
          return Testing::reportMissingPart("the GL context offers no OpenGL 4.3");
      }
    };

    /// Makes the context report no OpenGL 4.3 for the life of the guard.
    class NoGL43
    {
    public:
      NoGL43() { GL::ContextManager::get().setForceNoGL43(true); }
      ~NoGL43() { GL::ContextManager::get().setForceNoGL43(false); }
      NoGL43(NoGL43 const&) = delete;
      NoGL43& operator=(NoGL43 const&) = delete;
    };

    /// Random 8-bit values spanning the whole type range (one pixel 0, one 255): every binning then puts value v into
    /// bin v with 256 bins, on both devices.
    std::unique_ptr<SharedImage> fullRangeByteImage(Eigen::Vector3i const& size, unsigned seed)
    {
      auto image = randomImage<unsigned char>(size, seed, 0.0, 255.0);
      image->mem()->setValueDouble(0.0, 0, 0, 0);
      image->mem()->setValueDouble(255.0, 1, 0, 0);
      return image;
    }

    /// Distance of x to the nearest integer.
    double offInteger(double x)
    {
      return std::abs(x - std::round(x));
    }

    /// Pairs whose count the two devices may place differently, each moving a count by 2 in the L1 distance: the GPU
    /// maps positions in double precision but hands them on in single precision (relative error 2^-24 ≈ 6e-8, below
    /// 1e-5 pixel for images under 100 pixels), interpolates normalised samples in single precision and bins in double
    /// precision. So only pairs whose position lies within 1e-4 pixel of the moving image's border, or whose scaled
    /// value times the bin count lies within 1e-3 of a bin boundary (single-precision interpolation of values of
    /// magnitude ≤ 1 times at most 256 bins errs by < 1e-4), can differ.
    std::uint64_t ambiguousPairs(SharedImage& fixed, SharedImage& moving, ImageTransformer const& transformer,
                                 int bins1, int bins2)
    {
      auto const [lo1, hi1] = fixed.mem()->minMax(0);
      auto const [lo2, hi2] = moving.mem()->minMax(0);
      MemImage const& fixedMem = *fixed.mem();
      MemImage const& movingMem = *moving.mem();
      std::uint64_t n = 0;
      for (int z = 0; z < fixedMem.slices(); ++z)
        for (int y = 0; y < fixedMem.height(); ++y)
          for (int x = 0; x < fixedMem.width(); ++x)
          {
            Eigen::Vector3d const p = transformer.getMovingCoord(Eigen::Vector3d(x, y, z));
            bool nearBorder = false;
            for (int a = 0; a < (movingMem.slices() == 1 ? 2 : 3); ++a)
              nearBorder =
                  nearBorder || std::abs(p[a]) < 1e-4 || std::abs(p[a] - movingMem.descriptor().size()[a]) < 1e-4;
            double const v1 = (fixedMem.valueDouble(x, y, z) - lo1) / (hi1 - lo1) * bins1;
            double const v2 = (movingMem.interpolatedValue(p) - lo2) / (hi2 - lo2) * bins2;
            if (nearBorder || offInteger(v1) < 1e-3 || offInteger(v2) < 1e-3)
              ++n;
          }
      return 2 * n;
    }
    /// Registers the plugin's measures into the (still empty) registry with OpenGL 4.3 switched off; 0 when mutual
    /// information then has only its CPU entry and the other measures are unaffected.
    int registerWithoutGL43()
    {
      NoGL43 const forced;
      Log::ScopedCapture quiet;
      bool const wasEmpty = SimilarityMeasureFactory::registry().size() == 0;
      RegAlgorithmFactory::registerSimilarityMeasures();
      bool const onlyCpu =
          SimilarityMeasureFactory::availableDevices(SimilarityMeasureFactory::MI) == std::vector<Device>{Device::CPU};
      bool const othersKept = SimilarityMeasureFactory::availableDevices(SimilarityMeasureFactory::NCC) ==
                              std::vector<Device>{Device::CPU, Device::GL};
      return wasEmpty && onlyCpu && othersKept ? 0 : 1;
    }
  } // namespace

  TEST_F(MutualInformationGl, GpuCountsEqualCpuCountsOnAnEightBitPair)
  {
    struct Case
    {
      std::string name;
      Eigen::Vector3i size;
      bool masks;
    };
    std::vector<Case> const cases = {
        {"2-D images", {37, 29, 1}, false},
        {"volumes", {21, 19, 6}, false},
        {"volumes with explicit masks on both images", {21, 19, 6}, true},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto fixed = fullRangeByteImage(c.size, 1);
      auto moving = fullRangeByteImage(c.size, 2);
      if (c.masks)
      {
        fixed->setMask(explicitMask(c.size, [](int x, int y, int) { return (x * 7 + y) % 5 != 0; }));
        moving->setMask(explicitMask(c.size, [](int x, int, int z) { return x > 3 || z == 2; }));
      }
      SimilarityMeasureMI_CPU cpu(fixed.get(), moving.get());
      cpu.setSmoothHistogram(false);
      SimilarityMeasureMI_GL gpu(fixed.get(), moving.get());
      gpu.setSmoothHistogram(false);
      double const cpuValue = cpu.compute(nullptr, nullptr);
      double const gpuValue = gpu.compute(nullptr, nullptr);
      Counts const cpuCounts = countsOf(cpu);
      Counts const gpuCounts = countsOf(gpu);
      ASSERT_EQ(gpuCounts.bins1, 256);
      ASSERT_EQ(gpuCounts.bins2, 256);
      EXPECT_EQ(gpuCounts, cpuCounts);
      EXPECT_GT(cpuCounts.total(), 0u);
      // The same counts give the same value bit for bit.
      EXPECT_EQ(gpuValue, cpuValue);

      // A second evaluation starts from a cleared histogram.
      gpu.compute(nullptr, nullptr);
      EXPECT_EQ(countsOf(gpu), cpuCounts);

      // Masks switched off are ignored on both devices.
      for (SimilarityMeasureMI* m : {static_cast<SimilarityMeasureMI*>(&cpu), static_cast<SimilarityMeasureMI*>(&gpu)})
      {
        m->enableImage1Mask(false);
        m->enableImage2Mask(false);
        m->compute(nullptr, nullptr);
      }
      EXPECT_EQ(countsOf(gpu), countsOf(cpu));
      EXPECT_EQ(countsOf(gpu).total(), fixed->descriptor().numberOfPixels());
    }
  }

  TEST_F(MutualInformationGl, GpuCountsFollowTheCpuGeneralPassUnderATransformer)
  {
    struct Case
    {
      std::string name;
      std::function<ImagePair()> make;
      int bins1;
      int bins2;
    };
    std::vector<Case> const cases = {
        {"float volumes under a rotation and shift",
         []
         {
           ImagePair p{smoothImage<float>({22, 20, 7}, 500.0, 3), smoothImage<float>({20, 23, 8}, 80.0, 4), true};
           p.moving->setMatrix(poseMatrix(13.0, {1.3, -0.7, 0.45}));
           return p;
         },
         64, 32},
        {"full-range 8-bit volumes shifted by a fraction of a voxel",
         []
         {
           ImagePair p{fullRangeByteImage({19, 17, 5}, 5), fullRangeByteImage({19, 17, 5}, 6), true};
           p.moving->setMatrix(poseMatrix(0.0, {0.37, -0.21, 0.13}));
           return p;
         },
         256, 256},
        {"2-D float images under a rotation, some pixels mapping outside",
         []
         {
           ImagePair p{smoothImage<float>({33, 27, 1}, 1.0, 7), smoothImage<float>({30, 30, 1}, 1000.0, 8), true};
           p.moving->setMatrix(poseMatrix(-21.0, {3.1, 1.7, 0.0}));
           return p;
         },
         32, 128},
    };
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      ImagePair pair = c.make();
      ImageTransformer const transformer(pair.fixed.get(), pair.moving.get());
      SimilarityMeasureMI_CPU cpu(pair.fixed.get(), pair.moving.get());
      cpu.setSmoothHistogram(false);
      SimilarityMeasureMI_GL gpu(pair.fixed.get(), pair.moving.get());
      gpu.setSmoothHistogram(false);
      for (SimilarityMeasureMI* m : {static_cast<SimilarityMeasureMI*>(&cpu), static_cast<SimilarityMeasureMI*>(&gpu)})
      {
        m->setImage1Bins(c.bins1);
        m->setImage2Bins(c.bins2);
      }
      double const cpuValue = cpu.compute(&transformer, nullptr);
      double const gpuValue = gpu.compute(&transformer, nullptr);
      Counts const cpuCounts = countsOf(cpu);
      Counts const gpuCounts = countsOf(gpu);

      std::uint64_t const tolerance = ambiguousPairs(*pair.fixed, *pair.moving, transformer, c.bins1, c.bins2);
      EXPECT_LE(l1Distance(gpuCounts, cpuCounts), tolerance);
      EXPECT_LT(cpuCounts.total(), pair.fixed->descriptor().numberOfPixels());
      EXPECT_LE(tolerance, cpuCounts.total() / 20);
      // Moving a few of N counts to a neighbouring cell changes the value by O(k ln N / N).
      double const k = static_cast<double>(tolerance);
      double const n = static_cast<double>(cpuCounts.total());
      EXPECT_NEAR(gpuValue, cpuValue, 1e-12 + 2.0 * k * std::log(n) / n);

      // A GPU that sampled half a voxel off could not stay within that tolerance.
      auto shifted = std::make_unique<SharedImage>(pair.moving->mem()->clone());
      shifted->setMatrix(
          pair.moving->matrix() *
          poseMatrix(0.0, Eigen::Vector3d(0.5, 0.5, 0.5).cwiseProduct(pair.moving->descriptor().spacing)));
      ImageTransformer const wrongTransformer(pair.fixed.get(), shifted.get());
      SimilarityMeasureMI_CPU wrong(pair.fixed.get(), shifted.get());
      wrong.setSmoothHistogram(false);
      wrong.setImage1Bins(c.bins1);
      wrong.setImage2Bins(c.bins2);
      wrong.compute(&wrongTransformer, nullptr);
      EXPECT_GT(l1Distance(countsOf(wrong), cpuCounts), 4 * tolerance + 20);
    }
  }

  TEST_F(MutualInformationGl, EveryPixelTypeTheShaderSamplesIsBinnedOverItsOwnRange)
  {
    // The GPU maps each image's range onto the bins whatever the texture's normalisation (signed 8- and 16-bit
    // textures read f · stored with f = 1/127 and 1/32767). The reference bins the stored values plainly over each
    // image's minimum … maximum; only values within 1e-3 of a bin boundary may land on the other side (the shader
    // samples in single precision, relative error 6e-8, times at most 64 bins).
    struct Case
    {
      std::string name;
      PixelType type;
      double lo;
      double hi;
    };
    std::vector<Case> const cases = {
        {"signed 8-bit", PixelType::Byte, -127.0, 127.0},
        {"unsigned 8-bit", PixelType::UnsignedByte, 3.0, 250.0},
        {"signed 16-bit", PixelType::Short, -32000.0, 32000.0},
        {"unsigned 16-bit", PixelType::UnsignedShort, 100.0, 60000.0},
        {"float", PixelType::Float, -2000.0, 5000.0},
        {"double (kept as float on the GPU)", PixelType::Double, -1.0, 1.0},
    };
    int const bins1 = 64;
    int const bins2 = 32;
    for (Case const& c : cases)
    {
      SCOPED_TRACE(c.name);
      auto make = [&](unsigned seed)
      {
        std::shared_ptr<MemImage> pixels = MemImage::create(ImageDescriptor(c.type, 16, 13, 3, 1));
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> dist(c.lo, c.hi);
        for (std::size_t i = 0; i < pixels->descriptor().numberOfElements(); ++i)
        {
          Eigen::Vector3i const p(int(i % 16), int(i / 16 % 13), int(i / (16 * 13)));
          double const v = dist(random);
          pixels->setValueDouble(isIntegerPixelType(c.type) ? std::round(v) : v, p.x(), p.y(), p.z());
        }
        return std::make_unique<SharedImage>(std::shared_ptr<Image>(pixels));
      };
      auto fixed = make(31);
      auto moving = make(32);
      SimilarityMeasureMI_GL gpu(fixed.get(), moving.get());
      gpu.setSmoothHistogram(false);
      gpu.setImage1Bins(bins1);
      gpu.setImage2Bins(bins2);
      double const value = gpu.compute(nullptr, nullptr);

      std::vector<PixelPair> const pairs = enteringPairs(*fixed, *moving, nullptr);
      auto const range1 = fixed->mem()->minMax(0);
      auto const range2 = moving->mem()->minMax(0);
      Counts const expected = binnedCounts(pairs, range1, range2, bins1, bins2);
      std::uint64_t ambiguous = 0;
      for (PixelPair const& p : pairs)
      {
        double const v1 = (p.s1 - range1.first) / (range1.second - range1.first) * bins1;
        double const v2 = (p.s2 - range2.first) / (range2.second - range2.first) * bins2;
        ambiguous += offInteger(v1) < 1e-3 || offInteger(v2) < 1e-3 ? 2 : 0;
      }
      Counts const counts = countsOf(gpu);
      EXPECT_EQ(counts.total(), 16u * 13u * 3u);
      EXPECT_LE(l1Distance(counts, expected), ambiguous);
      EXPECT_LE(ambiguous, counts.total() / 10);
      EXPECT_GT(value, 0.0);

      // A scale that ignored the texture's normalisation would squeeze every value into a few bins.
      Counts const squeezed = binnedCounts(pairs, {range1.first, range1.second * 3}, range2, bins1, bins2);
      EXPECT_GT(l1Distance(squeezed, expected), 4 * ambiguous + 20);
    }
  }

  TEST_F(MutualInformationGl, RangesFromTheGpuCopyEqualThoseOfTheCpuCopy)
  {
    auto bytes = randomImage<unsigned char>({17, 13, 3}, 9, 12.0, 201.0);
    auto floats = randomImage<float>({17, 13, 3}, 10, -300.0, 1200.0);
    ASSERT_TRUE(bytes->gl());
    ASSERT_TRUE(floats->gl());
    SimilarityMeasureMI_GL measure(bytes.get(), floats.get());
    measure.setSmoothHistogram(false);
    measure.updateRanges();
    ASSERT_TRUE(measure.fixedRange());
    ASSERT_TRUE(measure.movingRange());
    auto const [lo1, hi1] = bytes->mem()->minMax(0);
    auto const [lo2, hi2] = floats->mem()->minMax(0);
    // Minimum and maximum reductions are exact; 8-bit values come back through the normalised scale (1/255).
    EXPECT_NEAR(measure.fixedRange()->first, lo1, 1e-4);
    EXPECT_NEAR(measure.fixedRange()->second, hi1, 1e-4);
    EXPECT_EQ(measure.movingRange()->first, lo2);
    EXPECT_EQ(measure.movingRange()->second, hi2);
  }

  TEST_F(MutualInformationGl, WithoutOpenGL43TheMeasureIsNeitherAvailableNorConstructible)
  {
    auto image = fullRangeByteImage({8, 8, 1}, 11);
    {
      NoGL43 const forced;
      EXPECT_FALSE(SimilarityMeasureMI_GL::supportedByHardware());
      try
      {
        SimilarityMeasureMI_GL const measure(image.get(), image.get());
        ADD_FAILURE() << "constructed without OpenGL 4.3";
      }
      catch (std::runtime_error const& e)
      {
        EXPECT_STREQ(e.what(), "The necessary OpenGL features are not supported by your current hardware/driver "
                               "configuration. SimilarityMeasureMI_GL not available.");
      }
      EXPECT_THROW(SimilarityMeasureMI_GL(nullptr, nullptr), std::runtime_error);
    }
    EXPECT_TRUE(SimilarityMeasureMI_GL::supportedByHardware());
    EXPECT_NO_THROW(SimilarityMeasureMI_GL(image.get(), image.get()));
  }

  TEST_F(MutualInformationGl, WithoutOpenGL43TheMeasureTableRegistersOnlyTheCpuMeasure)
  {
    // The registry is filled once per process: a fresh process (the test program run again for this test alone)
    // registers the measures with the switch on and reports through its exit code.
    std::string const savedStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(registerWithoutGL43()), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, savedStyle);
  }

  TEST_F(MutualInformationGl, TheFactoryBuildsTheGpuMeasureWithItsConfiguredBins)
  {
    {
      Log::ScopedCapture quiet;
      RegAlgorithmFactory::registerSimilarityMeasures();
    }
    EXPECT_EQ(SimilarityMeasureFactory::availableDevices(SimilarityMeasureFactory::MI),
              (std::vector<Device>{Device::CPU, Device::GL}));
    auto fixed = fullRangeByteImage({12, 9, 1}, 12);
    auto moving = fullRangeByteImage({12, 9, 1}, 13);
    SimilarityMeasureFactory factory(SimilarityMeasureFactory::MI, Device::GL);
    Properties settings;
    settings.setParam("image1Bins", 64);
    settings.setParam("image2Bins", 32);
    // Hard bins, so that the histogram counts pixel pairs.
    settings.setParam("smoothHistogram", false);
    factory.configureSimilarityMeasure(&settings);
    std::unique_ptr<SimilarityMeasureImpl> measure = factory.generate(fixed.get(), moving.get());
    auto* const mi = dynamic_cast<SimilarityMeasureMI_GL*>(measure.get());
    ASSERT_TRUE(mi);
    EXPECT_FALSE(mi->supportsWeights());
    mi->compute(nullptr, nullptr);
    Counts const counts = countsOf(*mi);
    EXPECT_EQ(counts.bins1, 64);
    EXPECT_EQ(counts.bins2, 32);
    EXPECT_EQ(counts.total(), 12u * 9u);
  }

  TEST_F(MutualInformationGl, ChangingTheBinCountsResizesTheGpuHistogramAtOnce)
  {
    auto fixed = fullRangeByteImage({10, 9, 2}, 14);
    auto moving = fullRangeByteImage({10, 9, 2}, 15);
    SimilarityMeasureMI_GL measure(fixed.get(), moving.get());
    measure.setSmoothHistogram(false);
    ASSERT_TRUE(measure.histogramJoint());
    EXPECT_EQ(measure.histogramJoint()->descriptor().width, 256);
    Properties settings;
    settings.setParam("image1Bins", 1024);
    measure.configure(&settings);
    EXPECT_EQ(measure.histogramJoint()->descriptor().width, 1024);
    EXPECT_EQ(measure.histogramJoint()->descriptor().height, 256);
    measure.setImage2Bins(1);
    measure.compute(nullptr, nullptr);
    Counts const counts = countsOf(measure);
    EXPECT_EQ(counts.bins2, 1);
    EXPECT_EQ(counts.total(), 10u * 9u * 2u);

    // One bin for both images: every pair in one cell, value 0.
    measure.setImage1Bins(1);
    EXPECT_EQ(measure.compute(nullptr, nullptr), 0.0);
    EXPECT_EQ(countsOf(measure).values, (std::vector<std::uint64_t>{10u * 9u * 2u}));
  }

  TEST_F(MutualInformationGl, AMeasureBuiltWithoutImagesMakesItsGpuObjectsOnceItHasBoth)
  {
    auto fixed = fullRangeByteImage({11, 7, 1}, 16);
    auto moving = fullRangeByteImage({11, 7, 1}, 17);
    SimilarityMeasureMI_GL measure(nullptr, nullptr);
    EXPECT_FALSE(measure.histogramJoint());
    EXPECT_FALSE(measure.program());
    measure.setImage1Bins(128);
    measure.clearHistograms();
    EXPECT_EQ(measure.compute(nullptr, nullptr), 0.0);

    ASSERT_TRUE(measure.setImage1(fixed.get()));
    ASSERT_TRUE(measure.setImage2(moving.get()));
    SimilarityMeasureMI_CPU cpu(fixed.get(), moving.get());
    cpu.setSmoothHistogram(false);
    cpu.setImage1Bins(128);
    double const value = measure.compute(nullptr, nullptr);
    EXPECT_TRUE(measure.program());
    EXPECT_EQ(countsOf(measure).bins1, 128);
    EXPECT_GT(value, 0.0);
  }

  TEST_F(MutualInformationGl, PixelTypesTheShaderCannotSampleAreRefused)
  {
    auto bytes = fullRangeByteImage({6, 5, 1}, 18);
    std::shared_ptr<MemImage> halfPixels = MemImage::create(ImageDescriptor(PixelType::HalfFloat, 6, 5, 1, 1));
    auto halves = std::make_unique<SharedImage>(std::shared_ptr<Image>(halfPixels));
    auto ints = makeImage<int>(6, 5, 1, [](int x, int y, int) { return x * y; });
    // Refused before a run, and an evaluation fails with the same words instead of scoring.
    for (SharedImage* refused : {halves.get(), ints.get()})
    {
      std::string const type(pixelTypeName(refused->descriptor().pixelType));
      SCOPED_TRACE(type);
      std::string const reason =
          "MI on the GPU cannot take a moving image of " + type + "; it takes int8, uint8, int16, uint16, float or double";
      EXPECT_EQ(SimilarityMeasureMI_GL::inputRefusal(bytes->descriptor(), refused->descriptor()), reason);
      SimilarityMeasureMI_GL measure(bytes.get(), refused);
      measure.setSmoothHistogram(false);
      Log::ScopedCapture capture;
      EXPECT_EQ(measure.compute(nullptr, nullptr), 0.0);
      EXPECT_EQ(measure.failure(), reason);
      EXPECT_TRUE(capture.sink().contains(Log::Error, "", reason));
    }
  }

  TEST_F(MutualInformationGl, TheOverlapCountKeepsWhatTheCallerPutThere)
  {
    auto fixed = fullRangeByteImage({6, 5, 1}, 19);
    auto moving = fullRangeByteImage({6, 5, 1}, 20);
    SimilarityMeasureMI_GL measure(fixed.get(), moving.get());
    measure.setSmoothHistogram(false);
    unsigned long count = 777;
    EXPECT_GT(measure.compute(nullptr, &count), 0.0);
    EXPECT_EQ(count, 777u);
    SimilarityMeasureMI_GL withoutMoving(fixed.get(), nullptr);
    withoutMoving.setSmoothHistogram(false);
    EXPECT_EQ(withoutMoving.compute(nullptr, &count), 0.0);
  }

  TEST_F(MutualInformationGl, ImagesOfDifferentSizesWithoutTransformerAreRefusedAsOnTheCpu)
  {
    auto fixed = fullRangeByteImage({12, 10, 3}, 21);
    auto moving = fullRangeByteImage({6, 5, 2}, 22);
    SimilarityMeasureMI_GL measure(fixed.get(), moving.get());
    measure.setSmoothHistogram(false);
    Log::ScopedCapture capture;
    EXPECT_EQ(measure.compute(nullptr, nullptr), 0.0);
    EXPECT_TRUE(capture.sink().contains(Log::Error, "", "Images of different sizes need a transformer to be compared"));
  }

  TEST_F(MutualInformationGl, AMovingDeformationWithoutGpuFormIsRefusedRatherThanLeftOut)
  {
    auto fixed = smoothImage<float>({12, 10, 3}, 100.0, 23);
    auto moving = smoothImage<float>({12, 10, 3}, 100.0, 24);
    moving->setDeformation(std::make_shared<WavyDeformation>());
    ImageTransformer const transformer(fixed.get(), moving.get());
    SimilarityMeasureMI_GL measure(fixed.get(), moving.get());
    measure.setSmoothHistogram(false);
    Log::ScopedCapture capture;
    EXPECT_EQ(measure.compute(&transformer, nullptr), 0.0);
    EXPECT_TRUE(capture.sink().contains(
        Log::Error, "", "The moving image's deformation has no GPU form; the GPU measure cannot evaluate it"));
  }

  // The brain slice against its T2-like copy: with hard bins the value is a staircase along the pose whose steps
  // favour the orientation at which both grids align, so a registration stops short of the truth. The smooth
  // histogram rises towards the truth from every side, and both devices spread each value alike.
  TEST_F(MutualInformationGl, TheSmoothHistogramPeaksAtTheTruthOfTheT2LikeBrainPairOnBothDevices)
  {
    Testing::BrainPair const pair = Testing::brainSlicePair(Testing::BrainVariant::T2Like);
    ASSERT_TRUE(pair) << pair.error;
    std::unique_ptr<SharedImage> const fixed = pair.fixed->clone();
    std::unique_ptr<SharedImage> const moving = pair.moving->clone();
    SimilarityMeasureMI_CPU cpu(fixed.get(), moving.get());
    SimilarityMeasureMI_GL gpu(fixed.get(), moving.get());
    // Turns about the fixed image's centre and shifts along x around the truth: the value falls away from it.
    std::vector<double> const offsets = {-1.0, -0.5, -0.25, 0.0, 0.25, 0.5, 1.0};
    for (bool const turn : {true, false})
    {
      SCOPED_TRACE(turn ? "turned by degrees" : "shifted by millimetres");
      std::vector<double> values;
      for (double const offset : offsets)
      {
        Eigen::Matrix4d const change =
            turn ? Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, offset))
                 : Pose::translation(Eigen::Vector3d(offset, 0.0, 0.0));
        moving->setMatrix(pair.truth * change);
        ImageTransformer const transformer(fixed.get(), moving.get());
        double const cpuValue = cpu.compute(&transformer);
        double const gpuValue = gpu.compute(&transformer);
        EXPECT_NEAR(gpuValue, cpuValue, 1e-5 * std::abs(cpuValue)) << "at " << offset;
        values.push_back(cpuValue);
      }
      for (std::size_t i = 0; i + 1 < values.size(); ++i)
      {
        bool const towardsTruth = offsets[i + 1] <= 0.0;
        if (towardsTruth)
          EXPECT_GT(values[i + 1], values[i]) << offsets[i] << " to " << offsets[i + 1];
        else
          EXPECT_LT(values[i + 1], values[i]) << offsets[i] << " to " << offsets[i + 1];
      }
    }
  }
} // namespace MutualInformationGlTestFile
