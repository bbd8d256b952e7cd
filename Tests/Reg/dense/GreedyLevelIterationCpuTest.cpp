// SPDX-License-Identifier: Apache-2.0
// The greedy demons iteration on the CPU against the GPU one it stands in for: whole registrations of the warped
// textured phantom, once per device with the same settings and four iterations per level (fewer than the stop rule
// needs to look at, so both run the same number), whose fields must agree, one row per variant; and the levels the
// CPU leaves to the GPU. Each run must say that every level ran on the device asked for: a CPU run that handed its
// levels to the GPU would agree with the GPU trivially.
#include "DemonsTestSupport.h"

#include "Reg/dense/CpuDisplacementField.h"
#include "Reg/dense/GreedyDemonsImageRegistration.h"
#include "Reg/dense/GreedyLevelIterationCpu.h"

#include "Support/ScopedLogLevel.h"

#include "TarvonixLib/data/ExplicitMask.h"
#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/image/TypedImage.h"

#include "TarvonixCore/Log.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace GreedyLevelIterationCpuTestFile
{
  namespace
  {
    using R = GreedyDemonsImageRegistration;

    struct TwinCase
    {
      char const* name;
      R::Adjustment adjustment;
      double poseDegrees;
      int patchSize;
    };

    void PrintTo(TwinCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    TwinCase const kCases[] = {
        {"Diffeomorphic", R::Diffeomorphic, 0.0, 3},
        {"Additive", R::Additive, 0.0, 3},
        {"PoseRotated30DegreesPatch2", R::Diffeomorphic, 30.0, 2},
    };

    struct Outcome
    {
      std::shared_ptr<GlDenseDeformation> deformation;
      double similarity = 0.0;
      std::vector<int> levelDevices;
      std::string limitReached;
    };

    Outcome registerOn(int device, TwinCase const& c, DemonsPair const& pair)
    {
      GreedyDemonsImageRegistration registration(pair.fixed.get(), pair.moving.get());
      registration.initializeTransformationModel();
      Properties settings;
      settings.setParam("patchSize", c.patchSize);
      registration.configure(&settings);
      registration.p_adjustment = c.adjustment;
      registration.p_maxIterations = 4;
      registration.p_maxLevel = 2;
      registration.p_verbose = false;
      registration.p_device = device;
      registration.compute();
      EXPECT_EQ(registration.status(), Algorithm::Success);
      return {registration.deformation(), registration.bestSimilarityValue(), registration.levelDevices(),
              registration.limitReached()};
    }

    class GreedyDemonsOnTheCpu : public RegGLTest, public ::testing::WithParamInterface<TwinCase>
    {
    };
  } // namespace

  TEST_P(GreedyDemonsOnTheCpu, FindsTheFieldTheGpuFinds)
  {
    TwinCase const& c = GetParam();
    auto const pairOf = [&] { return DemonsPair(24, 2.0, 2.4, false, poseMatrix(c.poseDegrees, {3.0, -2.0, 1.0})); };
    DemonsPair const onGpu = pairOf();
    DemonsPair const onCpu = pairOf();
    Outcome const gpu = registerOn(R::kDeviceGl, c, onGpu);
    Outcome const cpu = registerOn(R::kDeviceCpu, c, onCpu);
    ASSERT_TRUE(gpu.deformation && cpu.deformation);
    expectEveryLevelOn(R::kDeviceGl, gpu.levelDevices);
    expectEveryLevelOn(R::kDeviceCpu, cpu.levelDevices);

    auto const a = CpuDisplacementField::read(cpu.deformation->displacementField());
    auto const b = CpuDisplacementField::read(gpu.deformation->displacementField());
    ASSERT_TRUE(a && b);
    double difference = 0.0;
    double largest = 0.0;
    for (std::size_t i = 0; i < b->voxelCount(); ++i)
    {
      difference = std::max(difference, double(((*a)[i] - (*b)[i]).norm()));
      largest = std::max(largest, double((*b)[i].norm()));
    }
    EXPECT_GT(largest, 0.8 * onGpu.spacing.x()) << "the run must move the field by a good part of a voxel";
    EXPECT_LT(difference, 1e-3 * largest) << "largest displacement " << largest << " mm";
    EXPECT_NEAR(cpu.similarity, gpu.similarity, 1e-5);
    // Four iterations are too few for the stagnation test: on either device the finest level ends at its limit.
    for (Outcome const* outcome : {&gpu, &cpu})
      EXPECT_EQ(outcome->limitReached, "the finest level stopped at the limit of 4 iterations");
    EXPECT_LT(onCpu.meanErrorMm(cpu.deformation.get()), 0.8 * onGpu.meanErrorMm(nullptr));
  }

  INSTANTIATE_TEST_SUITE_P(Variants, GreedyDemonsOnTheCpu, ::testing::ValuesIn(kCases),
                           [](auto const& info) { return std::string(info.param.name); });

  TEST_F(RegGLTest, GreedyLevelsTheCpuCannotTakeRunOnTheGpuAndSaySo)
  {
    struct Case
    {
      char const* name;
      bool planar;
      bool mask;
      bool probes;
      char const* line;
    };
    Case const cases[] = {
        {"planar", true, false, false,
         "The levels that the CPU iteration cannot take run on the GPU: the force of planar or multi-channel images "
         "is probed on the GPU"},
        {"mask", false, true, false,
         "The levels that the CPU iteration cannot take run on the GPU: the fixed image has a mask"},
        {"probes", false, false, true,
         "The levels that the CPU iteration cannot take run on the GPU: the force is asked of the probes"},
    };
    for (Case const& c : cases)
    {
      DemonsPair const pair(c.planar ? 32 : 20, 2.0, 2.4, c.planar);
      if (c.mask)
      {
        ImageDescriptor const& d = pair.fixed->get(-1)->descriptor();
        auto mask = std::make_unique<TypedImage<unsigned char>>(d.width, d.height, d.slices);
        mask->fill(1);
        pair.fixed->get(-1)->setMask(std::make_shared<ExplicitMask>(std::move(mask)));
      }
      GreedyDemonsImageRegistration registration(pair.fixed.get(), pair.moving.get());
      registration.initializeTransformationModel();
      registration.setForceFromProbes(c.probes);
      registration.p_maxIterations = 2;
      registration.p_maxLevel = 1;
      registration.p_device = R::kDeviceCpu;
      ScopedLogLevel const info(Log::Info);
      Log::ScopedCapture const capture;
      registration.compute();
      EXPECT_EQ(registration.status(), Algorithm::Success) << c.name;
      EXPECT_TRUE(capture.sink().containsText(c.line)) << c.name;
      expectEveryLevelOn(R::kDeviceGl, registration.levelDevices());
    }
  }
} // namespace GreedyLevelIterationCpuTestFile
