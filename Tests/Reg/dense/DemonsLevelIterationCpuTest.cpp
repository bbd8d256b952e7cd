// SPDX-License-Identifier: Apache-2.0
// The demons iteration on the CPU against the GPU one it stands in for: whole registrations of the warped textured
// phantom run once per device with the same settings and a fixed number of iterations per level (tolAbs 0), whose
// fields and similarities must agree, one row per variant. The two agree to a few millionths of the field's size; a
// step left out or done differently on the CPU (the exponential, the composition order, the smoothing, a gradient in
// the wrong axes) moves the field by a good part of its size, far outside the tolerance. Each run must say that every
// level ran on the device asked for: a CPU run that handed its levels to the GPU would agree with the GPU trivially.
#include "DemonsTestSupport.h"

#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/DemonsImageRegistration.h"

#include "Support/ScopedLogLevel.h"
#include "Support/ScopedThreadCount.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/image/TypedImage.h"
#include "TarvonixLib/processing/VectorFieldFlowAlgorithm.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace DemonsLevelIterationCpuTestFile
{
  namespace
  {
    struct TwinCase
    {
      char const* name;
      DemonsImageRegistration::Adjustment adjustment;
      DemonsImageRegistration::GradientType gradient;
      bool adam;
      bool planar;
      double poseDegrees;
      bool noSmoothingFinalStep = false;
    };

    void PrintTo(TwinCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    using R = DemonsImageRegistration;
    TwinCase const kCases[] = {
        {"DiffeomorphicSymmetric", R::Diffeomorphic, R::Symmetric, false, false, 0.0},
        {"Additive", R::Additive, R::Symmetric, false, false, 0.0},
        {"Adam", R::Diffeomorphic, R::Symmetric, true, false, 0.0},
        {"ReferenceGradient", R::Diffeomorphic, R::Reference, false, false, 0.0},
        {"MovingGradient", R::Diffeomorphic, R::Moving, false, false, 0.0},
        {"PlanarPair", R::Diffeomorphic, R::Symmetric, false, true, 0.0},
        {"PoseRotated30DegreesUnsmoothedEnd", R::Diffeomorphic, R::Symmetric, false, false, 30.0, true},
    };

    struct Outcome
    {
      std::shared_ptr<GlDenseDeformation> deformation;
      double similarity = 0.0;
      std::vector<int> levelDevices;
    };

    DemonsPair pairOf(TwinCase const& c)
    {
      return c.planar ? DemonsPair(40, 2.0, 3.0, true, poseMatrix(c.poseDegrees, {3.0, -2.0, 0.0}))
                      : DemonsPair(24, 2.0, 2.4, false, poseMatrix(c.poseDegrees, {3.0, -2.0, 1.0}));
    }

    /// Runs `registration` on `device` for six iterations on every level, whatever the similarity does.
    Outcome runSixIterationsOn(int device, DemonsImageRegistration& registration)
    {
      registration.p_maxIterations = 6;
      registration.p_tolAbs = 0.0;
      registration.p_verbose = false;
      registration.p_device = device;
      registration.compute();
      EXPECT_EQ(registration.status(), Algorithm::Success);
      return {registration.deformation(), registration.bestSimilarityValue(), registration.levelDevices()};
    }

    Outcome registerOn(int device, TwinCase const& c, DemonsPair const& pair)
    {
      DemonsImageRegistration registration(pair.fixed.get(), pair.moving.get(), false);
      registration.initializeTransformationModel();
      registration.p_adjustment = c.adjustment;
      registration.p_gradientType = c.gradient;
      registration.p_useAdamOptimizer = c.adam;
      registration.p_noSmoothingFinalStep = c.noSmoothingFinalStep;
      return runSixIterationsOn(device, registration);
    }

    /// The largest difference of the two fields and the largest displacement of `reference`, in millimetres.
    std::pair<double, double> largestDifference(GlDenseDeformation const& field, GlDenseDeformation const& reference)
    {
      MemImage const& a = *field.displacementField().mem();
      MemImage const& b = *reference.displacementField().mem();
      ImageDescriptor const& d = a.descriptor();
      double difference = 0.0;
      double largest = 0.0;
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
          {
            Eigen::Vector3d u = Eigen::Vector3d::Zero();
            Eigen::Vector3d v = Eigen::Vector3d::Zero();
            for (int c = 0; c < d.channels; ++c)
            {
              u[c] = a.valueDouble(x, y, z, c);
              v[c] = b.valueDouble(x, y, z, c);
            }
            difference = std::max(difference, (u - v).norm());
            largest = std::max(largest, v.norm());
          }
      return {difference, largest};
    }

    class DemonsOnTheCpu : public RegGLTest, public ::testing::WithParamInterface<TwinCase>
    {
    };
  } // namespace

  TEST_P(DemonsOnTheCpu, FindsTheFieldTheGpuFinds)
  {
    TwinCase const& c = GetParam();
    DemonsPair const onGpu = pairOf(c);
    DemonsPair const onCpu = pairOf(c);
    Outcome const gpu = registerOn(R::kDeviceGl, c, onGpu);
    Outcome const cpu = registerOn(R::kDeviceCpu, c, onCpu);
    ASSERT_TRUE(gpu.deformation && cpu.deformation);
    expectEveryLevelOn(R::kDeviceGl, gpu.levelDevices);
    expectEveryLevelOn(R::kDeviceCpu, cpu.levelDevices);

    auto const [difference, largest] = largestDifference(*cpu.deformation, *gpu.deformation);
    double const voxelMm = onGpu.spacing.x();
    EXPECT_GT(largest, 0.8 * voxelMm) << "the run must move the field by a good part of a voxel";
    EXPECT_LT(difference, 1e-4 * largest) << "largest displacement " << largest << " mm";
    EXPECT_NEAR(cpu.similarity, gpu.similarity, 1e-6);
    EXPECT_LT(onCpu.meanErrorMm(cpu.deformation.get()), 0.6 * onGpu.meanErrorMm(nullptr));
  }

  TEST_F(RegGLTest, TheCpuIterationEndsTheSameToTheLastBitWhateverTheNumberOfThreads)
  {
    std::vector<Outcome> outcomes;
    for (int const threads : {1, 3})
    {
      Testing::ScopedThreadCount const count(threads);
      DemonsPair const pair = pairOf(kCases[0]);
      outcomes.push_back(registerOn(R::kDeviceCpu, kCases[0], pair));
      ASSERT_TRUE(outcomes.back().deformation);
    }
    EXPECT_EQ(outcomes[1].similarity, outcomes[0].similarity);
    EXPECT_EQ(largestDifference(*outcomes[1].deformation, *outcomes[0].deformation).first, 0.0);
  }

  INSTANTIATE_TEST_SUITE_P(Variants, DemonsOnTheCpu, ::testing::ValuesIn(kCases),
                           [](auto const& info) { return std::string(info.param.name); });

  /// Both sides as two images, the second the first's intensities turned into 300 − 2 v, registered in multi-image
  /// mode with unequal channel weights.
  Outcome registerTwoChannelsOn(int device, DemonsPair const& pair, std::vector<std::unique_ptr<SharedImageSet>>& sets)
  {
    auto const twoChannels = [](SharedImage const& image)
    {
      auto set = std::make_unique<SharedImageSet>();
      set->add(std::shared_ptr<SharedImage>(image.clone()));
      std::unique_ptr<SharedImage> inverted = image.clone();
      MemImage& pixels = *inverted->mem();
      ImageDescriptor const& d = pixels.descriptor();
      for (int z = 0; z < d.slices; ++z)
        for (int y = 0; y < d.height; ++y)
          for (int x = 0; x < d.width; ++x)
            pixels.setValueDouble(300.0 - 2.0 * pixels.valueDouble(x, y, z), x, y, z);
      inverted->setDirtyMem();
      set->add(std::shared_ptr<SharedImage>(std::move(inverted)));
      return set;
    };
    sets.push_back(twoChannels(*pair.fixed->get(-1)));
    SharedImageSet* fixed = sets.back().get();
    sets.push_back(twoChannels(*pair.moving->get(-1)));
    SharedImageSet* moving = sets.back().get();
    DemonsImageRegistration registration(fixed, moving, true);
    registration.initializeTransformationModel();
    registration.p_channelWeights = std::vector<double>{1.0, 3.0};
    return runSixIterationsOn(device, registration);
  }

  TEST_F(RegGLTest, TwoWeightedChannelsOnTheCpuFindTheFieldTheGpuFinds)
  {
    DemonsPair const pair(24, 2.0, 2.4);
    std::vector<std::unique_ptr<SharedImageSet>> sets;
    Outcome const gpu = registerTwoChannelsOn(R::kDeviceGl, pair, sets);
    Outcome const cpu = registerTwoChannelsOn(R::kDeviceCpu, pair, sets);
    ASSERT_TRUE(gpu.deformation && cpu.deformation);
    expectEveryLevelOn(R::kDeviceGl, gpu.levelDevices);
    expectEveryLevelOn(R::kDeviceCpu, cpu.levelDevices);
    auto const [difference, largest] = largestDifference(*cpu.deformation, *gpu.deformation);
    EXPECT_GT(largest, 0.8 * pair.spacing.x());
    EXPECT_LT(difference, 1e-4 * largest) << "largest displacement " << largest << " mm";
    EXPECT_NEAR(cpu.similarity, gpu.similarity, 1e-5) << "the GPU sums the inverted channel's larger values in float";
  }

  TEST_F(RegGLTest, TheCpuExponentialAndCompositionEqualTheGpuFlow)
  {
    // A smooth update of up to 4 mm, whose exponential needs the four squarings allowed, and a current field, on an
    // oblique grid of unequal spacing.
    Eigen::Vector3i const size(14, 12, 10);
    ImageDescriptor descriptor(PixelType::Float, size.x(), size.y(), size.z(), 3);
    descriptor.spacing = Eigen::Vector3d(1.5, 2.0, 2.5);
    Eigen::Matrix4d const pose = poseMatrix(20.0, {1.0, -2.0, 0.5});
    auto fieldOf = [&](double amplitude, double phase)
    {
      auto field = std::make_shared<GlDenseDeformation>(descriptor, pose);
      MemImage& mem = *field->displacementField().mem();
      for (int z = 0; z < size.z(); ++z)
        for (int y = 0; y < size.y(); ++y)
          for (int x = 0; x < size.x(); ++x)
            for (int k = 0; k < 3; ++k)
              mem.setValueDouble(amplitude * std::sin(0.35 * x + 0.3 * y + 0.25 * z + phase + k), x, y, z, k);
      field->displacementField().setDirtyMem();
      return field;
    };
    auto const update = fieldOf(4.0, 0.0);
    auto const current = fieldOf(2.0, 1.0);
    auto output = fieldOf(0.0, 0.0);

    VectorFieldFlowAlgorithm flow(3);
    flow.p_maxSquarings = 4;
    flow.p_maxScaledDisplacement = 0.1;
    ASSERT_TRUE(flow.computeForDeformations(*update, *output, nullptr, *current));

    auto const u = CpuDisplacementField::read(update->displacementField());
    auto const d = CpuDisplacementField::read(current->displacementField());
    ASSERT_TRUE(u && d);
    CpuDisplacementField v = *u;
    CpuDisplacementField scratch = *u;
    CpuDisplacementField composed = *u;
    EXPECT_EQ(u->exponentialInto(v, scratch, 4, 0.1), 4);
    v.composeInto(*d, composed);

    auto const gpu = CpuDisplacementField::read(output->displacementField());
    ASSERT_TRUE(gpu);
    double difference = 0.0;
    double largest = 0.0;
    for (std::size_t i = 0; i < composed.voxelCount(); ++i)
    {
      difference = std::max(difference, double((composed[i] - (*gpu)[i]).norm()));
      largest = std::max(largest, double((*gpu)[i].norm()));
    }
    EXPECT_GT(largest, 3.0);
    EXPECT_LT(difference, 1e-4 * largest);
  }

  TEST_F(RegGLTest, ALevelWithAMaskRunsOnTheGpuAndSaysSo)
  {
    DemonsPair const pair(24, 2.0, 2.4);
    SharedImage& fixed = *pair.fixed->get(-1);
    auto mask = std::make_unique<TypedImage<unsigned char>>(fixed.descriptor().width, fixed.descriptor().height,
                                                            fixed.descriptor().slices);
    mask->fill(1);
    fixed.setMask(std::make_shared<ExplicitMask>(std::move(mask)));

    DemonsImageRegistration registration(pair.fixed.get(), pair.moving.get(), false);
    registration.initializeTransformationModel();
    registration.p_maxIterations = 3;
    registration.p_verbose = false;
    registration.p_device = R::kDeviceCpu;
    ScopedLogLevel const info(Log::Info);
    Log::ScopedCapture const capture;
    registration.compute();
    EXPECT_EQ(registration.status(), Algorithm::Success);
    EXPECT_TRUE(capture.sink().containsText(
        "The levels that the CPU iteration cannot take run on the GPU: the fixed image has a mask"));
    // Only the full-resolution level carries the mask; the pyramid's coarser levels have none and stay on the CPU.
    ASSERT_FALSE(registration.levelDevices().empty());
    EXPECT_EQ(registration.levelDevices().back(), R::kDeviceGl);
  }
} // namespace DemonsLevelIterationCpuTestFile
