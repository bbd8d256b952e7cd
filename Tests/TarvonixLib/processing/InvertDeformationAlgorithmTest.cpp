// SPDX-License-Identifier: Apache-2.0
#include "../FieldTestSupport.h"
#include "../GlTestSupport.h"
#include "../ProcessingTestSupport.h"
#include "../TestDeformation.h"

#include "TarvonixLib/deformations/GlDenseDeformation.h"
#include "TarvonixLib/gl/GlImage.h"
#include "TarvonixLib/processing/InvertDeformationAlgorithm.h"

#include "Support/LoopTeams.h"
#include "Support/ScopedThreadCount.h"

#include <gtest/gtest.h>

using namespace Tarvonix;
using namespace Tarvonix::Testing;

namespace
{
  using InvertDeformationAlgorithmGlTest = LibGLTest;

  // The descriptor only carries a size and a spacing; its one channel is not the channel count of
  // the inverse computed on it.
  ImageDescriptorWorld gridOf(Eigen::Vector3i const& size, double spacingMm, Eigen::Matrix4d const& pose)
  {
    ImageDescriptor d(PixelType::Float, size.x(), size.y(), size.z(), 1);
    d.setSpacing(Eigen::Vector3d::Constant(spacingMm), true);
    return {d, pose};
  }
} // namespace

TEST(InvertDeformationAlgorithm, ASmoothFieldComposedWithItsInverseIsTheIdentityWithinATenthOfAVoxel)
{
  for (bool const is3D : {true, false})
  {
    SCOPED_TRACE(is3D ? "3-D" : "2-D");
    double const spacing = 2.0;
    Eigen::Vector3i const size(24, 20, is3D ? 16 : 1);
    // Up to 1.5 voxels, smooth enough to be invertible.
    auto const field =
        denseFieldOf(size, Eigen::Vector3d::Constant(spacing), obliquePose(),
                     smoothField(1.5 * spacing / std::sqrt(3.0), 50.0, Eigen::Vector3d::Zero(), !is3D), is3D ? 3 : 2);
    ImageDescriptorWorld const grid = gridOf(size, spacing, obliquePose());
    auto const inverse = InvertDeformationAlgorithm::invert(*field, grid, 50, 1e-4);
    ASSERT_TRUE(inverse);
    EXPECT_EQ(inverse->dimension(), is3D ? 3 : 2);
    EXPECT_EQ(inverse->displacementField().descriptor().size(), size);
    EXPECT_TRUE(inverse->transformation().isApprox(grid.matrix));

    double worst = 0.0;
    // Points near the border may be carried up to 1.5 voxels out of the grid, where the two fields
    // need not undo each other. Three voxels are left out at each side; a single slice would have
    // none left, so z is trimmed only in 3-D.
    int const margin = 3;
    for (int z = 0; z < size.z(); ++z)
      for (int y = margin; y < size.y() - margin; ++y)
        for (int x = margin; x < size.x() - margin; ++x)
        {
          if (is3D && (z < margin || z >= size.z() - margin))
            continue;
          Eigen::Vector3d const p = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
          // Both orders: the inverse undoes the field and the field undoes the inverse.
          Eigen::Vector3d const there = p + field->displacement(p);
          Eigen::Vector3d const back = there + inverse->displacement(there);
          Eigen::Vector3d const v = inverse->displacement(p);
          Eigen::Vector3d const forth = p + v + field->displacement(p + v);
          worst = std::max({worst, (back - p).norm(), (forth - p).norm()});
        }
    EXPECT_LT(worst, 0.1 * spacing);
  }
}

TEST(InvertDeformationAlgorithm, InvertsATranslationAndALinearMapExactly)
{
  ImageDescriptorWorld const grid = gridOf({6, 5, 4}, 1.5, obliquePose());
  Eigen::Vector3d const t(1.0, -2.5, 0.75);
  auto const shifted = InvertDeformationAlgorithm::invert(TestDeformation(t), grid, 10, 1e-9);
  Eigen::Matrix3d a;
  a << 0.05, 0.02, 0.0, -0.03, 0.04, 0.01, 0.0, 0.02, -0.06;
  // The product is turned into a vector before the lambda returns, as an Eigen expression would
  // only refer to its operands. `a` is captured by reference and has to outlive `linear`.
  FunctionDeformation const linear([&](Eigen::Vector3d const& w) { return Eigen::Vector3d(a * w); });
  auto const unlinear = InvertDeformationAlgorithm::invert(linear, grid, 200, 1e-10);
  // From q = p + a p follows p = (I + a)^-1 q, so the displacement that leads back from q is p - q
  // = ((I + a)^-1 - I) q. Plain -a would only be its first-order approximation.
  Eigen::Matrix3d const expected = (Eigen::Matrix3d::Identity() + a).inverse() - Eigen::Matrix3d::Identity();
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x)
      {
        Eigen::Vector3d const q = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
        EXPECT_LT((shifted->displacement(q) + t).norm(), 1e-6);
        EXPECT_LT((unlinear->displacement(q) - expected * q).norm(), 1e-5) << q.transpose();
      }
}

TEST(InvertDeformationAlgorithm, ComputeInvertsTheFocusedImagesDeformationOnItsGrid)
{
  auto set = setOf(imageOf(PixelType::Float, {5, 4, 3}, {}, Eigen::Vector3d(2, 2, 2)));
  set->setMatrix(obliquePose());
  set->setDeformation(std::make_shared<TestDeformation>(Eigen::Vector3d(0.5, 0, -1)));
  DataList const data({set.get()});
  // Receives an algorithm that the caller owns, hence the smart pointer right after the call.
  Algorithm* created = nullptr;
  ASSERT_TRUE(InvertDeformationAlgorithm::createCompatible(data, &created));
  std::unique_ptr<Algorithm> algorithm(created);
  // The cast to a reference throws on another type, so the lines below cannot run on a wrong
  // algorithm.
  auto& invert = dynamic_cast<InvertDeformationAlgorithm&>(*algorithm);
  invert.compute();
  ASSERT_EQ(invert.status(), Algorithm::Success);
  ASSERT_TRUE(invert.inverse());
  EXPECT_TRUE(invert.inverse()->transformation().isApprox(set->matrix()));
  auto output = invert.takeOutput().extractFirstImage();
  ASSERT_TRUE(output);
  std::vector<double> const values = valuesOf(*output->mem());
  // 5 * 4 * 3 voxels with three components each, stored voxel by voxel, so i % 3 is the component
  // and -0.5, 0 and 1 repeat.
  ASSERT_EQ(values.size(), 5u * 4u * 3u * 3u);
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_NEAR(values[i], -Eigen::Vector3d(0.5, 0, -1)[static_cast<int>(i % 3)], 1e-6);

  // Without a deformation nothing is compatible, and computing fails with status 1.
  auto plain = setOf(imageOf(PixelType::Float, {5, 4, 3}, {}));
  EXPECT_FALSE(InvertDeformationAlgorithm::createCompatible(DataList({plain.get()}), nullptr));
  InvertDeformationAlgorithm failing(plain.get());
  failing.compute();
  EXPECT_EQ(failing.status(), Algorithm::Error);
  EXPECT_FALSE(failing.inverse());
}

TEST(InvertDeformationAlgorithm, RunsOnAThreadPer131072LightElementsOfTheQueriesItMayMakeUpToTheLoopsOwnCount)
{
  // The team as the loop has it: the deformation is asked from the threads of the loop over the voxels. A voxel's
  // search may query it maxIterations + 1 times, and a query costs about three light elements.
  struct Case
  {
    char const* grid;
    Eigen::Vector3i size;
    int maxIterations;
    int loopsOwn;
    int threads;
  };
  // The shares are voxels * (maxIterations + 1) * 3 / 131072, rounded down: 12288 voxels * 16
  // queries * 3 = 589824 is 4.5 shares and gives four threads. The cube of 64 with 50 iterations
  // comes to 306 shares and is held at the loops' own count.
  Case const cases[] = {
      {"a slice of 64 x 64, 9 iterations (40960 queries, 0.94 shares)", {64, 64, 1}, 9, 8, 1},
      {"32 x 32 x 32 without iterations (32768 queries, 0.75 shares)", {32, 32, 32}, 0, 8, 1},
      {"a slice of 128 x 128, 15 iterations (262144 queries, 6 shares)", {128, 128, 1}, 15, 8, 6},
      {"32 x 32 x 12, 15 iterations (196608 queries, 4.5 shares)", {32, 32, 12}, 15, 8, 4},
      {"64 x 64 x 64, 50 iterations", {64, 64, 64}, 50, 8, 8},
      {"64 x 64 x 64, 50 iterations, where the loops have two", {64, 64, 64}, 50, 2, 2},
  };
  for (Case const& c : cases)
  {
    SCOPED_TRACE(c.grid);
    LoopTeams teams;
    // A zero field can settle with far fewer queries than the limit allows, yet the expected team
    // follows from the limit alone.
    FunctionDeformation const seen(
        [&teams](Eigen::Vector3d const&)
        {
          teams.see();
          return Eigen::Vector3d::Zero();
        });
    ScopedThreadCount const loops(c.loopsOwn);
    ASSERT_TRUE(InvertDeformationAlgorithm::invert(seen, gridOf(c.size, 1.0, Eigen::Matrix4d::Identity()),
                                                   c.maxIterations, 1e-3));
    EXPECT_EQ(teams.smallest(), c.threads);
    EXPECT_EQ(teams.largest(), c.threads);
  }
}

TEST_F(InvertDeformationAlgorithmGlTest, InvertsAFieldLastWrittenOnTheGpu)
{
  // A large grid, so that the inversion runs on several threads.
  Eigen::Vector3i const size(48, 40, 32);
  // The CPU pixels start as zeros. If the inversion read them instead of the texture, it would
  // give 0 instead of -1.25 in x and the first check would fail.
  auto field = denseFieldOf(size, Eigen::Vector3d::Ones(), Eigen::Matrix4d::Identity(),
                            [](Eigen::Vector3d const&) { return Eigen::Vector3d::Zero(); });
  SharedImage& pixels = field->displacementField();
  GlImage* texture = pixels.gl();
  ASSERT_TRUE(texture);
  TypedImage<float> shifted(size.x(), size.y(), size.z(), 3);
  for (std::size_t i = 0; i < shifted.descriptor().numberOfElements(); ++i)
    shifted.pointer()[i] = i % 3 == 0 ? 1.25f : 0.0f;
  ASSERT_TRUE(texture->upload(shifted));
  // Marks the texture as the newer copy after the upload. Without it the image would not know that
  // its CPU pixels are outdated, and the shifted values would not be fetched.
  pixels.setDirtyGl();

  ImageDescriptorWorld const grid = pixels.descriptorWorld();
  auto const inverse = InvertDeformationAlgorithm::invert(*field, grid, 10, 1e-6);
  std::vector<double> const values = valuesOf(*inverse->displacementField().mem());
  // ASSERT stops at the first of the 184320 values that is off, instead of reporting them all.
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_NEAR(values[i], i % 3 == 0 ? -1.25 : 0.0, 1e-6) << i;
}
