// SPDX-License-Identifier: Apache-2.0
// One GPU demons step ("DemonsReg.frag") against its CPU twin: `DemonsForce` fed with samples taken on the CPU the way
// the shader takes them (linear interpolation clamped to the edge, the fixed image's central-difference gradient, the
// moving image's central differences of one voxel, both turned into world axes). A small 2-D pair with different
// grids, anisotropic spacings and rotated poses, and a smooth field on the moving grid, so that every matrix of the
// step matters.
//
// Tolerance: 1e-4 of the largest update. The shader computes in single precision; the differences m − f of values
// up to 100 lose about 1e-5 of them, which the force divides by gradients of order 10 per millimetre. A gradient left
// in image axes (the deliberately wrong twin below) is off by the 20° between the poses: a third of the update.
#include "DemonsTestSupport.h"

#include "Reg/dense/DemonsForce.h"
#include "Reg/dense/DemonsImageRegistration.h"
#include "Reg/dense/DemonsLevelIteration.h"

#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlGradient.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/processing/VectorFieldFlowAlgorithm.h"

#include "TarvonixGL/ImageProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  constexpr double kRelativeTolerance = 1e-4;

  /// Channel c of `image` linearly interpolated at pixel position p, clamped to the border voxels (2-D: z ignored).
  double linear(MemImage const& image, Eigen::Vector3d const& p, int c = 0)
  {
    ImageDescriptor const& d = image.descriptor();
    Eigen::Vector3i const last(d.width - 1, d.height - 1, d.slices - 1);
    Eigen::Vector3d const q = p.cwiseMax(Eigen::Vector3d::Zero()).cwiseMin(last.cast<double>());
    Eigen::Vector3i const lo = q.array().floor().cast<int>();
    Eigen::Vector3i const hi = (lo + Eigen::Vector3i::Ones()).cwiseMin(last);
    Eigen::Vector3d const f = q - lo.cast<double>();
    auto const at = [&](int x, int y, int z) { return image.valueDouble(x, y, z, c); };
    double result = 0.0;
    for (int k = 0; k < 2; ++k)
    {
      int const z = k ? hi.z() : lo.z();
      double const wz = k ? f.z() : 1.0 - f.z();
      double const row0 = (1.0 - f.x()) * at(lo.x(), lo.y(), z) + f.x() * at(hi.x(), lo.y(), z);
      double const row1 = (1.0 - f.x()) * at(lo.x(), hi.y(), z) + f.x() * at(hi.x(), hi.y(), z);
      result += wz * ((1.0 - f.y()) * row0 + f.y() * row1);
    }
    return result;
  }

  /// The documented gradient of `GlGradient` on the CPU: per millimetre along the image axes, central differences
  /// inside and one-sided ones at the border (2-D images).
  Eigen::Vector3d imageGradient(MemImage const& image, Eigen::Vector3d const& spacing, int x, int y)
  {
    ImageDescriptor const& d = image.descriptor();
    auto const along = [&](int i, int n, double s, auto value)
    {
      if (n < 2)
        return 0.0;
      int const a = std::max(0, i - 1);
      int const b = std::min(n - 1, i + 1);
      return (value(b) - value(a)) / ((b - a) * s);
    };
    return {along(x, d.width, spacing.x(), [&](int i) { return image.valueDouble(i, y, 0, 0); }),
            along(y, d.height, spacing.y(), [&](int i) { return image.valueDouble(x, i, 0, 0); }), 0.0};
  }

  class DemonsStep : public RegGLTest
  {
  protected:
    void SetUp() override
    {
      RegGLTest::SetUp();
      if (IsSkipped() || HasFatalFailure())
        return;
      fixed = makeImage<float>(24, 20, 1, [](int x, int y, int z) { return 100.0 * smoothPattern(x, y, z); },
                               {1.5, 2.0, 1.0});
      fixed->setMatrix(poseMatrix(15.0, {1.0, -2.0, 0.0}));
      moving = makeImage<float>(
          22, 18, 1, [](int x, int y, int) { return 60.0 + 30.0 * std::sin(0.35 * x + 0.2 * y) + 0.5 * x * y; },
          {2.0, 1.5, 1.0});
      moving->setMatrix(poseMatrix(-5.0, {-1.5, 0.5, 0.0}));

      ImageDescriptor fieldGrid = moving->descriptor();
      fieldGrid.channels = 2;
      current = std::make_shared<GlDenseDeformation>(fieldGrid, moving->matrix());
      current->copyFrom(WavyDeformation(1.2));
      moving->setDeformation(current);
      update = std::make_unique<SharedImage>(current->displacementField().descriptor());
      update->setMatrix(current->displacementField().matrix());

      gradient = std::make_unique<GlImage>(ImageDescriptor(PixelType::Float, 24, 20, 1, 2));
      ASSERT_TRUE(GlGradient().compute(*fixed->gl(), *gradient));
      program =
          std::make_unique<GL::ImageProgram>("TarvonixReg/DemonsReg.frag", GL::ImageProgram::genericSamplerDefine(2),
                                             false, GL::ImageProgram::TexCoordMode::Target);
      ASSERT_TRUE(program->isValid());

      // The fixed image's gradient image on the CPU, read like the shader reads the GPU one.
      MemImage const& fixedPixels = *fixed->mem();
      ImageDescriptor const& d = fixedPixels.descriptor();
      fixedGradientImage = MemImage::create(ImageDescriptor(PixelType::Double, d.width, d.height, 1, 2));
      for (int j = 0; j < d.height; ++j)
        for (int i = 0; i < d.width; ++i)
        {
          Eigen::Vector3d const g = imageGradient(fixedPixels, d.spacing, i, j);
          fixedGradientImage->setValueDouble(g.x(), i, j, 0, 0);
          fixedGradientImage->setValueDouble(g.y(), i, j, 0, 1);
        }
    }

    /// The GPU update of one step with this gradient type.
    std::unique_ptr<MemImage> gpuUpdate(int gradientType)
    {
      DemonsLevelIteration::Settings settings;
      settings.gradientType = gradientType;
      settings.alpha = 1.5;
      settings.damping = 0.8;
      settings.restrictToInputs = false;
      VectorFieldFlowAlgorithm flow(2);
      DemonsLevelIteration iteration(*program, flow, settings);
      EXPECT_TRUE(iteration.renderUpdate(*fixed, *moving, *current, gradient.get(), *update));
      return update->mem()->clone();
    }

    /// The CPU twin at field voxel (x, y); `toWorld` false leaves the gradients in image axes (the wrong twin).
    Eigen::Vector3d cpuUpdate(DemonsForce::Gradient type, int x, int y, bool toWorld = true) const
    {
      MemImage const& fixedPixels = *fixed->mem();
      MemImage const& movingPixels = *moving->mem();
      SharedImage const& field = current->displacementField();
      Eigen::Vector3d const world = field.pixelToWorld(Eigen::Vector3d(x, y, 0));
      Eigen::Vector3d const fixedPixel = fixed->worldToPixel(world);
      Eigen::Vector3d const movingPixel = moving->worldToPixel(world + current->displacement(world));
      double const f = linear(fixedPixels, fixedPixel);
      double const m = linear(movingPixels, movingPixel);

      Eigen::Vector3d fixedGradient(linear(*fixedGradientImage, fixedPixel, 0),
                                    linear(*fixedGradientImage, fixedPixel, 1), 0);

      Eigen::Vector3d movingGradient = Eigen::Vector3d::Zero();
      Eigen::Vector3d const movingSpacing = movingPixels.descriptor().spacing;
      for (int a = 0; a < 2; ++a)
      {
        Eigen::Vector3d step = Eigen::Vector3d::Zero();
        step[a] = 1.0;
        movingGradient[a] = 0.5 *
                            (linear(movingPixels, movingPixel + step) - linear(movingPixels, movingPixel - step)) /
                            movingSpacing[a];
      }
      if (toWorld)
      {
        fixedGradient = fixed->matrix().topLeftCorner<3, 3>().transpose() * fixedGradient;
        movingGradient = moving->matrix().topLeftCorner<3, 3>().transpose() * movingGradient;
      }
      Eigen::Vector3d const spacing = field.descriptor().spacing;
      DemonsForce const force{1.5, 0.8, 0.5 * (spacing.x() + spacing.y())};
      return force.update(f, m, DemonsForce::drivingGradient(type, fixedGradient, movingGradient));
    }

    /// The largest deviation of the GPU update from the twin, relative to the twin's largest update.
    double relativeDeviation(MemImage const& gpu, DemonsForce::Gradient type, bool toWorld = true) const
    {
      double largest = 0.0;
      double deviation = 0.0;
      ImageDescriptor const& d = gpu.descriptor();
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
        {
          Eigen::Vector2d const expected = cpuUpdate(type, x, y, toWorld).head<2>();
          Eigen::Vector2d const actual(gpu.valueDouble(x, y, 0, 0), gpu.valueDouble(x, y, 0, 1));
          largest = std::max(largest, expected.lpNorm<Eigen::Infinity>());
          deviation = std::max(deviation, (actual - expected).lpNorm<Eigen::Infinity>());
        }
      EXPECT_GT(largest, 0.05) << "the step moves something";
      return deviation / largest;
    }

    std::unique_ptr<SharedImage> fixed;
    std::unique_ptr<SharedImage> moving;
    std::shared_ptr<GlDenseDeformation> current;
    std::unique_ptr<SharedImage> update;
    std::unique_ptr<GlImage> gradient;
    std::shared_ptr<MemImage> fixedGradientImage;
    std::unique_ptr<GL::ImageProgram> program;
  };
} // namespace

TEST_F(DemonsStep, EqualsItsCpuTwinForEveryGradientType)
{
  for (auto const type :
       {DemonsForce::Gradient::Reference, DemonsForce::Gradient::Moving, DemonsForce::Gradient::Symmetric})
  {
    std::unique_ptr<MemImage> const gpu = gpuUpdate(static_cast<int>(type));
    EXPECT_LE(relativeDeviation(*gpu, type), kRelativeTolerance) << static_cast<int>(type);
  }
}

TEST_F(DemonsStep, AGradientLeftInImageAxesIsFarOutsideTheTolerance)
{
  std::unique_ptr<MemImage> const gpu = gpuUpdate(static_cast<int>(DemonsForce::Gradient::Symmetric));
  EXPECT_GT(relativeDeviation(*gpu, DemonsForce::Gradient::Symmetric, false), 100.0 * kRelativeTolerance);
}

TEST(DemonsForce, VanishesWhereItsDenominatorDoesAndIsBoundedByTheStep)
{
  DemonsForce const force{2.0, 1.0, 3.0};
  EXPECT_EQ(force.update(5.0, 5.0, Eigen::Vector3d::Zero()), Eigen::Vector3d::Zero()) << "flat and equal";
  EXPECT_EQ(force.update(5.0, 7.0, Eigen::Vector3d::Zero()), Eigen::Vector3d::Zero()) << "flat";
  EXPECT_EQ(force.update(5.0, 5.0, Eigen::Vector3d(1.0, 0.0, 0.0)), Eigen::Vector3d::Zero()) << "equal";
  // The largest step, h / alpha, where |g| = alpha |m − f| / (2 h); pointing down the gradient when m > f.
  Eigen::Vector3d const largest = force.update(0.0, 3.0, Eigen::Vector3d(0.0, 1.0, 0.0));
  EXPECT_NEAR(largest.y(), -1.5, 1e-12);
  for (double g : {0.01, 0.3, 1.0, 10.0})
    EXPECT_LE(force.update(0.0, 3.0, Eigen::Vector3d(g, 0.0, 0.0)).norm(), 1.5 + 1e-12) << g;
  EXPECT_EQ(DemonsForce::drivingGradient(DemonsForce::Gradient::Symmetric, Eigen::Vector3d(2, 0, 0),
                                         Eigen::Vector3d(0, 4, 0)),
            Eigen::Vector3d(1, 2, 0));
}
