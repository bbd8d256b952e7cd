// SPDX-License-Identifier: Apache-2.0
// One evaluation of a deformable model at a fixed non-zero parameter vector: the GPU measure sees the deformation
// through its GLSL include, the CPU measure through the transformer's mapping, and both must give the same SSD.
#include "DeformableTestSupport.h"

#include "Support/RegistrationPhantom.h"

#include "Reg/core/FFDImageRegistration.h"
#include "Reg/core/TPSImageRegistration.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace ParametricDeformableRegistrationGlTestFile
{
  namespace
  {
    struct DeviceCase
    {
      char const* name;
      std::function<std::unique_ptr<ParametricDeformableRegistration>(SharedImageSet*, SharedImageSet*)> create;
    };

    void PrintTo(DeviceCase const& c, std::ostream* out)
    {
      *out << c.name;
    }

    std::vector<DeviceCase> const kCases = {
        {"free form deformation",
         [](SharedImageSet* f, SharedImageSet* m) { return std::make_unique<FFDImageRegistration>(f, m); }},
        {"thin plate spline",
         [](SharedImageSet* f, SharedImageSet* m) { return std::make_unique<TPSImageRegistration>(f, m); }},
    };

    /// The CPU sums in double, the GPU in float over the 24³ voxels and interpolates in single precision like the
    /// CPU (see the pixel-wise measure tests): both stay far below 1e-4 relative, while a deformation that the shader
    /// applied differently (another axis order, a wrong grid) moves the sampled edges by millimetres.
    double tolerance(double reference)
    {
      return 1e-4 * std::abs(reference);
    }

    class DeformableDevices : public RegGLTest, public ::testing::WithParamInterface<DeviceCase>
    {
    protected:
      void SetUp() override
      {
        RegGLTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
          return;
        registerMeasuresQuietly();
        Eigen::Vector3i const size(24, 24, 24);
        Eigen::Vector3d const spacing(3.0, 3.0, 3.0);
        RegistrationPhantom const phantom(size.cast<double>().cwiseProduct(spacing));
        fixed = std::make_unique<SharedImageSet>(
            std::shared_ptr<SharedImage>(phantom.sample<float>(size, spacing, Eigen::Matrix4d::Identity(), 100.0)));
        Eigen::Matrix4d const shifted = poseMatrix(3.0, Eigen::Vector3d(2.0, -1.0, 1.5));
        moving = std::make_unique<SharedImageSet>(
            std::shared_ptr<SharedImage>(phantom.sample<float>(size, spacing, shifted, 100.0)));
      }

      /// The SSD of one evaluation at x on `device` (x: the deformation's parameters, one vector per control point).
      double ssdAt(Device device, std::vector<Eigen::Vector3d> const& x)
      {
        std::unique_ptr<ParametricDeformableRegistration> registration = GetParam().create(fixed.get(), moving.get());
        registration->initializeTransformationModel();
        registration->similarityMeasureFactory().setMode(SimilarityMeasureFactory::SSD);
        EXPECT_TRUE(registration->similarityMeasureFactory().setDevice(device));
        std::vector<double> flat;
        for (Eigen::Vector3d const& v : x)
          flat.insert(flat.end(), {v.x(), v.y(), v.z()});
        EXPECT_EQ(static_cast<int>(flat.size()), registration->numberOfParameters());
        auto optimizer = std::make_shared<ScriptedOptimizer>(registration->numberOfParameters(),
                                                             std::vector<std::vector<double>>{flat});
        registration->setOptimizer(optimizer);
        registration->compute();
        EXPECT_EQ(registration->status(), Algorithm::Success);
        EXPECT_EQ(optimizer->numberOfEvaluations(), 1);
        moving->setDeformation(nullptr);
        return optimizer->bestValue();
      }

      std::unique_ptr<SharedImageSet> fixed;
      std::unique_ptr<SharedImageSet> moving;
    };
  } // namespace

  TEST_P(DeformableDevices, OneEvaluationGivesTheSameSSDOnTheCPUAndTheGPU)
  {
    // Displacements of several millimetres that differ from point to point and axis to axis.
    int points = 0;
    {
      std::unique_ptr<ParametricDeformableRegistration> const probe = GetParam().create(fixed.get(), moving.get());
      probe->initializeTransformationModel();
      points = probe->numberOfParameters() / 3;
      moving->setDeformation(nullptr);
    }
    ASSERT_GT(points, 0);
    std::vector<Eigen::Vector3d> x;
    for (int i = 0; i < points; ++i)
      x.emplace_back(4.0 * std::sin(1.3 * i), 3.0 * std::cos(0.7 * i + 0.4), 2.5 * std::sin(0.45 * i + 1.1));

    double const cpu = ssdAt(Device::CPU, x);
    double const gpu = ssdAt(Device::GL, x);
    ASSERT_NE(cpu, 0.0);
    EXPECT_NEAR(gpu, cpu, tolerance(cpu));

    // The tolerance is tight: the same displacements with x and y exchanged, as a shader reading its control values
    // in another order would apply them, give another value.
    std::vector<Eigen::Vector3d> swapped;
    for (Eigen::Vector3d const& v : x)
      swapped.emplace_back(v.y(), v.x(), v.z());
    EXPECT_GT(std::abs(ssdAt(Device::CPU, swapped) - gpu), 10.0 * tolerance(cpu));
    std::vector<Eigen::Vector3d> none(x.size(), Eigen::Vector3d::Zero());
    EXPECT_GT(std::abs(ssdAt(Device::CPU, none) - gpu), 10.0 * tolerance(cpu)) << "the deformation matters";
  }

  INSTANTIATE_TEST_SUITE_P(Models, DeformableDevices, ::testing::ValuesIn(kCases),
                           [](auto const& info) { return sentenceName(info.param.name); });
} // namespace ParametricDeformableRegistrationGlTestFile
