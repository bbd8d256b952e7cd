// SPDX-License-Identifier: Apache-2.0
// The affine projection of displacement fields, on the CPU (double fields) and on the GPU (float fields).
#include "Reg/RegTestSupport.h"

#include "Reg/dense/AffineFieldProjection.h"

#include "TarvonixLib/image/MemImage.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Tarvonix;

namespace
{
  using FieldValue = std::function<double(Eigen::Vector3d const& world, int channel)>;

  /// A field of `channels` channels on a grid of `size` voxels of 2 × 1.5 × 2.5 mm under `worldToImage`, whose
  /// channel c at the voxel centred at world position p holds value(p, c).
  std::shared_ptr<SharedImage> makeField(PixelType type, Eigen::Vector3i const& size, int channels,
                                         Eigen::Matrix4d const& worldToImage, FieldValue const& value)
  {
    std::shared_ptr<MemImage> mem = MemImage::create(ImageDescriptor(type, size.x(), size.y(), size.z(), channels));
    mem->setSpacing(Eigen::Vector3d(2.0, 1.5, 2.5), true);
    auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(mem));
    image->setMatrix(worldToImage);
    Eigen::Matrix4d const pixelToWorld = image->pixelToWorldMatrix();
    for (int z = 0; z < size.z(); ++z)
      for (int y = 0; y < size.y(); ++y)
        for (int x = 0; x < size.x(); ++x)
          for (int c = 0; c < channels; ++c)
            mem->setValueDouble(value((pixelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>(), c), x, y, z, c);
    return image;
  }

  /// Largest |a − b| over the elements of two fields of one layout.
  double largestDifference(SharedImage const& a, SharedImage const& b)
  {
    ImageDescriptor const d = a.descriptor();
    double largest = 0.0;
    for (int z = 0; z < d.slices; ++z)
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
          for (int c = 0; c < d.channels; ++c)
            largest = std::max(largest, std::abs(a.mem()->valueDouble(x, y, z, c) - b.mem()->valueDouble(x, y, z, c)));
    return largest;
  }

  Eigen::Matrix4d poseAt(Eigen::Vector3d const& offset)
  {
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    pose.rotate(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1.0, -2.0, 0.5).normalized()));
    pose.pretranslate(offset);
    return pose.inverse().matrix();
  }

  Eigen::Matrix4d const kAffine = []
  {
    Eigen::Matrix4d a;
    // clang-format off
    a << 0.03, 0.01, -0.02, 1.5,
         -0.01, 0.02, 0.015, -2.0,
         0.005, -0.03, 0.01, 0.75,
         0.0, 0.0, 0.0, 1.0;
    // clang-format on
    return a;
  }();

  double affineValue(Eigen::Vector3d const& p, int c)
  {
    return kAffine.row(c).dot(p.homogeneous());
  }

  /// Smooth and far from affine: a projection has something to remove.
  double curvedValue(Eigen::Vector3d const& p, int c)
  {
    return std::sin(0.05 * p.x() + c) * std::cos(0.07 * p.y());
  }

  class AffineFieldProjectionTest : public Testing::RegGLTest
  {
  protected:
    /// Projects a copy of the field on the CPU (double) and one on the GPU (float); both results and fits.
    struct Twins
    {
      std::shared_ptr<SharedImage> cpu, gpu;
      std::optional<Eigen::Matrix4d> cpuFit, gpuFit;
    };
    static Twins projectTwice(Eigen::Vector3i const& size, int channels, Eigen::Matrix4d const& pose,
                              FieldValue const& value)
    {
      Twins t;
      t.cpu = makeField(PixelType::Double, size, channels, pose, value);
      t.gpu = makeField(PixelType::Float, size, channels, pose, value);
      t.gpu->syncGl();
      t.cpuFit = AffineFieldProjection(*t.cpu).makeAffine(*t.cpu);
      t.gpuFit = AffineFieldProjection(*t.gpu).makeAffine(*t.gpu);
      return t;
    }
  };
} // namespace

TEST_F(AffineFieldProjectionTest, AffineFieldsAreReproducedAndFittedOnBothPaths)
{
  struct Case
  {
    char const* what;
    Eigen::Vector3d offset;
    double tolerance; // of the float path, relative to values of a few millimetres
  };
  // 300 mm from the origin the float sums of world coordinates would lose the linear terms without centring.
  for (Case const& c : {Case{"near the origin", Eigen::Vector3d(3.0, -2.0, 1.0), 1e-4},
                        Case{"300 mm away", Eigen::Vector3d(300.0, -180.0, 120.0), 1e-3}})
  {
    Eigen::Matrix4d const pose = poseAt(c.offset);
    auto const original = makeField(PixelType::Double, {9, 8, 7}, 3, pose, affineValue);
    Twins const t = projectTwice({9, 8, 7}, 3, pose, affineValue);
    ASSERT_TRUE(t.cpuFit && t.gpuFit) << c.what;
    EXPECT_LT((*t.cpuFit - kAffine).cwiseAbs().maxCoeff(), 1e-9) << c.what;
    EXPECT_LT(((*t.gpuFit - kAffine).topLeftCorner<3, 3>()).cwiseAbs().maxCoeff(), 1e-5) << c.what;
    EXPECT_LT(largestDifference(*t.cpu, *original), 1e-9) << c.what;
    EXPECT_LT(largestDifference(*t.gpu, *original), c.tolerance) << c.what;
  }
}

TEST_F(AffineFieldProjectionTest, CurvedFieldsGetTheSameFitOnBothPathsAndBecomeAffine)
{
  Eigen::Matrix4d const pose = poseAt(Eigen::Vector3d(40.0, 10.0, -25.0));
  Twins const t = projectTwice({10, 9, 8}, 3, pose, curvedValue);
  ASSERT_TRUE(t.cpuFit && t.gpuFit);
  EXPECT_LT((*t.cpuFit - *t.gpuFit).cwiseAbs().maxCoeff(), 1e-4);
  EXPECT_LT(largestDifference(*t.cpu, *t.gpu), 1e-4);
  // The result is its own projection, and the fit of a projection reproduces the written field.
  AffineFieldProjection const projection(*t.cpu);
  auto const refit = projection.makeAffine(*t.cpu);
  ASSERT_TRUE(refit);
  EXPECT_LT((*refit - *t.cpuFit).cwiseAbs().maxCoeff(), 1e-10);
}

TEST_F(AffineFieldProjectionTest, ConstantFieldGivesConstantRowsAndStays)
{
  auto const constant = [](Eigen::Vector3d const&, int c) { return c + 1.0; };
  Twins const t = projectTwice({6, 5, 4}, 3, poseAt(Eigen::Vector3d(100.0, 0.0, 50.0)), constant);
  for (auto const& fit : {t.cpuFit, t.gpuFit})
  {
    ASSERT_TRUE(fit);
    for (int k = 0; k < 3; ++k)
    {
      EXPECT_LT((fit->row(k).head<3>()).cwiseAbs().maxCoeff(), 1e-6) << k;
      EXPECT_NEAR((*fit)(k, 3), k + 1.0, 1e-5) << k;
    }
  }
  for (auto const& field : {t.cpu, t.gpu})
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(field->mem()->valueDouble(3, 2, 1, c), c + 1.0, 1e-5);
}

TEST_F(AffineFieldProjectionTest, OneSliceFieldsWriteXAndYOnlyAndIgnoreTheirPlanesHeight)
{
  // One-slice fields at world z = 40, of two channels (a planar demons field) and of three: the fit has no z term,
  // and a third channel is left as it was.
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose(2, 3) = -40.0;
  auto const value = [](Eigen::Vector3d const& p, int c) { return c == 2 ? 7.0 + p.x() * p.y() : affineValue(p, c); };
  for (int channels : {2, 3})
  {
    Twins const t = projectTwice({9, 7, 1}, channels, pose, value);
    auto const original = makeField(PixelType::Double, {9, 7, 1}, channels, pose, value);
    for (auto const& fit : {t.cpuFit, t.gpuFit})
    {
      ASSERT_TRUE(fit) << channels;
      EXPECT_NEAR((*fit)(0, 2), 0.0, 1e-12) << channels;
      EXPECT_NEAR((*fit)(1, 2), 0.0, 1e-12) << channels;
      EXPECT_TRUE(fit->row(2).isApprox(Eigen::RowVector4d(0.0, 0.0, 1.0, 0.0))) << channels;
    }
    // x and y are affine in (x, y): reproduced, with their in-plane coefficients.
    EXPECT_NEAR((*t.cpuFit)(0, 0), kAffine(0, 0), 1e-9) << channels;
    EXPECT_NEAR((*t.cpuFit)(1, 1), kAffine(1, 1), 1e-9) << channels;
    EXPECT_LT(largestDifference(*t.cpu, *original), 1e-9) << channels;
    EXPECT_LT(largestDifference(*t.gpu, *original), 1e-4) << channels;
  }
}

TEST_F(AffineFieldProjectionTest, DegenerateGridsAreRefusedAndLeftUnchanged)
{
  // A single row of voxels cannot determine a slope across it, whatever its pose.
  for (Eigen::Vector3d const& offset : {Eigen::Vector3d(0.0, 0.0, 0.0), Eigen::Vector3d(50.0, 20.0, -10.0)})
  {
    Eigen::Matrix4d const pose = poseAt(offset);
    auto field = makeField(PixelType::Float, {8, 1, 1}, 3, pose, curvedValue);
    field->syncGl();
    auto const original = makeField(PixelType::Float, {8, 1, 1}, 3, pose, curvedValue);
    AffineFieldProjection const projection(*field);
    EXPECT_FALSE(projection.isSolvable());
    EXPECT_FALSE(projection.makeAffine(*field));
    EXPECT_EQ(largestDifference(*field, *original), 0.0);
  }
}
